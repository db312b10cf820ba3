// A local stand-in for the Discord client's endpoint (a named pipe on Windows, a Unix socket
// elsewhere), for tests: it accepts connections, records what arrives and can answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace presence::testing {

// To be completed with the transport implementation.

}  // namespace presence::testing
