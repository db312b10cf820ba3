// httpsGet over WinHTTP: the system's certificate store, redirects followed here so they can be
// counted, and the exchange run on its own thread so the caller gets its answer by the deadline.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/https.h"
#include "platform/utf16-win32.h"

namespace presence::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<std::remove_pointer_t<HINTERNET>, InternetCloser>;

// Texts for the errors met most, for systems whose winhttp.dll carries no message table (Wine).
std::string_view knownMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The server certificate is not valid or is not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server certificate is for another host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was cancelled";
    default: return {};
  }
}

// "https: <message>", the message from winhttp.dll's table or the system's.
std::string failureText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && std::string_view(" \r\n.").find(message.back()) != std::string_view::npos)
    message.pop_back();
  if (message.empty()) message = knownMessage(code);
  if (message.empty()) return "https: error " + std::to_string(code);
  return "https: " + message + " (" + std::to_string(code) + ")";
}

// What the caller and the thread doing the exchange share. The caller waits for the result until
// the deadline; then it closes the current request handle, which ends WinHTTP's wait on Windows
// (Wine finishes the call it is in first), and leaves the thread to end by itself.
class Exchange {
 public:
  explicit Exchange(Clock::time_point deadline) : deadline_(deadline) {}

  ~Exchange() {
    if (request_ != nullptr) WinHttpCloseHandle(request_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Takes over `request`, closing the previous one. Returns false, closing `request`, once the
  /// caller has stopped waiting.
  bool watch(HINTERNET request) {
    std::lock_guard lock(mutex_);
    if (request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = request;
    if (!expired_) return true;
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    return false;
  }

  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_ || Clock::now() >= deadline_;
  }

  /// Milliseconds left, at least 1 (WinHTTP takes 0 as no limit).
  DWORD remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 1, 0x7FFFFFFF));
  }

  /// Hands over the result and closes the request.
  void finish(Result<HttpsResponse> result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      if (request_ != nullptr) WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    done_.notify_all();
  }

  /// The result, or the time-limit failure once the deadline passes.
  Result<HttpsResponse> wait() {
    std::unique_lock lock(mutex_);
    if (done_.wait_until(lock, deadline_, [this] { return result_.has_value(); })) return std::move(*result_);
    expired_ = true;
    if (request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = nullptr;
    return fail(failureText(ERROR_WINHTTP_TIMEOUT));
  }

 private:
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable done_;
  HINTERNET request_ = nullptr;
  bool expired_ = false;
  std::optional<Result<HttpsResponse>> result_;
};

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

Result<Target> crack(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return fail(failureText(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return fail("https: not an https URL");
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (auto hash = target.pathAndQuery.find(L'#'); hash != std::wstring::npos)
    target.pathAndQuery.erase(hash);
  if (target.pathAndQuery.empty()) target.pathAndQuery = L"/";
  return target;
}

bool hasScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

// The absolute URL that `location` names when met in the answer to `base`.
std::string resolve(const std::string& base, const std::string& location) {
  if (hasScheme(location)) return location;
  auto authorityStart = base.find("://") + 3;
  auto pathStart = std::min(base.find_first_of("/?#", authorityStart), base.size());
  std::string origin = base.substr(0, pathStart);
  if (location.starts_with("//")) return base.substr(0, authorityStart - 2) + location;
  if (location.starts_with("/")) return origin + location;
  auto queryStart = std::min(base.find_first_of("?#", pathStart), base.size());
  if (location.starts_with("?")) return base.substr(0, queryStart) + location;
  std::string path = base.substr(pathStart, queryStart - pathStart);
  auto lastSlash = path.rfind('/');
  path = lastSlash == std::string::npos ? "/" : path.substr(0, lastSlash + 1);
  return origin + path + location;
}

bool isFollowedRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A response header as text, or nothing when the response has none.
std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// Gives every WinHTTP wait on `request` the time that is left.
bool limitWaits(HINTERNET request, const Exchange& exchange) {
  int ms = static_cast<int>(exchange.remainingMs());
  DWORD dword = static_cast<DWORD>(ms);
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dword, sizeof dword);
}

Result<HttpsResponse> run(const HttpsRequest& request, Exchange& exchange) {
  auto failure = [&] {
    DWORD code = GetLastError();
    return fail(failureText(exchange.expired() ? ERROR_WINHTTP_TIMEOUT : code));
  };

  Internet session(WinHttpOpen(widen(request.userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure();

  std::string url = request.url;
  for (int requests = 1;; ++requests) {
    auto target = crack(url);
    if (!target) return std::unexpected(target.error());

    Internet connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return failure();
    HINTERNET hop = WinHttpOpenRequest(connection.get(), L"GET", target->pathAndQuery.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (hop == nullptr) return failure();
    if (!exchange.watch(hop)) return fail(failureText(ERROR_WINHTTP_TIMEOUT));

    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(hop, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
      return failure();
    if (!limitWaits(hop, exchange)) return failure();
    if (!WinHttpSendRequest(hop, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return failure();
    if (!limitWaits(hop, exchange) || !WinHttpReceiveResponse(hop, nullptr)) return failure();

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(hop, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failure();

    if (isFollowedRedirect(status)) {
      if (auto location = header(hop, WINHTTP_QUERY_LOCATION)) {
        if (requests >= request.maxRequests)
          return fail("https: more than " + std::to_string(request.maxRequests - 1) + " redirects");
        url = resolve(url, narrow(*location));
        continue;
      }
    }
    if (status != 200) return HttpsResponse{static_cast<long>(status), {}};

    std::string tooLarge = "https: response body over " + std::to_string(request.maxBodyBytes) + " bytes";
    if (auto length = header(hop, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::string digits = narrow(*length);
      std::uint64_t announced = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), announced);
      if (error == std::errc::result_out_of_range || (error == std::errc{} && announced > request.maxBodyBytes))
        return fail(tooLarge);
    }

    HttpsResponse response{200, {}};
    std::string chunk;
    for (;;) {
      DWORD available = 0;
      if (exchange.expired()) return fail(failureText(ERROR_WINHTTP_TIMEOUT));
      if (!limitWaits(hop, exchange) || !WinHttpQueryDataAvailable(hop, &available)) return failure();
      if (available == 0) break;
      if (available > request.maxBodyBytes - response.body.size()) return fail(tooLarge);
      chunk.resize(std::min<DWORD>(available, 64 * 1024));
      DWORD read = 0;
      if (!WinHttpReadData(hop, chunk.data(), static_cast<DWORD>(chunk.size()), &read)) return failure();
      if (read == 0) break;
      response.body.append(chunk.data(), read);
    }
    return response;
  }
}

}  // namespace

Result<HttpsResponse> httpsGet(const HttpsRequest& request) {
  auto exchange = std::make_shared<Exchange>(Clock::now() + request.timeLimit);
  try {
    std::thread([exchange, request] { exchange->finish(run(request, *exchange)); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("https: cannot start the request: ") + e.what());
  }
  return exchange->wait();
}

}  // namespace presence::platform
