// Local streams on Windows: the Discord client's named pipes, opened for overlapped I/O.
#include "platform/local_stream-win32.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/deadline.h"
#include "platform/system-win32.h"
#include "platform/utf16-win32.h"

namespace presence::platform {

namespace {

// A manual-reset event for one overlapped operation, closed when it goes out of scope.
Handle newEvent() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// An open pipe handle, closed by the destructor.
class PipeStream final : public LocalStream {
 public:
  explicit PipeStream(HANDLE h) : h_(h) {}
  ~PipeStream() override { CloseHandle(h_); }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  Status write(std::span<const std::byte> bytes, std::chrono::milliseconds limit) override {
    if (bytes.size() > MAXDWORD) return fail("write pipe: too many bytes for one write");
    const auto size = static_cast<DWORD>(bytes.size());
    Handle done = newEvent();
    if (!done.valid()) return fail(systemFailureText("write pipe", GetLastError()));
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD written = 0;
    DWORD error = start([&] { return WriteFile(h_, bytes.data(), size, nullptr, &overlapped); });
    if (error == ERROR_SUCCESS) error = finish(overlapped, written, limit);
    if (error == WAIT_TIMEOUT) return fail(Failure::Code::timedOut, timedOutText("write pipe", limit));
    if (error != ERROR_SUCCESS) return fail(systemFailureText("write pipe", error));
    if (written != size) {
      return fail("write pipe: " + std::to_string(written) + " of " + std::to_string(size) +
                  " bytes written");
    }
    return {};
  }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const auto size = static_cast<DWORD>(buffer.size() > MAXDWORD ? MAXDWORD : buffer.size());
    Handle done = newEvent();
    if (!done.valid()) return fail(systemFailureText("read pipe", GetLastError()));
    OVERLAPPED overlapped{};
    DWORD got = 0;
    DWORD error;
    do {  // nothing read is the peer's write of nothing, not the end, which is ERROR_BROKEN_PIPE
      overlapped = OVERLAPPED{};
      overlapped.hEvent = done.get();
      error = start([&] { return ReadFile(h_, buffer.data(), size, nullptr, &overlapped); });
      if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) error = finish(overlapped, got);
    } while (error == ERROR_SUCCESS && got == 0 && size > 0);
    // A pipe opened in message mode reports a message longer than the buffer; the rest follows.
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) return std::size_t{got};
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
    return fail(systemFailureText("read pipe", error));
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    CancelIoEx(h_, nullptr);
  }

  // Asked of the client's end of the pipe, which is an instance of it too ("GetNamedPipeServerProcessId
  // function (winbase.h)", Microsoft Learn).
  std::optional<std::int64_t> peerProcessId() override {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(h_, &server) || server == 0) return std::nullopt;
    return static_cast<std::int64_t>(server);
  }

 private:
  // Starts an overlapped operation unless the stream has been shut down. Starting and shutting
  // down take the same lock, so every operation is either cancelled by shutdown() or never
  // started. Returns ERROR_SUCCESS when the operation is pending or done, else its error.
  template <class Issue>
  DWORD start(Issue issue) {
    std::lock_guard lock(mu_);
    if (shut_) return ERROR_OPERATION_ABORTED;
    if (issue()) return ERROR_SUCCESS;
    DWORD error = GetLastError();
    return error == ERROR_IO_PENDING ? ERROR_SUCCESS : error;
  }

  // Waits for a started operation; returns ERROR_SUCCESS or its error, with the bytes moved.
  DWORD finish(OVERLAPPED& overlapped, DWORD& transferred) {
    if (GetOverlappedResult(h_, &overlapped, &transferred, TRUE)) return ERROR_SUCCESS;
    return GetLastError();
  }

  // As above, but an operation still pending after `limit` is cancelled and WAIT_TIMEOUT
  // returned. Only this operation is cancelled: a read pending beside it goes on. Either way the
  // operation has ended when this returns, so its OVERLAPPED and buffer may go.
  DWORD finish(OVERLAPPED& overlapped, DWORD& transferred, std::chrono::milliseconds limit) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
    const bool late = WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(ms)) == WAIT_TIMEOUT;
    if (late) CancelIoEx(h_, &overlapped);
    const DWORD error = finish(overlapped, transferred);
    // An operation that completed before the cancellation reached it counts as done.
    return late && error == ERROR_OPERATION_ABORTED ? WAIT_TIMEOUT : error;
  }

  HANDLE h_;
  std::mutex mu_;
  bool shut_ = false;
};

}  // namespace

OpenFailure openFailure(const std::string& name, unsigned long error) {
  using Kind = OpenFailure::Kind;
  const std::string reason = systemReason(error);
  const Kind kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::absent
                    : error == ERROR_ACCESS_DENIED                                  ? Kind::denied
                                                                                    : Kind::other;
  return {kind, "open " + name + ": " + reason, reason};
}

std::vector<std::string> discordEndpoints() {
  std::vector<std::string> endpoints;
  for (int slot = 0; slot < 10; ++slot) {
    endpoints.push_back("\\\\.\\pipe\\discord-ipc-" + std::to_string(slot));
  }
  return endpoints;
}

std::string notFoundDetail(const std::vector<std::string>&, const std::string& lastFailure) {
  return lastFailure;
}

std::expected<std::unique_ptr<LocalStream>, OpenFailure> openLocalStream(
    const std::string& name, std::chrono::milliseconds limit) {
  const std::wstring wide = widen(name);
  // Overlapped, because on a synchronous handle the reader task's pending read would hold up
  // every write. Identification level only: whoever owns the pipe cannot act as this user.
  // Opening a local pipe does not wait for its owner: it connects to an instance that is free, or
  // fails at once (ERROR_PIPE_BUSY when every instance is taken), so a hung Discord client cannot
  // hold it up; what can is bounded below.
  auto open = [&wide] {
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
  };
  HANDLE h = open();
  DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // Every instance is serving another client: the server makes a new one when it takes the next
  // client, and WaitNamedPipe returns when one is free (or at once when the pipe went away).
  // Another client may take that instance first, so the wait goes on until the time is up. (A
  // wait of 0 would mean the server's own default, so the loop ends before the time left is 0.)
  const Deadline deadline = Deadline::after(limit);
  while (error == ERROR_PIPE_BUSY) {
    const auto left = deadline.left();
    if (left.count() == 0 || !WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left.count()))) break;
    h = open();
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) return std::unexpected(openFailure(name, error));
  return std::make_unique<PipeStream>(h);
}

}  // namespace presence::platform
