// The Windows console's control handler and line readers, for console-win32.cpp and its tests
// only. Private to platform/.
#pragma once

#include <optional>
#include <string>

namespace presence::platform {

/// What the console calls on Ctrl+C, Ctrl+Break and the close button (a PHANDLER_ROUTINE): gives
/// the console's input the mode that disableQuickEdit or the access-code prompt saved, and returns
/// 0 (FALSE) so that the next handler, the system's, ends the process. Installed by the first of
/// them; tests call it as the console would.
int __stdcall consoleControlHandler(unsigned long event);

/// Reads one UTF-16 unit of console input from `in` (a HANDLE) into `unit`, as ReadConsoleW does:
/// nonzero with `got` set, or zero with the reason left for GetLastError.
using ConsoleUnitReader = int (*)(void* in, wchar_t* unit, unsigned long* got);

/// ReadConsoleW for one unit: what the program reads a console with.
int readConsoleUnit(void* in, wchar_t* unit, unsigned long* got);

/// The line readers of readLine and readMaskedLine at a console, reading through `read`, which
/// tests give the answers of a Windows console that Wine does not give (Ctrl+C's).
std::optional<std::string> readConsoleLine(void* in, ConsoleUnitReader read);
std::optional<std::string> readMaskedConsoleLine(void* in, ConsoleUnitReader read);

}  // namespace presence::platform
