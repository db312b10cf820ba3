// What the tray program shows, decided without Windows: tooltip, menu, notices, recent lines and
// the Run value.
#include "main/tray_model.h"

#include <algorithm>

#include "common/text.h"

namespace presence::tray {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kProgramName = "vexlan-presence";
constexpr std::string_view kTitleSeparator = " - ";

std::string menuText(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decodeUtf8At(text, pos);
    if (len == 0) len = 1;  // counted as the U+FFFD it becomes
    units += cp >= 0x10000 ? 2 : 1;
    pos += len;
  }
  return units;
}

std::string fitToUtf16(std::string_view text, std::size_t units) {
  const std::string valid = toValidUtf8(text);
  if (utf16Length(valid) <= units) return valid;
  if (units == 0) return {};
  // Room for the ellipsis, one unit.
  const std::size_t room = units - 1;
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < valid.size()) {
    auto [cp, len] = decodeUtf8At(valid, end);
    const std::size_t width = cp >= 0x10000 ? 2 : 1;
    if (used + width > room) break;
    used += width;
    end += len;
  }
  return valid.substr(0, end) + std::string(kEllipsis);
}

std::string statusForTitle(std::string_view title) {
  const std::string prefix = std::string(kProgramName) + std::string(kTitleSeparator);
  if (title.starts_with(prefix)) return std::string(title.substr(prefix.size()));
  if (title == kProgramName) return "Discord 연결됨, 표시할 상태 없음";
  return std::string(title);
}

std::string tooltipFor(std::string_view status) {
  return fitToUtf16(std::string(kProgramName) + "\n" + std::string(status), kTooltipUnits);
}

std::vector<MenuItem> menuFor(const MenuState& state) {
  const bool asks = !state.running || state.askingForCode;
  return {
      {.command = Command::status, .label = menuText(state.status), .greyed = true},
      {.command = Command::recentLines, .label = "최근 기록 보기", .separatorBefore = true},
      {.command = Command::webPage, .label = "게임 웹 페이지 열기"},
      {.command = Command::hideWhenOffline, .label = "플레이 중일 때만 표시",
       .ticked = state.hideWhenOffline, .greyed = !state.running, .separatorBefore = true},
      {.command = Command::startWithWindows, .label = "Windows 시작 시 실행",
       .ticked = state.startsWithWindows},
      {.command = Command::newAccessCode, .label = "새 access code 입력...", .greyed = asks},
      {.command = Command::quit, .label = "종료", .separatorBefore = true},
  };
}

void Notices::wrote(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  last_ = std::string(text);
}

std::optional<Notice> Notices::take(Attention cause) {
  const unsigned bit = 1u << static_cast<unsigned>(cause);
  if (given_ & bit) return std::nullopt;
  given_ |= bit;
  std::string title;
  switch (cause) {
    case Attention::accessCodeRefused: title = "access code 가 거부되었습니다"; break;
    case Attention::settingsFile: title = "설정 파일 문제"; break;
    case Attention::temporaryFolder: title = "설정이 남지 않는 폴더"; break;
    case Attention::applicationRefused: title = "Discord 가 애플리케이션 ID 를 거부했습니다"; break;
  }
  return Notice{fitToUtf16(title, kNoticeTitleUnits), fitToUtf16(last_, kNoticeTextUnits)};
}

void RecentLines::add(std::string_view stamp, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines_.push_back(std::string(stamp) + " " + std::string(line));
    if (lines_.size() > limit_) lines_.pop_front();
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string RecentLines::joined(std::string_view lineBreak) const {
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out += lineBreak;
    out += line;
  }
  return out;
}

std::string runValueFor(std::string_view exePath) {
  std::string data(1, '"');
  data.append(exePath);
  data.push_back('"');
  return data;
}

bool runValueNames(std::string_view data, std::string_view exePath, const SamePath& same) {
  data = data.substr(std::min(data.find_first_not_of(' '), data.size()));
  std::string_view path;
  if (data.starts_with('"')) {
    const std::size_t close = data.find('"', 1);
    if (close == std::string_view::npos) return false;
    path = data.substr(1, close - 1);
  } else {
    // Unquoted, the path ends at the first blank, as the shell would split it.
    path = data.substr(0, data.find(' '));
  }
  return !path.empty() && same(path, exePath);
}

}  // namespace presence::tray
