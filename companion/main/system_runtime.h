// The real system as start-up and the loop meet it, for both front ends: each brings its console.
#pragma once

#include "main/startup.h"

namespace presence {

/// This build's settings (its service origin and default application ID).
BuildSettings buildSettings();

/// The runtime of the real system with `console`, and `requests` for the loop when given. What it
/// refers to lives until the process ends.
Runtime systemRuntime(Console console, LoopRequests* requests = nullptr);

}  // namespace presence
