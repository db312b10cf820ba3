// The least a program can do to GET one HTTPS URL with WinHTTP: the yardstick scripts/bench sets the
// program's memory beside. Prints the status and the body's size, then stays LINGER_MS milliseconds
// so that its peak memory can be read before it ends. With TIMES, it makes that many GETs, each in a
// session of its own, pausing PAUSE_MS between them.
//
//   bare_winhttp_get URL [LINGER_MS [TIMES [PAUSE_MS]]]
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One GET; prints its status and the body's size. Returns false when it got no status.
bool get(const wchar_t* url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url, 0, 0, &parts)) return false;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  HINTERNET session = WinHttpOpen(L"bare_winhttp_get", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connection = session ? WinHttpConnect(session, host.c_str(), parts.nPort, 0) : nullptr;
  HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr,
                                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                      WINHTTP_FLAG_SECURE)
                                 : nullptr;
  DWORD status = 0, size = sizeof status, total = 0;
  if (request && WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr) &&
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    char buffer[4096];
    DWORD read = 0;
    while (WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) total += read;
  }
  DWORD error = GetLastError();
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  if (status == 0)
    std::printf("failed: error %lu\n", error);
  else
    std::printf("status %lu, %lu bytes\n", status, total);
  std::fflush(stdout);
  return status != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::printf("usage: bare_winhttp_get URL [LINGER_MS [TIMES [PAUSE_MS]]]\n");
    return 2;
  }
  int times = argc > 3 ? _wtoi(argv[3]) : 1;
  bool ok = true;
  for (int i = 0; i < times; ++i) {
    if (i > 0) Sleep(argc > 4 ? static_cast<DWORD>(_wtoi(argv[4])) : 0);
    ok = get(argv[1]) && ok;
  }
  Sleep(argc > 2 ? static_cast<DWORD>(_wtoi(argv[2])) : 0);
  return ok ? 0 : 1;
}
