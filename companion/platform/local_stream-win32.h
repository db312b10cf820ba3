// What opening a Windows pipe tells about its failure, for the endpoint list and its tests.
#pragma once

#include <string>

#include "platform/local_stream.h"

namespace presence::platform {

/// The failure to open pipe `name` with system error `error`: no such pipe is "absent", access
/// denied is "denied" (a Discord client with other rights), anything else, a pipe that stayed busy
/// included, is "other".
OpenFailure openFailure(const std::string& name, unsigned long error);

}  // namespace presence::platform
