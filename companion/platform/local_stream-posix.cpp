// Local streams on POSIX systems: Unix domain sockets where the Discord client listens.
#include "platform/local_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/deadline.h"
#include "platform/system_error-posix.h"

namespace presence::platform {

namespace {

// The longest wait poll() takes in one call; longer limits are waited out in several.
constexpr std::chrono::milliseconds::rep kMaxPollMs = 1'000'000'000;

// The first non-empty of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, else /tmp; without trailing slashes.
std::string runtimeDirectory() {
  std::string dir = "/tmp";
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      dir = value;
      break;
    }
  }
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// "discord-ipc-0..9" for names whose numbers count up by one from the first's; otherwise the
// names with commas.
std::string namesText(const std::vector<std::string>& names) {
  const std::string& front = names.front();
  const std::string prefix = front.substr(0, front.find_last_not_of("0123456789") + 1);
  unsigned first = 0;
  bool countsUp = names.size() > 1 &&
                  std::from_chars(front.data() + prefix.size(), front.data() + front.size(), first)
                          .ec == std::errc();
  for (std::size_t i = 0; countsUp && i < names.size(); ++i)
    countsUp = names[i] == prefix + std::to_string(first + i);
  if (countsUp) return front + ".." + std::to_string(first + names.size() - 1);
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A connected socket, closed by the destructor.
class SocketStream final : public LocalStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Non-blocking sends, waiting for room between them, so that a peer that stops reading costs
  // at most `limit`.
  Status write(std::span<const std::byte> bytes, std::chrono::milliseconds limit) override {
    const Deadline deadline = Deadline::after(limit);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText("write socket", errno));
      const auto left = deadline.left();
      if (left.count() == 0) return fail(Failure::Code::timedOut, timedOutText("write socket", limit));
      // Room, a broken connection and shutdown() all end the wait; the next send tells which.
      pollfd room{fd_, POLLOUT, 0};
      const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), kMaxPollMs);
      if (::poll(&room, 1, static_cast<int>(wait)) < 0 && errno != EINTR) {
        return fail(errnoText("write socket", errno));
      }
    }
    return {};
  }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errnoText("read socket", errno));
    }
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  // The credentials the listener had when it called listen(), as the socket took them (unix(7)).
  std::optional<std::int64_t> peerProcessId() override {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
      return std::nullopt;
    return credentials.pid;
  }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> discordEndpoints() {
  const std::string base = runtimeDirectory();
  std::vector<std::string> endpoints;
  for (std::string_view subdirectory : {"", "/app/com.discordapp.Discord", "/snap.discord",
                                        "/.flatpak/dev.vencord.Vesktop/xdg-run"}) {
    for (int slot = 0; slot < 10; ++slot) {
      endpoints.push_back(base + std::string(subdirectory) + "/discord-ipc-" +
                          std::to_string(slot));
    }
  }
  return endpoints;
}

std::string notFoundDetail(const std::vector<std::string>& endpoints,
                           const std::string& lastFailure) {
  // The folders in the order they were searched, each with the names looked for in it.
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  for (const auto& endpoint : endpoints) {
    const auto slash = endpoint.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : endpoint.substr(0, slash);
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&folder](const auto& f) { return f.first == folder; });
    if (it == folders.end()) it = folders.insert(it, {folder, {}});
    it->second.push_back(slash == std::string::npos ? endpoint : endpoint.substr(slash + 1));
  }
  if (folders.empty()) return lastFailure;
  const auto& [base, names] = folders.front();
  const bool sameNames = std::all_of(folders.begin(), folders.end(),
                                     [&names](const auto& f) { return f.second == names; });
  if (!sameNames) {
    std::string text;
    for (const auto& [folder, inIt] : folders)
      text += (text.empty() ? "no " : "; no ") + namesText(inIt) + " in " + folder;
    return text;
  }
  std::string under, elsewhere;
  for (std::size_t i = 1; i < folders.size(); ++i) {
    const std::string& folder = folders[i].first;
    if (folder.starts_with(base + "/")) {
      under += (under.empty() ? "its " : ", ") + folder.substr(base.size() + 1);
    } else {
      elsewhere += ", " + folder;
    }
  }
  std::string text = "no " + namesText(names) + " in " + base;
  if (!under.empty() || !elsewhere.empty())
    text += ", nor in " + (under.empty() ? elsewhere.substr(2) : under + elsewhere);
  return text;
}

std::expected<std::unique_ptr<LocalStream>, OpenFailure> openLocalStream(
    const std::string& name, std::chrono::milliseconds limit) {
  const std::string what = "connect " + name;
  // A socket file nobody listens at (left behind by a client that ended) is as good as none, and
  // so is a name too long to be a socket's: nothing can listen there.
  auto failure = [&what](int err) {
    using Kind = OpenFailure::Kind;
    const Kind kind = err == ENOENT || err == ENOTDIR || err == ECONNREFUSED || err == ENAMETOOLONG
                          ? Kind::absent
                      : err == EACCES || err == EPERM ? Kind::denied
                                                      : Kind::other;
    return std::unexpected(OpenFailure{kind, errnoText(what, err), std::strerror(err)});
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, name.data(), name.size());

  // Non-blocking, because a blocking connect to a listener whose queue of connections waiting to
  // be accepted is full waits until the owner accepts one: for ever, when the owner hangs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(errno);
  auto stream = std::make_unique<SocketStream>(fd);
  const Deadline deadline = Deadline::after(limit);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    if (err == EINTR) continue;  // a Unix socket connects completely or not at all
    if (err != EAGAIN) return failure(err);
    // The queue is full: Linux has no way to wait for room in it, so the attempt is repeated now
    // and then until the limit.
    const auto left = deadline.left();
    if (left.count() == 0) {
      const std::string reason = timedOutReason(limit);
      return std::unexpected(OpenFailure{OpenFailure::Kind::timedOut, what + ": " + reason, reason});
    }
    ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 10)));
  }
  // Reads wait for Discord; writes have limits of their own and wait with poll().
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
  return stream;
}

}  // namespace presence::platform
