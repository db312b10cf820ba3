// The connection to the Discord client: opening it, its reader task, the handshake and the activity.
#include "discord_ipc/ipc.h"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "discord_ipc/frames.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace presence {

namespace {

constexpr std::size_t kReadPiece = 4096;

}  // namespace

ipc::ipc(std::unique_ptr<platform::LocalStream> stream, std::chrono::milliseconds limit)
    : f(std::move(stream)), writeLimit(limit) {}

Status ipc::send(std::uint32_t op, std::string_view payload) {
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
    next = followingNonce(last, nowNanos);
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
  auto payload = handshakePayload(clientID);
  if (!payload) return std::unexpected(payload.error());
  return connection.send(kHandshakeOp, *payload);
}

Status setActivity(ipc& connection, std::string_view details, std::string_view state,
                   std::int64_t start) {
  auto payload = activityPayload(details, state, start, platform::processId(),
                                 connection.nextNonce(platform::nowNanos()));
  if (!payload) return std::unexpected(payload.error());
  return connection.send(kCommandOp, *payload);
}

}  // namespace presence
