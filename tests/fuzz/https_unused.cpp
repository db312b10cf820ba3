// The decode_me target links status_client.cpp, whose fetchMe (never called by the target) needs an
// HTTPS GET; this stand-in keeps libcurl and the transport out of the instrumented build.
#include <cstdlib>

#include "platform/https.h"

namespace presence::platform {

Result<HttpsResponse> httpsGet(const HttpsRequest&) { std::abort(); }

}  // namespace presence::platform
