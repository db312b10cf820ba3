// The connection to the Discord client: frames, the reader task, the handshake and the activity.
#include "discord_ipc/ipc.h"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/process.h"

namespace presence {

namespace {

constexpr std::size_t kReadPiece = 4096;

void putLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

ipc::ipc(std::unique_ptr<platform::LocalStream> stream, std::chrono::milliseconds limit)
    : f(std::move(stream)), writeLimit(limit) {}

std::string encodeFrame(std::uint32_t op, std::string_view payload) {
  std::string frame;
  frame.reserve(8 + payload.size());
  putLittleEndian32(frame, op);
  putLittleEndian32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

Status ipc::send(std::uint32_t op, const nlohmann::json& value) {
  std::string payload;
  try {
    // Invalid UTF-8 from outside becomes U+FFFD rather than a failure to show anything.
    payload = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (payload.size() > 0xFFFFFFFFu) return fail("json: payload too large for one frame");
  const std::string frame = encodeFrame(op, payload);
  std::lock_guard lock(mu);
  return f->write(std::as_bytes(std::span(frame.data(), frame.size())), writeLimit);
}

void ipc::readLoop() {
  std::array<std::byte, kReadPiece> scratch;
  for (;;) {
    auto got = f->read(scratch);
    if (!got || *got == 0) return;
  }
}

void ipc::close() { f->shutdown(); }

std::int64_t ipc::nextNonce(std::int64_t nowNanos) {
  std::int64_t last = lastNonce_.load();
  std::int64_t next;
  do {
    next = nowNanos > last ? nowNanos : last + 1;
  } while (!lastNonce_.compare_exchange_weak(last, next));
  return next;
}

Result<std::shared_ptr<ipc>> connectIPC(const std::vector<std::string>& endpoints,
                                        std::chrono::milliseconds writeLimit) {
  std::string lastFailure = "no endpoint to try";
  for (const auto& name : endpoints) {
    auto stream = platform::openLocalStream(name);
    if (stream) return std::make_shared<ipc>(std::move(*stream), writeLimit);
    lastFailure = stream.error().text;
  }
  return fail("discord ipc not found (Discord 실행 중인지 확인): " + lastFailure);
}

Result<std::shared_ptr<ipc>> connectIPC() { return connectIPC(platform::discordEndpoints()); }

Status startReader(std::shared_ptr<ipc> connection) {
  try {
    std::thread([c = std::move(connection)] { c->readLoop(); }).detach();
  } catch (const std::system_error& e) {
    return fail("start reader task: " + e.code().message());
  } catch (const std::exception& e) {
    return fail(std::string("start reader task: ") + e.what());
  }
  return {};
}

Status handshake(ipc& connection, const std::string& clientID) {
  return connection.send(0, nlohmann::json{{"client_id", clientID}, {"v", 1}});
}

nlohmann::json activityPayload(std::string_view details, std::string_view state, std::int64_t start,
                               std::int64_t pid, std::int64_t nowNanos) {
  nlohmann::json activity = {{"details", details}};
  if (!state.empty()) activity["state"] = state;
  if (start > 0) activity["timestamps"] = {{"start", start}};
  return {
      {"cmd", "SET_ACTIVITY"},
      {"nonce", std::to_string(nowNanos)},
      {"args", {{"pid", pid}, {"activity", std::move(activity)}}},
  };
}

Status setActivity(ipc& connection, std::string_view details, std::string_view state,
                   std::int64_t start) {
  return connection.send(1, activityPayload(details, state, start, platform::processId(),
                                            connection.nextNonce(platform::nowNanos())));
}

}  // namespace presence
