// The replace step of the Windows settings writes, for files-win32.cpp and its tests only. Private
// to platform/.
#pragma once

#include <chrono>
#include <string>

namespace presence::platform {

/// How long a replace that another program's open refuses is tried again before it counts as
/// failed.
inline constexpr std::chrono::milliseconds kReplacePatience{500};

/// Renames the file `from` over `to` as MoveFileExW does: nonzero on success, else zero with the
/// reason left for GetLastError.
using FileMover = int (*)(const wchar_t* from, const wchar_t* to);

/// MoveFileExW replacing `to` and writing through: what the program renames with.
int moveReplacing(const wchar_t* from, const wchar_t* to);

/// Renames `from` over `to` through `move`; 0 (ERROR_SUCCESS) or the system's error. Antivirus
/// scanners, the search indexer and sync clients open a newly written file for a moment, and a
/// replace meanwhile fails with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION: such a replace is
/// tried again, at growing intervals, for up to kReplacePatience, and returns that error if it
/// stays refused. Any other error is returned at once.
unsigned long replaceFile(const std::wstring& from, const std::wstring& to, FileMover move);

}  // namespace presence::platform
