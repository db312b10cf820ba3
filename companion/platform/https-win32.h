// What the Windows httpsGet decides on its own that its tests reach directly. Private to
// https-win32.cpp and its tests.
#pragma once

#include <chrono>
#include <string>

namespace presence::platform {

/// Waits for `event` (a HANDLE) to be set, until `deadline`. Returns 0 when it was set before the
/// deadline, ERROR_WINHTTP_TIMEOUT when the deadline came first, and the system's error code when
/// the wait itself failed (a handle that is not an event, say).
unsigned long waitForReport(void* event, std::chrono::steady_clock::time_point deadline);

/// "https: <message> (<code>)", the message from winhttp.dll's table or the system's.
std::string winhttpFailureText(unsigned long code);

}  // namespace presence::platform
