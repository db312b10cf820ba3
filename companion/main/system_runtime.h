// The real system as start-up and the loop meet it, for both front ends: each brings its console.
#pragma once

#include "main/startup.h"

namespace presence {

/// This build's settings (its service origin and default application ID).
BuildSettings buildSettings();

/// The runtime of the real system with `console`, and `requests` for the loop when given; made once
/// a process, since what it refers to (the status client, the requests' task) lives until the end.
Runtime systemRuntime(Console console, LoopRequests* requests = nullptr);

}  // namespace presence
