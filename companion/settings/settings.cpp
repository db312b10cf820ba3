// The settings record, its file presence.json beside the executable, and the access-code prompt.
#include "settings/settings.h"

#include <array>
#include <type_traits>
#include <variant>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/flat_json.h"
#include "common/text.h"
#include "platform/files.h"

namespace presence {

namespace {

constexpr std::string_view kPrompt =
    "vexlan server brimvaleon - access code (token) 를 입력하세요: ";
constexpr std::string_view kUnreadableWarning = "[!] 설정 파일을 읽을 수 없어 기본값을 사용합니다: ";
constexpr std::string_view kMovedAside = "[!] 읽지 못한 설정 파일을 옮겨 두었습니다: ";

// The blocks of Hangul letters, first and last code point of each.
constexpr std::array<std::pair<char32_t, char32_t>, 6> kHangulBlocks{{
    {0x1100, 0x11FF},  // jamo
    {0x3130, 0x318F},  // compatibility jamo
    {0xA960, 0xA97F},  // jamo extended A
    {0xAC00, 0xD7A3},  // syllables
    {0xD7B0, 0xD7FF},  // jamo extended B
    {0xFFA0, 0xFFDC},  // half-width jamo
}};

// The keys of the settings file in the order they are written, each with its field; one written
// only when true is left out of files whose settings never set it.
struct SettingsKey {
  std::string_view key;
  std::variant<std::string Config::*, bool Config::*, std::int64_t Config::*> field;
  bool onlyWhenTrue = false;
};
const SettingsKey kSettingsKeys[] = {
    {"token", &Config::Token},
    {"client_id", &Config::ClientID},
    {"lang", &Config::Lang},
    {"open_game", &Config::OpenGame},
    {"interval_sec", &Config::IntervalSec},
    {"hide_when_offline", &Config::HideWhenOffline, true},
};

}  // namespace

std::string exeDir() {
  std::string exe = platform::executablePath();
  if (!exe.empty()) return platform::directoryOf(exe);
  return platform::currentDirectory();
}

ParsedConfig parseConfig(std::string_view bytes) {
  ParsedConfig parsed;
  std::vector<JsonField> fields;
  for (const SettingsKey& key : kSettingsKeys)
    std::visit([&](auto member) { fields.push_back({key.key, &(parsed.config.*member)}); }, key.field);
  parsed.problem = readFlatJson(toValidUtf8(bytes), fields, {.document = "the settings file"});
  return parsed;
}

LoadedConfig loadConfig(const std::string& path) {
  LoadedConfig loaded;
  auto content = platform::readFile(path);
  if (!content) {
    if (content.error().code == Failure::Code::absent) return loaded;
    loaded.warnings.push_back(std::string(kUnreadableWarning) + content.error().text);
    // Nothing of the file was seen, so a save would destroy it. Renaming needs no read access;
    // a file that cannot be renamed either stays untouched for the whole run.
    const std::string backup = path + ".bak";
    if (auto moved = platform::moveFile(path, backup); moved) {
      loaded.warnings.push_back(std::string(kMovedAside) + backup);
    } else {
      loaded.saveBlock = Failure{"write " + path +
                                 ": not replaced, since it could not be read or moved aside (" +
                                 moved.error().text + ")"};
    }
    return loaded;
  }
  ParsedConfig parsed = parseConfig(*content);
  loaded.config = std::move(parsed.config);
  if (parsed.problem) {
    loaded.warnings.push_back(std::string(kUnreadableWarning) + *parsed.problem);
    if (auto kept = platform::writeFileAtomic(path + ".bak", *content); !kept) {
      loaded.warnings.push_back(saveFailureLine(kept.error()));
    }
  }
  return loaded;
}

std::string serializeConfig(const Config& config) {
  nlohmann::ordered_json doc;
  for (const SettingsKey& key : kSettingsKeys) {
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
            if (key.onlyWhenTrue && !value) return;
          doc[std::string(key.key)] = value;
        },
        key.field);
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status saveConfig(const std::string& path, const Config& config, const SaveBlock& block) {
  if (block) return std::unexpected(*block);
  return platform::writeFileAtomic(path, serializeConfig(config));
}

std::string saveFailureLine(const Failure& failure) {
  return "[!] 설정 저장 실패: " + failure.text;
}

void reportSave(const Status& saved, const Console& console) {
  if (saved) return;
  console.write(saveFailureLine(saved.error()) + "\n");
  console.attention(Attention::settingsFile);
}

bool containsHangul(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = decodeUtf8At(text, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    for (const auto& [first, last] : kHangulBlocks)
      if (c >= first && c <= last) return true;
    pos += length;
  }
  return false;
}

bool ensureToken(Config& config, const std::string& path, const SaveBlock& block,
                 const Console& console) {
  if (!trimSpace(config.Token).empty()) return true;
  console.write(kPrompt);
  // Half a code saved over the file would be refused at every later start.
  auto typed = console.readLine();
  if (!typed) return false;
  storeToken(config, *typed, path, block, console);
  return true;
}

void storeToken(Config& config, std::string_view typed, const std::string& path,
                const SaveBlock& block, const Console& console) {
  config.Token = trimSpace(typed);
  Status saved = saveConfig(path, config, block);
  if (saved) console.write("저장했습니다: " + path + "\n");
  reportSave(saved, console);
  // Behind the '*' nobody sees that the input method turned the Latin keys into Hangul, and the
  // service then refuses the code at every poll.
  if (containsHangul(config.Token))
    console.write("[!] 입력한 access code 에 한글이 들어 있습니다. 한글 입력 모드였을 수 있습니다: "
                  "한/영 키로 영문으로 바꾸고 -reset 으로 실행해 다시 입력하세요.\n");
}

}  // namespace presence
