// Start-up of the program: settings, switches, token, application ID, web page, Discord, banner.
#include "main/startup.h"

#include "platform/files.h"

namespace presence {

namespace {

}  // namespace

bool waitsBeforeClosing(int consoleProcesses, bool inputIsConsole, bool consoleWindow) {
  return consoleProcesses == 1 && inputIsConsole && consoleWindow;
}

int closeAfterFailure(int status, int consoleProcesses, bool inputIsConsole, bool consoleWindow,
                      const Console& console) {
  if (waitsBeforeClosing(consoleProcesses, inputIsConsole, consoleWindow)) {
    console.write("Enter 를 누르면 창이 닫힙니다.\n");
    (void)console.readLine();
  }
  return status;
}

std::expected<Session, int> startUp(std::span<const std::string> args, const std::string& directory,
                                    const BuildSettings& build, const Runtime& runtime) {
  Session session;
  session.settingsPath = platform::joinPath(directory, kSettingsFileName);
  const std::string& settingsPath = session.settingsPath;
  // Windows empties its temporary folder by itself, and the settings file goes with it.
  if (runtime.inTemporaryFolder && runtime.inTemporaryFolder(directory)) {
    runtime.console.write("[!] zip 파일 안이나 임시 폴더에서 실행 중이어서 설정이 남지 않습니다. zip 을 "
                          "전용 폴더(예: C:\\Games\\vexlan-presence)에 압축을 풀고 거기서 실행하세요.\n");
    runtime.console.attention(Attention::temporaryFolder);
  }

  LoadedConfig loaded = loadConfig(settingsPath);
  for (const auto& warning : loaded.warnings) runtime.console.write(warning + "\n");
  if (!loaded.warnings.empty()) runtime.console.attention(Attention::settingsFile);
  session.config = std::move(loaded.config);
  session.saveBlock = std::move(loaded.saveBlock);
  Config& config = session.config;
  const SaveBlock& saveBlock = session.saveBlock;

  bool open = false;
  bool wait = false;
  for (const auto& arg : args) {
    if (arg == "-open" || arg == "--open") {
      open = true;
    } else if (arg == "-wait-for-discord" || arg == "--wait-for-discord") {
      wait = true;
    } else if (arg == "-reset" || arg == "--reset") {
      config.Token.clear();
      reportSave(saveConfig(settingsPath, config, saveBlock), runtime.console);
    }
  }

  if (!ensureToken(config, settingsPath, saveBlock, runtime.console))
    return std::unexpected(kInterrupted);

  if (config.ClientID.empty()) {
    config.ClientID = build.defaultClientID;
    reportSave(saveConfig(settingsPath, config, saveBlock), runtime.console);
  }

  if (open || config.OpenGame) runtime.openBrowser(build.serviceOrigin + "/");

  // The other endpoints that took the handshake are watched by the loop, which takes the first
  // whose READY comes.
  EndpointSearch search;
  auto opened = openConnection(runtime.discord, config.ClientID, &search);
  session.unusable = std::move(search.unusable);
  if (opened) {
    session.connection = std::move(*opened);
    session.endpoint = std::move(search.endpoint);
    session.watching = std::move(search.silent);
  } else if (const auto& ended = opened.error().ended) {
    // Discord is there, but ended the connection: for an application ID it does not know no
    // connection will ever do, and the settings must change. A program that waits goes on: its
    // loop meets the same answer at its first try and says so.
    if (ended->closeCode == kUnknownApplication) {
      if (!wait) {
        runtime.console.write(applicationRefusedLine(ended->reason) + "\n");
        runtime.console.attention(Attention::applicationRefused);
        return std::unexpected(1);
      }
    } else {
      runtime.console.write(std::string(kDiscordLostLine) + ended->reason + "\n");
    }
  } else {
    // A Discord whose connection had no reader task is tried again by the loop, and so is one
    // that is waited for.
    const bool found = opened.error().discordFound;
    if (wait && !found) {
      runtime.console.write("Discord 를 기다리는 중... (Discord 가 실행되면 자동으로 연결합니다)\n");
    } else {
      runtime.console.write("[!] " + opened.error().failure.text + "\n");
    }
    // The lines above say where nothing answered (on Windows, why the last pipe did not open),
    // not which endpoint was there but could not be used.
    if (const auto& blocked = opened.error().blocked) runtime.console.write(blockedLine(blocked->endpoint, blocked->reason, blocked->code) + "\n");
    if (!wait && !found) return std::unexpected(1);
  }

  runtime.startUpPause(std::chrono::milliseconds(500));
  session.startTime = runtime.nowNanos() / 1'000'000'000;
  runtime.console.write("실행 중... (Discord 프레즌스 갱신). 종료: Ctrl+C\n");
  return session;
}

}  // namespace presence
