// Facts about the running process and starting other programs.
#pragma once

#include <cstdint>
#include <string>

namespace presence::platform {

/// The operating system's id of this process.
std::int64_t processId();

/// Opens `url` in the user's default browser without waiting for it: on Windows through
/// `rundll32 url.dll,FileProtocolHandler <url>`, elsewhere through `xdg-open <url>` found on PATH.
/// The started program gets the null device as its standard streams. A failure to start it is
/// ignored.
void openBrowser(const std::string& url);

}  // namespace presence::platform
