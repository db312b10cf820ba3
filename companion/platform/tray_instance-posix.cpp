// The tray program's mark on POSIX systems, which have no tray program.
#include "platform/tray_instance.h"

namespace presence::platform {

bool trayRunsIn(const std::string&) { return false; }

bool markTrayOf(const std::string&) { return true; }

std::string trayMarkName(const std::string&) { return {}; }

}  // namespace presence::platform
