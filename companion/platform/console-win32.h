// The Windows console's control handler, for console-win32.cpp and its tests only. Private to
// platform/.
#pragma once

namespace presence::platform {

/// What the console calls on Ctrl+C, Ctrl+Break and the close button (a PHANDLER_ROUTINE): gives
/// the console's input the mode that disableQuickEdit or the access-code prompt saved, and returns
/// 0 (FALSE) so that the next handler, the system's, ends the process. Installed by the first of
/// them; tests call it as the console would.
int __stdcall consoleControlHandler(unsigned long event);

}  // namespace presence::platform
