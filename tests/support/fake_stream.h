// An in-memory stand-in for a local stream, for tests of code above the transport.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discord_ipc/ipc.h"
#include "platform/local_stream.h"

namespace presence::testing {

/// What a FakeStream saw, shared with the test after the stream moved into a connection.
struct StreamLog {
  std::mutex mu;
  std::vector<std::string> writes;  // one entry per write call
  bool failWrites = false;          // when set, writes fail with "write pipe: broken pipe"
  bool shutDown = false;
  /// Called with each frame as it is written (under `mu`), so a test can see when writes happen
  /// among its other events.
  std::function<void(const std::string&)> onWrite;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return writes;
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
