// Local byte streams to the Discord client: named pipes on Windows, Unix sockets elsewhere.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace presence::platform {

/// One open, bidirectional local stream. A read may be pending in one thread while another thread
/// writes; neither waits for the other. Owned by whoever opened it; closing happens in the
/// destructor.
class LocalStream {
 public:
  virtual ~LocalStream() = default;

  /// Writes all of `bytes` with one write request, or fails with the system's text. A peer that
  /// has gone makes this fail; it never raises a signal.
  virtual Status write(std::span<const std::byte> bytes) = 0;

  /// Reads at most `buffer.size()` bytes; returns how many arrived, 0 at end of stream.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;

  /// Makes a pending or later read return (with a failure or end of stream) and later writes fail.
  /// Safe to call from another thread while a read is pending. The handle itself is released by the
  /// destructor.
  virtual void shutdown() = 0;
};

/// The places where a Discord client may listen, in the order they are tried. On Windows these are
/// `\\.\pipe\discord-ipc-0` .. `-9`; elsewhere sockets named `discord-ipc-0` .. `-9` under the
/// runtime directory (first non-empty of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, else /tmp), then under
/// its Flatpak, Snap and Vesktop subdirectories.
std::vector<std::string> discordEndpoints();

/// Opens the existing endpoint `name` for reading and writing (nothing is created). The failure
/// text names the endpoint and carries the system's message.
Result<std::unique_ptr<LocalStream>> openLocalStream(const std::string& name);

}  // namespace presence::platform
