// An in-memory Discord for tests of code above the transport: a peer at the far end of a fake
// local stream that speaks the frame protocol, the frames Discord sends, and a dialer whose
// endpoints open onto such peers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord_ipc/frames.h"
#include "discord_ipc/ipc.h"
#include "platform/local_stream.h"

namespace presence::testing {

/// The handshake frame of application 12345, byte by byte: opcode 0, 27 bytes of JSON.
inline const std::string kHandshake12345 =
    std::string("\x00\x00\x00\x00\x1B\x00\x00\x00", 8) + R"({"client_id":"12345","v":1})";

/// Discord's READY event, its answer to a handshake.
std::string readyFrame();
/// Discord's reply to the command that carried `nonce`, carried out.
std::string acceptedFrame(std::string_view nonce);
/// Discord's reply to the command that carried `nonce`, refused with `code` and `message`.
std::string refusedFrame(std::string_view nonce, std::int64_t code, std::string_view message);
/// Discord's CLOSE frame, which ends the connection with `code` and `message`.
std::string closeFrame(std::int64_t code, std::string_view message);

/// What Discord answers to `frame` from the program: READY to a handshake, the reply of a command
/// carried out to a command that carries a nonce, nothing to anything else.
std::string answerLikeDiscord(const Frame& frame);

/// The far end of a FakeStream, shared with the test after the stream moved into a connection:
/// what the program wrote, and what it is given to read.
struct FakePeer {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> writes;  // one entry per write call
  bool failWrites = false;          // when set, writes fail with "write pipe: broken pipe"
  bool shutDown = false;
  /// Called with each write as it is made (under `mu`), so a test can see when writes happen
  /// among its other events.
  std::function<void(const std::string&)> onWrite;
  /// Called (under `mu`) with each frame that the writes complete, cut from them by a
  /// FrameDecoder; what it returns arrives for the reader, as the peer's answer.
  std::function<std::string(const Frame&)> answer;
  /// What the reader is given, one piece per read (cut to the reader's buffer). With nothing
  /// there, a read waits while `moreToCome` holds and the stream is not shut down, else it ends
  /// the stream.
  std::deque<std::string> incoming;
  bool moreToCome = false;
  /// When set, how long the peer holds up a write (called under `mu`), as a peer that reads slowly
  /// or not at all: a write held up for its limit or longer waits out the limit (or a shutdown)
  /// and fails as timed out; a shorter hold ends with the write done.
  std::function<std::chrono::milliseconds(const std::string&)> holds;
  FrameDecoder frames;  // cuts the writes into the frames `answer` is given
  std::optional<std::int64_t> process;  // the process that listens, as the stream reports it

  /// A peer that answers like Discord and keeps the stream open until it is told otherwise.
  static std::shared_ptr<FakePeer> likeDiscord();

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return writes;
  }

  /// Gives the reader `bytes` as one piece.
  void arrive(std::string bytes) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(bytes));
    }
    arrived.notify_all();
  }

  /// Shuts the stream down as FakeStream::shutdown does: a waiting read returns, writes fail. Tests
  /// end their peers with it so that no reader task outlives them.
  void hangUp() {
    {
      std::lock_guard lock(mu);
      shutDown = true;
    }
    arrived.notify_all();
  }

  /// Goes as a Discord that quits: writes fail, and the stream ends once the reader has had what
  /// arrived before.
  void quit() {
    {
      std::lock_guard lock(mu);
      failWrites = true;
      moreToCome = false;
    }
    arrived.notify_all();
  }
};

class FakeStream : public platform::LocalStream {
 public:
  explicit FakeStream(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}
  Status write(std::span<const std::byte> bytes, std::chrono::milliseconds limit) override;
  Result<std::size_t> read(std::span<std::byte> buffer) override;
  void shutdown() override;
  std::optional<std::int64_t> peerProcessId() override { return peer_->process; }

 private:
  std::shared_ptr<FakePeer> peer_;
};

/// A connection over a FakeStream to `peer`.
std::shared_ptr<ipc> fakeConnection(std::shared_ptr<FakePeer> peer);

/// The payload of a frame written by ipc::send (the bytes after the 8-byte header).
std::string payloadOf(const std::string& frame);

/// `stream` cut into pieces of `size` bytes, the last one shorter.
std::vector<std::string> pieces(const std::string& stream, std::size_t size);

/// What opening an endpoint of a fake Discord gives: the peer there, or the system's failure.
using FakeEndpoint = std::expected<std::shared_ptr<FakePeer>, platform::OpenFailure>;

/// A dialer of `endpoints` whose opens give streams to the peers `open` names, and whose reader
/// tasks are threads of their own.
IpcDialer fakeDialer(std::vector<std::string> endpoints,
                     std::function<FakeEndpoint(const std::string& name)> open);

/// The failure of opening `name` where nothing is there: "open <name>: gone".
platform::OpenFailure goneFailure(const std::string& name);

}  // namespace presence::testing
