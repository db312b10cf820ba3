// The connection to the Discord client: opening it, its reader task, the handshake and the activity.
#include "discord_ipc/ipc.h"

#include <array>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "discord_ipc/frames.h"

namespace presence {

namespace {

constexpr std::size_t kReadPiece = 4096;

// connectIPC, keeping the first endpoint that refused to open for the caller that explains it.
std::expected<std::shared_ptr<ipc>, NotOpened> dial(const IpcDialer& dialer) {
  std::string lastFailure = "no endpoint to try";
  std::optional<Refusal> refused;
  for (const auto& name : dialer.endpoints) {
    auto stream = dialer.open(name);
    if (stream) return std::make_shared<ipc>(std::move(*stream), dialer.writeLimit);
    lastFailure = stream.error().text;
    if (!refused && !stream.error().notFound) refused = Refusal{name, stream.error().reason};
  }
  return std::unexpected(
      NotOpened{Failure{"discord ipc not found (Discord 실행 중인지 확인): " + lastFailure}, false,
                std::move(refused)});
}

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

Status startTask(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

IpcDialer systemDialer(std::vector<std::string> endpoints, std::chrono::milliseconds writeLimit) {
  return {std::move(endpoints), platform::openLocalStream, startTask, writeLimit};
}

Result<std::shared_ptr<ipc>> connectIPC(const IpcDialer& dialer) {
  auto connection = dial(dialer);
  if (!connection) return std::unexpected(std::move(connection.error().failure));
  return std::move(*connection);
}

Status startReader(std::shared_ptr<ipc> connection, const TaskStarter& start) {
  Status started = start([c = std::move(connection)] { c->readLoop(); });
  if (!started) return fail("start reader task: " + started.error().text);
  return {};
}

Status handshake(ipc& connection, const std::string& clientID) {
  auto payload = handshakePayload(clientID);
  if (!payload) return std::unexpected(payload.error());
  return connection.send(kHandshakeOp, *payload);
}

std::expected<std::shared_ptr<ipc>, NotOpened> openConnection(const IpcDialer& dialer,
                                                              const std::string& clientID) {
  auto connection = dial(dialer);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The reader runs before the handshake is written, so that the reply is read.
  if (Status reading = startReader(*connection, dialer.startTask); !reading) {
    (*connection)->close();
    return std::unexpected(NotOpened{reading.error(), true, std::nullopt});
  }
  (void)handshake(**connection, clientID);
  return std::move(*connection);
}

Status setActivity(ipc& connection, std::string_view details, std::string_view state,
                   std::int64_t start, std::int64_t pid, std::int64_t nowNanos) {
  auto payload = activityPayload(details, state, start, pid, connection.nextNonce(nowNanos));
  if (!payload) return std::unexpected(payload.error());
  return connection.send(kCommandOp, *payload);
}

}  // namespace presence
