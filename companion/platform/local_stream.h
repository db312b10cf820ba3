// Local byte streams to the Discord client: named pipes on Windows, Unix sockets elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace presence::platform {

/// How long one write may take: a peer that is alive but no longer reading would hold it for ever.
inline constexpr std::chrono::milliseconds kWriteLimit = std::chrono::seconds(5);

/// One open, bidirectional local stream. A read may be pending in one thread while another thread
/// writes; neither waits for the other. Owned by whoever opened it; closing happens in the
/// destructor.
class LocalStream {
 public:
  virtual ~LocalStream() = default;

  /// Writes all of `bytes` with one write request, or fails with the system's text (a peer that has
  /// gone too; it never raises a signal). Past `limit` it fails as timed out, with timedOutText(),
  /// and part of the bytes may have gone, which leaves the stream of no further use.
  virtual Status write(std::span<const std::byte> bytes, std::chrono::milliseconds limit) = 0;

  /// Reads at most `buffer.size()` bytes; returns how many arrived, 0 at end of stream.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;

  /// Makes a pending or later read return (with a failure or end of stream), a pending write fail
  /// and later writes fail. Safe to call from another thread while a read or a write is pending.
  /// The handle itself is released by the destructor.
  virtual void shutdown() = 0;

  /// The process at the other end: the owner of the endpoint. Nothing when the system cannot tell.
  virtual std::optional<std::int64_t> peerProcessId() { return std::nullopt; }
};

/// How a limit that ran out is named: "timed out after 5 s", in milliseconds for limits that are
/// not whole seconds.
inline std::string timedOutReason(std::chrono::milliseconds limit) {
  const bool wholeSeconds = limit.count() % 1000 == 0;
  return "timed out after " +
         std::to_string(wholeSeconds ? limit.count() / 1000 : limit.count()) +
         (wholeSeconds ? " s" : " ms");
}

/// The failure text of a step that ran out of time: "write frame: timed out after 5 s".
inline std::string timedOutText(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + ": " + timedOutReason(limit);
}

/// The places where a Discord client may listen, in the order they are tried. On Windows these are
/// `\\.\pipe\discord-ipc-0` .. `-9`; elsewhere sockets named `discord-ipc-0` .. `-9` under the
/// runtime directory (first non-empty of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, else /tmp), then under
/// its Flatpak, Snap and Vesktop subdirectories.
std::vector<std::string> discordEndpoints();

/// What the failure to find a Discord client says after its fixed beginning, given the endpoints
/// tried in order and the last one's failure text. On Windows, where every pipe is in one place,
/// that failure, whose system message may say more than "not there" ("All pipe instances are
/// busy"). Elsewhere the folders searched, the first one in full and those under it relative to
/// it, since the last socket tried lies in the least likely folder:
/// "no discord-ipc-0..9 in /run/user/1000, nor in its app/com.discordapp.Discord, snap.discord"
/// (names that count up are shortened like that; folders searched for other names are named each
/// with its own). With no endpoints at all, the last failure.
std::string notFoundDetail(const std::vector<std::string>& endpoints,
                           const std::string& lastFailure);

/// Why an endpoint could not be opened: `kind` is absent (nothing there, a name too long to be an
/// endpoint, or a socket nobody listens at), denied (the owner runs with other rights), timed out
/// (the owner did not take the connection in time) or other (too many open files, a pipe that
/// stayed busy).
struct OpenFailure {
  using Kind = Failure::Code;
  Kind kind = Kind::other;
  std::string text;    // "open <name>: <system message>" ("connect ..." for sockets)
  std::string reason;  // the system message alone
};

/// Opens the existing endpoint `name` for reading and writing (nothing is created), waiting no
/// longer than `limit` for its owner; fails with the reason "timed out after 500 ms" when it does
/// not take the connection by then.
std::expected<std::unique_ptr<LocalStream>, OpenFailure> openLocalStream(
    const std::string& name, std::chrono::milliseconds limit);

}  // namespace presence::platform
