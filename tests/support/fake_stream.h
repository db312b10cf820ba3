// An in-memory stand-in for a local stream, for tests of code above the transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discord_ipc/ipc.h"
#include "platform/local_stream.h"

namespace presence::testing {

/// What a FakeStream saw, and what it gives its reader, shared with the test after the stream
/// moved into a connection.
struct StreamLog {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> writes;  // one entry per write call
  bool failWrites = false;          // when set, writes fail with "write pipe: broken pipe"
  bool shutDown = false;
  /// Called with each frame as it is written (under `mu`), so a test can see when writes happen
  /// among its other events.
  std::function<void(const std::string&)> onWrite;
  /// Called with each frame as it is written (under `mu`); what it returns arrives for the reader,
  /// as the answer of a peer.
  std::function<std::string(const std::string&)> answer;
  /// What the reader is given, one piece per read (cut to the reader's buffer). With nothing
  /// there, a read waits while `moreToCome` holds and the stream is not shut down, else it ends
  /// the stream.
  std::deque<std::string> incoming;
  bool moreToCome = false;
  /// When set, how long the peer holds up the write of a frame (called under `mu`), as a peer that
  /// reads slowly or not at all: a write held up for its limit or longer waits out the limit (or a
  /// shutdown) and fails as timed out; a shorter hold ends with the write done.
  std::function<std::chrono::milliseconds(const std::string&)> holds;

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
  /// end their wires with it so that no reader task outlives them.
  void hangUp() {
    {
      std::lock_guard lock(mu);
      shutDown = true;
    }
    arrived.notify_all();
  }

  /// Ends the stream once the reader has had what arrived before.
  void endInput() {
    {
      std::lock_guard lock(mu);
      moreToCome = false;
    }
    arrived.notify_all();
  }
};

class FakeStream : public platform::LocalStream {
 public:
  explicit FakeStream(std::shared_ptr<StreamLog> log) : log_(std::move(log)) {}
  Status write(std::span<const std::byte> bytes, std::chrono::milliseconds limit) override;
  Result<std::size_t> read(std::span<std::byte> buffer) override;
  void shutdown() override;

 private:
  std::shared_ptr<StreamLog> log_;
};

/// A connection over a FakeStream that records into `log`.
std::shared_ptr<ipc> fakeConnection(std::shared_ptr<StreamLog> log);

/// The payload of a frame written by ipc::send (the bytes after the 8-byte header).
std::string payloadOf(const std::string& frame);

}  // namespace presence::testing
