// The WinHTTP stand-in: WinHTTP's own calls with a count, a log of callbacks and refusals around them.
#include "support/winhttp_standin-win32.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace presence::testing {
namespace {

using platform::WinHttpCalls;

struct Registration {
  WinHttpCalls::StatusCallback callback = nullptr;
  unsigned long notifications = 0;
};

struct State {
  std::mutex mu;
  int opened = 0;
  unsigned long openRefusal = 0;
  int sends = 0;
  int refused = 0;  // the send refused, counted from 1; 0: none
  unsigned long flags = 0;
  unsigned long error = 0;
  std::map<void*, Registration> callbacks;  // by handle
  std::map<void*, void*> parents;           // connection by request, session by connection
  std::map<void*, std::vector<std::thread>> reporters;  // by request handle
};

State* active = nullptr;

const WinHttpCalls& system() { return platform::systemWinHttp(); }

// The callback that reports for `handle`: its own, or the one it inherited from the handle it was
// made from ("WinHttpSetStatusCallback", Remarks).
std::optional<Registration> registrationOf(void* handle) {
  for (; handle != nullptr; handle = active->parents.contains(handle) ? active->parents[handle] : nullptr) {
    if (auto found = active->callbacks.find(handle); found != active->callbacks.end()) return found->second;
  }
  return std::nullopt;
}

void* __stdcall open(const wchar_t* agent, unsigned long type, const wchar_t* proxy, const wchar_t* bypass,
                     unsigned long flags) {
  {
    std::lock_guard lock(active->mu);
    if (active->openRefusal != 0) {
      SetLastError(active->openRefusal);
      return nullptr;
    }
    ++active->opened;
  }
  return system().open(agent, type, proxy, bypass, flags);
}

// WinHTTP reports nothing for a handle once it is closing, so the reports under way end first.
int __stdcall closeHandle(void* handle) {
  std::vector<std::thread> reporters;
  {
    std::lock_guard lock(active->mu);
    if (auto found = active->reporters.find(handle); found != active->reporters.end()) {
      reporters = std::move(found->second);
      active->reporters.erase(found);
    }
  }
  for (auto& reporter : reporters) reporter.join();
  {
    std::lock_guard lock(active->mu);
    active->callbacks.erase(handle);
    active->parents.erase(handle);
  }
  return system().closeHandle(handle);
}

WinHttpCalls::StatusCallback __stdcall setStatusCallback(void* handle, WinHttpCalls::StatusCallback callback,
                                                         unsigned long notifications, std::uintptr_t reserved) {
  auto previous = system().setStatusCallback(handle, callback, notifications, reserved);
  if (previous != WINHTTP_INVALID_STATUS_CALLBACK) {
    std::lock_guard lock(active->mu);
    active->callbacks[handle] = {callback, notifications};
  }
  return previous;
}

void* __stdcall connect(void* session, const wchar_t* host, unsigned short port, unsigned long reserved) {
  void* connection = system().connect(session, host, port, reserved);
  if (connection != nullptr) {
    std::lock_guard lock(active->mu);
    active->parents[connection] = session;
  }
  return connection;
}

void* __stdcall openRequest(void* connection, const wchar_t* verb, const wchar_t* object, const wchar_t* version,
                            const wchar_t* referrer, const wchar_t** acceptTypes, unsigned long flags) {
  void* request = system().openRequest(connection, verb, object, version, referrer, acceptTypes, flags);
  if (request != nullptr) {
    std::lock_guard lock(active->mu);
    active->parents[request] = connection;
  }
  return request;
}

int __stdcall sendRequest(void* request, const wchar_t* headers, unsigned long headersLength, void* optional,
                          unsigned long optionalLength, unsigned long totalLength, std::uintptr_t context) {
  {
    std::lock_guard lock(active->mu);
    ++active->sends;
    if (active->sends == active->refused) {
      // An asynchronous send that fails reports so through the callback, not its return value
      // ("WinHttpSendRequest", Remarks).
      const Registration reports = registrationOf(request).value_or(Registration{});
      const unsigned long flags = active->flags;
      const unsigned long error = active->error;
      active->reporters[request].emplace_back([=] {
        if (reports.callback == nullptr) return;
        if (reports.notifications & WINHTTP_CALLBACK_FLAG_SECURE_FAILURE) {
          DWORD given = flags;
          reports.callback(request, context, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &given, sizeof given);
        }
        if (reports.notifications & WINHTTP_CALLBACK_FLAG_REQUEST_ERROR) {
          WINHTTP_ASYNC_RESULT result{API_SEND_REQUEST, error};
          reports.callback(request, context, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
        }
      });
      return TRUE;
    }
  }
  return system().sendRequest(request, headers, headersLength, optional, optionalLength, totalLength, context);
}

WinHttpCalls standInCalls() {
  WinHttpCalls calls = system();
  calls.open = open;
  calls.closeHandle = closeHandle;
  calls.setStatusCallback = setStatusCallback;
  calls.connect = connect;
  calls.openRequest = openRequest;
  calls.sendRequest = sendRequest;
  return calls;
}

const WinHttpCalls kStandIn = standInCalls();

std::optional<platform::ScopedWinHttpCalls> inUse;

}  // namespace

WinHttpStandIn::WinHttpStandIn() {
  active = new State;
  inUse.emplace(kStandIn);
}

WinHttpStandIn::~WinHttpStandIn() {
  std::map<void*, std::vector<std::thread>> reporters;
  {
    std::lock_guard lock(active->mu);
    reporters = std::move(active->reporters);
  }
  for (auto& [handle, threads] : reporters)
    for (auto& reporter : threads) reporter.join();
  inUse.reset();
  delete std::exchange(active, nullptr);
}

int WinHttpStandIn::sessionsOpened() const {
  std::lock_guard lock(active->mu);
  return active->opened;
}

void WinHttpStandIn::refuseOpens(unsigned long error) {
  std::lock_guard lock(active->mu);
  active->openRefusal = error;
}

void WinHttpStandIn::refuseSends(int nth, unsigned long flags, unsigned long error) {
  std::lock_guard lock(active->mu);
  active->refused = active->sends + nth;
  active->flags = flags;
  active->error = error;
}

}  // namespace presence::testing
