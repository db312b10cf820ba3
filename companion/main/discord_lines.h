// The lines about Discord that start-up and the update loop both print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace presence {

/// The start of the line saying that the connection to Discord was lost, before why.
inline constexpr std::string_view kDiscordLostLine = "[!] discord 연결 끊김, 재연결 시도: ";

/// The start of the line saying that an activity could not be sent, before why.
inline constexpr std::string_view kSendFailedLine = "[!] discord 전송 실패, 재연결 시도: ";

/// Discord's CLOSE code for an application ID it does not know.
inline constexpr std::int64_t kUnknownApplication = 4000;

/// The line for Discord ending the connection because it does not know the application ID (its
/// CLOSE code 4000), with the advice to check the settings; without a line break.
inline std::string applicationRefusedLine(const std::string& reason) {
  return "[!] " + reason + " - presence.json 의 client_id 가 Discord 에 등록된 애플리케이션 ID 인지 확인하세요";
}

/// The line for an endpoint that is there but cannot be used, or does not answer: its name and why,
/// and when access was refused, the advice to give both programs the same rights; without a line
/// break.
inline std::string blockedLine(const std::string& endpoint, const std::string& reason, Failure::Code code) {
  std::string line = "[!] " + endpoint + ": " + reason;
  if (code == Failure::Code::denied) line += " - Discord 와 같은 권한으로 실행하세요 (둘 다 관리자, 또는 둘 다 아님)";
  return line;
}

}  // namespace presence
