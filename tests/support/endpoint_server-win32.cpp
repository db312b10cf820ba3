// The test endpoints on Windows: named pipes served with overlapped I/O.
#include "support/endpoint_server.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/process.h"
#include "platform/system-win32.h"
#include "platform/utf16-win32.h"

namespace presence::testing {

namespace {

using platform::Handle;
using platform::systemFailureText;

Handle newEvent() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// One overlapped operation on `pipe`: `issue` starts it with the given OVERLAPPED; the wait ends
// when it completes, when `limit` passes or when `stop` is signalled, and then it is cancelled.
// Returns ERROR_SUCCESS or the operation's error (WAIT_TIMEOUT for the time limit).
template <class Issue>
DWORD overlappedCall(HANDLE pipe, Issue issue, DWORD& transferred, DWORD limit = INFINITE,
                     HANDLE stop = nullptr) {
  Handle done = newEvent();
  if (!done.valid()) return GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  if (!issue(&overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return error;
  }
  HANDLE events[] = {done.get(), stop};
  DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, limit);
  DWORD error = ERROR_SUCCESS;
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
  }
  if (!GetOverlappedResult(pipe, &overlapped, &transferred, TRUE) && error == ERROR_SUCCESS) {
    error = GetLastError();
  }
  return error;
}

class PipeChannel final : public ServerChannel {
 public:
  explicit PipeChannel(HANDLE pipe) : pipe_(pipe) {}
  ~PipeChannel() override { CloseHandle(pipe_); }
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (closed_) return fail("server read: closed");
    DWORD got = 0;
    DWORD error = overlappedCall(
        pipe_,
        [&](OVERLAPPED* o) {
          return ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, o);
        },
        got);
    if (error == ERROR_SUCCESS) return std::size_t{got};
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(systemFailureText("server read", error));
  }

  Status write(std::string_view bytes, std::chrono::milliseconds limit) override {
    DWORD written = 0;
    DWORD error = overlappedCall(
        pipe_,
        [&](OVERLAPPED* o) {
          return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, o);
        },
        written, static_cast<DWORD>(limit.count()));
    if (error == WAIT_TIMEOUT) return fail("server write: timed out");
    if (error != ERROR_SUCCESS) return fail(systemFailureText("server write", error));
    if (written != bytes.size()) return fail("server write: short write");
    return {};
  }

  void close() override {
    closed_ = true;
    DisconnectNamedPipe(pipe_);
    CancelIoEx(pipe_, nullptr);
  }

  void closeWhenRead() override {
    FlushFileBuffers(pipe_);
    close();
  }

  Result<std::int64_t> peerProcessId() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_, &pid))
      return fail(systemFailureText("client process id", GetLastError()));
    return std::int64_t{pid};
  }

 private:
  HANDLE pipe_;
  std::atomic<bool> closed_{false};
};

// Creates one instance of the pipe `name`; the first one must be new, so a leftover server is
// noticed.
HANDLE newInstance(const std::wstring& name, bool first) {
  return CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// Keeps one instance waiting for a client at all times, so a client arriving while another is
// being served connects and waits instead of finding no pipe.
class PipeListener final : public ServerListener {
 public:
  PipeListener(std::string name, HANDLE waiting, HANDLE stop)
      : name_(std::move(name)), waiting_(waiting), stop_(stop) {}
  ~PipeListener() override {
    if (waiting_ != INVALID_HANDLE_VALUE) CloseHandle(waiting_);
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  Result<std::unique_ptr<ServerChannel>> accept() override {
    if (waiting_ == INVALID_HANDLE_VALUE) return fail("accept " + name_ + ": no pipe instance");
    DWORD unused = 0;
    DWORD error = overlappedCall(
        waiting_, [&](OVERLAPPED* o) { return ConnectNamedPipe(waiting_, o); }, unused, INFINITE,
        stop_.get());
    // Connected before the call, or connected and already gone: either way a client came.
    if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
      return fail(systemFailureText("accept " + name_, error));
    }
    auto channel = std::make_unique<PipeChannel>(waiting_);
    waiting_ = newInstance(platform::widen(name_), false);
    return channel;
  }

  void stop() override { SetEvent(stop_.get()); }

 private:
  std::string name_;
  HANDLE waiting_;
  Handle stop_;
};

}  // namespace

Result<std::unique_ptr<ServerListener>> listenOn(const std::string& name) {
  Handle stop = newEvent();
  if (!stop.valid()) return fail(systemFailureText("listen " + name, GetLastError()));
  HANDLE first = newInstance(platform::widen(name), true);
  if (first == INVALID_HANDLE_VALUE)
    return fail(systemFailureText("listen " + name, GetLastError()));
  return std::make_unique<PipeListener>(name, first, stop.release());
}

namespace {

class TakenPipe final : public HungEndpoint {
 public:
  TakenPipe(std::unique_ptr<ServerListener> listener, std::unique_ptr<platform::LocalStream> client)
      : listener_(std::move(listener)), client_(std::move(client)) {}

 private:
  std::unique_ptr<ServerListener> listener_;
  std::unique_ptr<platform::LocalStream> client_;
};

}  // namespace

// The listener makes the next instance only when it accepts a client: once a client has the one
// instance there is, every later open finds the pipe busy.
Result<std::unique_ptr<HungEndpoint>> hangAt(const std::string& name) {
  auto listener = listenOn(name);
  if (!listener) return std::unexpected(listener.error());
  auto client = platform::openLocalStream(name, std::chrono::seconds(1));
  if (!client) return fail(client.error().text);
  return std::make_unique<TakenPipe>(std::move(*listener), std::move(*client));
}

struct TestEndpoints::State {};

TestEndpoints::TestEndpoints() : state_(std::make_unique<State>()) {}

TestEndpoints::~TestEndpoints() = default;

std::string TestEndpoints::discord(int slot) const {
  return "\\\\.\\pipe\\discord-ipc-" + std::to_string(slot);
}

std::string TestEndpoints::lastDiscord() const { return discord(9); }

std::string TestEndpoints::unique() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\vexlan-presence-test-" + std::to_string(platform::processId()) + "-" +
         std::to_string(counter++);
}

}  // namespace presence::testing
