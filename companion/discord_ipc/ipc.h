// The connection to the Discord client: its frames, its reader task, and opening it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/timed_lock.h"
#include "discord_ipc/frames.h"
#include "platform/local_stream.h"

namespace presence {

/// How long a command's reply is awaited at most where Discord has answered nothing yet, and at
/// least where it has (there until the next cycle).
inline constexpr std::chrono::milliseconds kReplyLimit{5000};

/// How long one endpoint may take to open, take the handshake and answer READY.
inline constexpr std::chrono::milliseconds kReadyLimit{500};

/// What became of a command sent to Discord. A default-made outcome is not a success.
struct CommandOutcome {
  enum class Kind {
    ended,       // the connection ended before the answer
    refused,     // Discord answered with an ERROR event: `code` and `text` are its own
    accepted,    // Discord answered with the command's nonce: it was carried out
  };
  Kind kind = Kind::ended;
  std::int64_t code = 0;  // refused: Discord's code
  std::string text;       // refused: Discord's message; ended: why, for people
};

class ipc;

/// Starts `work` as a task of its own beside the caller, without waiting for it. Fails with the
/// system's reason when no task can be started.
using TaskStarter = std::function<Status(std::function<void()> work)>;

/// One open connection to the Discord client. The driver holds the current one; its reader task
/// holds it too and lets go when its read fails. `mu` is held while one frame is written so that
/// frames never interleave, whichever task writes it.
class ipc {
 public:
  explicit ipc(std::unique_ptr<platform::LocalStream> stream,
               std::chrono::milliseconds limit = platform::kWriteLimit,
               std::chrono::milliseconds replies = kReplyLimit);

  /// Writes one frame (opcode, payload length, payload) with one write call, within writeLimit
  /// counted from the call. Fails with the write's text; as timed out with "write frame: timed out
  /// after 5 s", after which part of the frame may have gone and the connection is of no further
  /// use; writing nothing when the payload is too long for a frame. When the
  /// connection had ended for a known reason the failure is that reason instead ("Discord closed
  /// the connection: 4000 Invalid Client ID"), which a failed write waits up to 250 ms to learn.
  Status send(std::uint32_t op, std::string_view payload);

  /// Writes one frame as send does, but within `limit`, and fails with the write's own failure.
  Status writeFrame(std::uint32_t op, std::string_view payload, std::chrono::milliseconds limit);

  /// The nonce for a command built at `nowNanos`: followingNonce of this connection's last one.
  std::int64_t nextNonce(std::int64_t nowNanos);

  /// Reads what the Discord client sends, in pieces of at most 4096 bytes, until a read fails or
  /// the stream ends, and acts on its frames: a ping is answered with a pong carrying the same
  /// payload (a pong that cannot be written whole ends the connection), the reason of a CLOSE is
  /// kept for send, READY is handed to awaitReady and the reply expected to takeReply. Other
  /// replies and events, and frames that are not JSON, are passed over.
  void readLoop();

  /// Called by the reader task, on its own thread, after READY, after the reply expected, and when
  /// it stops reading: whoever waits for news of the connection looks again. Called at once when
  /// the reader has stopped already.
  void onChange(std::function<void()> notify);

  /// Waits up to `limit` for Discord's READY; false when it has not come by then or the connection
  /// ended first.
  bool awaitReady(std::chrono::milliseconds limit);

  /// Whether Discord has answered on this connection: READY, or a reply to a command.
  bool answered();

  /// Readies the connection for the reply to the command with `nonce`; called before the command
  /// is sent, so that a quick reply is not missed. Replies to other commands, earlier ones that
  /// come late included, are dropped.
  void expectReply(std::string nonce);

  /// What became of the command whose reply is expected, without waiting: accepted or refused by
  /// Discord, or ended once no reader task reads the connection (any more), with the reason when
  /// one is known; the expectation ends then. Nothing while the reply may still come.
  std::optional<CommandOutcome> takeReply();

  /// Why the connection is over, once its reader task has stopped reading: Discord's CLOSE ("Discord
  /// closed the connection: 1000 Normal Closure"), a pong that could not be written, a read that
  /// failed, or else "Discord ended the connection". Nothing while the connection is read, or
  /// before a reader task was started.
  std::optional<std::string> ended();

  /// The code of Discord's CLOSE frame, once one came (4000: an application ID it does not know).
  std::optional<std::int64_t> closeCode();

  /// Ends the connection when it is replaced: the pending read returns, so the reader task ends and
  /// the last holder releases the handle; later sends fail.
  void close();

  std::unique_ptr<platform::LocalStream> f;
  const std::optional<std::int64_t> peer;  // the process at the other end, when the system tells
  TimedLock mu;  // waited for no longer than a frame may take
  const std::chrono::milliseconds writeLimit;  // for each frame
  const std::chrono::milliseconds replyLimit;  // see kReplyLimit

 private:
  friend Status startReader(std::shared_ptr<ipc> connection, const TaskStarter& start);

  // Acts on one frame from Discord (reader task).
  void handleFrame(Frame frame);
  // Wakes whoever waits for news of this connection: readChanged_ and the onChange callback
  // (reader task, without readMu_ held).
  void tell();
  // Why the connection ended, when that is known: Discord's CLOSE frame, or a pong that could not
  // be written. Caller holds readMu_.
  std::optional<std::string> endReasonLocked() const;
  // The same, after waiting up to 250 ms for the reader task to read to the end: a peer that
  // closed the connection ends the read too, so a reason that came just before is not missed.
  std::optional<std::string> waitForEndReason();

  std::atomic<std::int64_t> lastNonce_{std::numeric_limits<std::int64_t>::min()};
  std::mutex readMu_;  // guards what the reader task tells the other tasks, below
  std::condition_variable readChanged_;
  // Where the reader task is: none started yet (or its start failed), reading, or ended.
  enum class ReaderPhase { notStarted, reading, ended };
  ReaderPhase reader_ = ReaderPhase::notStarted;
  std::optional<std::string> readFailure_;  // why the reader's last read failed, when it did
  bool ready_ = false;    // Discord's READY came
  bool answered_ = false;  // READY or a reply to a command came
  std::optional<std::string> closeReason_;  // from Discord's CLOSE frame
  std::optional<std::int64_t> closeCode_;
  std::function<void()> notify_;
  std::optional<std::string> pongFailure_;  // why the answer to a ping could not be written
  std::string awaited_;  // the nonce of the command whose reply is awaited; empty when none is
  std::optional<CommandReply> reply_;
};

/// Opens the existing endpoint `name` within `limit` (platform::openLocalStream in the program).
using EndpointOpener = std::function<std::expected<std::unique_ptr<platform::LocalStream>,
                                                   platform::OpenFailure>(
    const std::string& name, std::chrono::milliseconds limit)>;

/// How connections to the Discord client are made: the endpoints to try in order, how one is
/// opened, how its reader task is started, how long each frame may take, how long one endpoint may
/// take to answer READY and how long a command waits for its reply. The program uses
/// systemDialer(); tests open in-memory streams or endpoints of their own.
struct IpcDialer {
  std::vector<std::string> endpoints;
  EndpointOpener open;
  TaskStarter startTask;
  std::chrono::milliseconds writeLimit = platform::kWriteLimit;
  std::chrono::milliseconds replyLimit = kReplyLimit;
  std::chrono::milliseconds readyLimit = kReadyLimit;
};

/// Runs `work` on a detached thread of its own. Fails with the system's reason when no thread can
/// be started.
Status startTask(std::function<void()> work);

/// The real system: local streams to `endpoints` (by default where this system's Discord client
/// listens), threads for reader tasks, and `writeLimit` for each frame.
IpcDialer systemDialer(std::vector<std::string> endpoints = platform::discordEndpoints(),
                       std::chrono::milliseconds writeLimit = platform::kWriteLimit);

/// Starts the connection's reader task through `start`; the task holds `connection` until its
/// read fails. Fails with "start reader task: " and the reason when no task can be started; the
/// connection is then untouched and the caller decides what becomes of it.
Status startReader(std::shared_ptr<ipc> connection, const TaskStarter& start = startTask);

/// An endpoint that is there but could not be used, and why: the system's reason ("Access is
/// denied"), or a time limit its owner did not keep.
struct BlockedEndpoint {
  std::string endpoint;
  std::string reason;
  /// denied for want of rights; timedOut when its owner hangs; other for anything else (too many
  /// open files)
  Failure::Code code = Failure::Code::other;
};

/// An endpoint where Discord ended the connection before it could be used (during the open, the
/// handshake or the wait for READY), and why.
struct EndedEndpoint {
  std::string endpoint;
  std::string reason;                    // "Discord closed the connection: 4000 Invalid Client ID"
  std::optional<std::int64_t> closeCode;  // from Discord's CLOSE frame, when it sent one
};

/// Why openConnection left its caller without a connection.
struct NotOpened {
  /// "discord ipc not found (Discord 실행 중인지 확인): " and platform::notFoundDetail (on Windows
  /// the last attempt's failure text, elsewhere the folders searched) when no endpoint could be
  /// used; startReader's failure when one opened but its reader could not start.
  Failure failure;
  bool discordFound = false;  // an endpoint opened, but it was given up for want of a reader task
  /// When no endpoint could be used: the first one that failed for a reason other than not
  /// existing. A Discord client that runs with other rights (as administrator, or as another
  /// user), or one that hangs, leaves this, while the failure's text names only where it looked
  /// (or the last pipe tried).
  std::optional<BlockedEndpoint> blocked;
  /// The first endpoint where Discord took the connection and ended it before it could be used.
  std::optional<EndedEndpoint> ended;
};

/// A connection that took the handshake but has not answered READY (yet), and its endpoint.
struct Opening {
  std::string endpoint;
  std::shared_ptr<ipc> connection;
};

/// An endpoint that was there but could not be used: blocked, or ended by Discord before it could
/// be used; with the process that listened there, when known.
struct UnusableEndpoint {
  std::string endpoint;
  std::optional<std::int64_t> peer;
};

/// What openConnection tells a caller that keeps the endpoints apart, besides its result.
struct EndpointSearch {
  std::string endpoint;  // where the connection returned is
  /// The other connections that took the handshake and may still answer READY, in the order
  /// tried: left open, for the caller to watch and close.
  std::vector<Opening> silent;
  std::vector<UnusableEndpoint> unusable;  // in the order tried
};

/// Opens a connection ready for commands. Endpoints are tried in order, each within the dialer's
/// readyLimit from the start of its open: one that opens gets its reader task and the handshake
/// naming `clientID`, and is taken as soon as Discord answers it with READY. One that does not (a
/// second Discord client still at its login screen, say) is passed over for a later endpoint that
/// does; when none does, the first whose handshake went out is kept and the others are closed. An
/// endpoint that does not open in time, or takes no handshake in time (its owner hangs), is passed
/// over like one that is not there, and so is one that Discord ended before it could be used. A
/// connection whose reader task cannot start is closed and given up, since replies nobody reads
/// would stall the Discord client. With `search`, the silent connections not returned are handed
/// to the caller there instead of being closed, and each endpoint's fate is told there.
std::expected<std::shared_ptr<ipc>, NotOpened> openConnection(const IpcDialer& dialer,
                                                              const std::string& clientID,
                                                              EndpointSearch* search = nullptr);

/// Sends SET_ACTIVITY (opcode 1) for process `pid` with the connection's next nonce after clock
/// reading `nowNanos`, and expects Discord's reply to it (takeReply). Fails like send, or with the
/// JSON writer's text when the payload cannot be made; no reply is expected after a failure.
Status setActivity(ipc& connection, std::string_view details, std::string_view state,
                   std::int64_t start, std::int64_t pid, std::int64_t nowNanos);

/// Sends the SET_ACTIVITY that clears process `pid`'s activity, as setActivity sends one.
Status clearActivity(ipc& connection, std::int64_t pid, std::int64_t nowNanos);

}  // namespace presence
