// The mark a running tray program leaves for its settings folder, and the console program's look
// for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace presence::platform {

/// The console program's line when the tray program of its folder runs, without a line break.
inline constexpr std::string_view kTrayRunsLine =
    "[!] 이 폴더의 vexlan-presence-tray 가 실행 중입니다: 트레이 아이콘의 메뉴에서 종료한 뒤 다시 실행하세요";

/// Whether the tray program of the settings folder `folder` runs in this Windows session; always
/// false where there is no tray program.
bool trayRunsIn(const std::string& folder);

/// Marks this process as the tray program of `folder` until it ends. Returns false when another
/// process holds the mark; true when this one does or no mark could be made at all.
bool markTrayOf(const std::string& folder);

/// The name of the mark for `folder` in this session, its case folded as Windows compares names.
std::string trayMarkName(const std::string& folder);

/// The name of the object that marks the tray program of the settings folder `folder` in this
/// Windows session: "Local\" and a hash of the folder's path as `fold` folds its case, since names
/// must not hold a backslash beyond the namespace's.
std::string instanceName(std::string_view folder, const std::function<std::string(std::string_view)>& fold);

/// How the instance object was asked for: made where missing (the tray program) or only opened
/// (the console program's check).
enum class InstanceCall { create, open };

/// What asking for the instance object by name gave: a handle or not, and the system's last error.
struct InstanceAnswer {
  InstanceCall call = InstanceCall::create;
  bool handle = false;
  unsigned long lastError = 0;
};

/// Whether another process holds the instance object, from the answer of CreateMutexW or
/// OpenMutexW: an object of another kind under the name is no tray program.
bool anotherHolds(InstanceAnswer answer);

}  // namespace presence::platform
