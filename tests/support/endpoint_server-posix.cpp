// The test endpoints on POSIX systems: Unix sockets in a directory of the test's own.
#include "support/endpoint_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/system_error-posix.h"
#include "support/temp_dir.h"

namespace presence::testing {

namespace {

using platform::errnoText;

class SocketChannel final : public ServerChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { ::close(fd_); }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errnoText("server read", errno));
    }
  }

  Status write(std::string_view bytes, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("server write: timed out");
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return fail(errnoText("server write", errno));
      }
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(errnoText("server write", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void close() override { ::shutdown(fd_, SHUT_RDWR); }

  Result<std::int64_t> peerProcessId() override {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
      return fail(errnoText("peer credentials", errno));
    return std::int64_t{credentials.pid};
  }

 private:
  int fd_;
};

class SocketListener final : public ServerListener {
 public:
  SocketListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketListener() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  Result<std::unique_ptr<ServerChannel>> accept() override {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return std::make_unique<SocketChannel>(client);
      if (errno != EINTR) return fail(errnoText("accept " + path_, errno));
    }
  }

  // On Linux, shutting a listening socket down makes a blocked accept() return.
  void stop() override { ::shutdown(fd_, SHUT_RDWR); }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ServerListener>> listenOn(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return fail(errnoText("bind " + name, ENAMETOOLONG));
  std::memcpy(address.sun_path, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoText("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoText("bind " + name, err));
  }
  auto listener = std::make_unique<SocketListener>(fd, name);
  if (::listen(fd, 16) != 0) return fail(errnoText("listen " + name, errno));
  return listener;
}

namespace {

class FullQueue final : public HungEndpoint {
 public:
  FullQueue(std::unique_ptr<ServerListener> listener, int waiting)
      : listener_(std::move(listener)), waiting_(waiting) {}
  ~FullQueue() override { ::close(waiting_); }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;

 private:
  std::unique_ptr<ServerListener> listener_;
  int waiting_;
};

}  // namespace

Result<std::unique_ptr<HungEndpoint>> hangAt(const std::string& name) {
  auto listener = listenOn(name);
  if (!listener) return std::unexpected(listener.error());
  // Listening with no room beyond the one connection that waits: Linux then keeps every later
  // one out until the owner accepts.
  const int fd = static_cast<SocketListener&>(**listener).fd();
  if (::listen(fd, 0) != 0) return fail(errnoText("listen " + name, errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (waiting < 0) return fail(errnoText("socket", errno));
  auto hung = std::make_unique<FullQueue>(std::move(*listener), waiting);
  if (::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(errnoText("connect " + name, errno));
  return hung;
}

struct TestEndpoints::State {
  TempDir dir;
  std::optional<std::string> savedRuntimeDir;
  std::atomic<int> counter{0};
};

TestEndpoints::TestEndpoints() : state_(std::make_unique<State>()) {
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) state_->savedRuntimeDir = old;
  ::setenv("XDG_RUNTIME_DIR", state_->dir.path().c_str(), 1);
}

TestEndpoints::~TestEndpoints() {
  if (state_->savedRuntimeDir) {
    ::setenv("XDG_RUNTIME_DIR", state_->savedRuntimeDir->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

std::string TestEndpoints::discord(int slot) const {
  return state_->dir.file("discord-ipc-" + std::to_string(slot));
}

std::string TestEndpoints::lastDiscord() const {
  return state_->dir.file(".flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-9");
}

std::string TestEndpoints::unique() {
  return state_->dir.file("server-" + std::to_string(state_->counter++));
}

}  // namespace presence::testing
