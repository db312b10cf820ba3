// What the tray program shows, decided without Windows: tooltip, menu, notices, recent lines and
// the Run value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_functions.h"

namespace presence::tray {

/// The longest UTF-8 prefix of `text` (its invalid bytes repaired) that takes at most `units`
/// UTF-16 code units, cut only between code points and ending with "…" when anything was cut.
std::string fitToUtf16(std::string_view text, std::size_t units);

/// UTF-16 code units of the valid UTF-8 `text`.
std::size_t utf16Length(std::string_view text);

/// The tooltip's room: szTip holds 128 WCHARs, its terminating null among them.
inline constexpr std::size_t kTooltipUnits = 127;
/// A balloon's title and text: szInfoTitle and szInfo hold 64 and 256 WCHARs with their nulls.
inline constexpr std::size_t kNoticeTitleUnits = 63;
inline constexpr std::size_t kNoticeTextUnits = 255;

/// The status before the core has set any window title.
inline constexpr std::string_view kStartingStatus = "시작 중";

/// The status for a console window title of the core ("vexlan-presence", or it, " - " and what
/// Discord shows or why nothing is shown).
std::string statusForTitle(std::string_view title);

/// The tooltip for a status: the program's name over the status, within kTooltipUnits.
std::string tooltipFor(std::string_view status);

/// The menu's commands, also the items' identifiers (WM_COMMAND's wParam).
enum class Command : unsigned {
  status = 1,
  recentLines,
  webPage,
  hideWhenOffline,
  startWithWindows,
  newAccessCode,
  quit,
};

/// One item of the menu.
struct MenuItem {
  Command command;
  std::string label;  // with any "&" doubled, as menus take it
  bool ticked = false;
  bool greyed = false;
  bool separatorBefore = false;
};

/// What the menu depends on.
struct MenuState {
  std::string status;
  bool running = false;  // start-up is over and the update loop takes requests
  bool hideWhenOffline = false;
  bool startsWithWindows = false;  // the Run value names this very exe
  bool askingForCode = false;      // the access-code dialog is open
};

/// The menu for a state, top to bottom.
std::vector<MenuItem> menuFor(const MenuState& state);

/// A balloon notification.
struct Notice {
  std::string title;
  std::string text;
};

/// One notice per cause and run, its text the line the core wrote just before it named the cause.
class Notices {
 public:
  /// Keeps `text` as the latest line written.
  void wrote(std::string_view text);
  /// The notice for `cause`; nothing when one for it was given already in this run.
  std::optional<Notice> take(Attention cause);

 private:
  std::string last_;
  unsigned given_ = 0;  // a bit per cause
};

/// How many recent lines the window keeps.
inline constexpr std::size_t kRecentLinesKept = 300;

/// The lines the console program would have printed, each with the time it came, the oldest
/// dropped beyond a limit.
class RecentLines {
 public:
  explicit RecentLines(std::size_t limit = kRecentLinesKept) : limit_(limit) {}
  /// Adds each line of `text` (a prompt without a line break is a line too) stamped `stamp`.
  void add(std::string_view stamp, std::string_view text);
  /// The lines as "<stamp> <line>", joined by `lineBreak`.
  std::string joined(std::string_view lineBreak) const;
  std::size_t size() const { return lines_.size(); }

 private:
  std::size_t limit_;
  std::deque<std::string> lines_;
};

/// Whether two full paths (UTF-8) name the same file, as the file system compares names.
using SamePath = std::function<bool(std::string_view a, std::string_view b)>;

/// The Run value's data that starts the exe at `exePath`: the path in double quotes.
std::string runValueFor(std::string_view exePath);

/// Whether the Run value `data` starts the exe at `exePath`: its path, quoted or not and with any
/// arguments after it, compared by `same`.
bool runValueNames(std::string_view data, std::string_view exePath, const SamePath& same);

}  // namespace presence::tray
