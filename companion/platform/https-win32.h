// What the Windows HttpsClient decides on its own that its tests reach directly. Private to
// https-win32.cpp and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/https.h"

namespace presence::platform {

/// Waits for `event` (a HANDLE) to be set, until `deadline`. Returns 0 when it was set before the
/// deadline, ERROR_WINHTTP_TIMEOUT when the deadline came first, and the system's error code when
/// the wait itself failed (a handle that is not an event, say).
unsigned long waitForReport(void* event, std::chrono::steady_clock::time_point deadline);

/// The cause of a certificate failure in words, from the WINHTTP_CALLBACK_STATUS_FLAG_* bits that
/// WinHTTP reports with WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, several joined by "; ". Empty when
/// `flags` holds none of them.
std::string secureFailureReason(unsigned long flags);

/// "https: <message> (<code>)", the message from winhttp.dll's table or the system's. For
/// ERROR_WINHTTP_SECURE_FAILURE, ": <cause>" follows when `secureFlags` names one.
std::string winhttpFailureText(unsigned long code, unsigned long secureFlags = 0);

/// The WinHTTP calls an HttpsClient makes, with WinHTTP's own signatures spelt without
/// <windows.h> (HINTERNET void*, DWORD unsigned long, BOOL int, DWORD_PTR std::uintptr_t), so that a
/// test can stand in for some of them and hand the rest to WinHTTP.
struct WinHttpCalls {
  using StatusCallback = void(__stdcall*)(void* handle, std::uintptr_t context, unsigned long status,
                                          void* information, unsigned long length);

  void*(__stdcall* open)(const wchar_t* agent, unsigned long accessType, const wchar_t* proxy,
                         const wchar_t* bypass, unsigned long flags);
  int(__stdcall* closeHandle)(void* handle);
  StatusCallback(__stdcall* setStatusCallback)(void* handle, StatusCallback callback,
                                               unsigned long notifications, std::uintptr_t reserved);
  void*(__stdcall* connect)(void* session, const wchar_t* host, unsigned short port,
                            unsigned long reserved);
  void*(__stdcall* openRequest)(void* connection, const wchar_t* verb, const wchar_t* object,
                                const wchar_t* version, const wchar_t* referrer,
                                const wchar_t** acceptTypes, unsigned long flags);
  int(__stdcall* setOption)(void* handle, unsigned long option, void* buffer, unsigned long length);
  int(__stdcall* setTimeouts)(void* handle, int resolve, int connect, int send, int receive);
  int(__stdcall* sendRequest)(void* request, const wchar_t* headers, unsigned long headersLength,
                              void* optional, unsigned long optionalLength,
                              unsigned long totalLength, std::uintptr_t context);
  int(__stdcall* receiveResponse)(void* request, void* reserved);
  int(__stdcall* queryHeaders)(void* request, unsigned long infoLevel, const wchar_t* name,
                               void* buffer, unsigned long* length, unsigned long* index);
  int(__stdcall* queryDataAvailable)(void* request, unsigned long* available);
  int(__stdcall* readData)(void* request, void* buffer, unsigned long toRead, unsigned long* read);
};

/// WinHTTP's own functions.
const WinHttpCalls& systemWinHttp();

/// The calls every HttpsClient makes from now until this object goes: `calls` in place of the
/// system's, for a test. One at a time, made and ended on the thread that runs the requests.
class ScopedWinHttpCalls {
 public:
  explicit ScopedWinHttpCalls(const WinHttpCalls& calls);
  ~ScopedWinHttpCalls();
  ScopedWinHttpCalls(const ScopedWinHttpCalls&) = delete;
  ScopedWinHttpCalls& operator=(const ScopedWinHttpCalls&) = delete;

 private:
  const WinHttpCalls* previous_;
};

/// WinHttpOpen's signature.
using SessionOpener = decltype(WinHttpCalls::open);

/// The WinHTTP session behind an HttpsClient. It is opened by the first request, as openSession
/// opens it, and again by the next request when opening failed or when that request names another
/// user agent; closed with this object.
class WinHttpSession {
 public:
  WinHttpSession() = default;
  ~WinHttpSession();
  WinHttpSession(const WinHttpSession&) = delete;
  WinHttpSession& operator=(const WinHttpSession&) = delete;

  /// Performs `request` in this session, as HttpsClient::get does.
  Result<HttpsResponse> get(const HttpsRequest& request);

 private:
  void* handle_ = nullptr;  // the open session (an HINTERNET), or null
  std::wstring agent_;      // the user agent it was opened for
};

/// Opens an asynchronous WinHTTP session (an HINTERNET) for `agent` through `open` (WinHttpOpen)
/// with the proxy the user set in Windows, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, or, where that type
/// is refused with ERROR_INVALID_PARAMETER, the default type (the proxy set for WinHTTP with netsh,
/// else none). Returns null with the reason in GetLastError when no session could be opened.
void* openSession(const std::wstring& agent, SessionOpener open);

}  // namespace presence::platform
