// The settings record, its file presence.json beside the executable, and the access-code prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_functions.h"
#include "common/failure.h"

namespace presence {

/// The settings file's name, in the folder of the executable.
inline constexpr std::string_view kSettingsFileName = "presence.json";

/// The poll interval in seconds, also used for any configured value below kShortestIntervalSec.
inline constexpr std::int64_t kDefaultIntervalSec = 45;
inline constexpr std::int64_t kShortestIntervalSec = 15;

/// All settings of the program.
struct Config {
  std::string Token;         // access code for the status service
  std::string ClientID;      // Discord application ID; empty means the built-in default
  std::string Lang = "ko";   // exactly "ja" selects Japanese map names
  bool OpenGame = false;     // open the service's page at every start
  std::int64_t IntervalSec = kDefaultIntervalSec;
  bool HideWhenOffline = false;  // clear the activity while the service says the character is offline

  bool operator==(const Config&) const = default;
};

/// The failure every save of the run returns when the file could be neither read nor moved aside,
/// so that settings this run never saw are not lost; empty when saves may go ahead.
using SaveBlock = std::optional<Failure>;

/// What loadConfig found.
struct LoadedConfig {
  Config config;
  std::vector<std::string> warnings;  // console lines without line breaks
  SaveBlock saveBlock;                // handed to every save of the run
};

/// The directory of the running executable, else the current directory, else "".
std::string exeDir();

/// The defaults overlaid with the file at `path`; silently the defaults when it is missing. A
/// problem gives a warning and keeps the file's bytes in `<path>.bak`: copied when they were read,
/// else by moving the file, and when that fails too every save of the run is blocked.
LoadedConfig loadConfig(const std::string& path);

/// The defaults overlaid with every field of `bytes` that could be read, and the first problem.
struct ParsedConfig {
  Config config;
  std::optional<std::string> problem;
};
ParsedConfig parseConfig(std::string_view bytes);

/// The file content for `config`: the five keys in order, then "hide_when_offline" only when it is
/// true (so that files of earlier versions stay as they were), two-space indent, no final line break.
std::string serializeConfig(const Config& config);

/// Replaces the file at `path` atomically with `config`, readable by the owner only; fails with
/// `block` without touching the file.
Status saveConfig(const std::string& path, const Config& config, const SaveBlock& block);

/// The console line for a failed save, without its line break: "[!] 설정 저장 실패: <text>".
std::string saveFailureLine(const Failure& failure);

/// Writes saveFailureLine when `saved` failed, and asks for the player's attention.
void reportSave(const Status& saved, const Console& console);

/// Whether `text` (UTF-8) holds a Hangul jamo or syllable, as an input method left in 한글 mode
/// types for Latin keys.
bool containsHangul(std::string_view text);

/// When the token is blank, prompts for it, stores and saves the trimmed answer (even when empty)
/// and says whether the save worked, and warns of Hangul in it. Returns false, having changed
/// nothing, when Ctrl+C or Ctrl+Break interrupted the prompt.
bool ensureToken(Config& config, const std::string& path, const SaveBlock& block,
                 const Console& console);

/// Stores `typed` without its surrounding white space as the token, saves the settings and says
/// whether that worked, and warns of Hangul in it: what the prompt does with its answer.
void storeToken(Config& config, std::string_view typed, const std::string& path,
                const SaveBlock& block, const Console& console);

}  // namespace presence
