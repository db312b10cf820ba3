// HttpsClient over WinHTTP: the system's certificate store, redirects followed here so they can be
// counted, and every call made on the calling thread in WinHTTP's asynchronous mode, so that each
// wait for WinHTTP ends by the deadline and an unfinished request is abandoned by closing it there.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "platform/https.h"
#include "platform/https-win32.h"
#include "platform/system-win32.h"
#include "platform/utf16-win32.h"

namespace presence::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The calls in use: the system's, or a test's stand-in.
const WinHttpCalls* current = &systemWinHttp();

const WinHttpCalls& winhttp() { return *current; }

struct InternetCloser {
  void operator()(HINTERNET handle) const { winhttp().closeHandle(handle); }
};
using Internet = std::unique_ptr<std::remove_pointer_t<HINTERNET>, InternetCloser>;

// Texts for the errors met most, for a winhttp.dll that carries no message table.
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

/// What WinHTTP's callback reports about one request handle. The calling thread starts one
/// operation at a time and waits on `done`; the callback, on a thread of WinHTTP's, fills in the
/// outcome and sets `done`. WinHTTP holds a reference of its own (the handle's context value) until
/// it reports the handle closing, so a request given up at the deadline may still be finished by
/// WinHTTP into this record, and into `buffer`, after the caller has gone.
struct Operation {
  Handle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  DWORD error = 0;            // from WINHTTP_CALLBACK_STATUS_REQUEST_ERROR; 0 for success
  DWORD secureFlags = 0;      // from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, before that error
  DWORD bytes = 0;            // from DATA_AVAILABLE and READ_COMPLETE
  std::vector<char> buffer;   // what WinHttpReadData fills
};
using SharedOperation = std::shared_ptr<Operation>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // the session and connection handles carry no context
  auto* held = reinterpret_cast<SharedOperation*>(context);
  Operation& op = **held;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      op.error = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      op.error = 0;
      op.bytes = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      op.error = 0;
      op.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Only a notice: the send's REQUEST_ERROR (ERROR_WINHTTP_SECURE_FAILURE) follows.
      if (info != nullptr && length >= sizeof(DWORD)) op.secureFlags |= *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      op.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (op.error == 0) op.error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete held;  // WinHTTP's reference: nothing more is reported for this handle
      return;
    default:
      return;
  }
  SetEvent(op.done.get());
}

// Milliseconds left before `deadline` as WinHTTP takes them: at least 1, since 0 means no limit.
DWORD winhttpMs(const Deadline& deadline) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(deadline.left().count(), 1, 0x7FFFFFFF));
}

// Gives WinHTTP's own waits on `request` (connection, sending, each receive, the response head)
// the time left, so that WinHTTP stops about when its caller does. Only a courtesy, since the
// caller's wait keeps the deadline whatever WinHTTP does: a failure here fails nothing, and name
// resolution keeps 0 (no limit), since a limit there may cost a thread per request.
void limitWaits(HINTERNET request, const Deadline& deadline) {
  DWORD ms = winhttpMs(deadline);
  const int limit = static_cast<int>(ms);
  winhttp().setTimeouts(request, 0, limit, limit, limit);
  winhttp().setOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

/// One request handle with its operation record. Closing it (here, on the calling thread) ends
/// anything WinHTTP still has under way for it.
struct Hop {
  Internet handle;
  SharedOperation op;
  DWORD_PTR context = 0;  // the handle's context value, also given to WinHttpSendRequest
};

// A request handle whose reports reach `onStatus` with a reference to a fresh Operation: the
// completions, its closing, and the cause of a certificate failure, which WinHTTP gives only there.
Result<Hop> openRequest(HINTERNET connection, const std::wstring& pathAndQuery) {
  Hop hop;
  hop.handle.reset(winhttp().openRequest(connection, L"GET", pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!hop.handle) return fail(winhttpFailureText(GetLastError()));
  const DWORD reports =
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (winhttp().setStatusCallback(hop.handle.get(), onStatus, reports, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(winhttpFailureText(GetLastError()));
  hop.op = std::make_shared<Operation>();
  if (!hop.op->done.valid()) return fail(winhttpFailureText(GetLastError()));
  auto held = std::make_unique<SharedOperation>(hop.op);
  hop.context = reinterpret_cast<DWORD_PTR>(held.get());
  if (!winhttp().setOption(hop.handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &hop.context, sizeof hop.context))
    return fail(winhttpFailureText(GetLastError()));
  held.release();  // now WinHTTP's, given back at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING
  return hop;
}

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
    return fail(winhttpFailureText(GetLastError()));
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

// A response header as text, or nothing when the response has none.
std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  winhttp().queryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                         WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!winhttp().queryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                              WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// The failure of a WinHTTP call with error `code`, or the time-limit failure once the deadline
// has passed.
std::unexpected<Failure> callFailure(const Deadline& deadline, DWORD code, DWORD secureFlags = 0) {
  if (deadline.passed() || code == ERROR_WINHTTP_TIMEOUT)
    return fail(Failure::Code::timedOut, winhttpFailureText(ERROR_WINHTTP_TIMEOUT));
  return fail(winhttpFailureText(code, secureFlags));
}

// Starts one asynchronous call on `hop` with `start` and waits for its report, no later than
// `deadline`. Returns 0, or the failure's code.
template <class Start>
DWORD run(const Hop& hop, const Deadline& deadline, Start start) {
  if (deadline.passed()) return ERROR_WINHTTP_TIMEOUT;
  limitWaits(hop.handle.get(), deadline);
  if (!start()) return GetLastError();
  if (DWORD e = waitForReport(hop.op->done.get(), deadline.at())) return e;
  return hop.op->error;
}

// Sends the request on `hop` and receives the response head; returns its status. A certificate
// failure names the cause WinHTTP gave, read only once WinHTTP has reported the failure: until
// then its thread may still be writing it.
Result<long> exchange(const Hop& hop, const Deadline& deadline) {
  HINTERNET handle = hop.handle.get();
  auto exchangeFailure = [&](DWORD code) {
    return callFailure(deadline, code, code == ERROR_WINHTTP_SECURE_FAILURE ? hop.op->secureFlags : 0);
  };
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!winhttp().setOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
    return callFailure(deadline, GetLastError());
  if (DWORD e = run(hop, deadline, [&] {
        return winhttp().sendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                     hop.context);
      }))
    return exchangeFailure(e);
  if (DWORD e = run(hop, deadline, [&] { return winhttp().receiveResponse(handle, nullptr); }))
    return exchangeFailure(e);
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!winhttp().queryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return callFailure(deadline, GetLastError());
  return static_cast<long>(status);
}

// The body of the 200 response on `hop`, failing when it is longer than `maxBodyBytes`. Each wait
// gets only the time left, so a body that keeps trickling ends at the deadline.
Result<HttpsResponse> readBody(const Hop& hop, std::size_t maxBodyBytes, const Deadline& deadline) {
  HINTERNET handle = hop.handle.get();
  Operation& op = *hop.op;
  const std::string tooLarge = bodyTooLargeText(maxBodyBytes);
  if (auto length = header(handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
    std::string digits = narrow(*length);
    std::uint64_t announced = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), announced);
    if (error == std::errc::result_out_of_range || (error == std::errc{} && announced > maxBodyBytes))
      return fail(tooLarge);
  }
  HttpsResponse response{200, {}};
  for (;;) {
    if (DWORD e = run(hop, deadline, [&] { return winhttp().queryDataAvailable(handle, nullptr); }))
      return callFailure(deadline, e);
    DWORD available = op.bytes;
    if (available == 0) break;
    if (available > maxBodyBytes - response.body.size()) return fail(tooLarge);
    op.buffer.resize(std::min<DWORD>(available, 64 * 1024));
    if (DWORD e = run(hop, deadline, [&] {
          return winhttp().readData(handle, op.buffer.data(), static_cast<DWORD>(op.buffer.size()), nullptr);
        }))
      return callFailure(deadline, e);
    if (op.bytes == 0) break;
    response.body.append(op.buffer.data(), op.bytes);
  }
  return response;
}

}  // namespace

unsigned long waitForReport(void* event, Clock::time_point deadline) {
  const Deadline until(deadline);
  switch (WaitForSingleObject(event, winhttpMs(until))) {
    case WAIT_OBJECT_0:
      return until.passed() ? ERROR_WINHTTP_TIMEOUT : 0;
    case WAIT_TIMEOUT:
      return ERROR_WINHTTP_TIMEOUT;
    default:  // WAIT_FAILED: the system says why
      if (DWORD e = GetLastError()) return e;
      return ERROR_INVALID_HANDLE;
  }
}

std::string secureFailureReason(unsigned long flags) {
  // A wrong clock comes first: it also makes a good chain look untrusted.
  static constexpr struct {
    DWORD flag;
    std::string_view reason;
  } kReasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "certificate expired or not yet valid: check the PC's date and time"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "certificate issued by an unknown authority (an antivirus or proxy that inspects HTTPS?)"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate for another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "security channel error"},
  };
  std::string text;
  for (const auto& [flag, reason] : kReasons) {
    if ((flags & flag) == 0) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

std::string winhttpFailureText(unsigned long code, unsigned long secureFlags) {
  std::string message = systemMessage(code, L"winhttp.dll");
  if (message.empty()) message = knownMessage(code);
  std::string text = message.empty() ? "https: error " + std::to_string(code)
                                      : "https: " + message + " (" + std::to_string(code) + ")";
  if (code == ERROR_WINHTTP_SECURE_FAILURE) {
    if (std::string reason = secureFailureReason(secureFlags); !reason.empty()) text += ": " + reason;
  }
  return text;
}

const WinHttpCalls& systemWinHttp() {
  static const WinHttpCalls calls{
      .open = WinHttpOpen,
      .closeHandle = WinHttpCloseHandle,
      .setStatusCallback = WinHttpSetStatusCallback,
      .connect = WinHttpConnect,
      .openRequest = WinHttpOpenRequest,
      .setOption = WinHttpSetOption,
      .setTimeouts = WinHttpSetTimeouts,
      .sendRequest = WinHttpSendRequest,
      .receiveResponse = WinHttpReceiveResponse,
      .queryHeaders = WinHttpQueryHeaders,
      .queryDataAvailable = WinHttpQueryDataAvailable,
      .readData = WinHttpReadData,
  };
  return calls;
}

ScopedWinHttpCalls::ScopedWinHttpCalls(const WinHttpCalls& calls) : previous_(std::exchange(current, &calls)) {}

ScopedWinHttpCalls::~ScopedWinHttpCalls() { current = previous_; }

void* openSession(const std::wstring& agent, SessionOpener open) {
  const DWORD flags = WINHTTP_FLAG_ASYNC;
  if (void* session = open(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, flags))
    return session;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  return open(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
              WINHTTP_NO_PROXY_BYPASS, flags);
}

WinHttpSession::~WinHttpSession() {
  if (handle_ != nullptr) winhttp().closeHandle(handle_);
}

Result<HttpsResponse> WinHttpSession::get(const HttpsRequest& request) {
  const Deadline deadline = Deadline::after(request.timeLimit);
  // The session finds the proxy at its first send, inside the deadline, and keeps it for the
  // requests after.
  if (std::wstring agent = widen(request.userAgent); handle_ == nullptr || agent != agent_) {
    if (handle_ != nullptr) winhttp().closeHandle(std::exchange(handle_, nullptr));
    Internet opened(openSession(agent, winhttp().open));
    if (!opened) return callFailure(deadline, GetLastError());
    if (winhttp().setStatusCallback(opened.get(), onStatus,
                                    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                    0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return callFailure(deadline, GetLastError());
    handle_ = opened.release();
    agent_ = std::move(agent);
  }

  std::string url = request.url;
  for (int requests = 1;; ++requests) {
    auto target = crack(url);
    if (!target) return std::unexpected(target.error());
    Internet connection(winhttp().connect(handle_, target->host.c_str(), target->port, 0));
    if (!connection) return callFailure(deadline, GetLastError());
    auto hop = openRequest(connection.get(), target->pathAndQuery);
    if (!hop) return std::unexpected(hop.error());
    auto status = exchange(*hop, deadline);
    if (!status) return std::unexpected(status.error());
    if (isFollowedRedirect(*status)) {
      if (auto location = header(hop->handle.get(), WINHTTP_QUERY_LOCATION)) {
        if (requests >= request.maxRequests) return fail(tooManyRedirectsText(request.maxRequests));
        url = resolve(url, narrow(*location));
        continue;
      }
    }
    if (*status != 200) return HttpsResponse{*status, {}};
    return readBody(*hop, request.maxBodyBytes, deadline);
  }
}

struct HttpsClient::State {
  WinHttpSession session;
};

HttpsClient::HttpsClient() : state_(std::make_unique<State>()) {}
HttpsClient::~HttpsClient() = default;

Result<HttpsResponse> HttpsClient::get(const HttpsRequest& request) { return state_->session.get(request); }

}  // namespace presence::platform
