// The connection to the Discord client: its frames, its reader task, and opening it.
#include "discord_ipc/ipc.h"

#include <array>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "common/deadline.h"
#include "discord_ipc/frames.h"

namespace presence {

namespace {

constexpr std::size_t kReadPiece = 4096;

// What a frame write that ran out of time is called, whichever step of it ran out.
constexpr std::string_view kWriteFrame = "write frame";

// How long a failed send waits for the reader task to read to the end of a connection that Discord
// closed, to learn its reason. The CLOSE frame came before the end, so this is only the time the
// reader needs to wake up; a write that failed for another reason costs this once.
constexpr auto kCloseNotice = std::chrono::milliseconds(250);

// The start of the failure when no endpoint opens; platform::notFoundDetail says what follows.
constexpr std::string_view kNotFound = "discord ipc not found (Discord 실행 중인지 확인): ";

}  // namespace

ipc::ipc(std::unique_ptr<platform::LocalStream> stream, std::chrono::milliseconds limit,
         std::chrono::milliseconds replies)
    : f(std::move(stream)), peer(f->peerProcessId()), writeLimit(limit), replyLimit(replies) {}

Status ipc::send(std::uint32_t op, std::string_view payload) {
  Status written = writeFrame(op, payload, writeLimit);
  if (written) return written;
  if (auto reason = waitForEndReason()) return fail(*reason);
  return written;
}

Status ipc::writeFrame(std::uint32_t op, std::string_view payload,
                       std::chrono::milliseconds limit) {
  if (payload.size() > 0xFFFFFFFFu)
    return fail("json: payload too large for one frame");
  const std::string frame = encodeFrame(op, payload);
  // The limit covers the wait for a frame that another task is writing: a peer that has stopped
  // reading holds that write up to the limit too, and two limits in a row would be one too many.
  const Deadline deadline = Deadline::after(limit);
  const auto timedOut = [limit] {
    return fail(Failure::Code::timedOut, platform::timedOutText(kWriteFrame, limit));
  };
  std::unique_lock lock(mu, std::defer_lock);
  if (!lock.try_lock_until(deadline.at())) return timedOut();
  Status written = f->write(std::as_bytes(std::span(frame.data(), frame.size())), deadline.left());
  if (!written && written.error().code == Failure::Code::timedOut) return timedOut();
  return written;
}

std::int64_t ipc::nextNonce(std::int64_t nowNanos) {
  std::int64_t last = lastNonce_.load();
  std::int64_t next;
  do {
    next = followingNonce(last, nowNanos);
  } while (!lastNonce_.compare_exchange_weak(last, next));
  return next;
}

namespace {

// Sends the command `payloadFor` makes with the connection's next nonce, expecting its reply.
template <class PayloadFor>
Status sendCommand(ipc& connection, std::int64_t nowNanos, PayloadFor payloadFor) {
  const std::int64_t nonce = connection.nextNonce(nowNanos);
  auto payload = payloadFor(nonce);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Discord echoes the nonce as the string it was sent as.
  connection.expectReply(std::to_string(nonce));
  Status sent = connection.send(kCommandOp, *payload);
  if (!sent) connection.expectReply({});
  return sent;
}

}  // namespace

Status setActivity(ipc& connection, std::string_view details, std::string_view state,
                   std::int64_t start, std::int64_t pid, std::int64_t nowNanos) {
  return sendCommand(connection, nowNanos, [&](std::int64_t nonce) {
    return activityPayload(details, state, start, pid, nonce);
  });
}

Status clearActivity(ipc& connection, std::int64_t pid, std::int64_t nowNanos) {
  return sendCommand(connection, nowNanos,
                     [&](std::int64_t nonce) { return clearActivityPayload(pid, nonce); });
}

Status startReader(std::shared_ptr<ipc> connection, const TaskStarter& start) {
  const std::shared_ptr<ipc> held = connection;
  ipc& c = *held;
  {
    std::lock_guard lock(c.readMu_);
    c.reader_ = ipc::ReaderPhase::reading;
  }
  Status started = start([reader = std::move(connection)] { reader->readLoop(); });
  if (started) return {};
  {
    std::lock_guard lock(c.readMu_);
    c.reader_ = ipc::ReaderPhase::notStarted;
  }
  return fail("start reader task: " + started.error().text);
}

void ipc::readLoop() {
  std::array<std::byte, kReadPiece> scratch;
  FrameDecoder decoder;
  std::optional<std::string> failed;
  for (;;) {
    auto got = f->read(scratch);
    if (!got) failed = std::move(got.error().text);
    if (!got || *got == 0) break;
    for (Frame& frame : decoder.take({reinterpret_cast<const char*>(scratch.data()), *got}))
      handleFrame(std::move(frame));
  }
  {
    std::lock_guard lock(readMu_);
    reader_ = ReaderPhase::ended;
    readFailure_ = std::move(failed);
  }
  tell();
}

void ipc::handleFrame(Frame frame) {
  switch (frame.op) {
    case kPingOp:
      if (Status ponged = writeFrame(kPongOp, frame.payload, writeLimit); !ponged) {
        // Part of the pong may have gone, and no later frame could be told from its rest: the
        // connection is over. Ending it here also ends the read, and with it this task.
        {
          std::lock_guard lock(readMu_);
          pongFailure_ = "answer to Discord's ping: " + ponged.error().text;
        }
        f->shutdown();
      }
      break;
    case kCommandOp: {
      if (isReadyEvent(frame.payload)) {
        {
          std::lock_guard lock(readMu_);
          ready_ = answered_ = true;
        }
        tell();
        break;
      }
      auto reply = decodeReply(frame.payload);
      if (!reply) break;
      {
        std::lock_guard lock(readMu_);
        answered_ = true;
        if (awaited_.empty() || reply->nonce != awaited_ || reply_) break;
        reply_ = std::move(reply);
      }
      tell();
      break;
    }
    case kCloseOp:
      if (auto reason = decodeCloseReason(frame.payload)) {
        std::lock_guard lock(readMu_);
        closeReason_ = "Discord closed the connection: " + *reason;
        closeCode_ = decodeCloseCode(frame.payload);
      }
      break;
    default:
      break;
  }
}

void ipc::onChange(std::function<void()> notify) {
  bool stopped;
  {
    std::lock_guard lock(readMu_);
    notify_ = notify;
    stopped = reader_ == ReaderPhase::ended;
  }
  if (stopped && notify) notify();
}

void ipc::tell() {
  readChanged_.notify_all();
  std::function<void()> notify;
  {
    std::lock_guard lock(readMu_);
    notify = notify_;
  }
  if (notify) notify();
}

bool ipc::awaitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(readMu_);
  return readChanged_.wait_for(lock, limit, [&] { return ready_ || reader_ != ReaderPhase::reading; }) && ready_;
}

bool ipc::answered() {
  std::lock_guard lock(readMu_);
  return answered_;
}

void ipc::expectReply(std::string nonce) {
  std::lock_guard lock(readMu_);
  awaited_ = std::move(nonce);
  reply_.reset();
}

std::optional<CommandOutcome> ipc::takeReply() {
  std::lock_guard lock(readMu_);
  if (awaited_.empty()) return std::nullopt;
  if (auto reply = std::exchange(reply_, std::nullopt)) {
    awaited_.clear();
    if (!reply->refused) return CommandOutcome{CommandOutcome::Kind::accepted, 0, {}};
    return CommandOutcome{CommandOutcome::Kind::refused, reply->code, std::move(reply->message)};
  }
  if (reader_ == ReaderPhase::reading) return std::nullopt;
  awaited_.clear();
  return CommandOutcome{CommandOutcome::Kind::ended, 0,
                        endReasonLocked().value_or("Discord ended the connection before answering")};
}

std::optional<std::string> ipc::ended() {
  std::lock_guard lock(readMu_);
  if (reader_ != ReaderPhase::ended) return std::nullopt;
  if (auto reason = endReasonLocked()) return reason;
  if (readFailure_) return readFailure_;
  return "Discord ended the connection";
}

std::optional<std::int64_t> ipc::closeCode() {
  std::lock_guard lock(readMu_);
  return closeCode_;
}

std::optional<std::string> ipc::endReasonLocked() const {
  return closeReason_ ? closeReason_ : pongFailure_;
}

std::optional<std::string> ipc::waitForEndReason() {
  std::unique_lock lock(readMu_);
  readChanged_.wait_for(lock, kCloseNotice, [&] { return reader_ != ReaderPhase::reading; });
  return endReasonLocked();
}

void ipc::close() { f->shutdown(); }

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

namespace {

// What became of one endpoint that was tried.
struct Tried {
  enum class Kind {
    unusable,  // it did not open, or took no handshake: `failure`, and `blocked` unless absent
    noReader,  // it opened, but its reader task could not start: `failure`
    ended,     // Discord ended the connection before it could be used: `ended`
    silent,    // the handshake went out but READY did not come in time: `connection`
    ready,     // Discord answered the handshake with READY: `connection`
  };
  Kind kind = Kind::unusable;
  Failure failure;
  std::optional<BlockedEndpoint> blocked;
  std::optional<EndedEndpoint> ended;
  std::optional<std::int64_t> peer;  // ended: who listened there
  std::shared_ptr<ipc> connection;
};

// Opens endpoint `name`, starts its reader task, writes `greeting` and waits for READY, all
// within the dialer's readyLimit: a hung owner can hold up any of these steps.
Tried tryEndpoint(const IpcDialer& dialer, const std::string& name, const std::string& greeting) {
  using Code = Failure::Code;
  const Deadline deadline = Deadline::after(dialer.readyLimit);
  Tried tried;
  auto stream = dialer.open(name, dialer.readyLimit);
  if (!stream) {
    const platform::OpenFailure& why = stream.error();
    tried.failure = Failure{why.text, why.kind};
    if (why.kind != Code::absent) tried.blocked = BlockedEndpoint{name, why.reason, why.kind};
    return tried;
  }
  auto connection =
      std::make_shared<ipc>(std::move(*stream), dialer.writeLimit, dialer.replyLimit);
  // The reader runs before the handshake is written, so that the reply is read.
  if (Status reading = startReader(connection, dialer.startTask); !reading) {
    connection->close();
    tried.kind = Tried::Kind::noReader;
    tried.failure = std::move(reading.error());
    return tried;
  }
  // A handshake that does not go out in time leaves nothing to send on: part of it may have gone.
  if (Status greeted = connection->writeFrame(kHandshakeOp, greeting, deadline.left()); !greeted) {
    connection->close();
    const Failure& why = greeted.error();
    const std::string reason = why.code == Code::timedOut
                                   ? "handshake: " + platform::timedOutReason(dialer.readyLimit)
                                   : why.text;
    tried.failure = Failure{name + ": " + reason, why.code};
    tried.blocked = BlockedEndpoint{name, reason, why.code};
    return tried;
  }
  const bool ready = connection->awaitReady(deadline.left());
  // Discord took the connection and ended it at once (an application ID it does not know, or
  // a Discord that is going): nothing to send on, and no Discord that answers there.
  if (auto why = connection->ended()) {
    connection->close();
    tried.kind = Tried::Kind::ended;
    tried.ended = EndedEndpoint{name, *why, connection->closeCode()};
    tried.peer = connection->peer;
    return tried;
  }
  tried.kind = ready ? Tried::Kind::ready : Tried::Kind::silent;
  tried.connection = std::move(connection);
  return tried;
}

}  // namespace

std::expected<std::shared_ptr<ipc>, NotOpened> openConnection(const IpcDialer& dialer,
                                                              const std::string& clientID,
                                                              EndpointSearch* search) {
  // An application ID the JSON writer cannot write would be refused by every Discord.
  auto greeting = handshakePayload(clientID);
  if (!greeting)
    return std::unexpected(NotOpened{std::move(greeting.error()), false, std::nullopt, std::nullopt});
  std::vector<Opening> silent;  // kept while no endpoint has answered, the first to be returned
  std::string lastFailure = "no endpoint to try";
  std::optional<BlockedEndpoint> blocked;
  std::optional<EndedEndpoint> ended;
  // The first silent connection is the one returned; the others go to the caller or are closed.
  auto found = [&](std::shared_ptr<ipc> connection, const std::string& name,
                   std::size_t handedOver) -> std::shared_ptr<ipc> {
    if (search) {
      search->endpoint = name;
      search->silent.assign(std::make_move_iterator(silent.begin() + static_cast<std::ptrdiff_t>(handedOver)),
                            std::make_move_iterator(silent.end()));
    } else {
      for (std::size_t i = handedOver; i < silent.size(); ++i) silent[i].connection->close();
    }
    return connection;
  };
  auto unusable = [&](const std::string& name, std::optional<std::int64_t> peer) {
    if (search) search->unusable.push_back({name, peer});
  };
  for (const auto& name : dialer.endpoints) {
    Tried tried = tryEndpoint(dialer, name, *greeting);
    switch (tried.kind) {
      case Tried::Kind::unusable:
        lastFailure = std::move(tried.failure.text);
        if (tried.blocked) unusable(name, std::nullopt);
        if (!blocked) blocked = std::move(tried.blocked);
        break;
      case Tried::Kind::noReader:
        if (!silent.empty()) return found(silent.front().connection, silent.front().endpoint, 1);
        return std::unexpected(NotOpened{std::move(tried.failure), true, std::nullopt, std::nullopt});
      case Tried::Kind::ended:
        unusable(name, tried.peer);
        if (!ended) ended = std::move(tried.ended);
        break;
      case Tried::Kind::silent:
        silent.push_back({name, std::move(tried.connection)});
        break;
      case Tried::Kind::ready:
        // The first to answer is used; those that did not are of no further interest.
        for (auto& quiet : silent) quiet.connection->close();
        silent.clear();
        return found(std::move(tried.connection), name, 0);
    }
  }
  // Kept while later endpoints were tried, the first may have ended meanwhile.
  while (!silent.empty()) {
    auto first = silent.front();
    auto why = first.connection->ended();
    if (!why) return found(first.connection, first.endpoint, 1);
    first.connection->close();
    unusable(first.endpoint, first.connection->peer);
    if (!ended) ended = EndedEndpoint{first.endpoint, *why, first.connection->closeCode()};
    silent.erase(silent.begin());
    if (!search) break;  // the others were closed once, as before: only the first was kept
  }
  for (auto& quiet : silent) quiet.connection->close();
  return std::unexpected(NotOpened{
      Failure{std::string(kNotFound) + platform::notFoundDetail(dialer.endpoints, lastFailure)},
      false, std::move(blocked), std::move(ended)});
}

}  // namespace presence
