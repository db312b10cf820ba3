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

// How long a failed send waits for the reader task to read to the end of a connection that Discord
// closed, to learn its reason. The CLOSE frame came before the end, so this is only the time the
// reader needs to wake up; a write that failed for another reason costs this once.
constexpr auto kCloseNotice = std::chrono::milliseconds(250);

// connectIPC, keeping the first endpoint that refused to open for the caller that explains it.
std::expected<std::shared_ptr<ipc>, NotOpened> dial(const IpcDialer& dialer) {
  std::string lastFailure = "no endpoint to try";
  std::optional<Refusal> refused;
  for (const auto& name : dialer.endpoints) {
    auto stream = dialer.open(name);
    if (stream)
      return std::make_shared<ipc>(std::move(*stream), dialer.writeLimit, dialer.replyLimit);
    lastFailure = stream.error().text;
    if (!refused && !stream.error().notFound) refused = Refusal{name, stream.error().reason};
  }
  return std::unexpected(
      NotOpened{Failure{"discord ipc not found (Discord 실행 중인지 확인): " + lastFailure}, false,
                std::move(refused)});
}

}  // namespace

ipc::ipc(std::unique_ptr<platform::LocalStream> stream, std::chrono::milliseconds limit,
         std::chrono::milliseconds replies)
    : f(std::move(stream)), writeLimit(limit), replyLimit(replies) {}

Status ipc::send(std::uint32_t op, std::string_view payload) {
  Status written = writeFrame(op, payload);
  if (written) return written;
  if (auto reason = closeReason()) return fail("Discord closed the connection: " + *reason);
  return written;
}

Status ipc::writeFrame(std::uint32_t op, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFu) return fail("json: payload too large for one frame");
  const std::string frame = encodeFrame(op, payload);
  std::lock_guard lock(mu);
  return f->write(std::as_bytes(std::span(frame.data(), frame.size())), writeLimit);
}

void ipc::readLoop() {
  std::array<std::byte, kReadPiece> scratch;
  FrameDecoder decoder;
  for (;;) {
    auto got = f->read(scratch);
    if (!got || *got == 0) break;
    for (Frame& frame : decoder.take({reinterpret_cast<const char*>(scratch.data()), *got}))
      take(std::move(frame));
  }
  {
    std::lock_guard lock(readMu_);
    reading_ = false;
  }
  readChanged_.notify_all();
}

void ipc::take(Frame frame) {
  switch (frame.op) {
    case kPingOp:
      // A pong that cannot go out means the connection is failing; the next send will tell.
      (void)writeFrame(kPongOp, frame.payload);
      break;
    case kCommandOp: {
      auto reply = decodeReply(frame.payload);
      if (!reply) break;
      {
        std::lock_guard lock(readMu_);
        if (awaited_.empty() || reply->nonce != awaited_ || reply_) break;
        reply_ = std::move(reply);
      }
      readChanged_.notify_all();
      break;
    }
    case kCloseOp:
      if (auto reason = decodeCloseReason(frame.payload)) {
        std::lock_guard lock(readMu_);
        closeReason_ = std::move(reason);
      }
      break;
    default:
      break;
  }
}

void ipc::expectReply(std::string nonce) {
  std::lock_guard lock(readMu_);
  awaited_ = std::move(nonce);
  reply_.reset();
}

std::optional<CommandReply> ipc::awaitReply() {
  std::unique_lock lock(readMu_);
  readChanged_.wait_for(lock, replyLimit, [&] { return reply_ || !reading_; });
  awaited_.clear();
  return std::exchange(reply_, std::nullopt);
}

std::optional<std::string> ipc::closeReason() {
  std::unique_lock lock(readMu_);
  readChanged_.wait_for(lock, kCloseNotice, [&] { return !reading_; });
  return closeReason_;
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
  const std::shared_ptr<ipc> held = connection;
  ipc& c = *held;
  {
    std::lock_guard lock(c.readMu_);
    c.reading_ = true;
  }
  Status started = start([reader = std::move(connection)] { reader->readLoop(); });
  if (started) return {};
  {
    std::lock_guard lock(c.readMu_);
    c.reading_ = false;
  }
  return fail("start reader task: " + started.error().text);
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

Result<std::optional<CommandReply>> setActivity(ipc& connection, std::string_view details,
                                                std::string_view state, std::int64_t start,
                                                std::int64_t pid, std::int64_t nowNanos) {
  const std::int64_t nonce = connection.nextNonce(nowNanos);
  auto payload = activityPayload(details, state, start, pid, nonce);
  if (!payload) return std::unexpected(payload.error());
  // Discord echoes the nonce as the string it was sent as.
  connection.expectReply(std::to_string(nonce));
  if (Status sent = connection.send(kCommandOp, *payload); !sent) {
    connection.expectReply({});
    return std::unexpected(sent.error());
  }
  return connection.awaitReply();
}

}  // namespace presence
