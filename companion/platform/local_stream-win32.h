// What opening a Windows pipe tells about its failure, for the endpoint list and its tests.
#pragma once

#include <chrono>
#include <string>

#include "platform/local_stream.h"

namespace presence::platform {

/// How long opening a pipe whose instances are all busy waits for one to come free: busy means a
/// Discord client is there, serving another program.
inline constexpr std::chrono::milliseconds kBusyPipeWait{500};

/// The failure to open pipe `name` with system error `error`: no such pipe is "absent", access
/// denied is "denied" (a Discord client with other rights), anything else, a pipe that stayed busy
/// included, is "other".
OpenFailure openFailure(const std::string& name, unsigned long error);

}  // namespace presence::platform
