// Entry point of vexlan-presence: wires the real system into start-up and the update loop.
#include <string>
#include <vector>

#include "build_settings.h"
#include "common/output_queue.h"
#include "common/text.h"
#include "discord_ipc/ipc.h"
#include "main/startup.h"
#include "main/system_runtime.h"
#include "main/update_loop.h"
#include "main/version.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/tray_instance.h"
#include "settings/settings.h"
#include "status_client/status_client.h"

int main(int argc, char** argv) {
  using namespace presence;
  using Clock = std::chrono::steady_clock;

  platform::ignoreBrokenPipes();
  // Switches are plain ASCII, so the arguments' encoding does not matter for matching them.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (asksForVersion(args)) {
    platform::writeOut(versionText(build::kVersion, build::kCommit));
    return 0;
  }
  // The output task writes every line, so that an output that takes nothing holds up no request,
  // send or reconnection.
  OutputQueue output([](std::string_view text) { platform::writeOut(text); },
                     [](std::string_view text) { platform::setConsoleTitle(text); });
  (void)output.start([](std::function<void()> work) { return startTask(std::move(work)).has_value(); });
  const Runtime runtime = systemRuntime({
      // Lines carry text from outside (the service's names, Discord's messages, the system's
      // failure texts): a terminal must show its control characters, not act on them.
      .write = [&output](std::string_view text) { output.write(consoleSafe(text)); },
      // The prompt is read once everything before it has been shown, or 5 s on.
      .readLine =
          [&output] {
            (void)output.flushUntil(Clock::now() + std::chrono::seconds(5));
            return platform::readMaskedLine();
          },
      .title = [&output](std::string_view text) { output.title(consoleSafe(text)); },
  });

  const auto endAfterFailure = [&](int failure) {
    const int processes = platform::consoleProcessCount();
    const bool console = platform::inputIsConsole();
    const bool window = platform::consoleHasWindow();
    // The wait must be for a new Enter, not for the rest of a pasted access code.
    if (waitsBeforeClosing(processes, console, window)) platform::discardTypedAhead();
    const int status = closeAfterFailure(failure, processes, console, window, runtime.console);
    // What was printed reaches the output before the program ends, unless the output stays stuck.
    (void)output.flushUntil(Clock::now() + std::chrono::seconds(5));
    return status;
  };

  runtime.console.title(kProgramTitle);
  const std::string directory = exeDir();
  // Two programs of one folder would take turns at the one activity Discord shows.
  if (platform::trayRunsIn(directory)) {
    runtime.console.write(std::string(platform::kTrayRunsLine) + "\n");
    return endAfterFailure(1);
  }
  auto session = startUp(args, directory, buildSettings(), runtime);
  if (!session) {
    if (session.error() == kInterrupted) platform::endAsInterrupted();
    return endAfterFailure(session.error());
  }
  // From here on nothing is typed, and a stray click in the window must not halt the output.
  platform::disableQuickEdit();
  runUpdateLoop(std::move(*session), runtime);
}
