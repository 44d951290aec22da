// GET over WinHTTP: the system's certificate checks, redirects never followed, no cookies, one
// time limit for the exchange, the context looked at between reads.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>

#include "update/http.h"

namespace yeld::update::http {

namespace {

// Converts UTF-8 to UTF-16 in two calls, the first of which only measures. The length is passed
// explicitly, so no terminator is counted. Empty text returns early because the API treats a
// length of 0 as an error.
std::wstring widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The way back from UTF-16 to UTF-8, with the same measuring call and the same early return.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Owns one WinHTTP handle. Get declares session, connection and request in that order, so they are
// closed in reverse, each before the one it was made from. A copy would close the same handle
// twice.
struct handle {
  HINTERNET h = nullptr;
  ~handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// GetLastError holds the last failure of the thread, so this belongs right after the failed call.
Error lastError(std::string_view what) { return Errorf("{}: error {}", what, GetLastError()); }
// Used for failures up to the arrival of the head; it keeps the cause's message and adds
// ErrNoAnswer beside it.
Error noAnswer(const Error& cause) { return Error(cause.Message(), {cause, ErrNoAnswer}); }

// Resolves a Location against the request's address.
std::string absolute(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto url = ParseURL(base);
  if (!url) return location;
  // ParseURL takes the brackets off an IPv6 host, so they are put back here: "::1" with port
  // "8443" becomes "[::1]:8443". User information is not carried over.
  std::string origin = url->scheme + "://" + (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) +
                       (url->port.empty() ? "" : ":" + url->port);
  if (location.starts_with("//")) return url->scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  const size_t slash = url->path.rfind('/');
  return origin + (slash == std::string::npos ? "/" : url->path.substr(0, slash + 1)) + location;
}

}  // namespace

Result<Head> Get(const Context& ctx, const Options& options, const Request& request,
                 const HeadFunc& on_head, const DataFunc& on_data) {
  if (Error err = ctx.Err()) return Fail(noAnswer(err));
  // Refused rather than ignored, so a caller does not believe that its own certificates were used.
  if (!options.ca_file.empty()) return Fail(noAnswer(Error("a certificate file is not supported here")));
  const std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of copying.
  // The pieces are not terminated, which is why they are read with their lengths below, and url
  // has to outlive them.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return Fail(noAnswer(lastError("parse address")));
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query string arrives apart from the path and has to be joined to it again for the request.
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  int limit = options.timeout.count() > 0 ? static_cast<int>(options.timeout.count()) : 0;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    // WinHttpSetTimeouts takes ints, so the time left is cut to the largest int. The lower bound
    // of 1 keeps a deadline already past from turning into 0, which means no limit.
    const int l = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    limit = limit == 0 ? l : std::min(limit, l);
  }
  handle session{WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return Fail(noAnswer(lastError("open session")));
  // Without a limit, WinHTTP's own default time-outs stay in force.
  if (limit > 0) WinHttpSetTimeouts(session.h, limit, limit, limit, limit);
  // WinHTTP follows redirects by itself unless told otherwise, and then on_head would see the
  // final answer instead of the 3xx one.
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  handle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (connection.h == nullptr) return Fail(noAnswer(lastError("connect")));
  handle req{WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
  if (req.h == nullptr) return Fail(noAnswer(lastError("open request")));
  WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD cookies = WINHTTP_DISABLE_COOKIES;
  // This option belongs to the request handle and has to be set before the request is sent.
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &cookies, sizeof cookies);
  std::wstring headers;
  for (const auto& [k, v] : request.headers) headers += widen(k) + L": " + widen(v) + L"\r\n";
  if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return Fail(noAnswer(ctx.Done() ? ctx.Err() : lastError("send")));
  }
  // Returns once the head is there. Failures after this point are no longer wrapped in
  // ErrNoAnswer.
  if (!WinHttpReceiveResponse(req.h, nullptr)) return Fail(noAnswer(ctx.Done() ? ctx.Err() : lastError("receive")));

  Head head;
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  head.status = static_cast<int>(status);
  DWORD raw_size = 0;
  // This call is expected to fail; it is made for raw_size, which comes back in bytes, not
  // characters. 200 bytes make 100 wide characters, plus one to spare.
  WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_size,
                          WINHTTP_NO_HEADER_INDEX)) {
    const std::string text = narrow(std::wstring_view(raw.data(), raw_size / sizeof(wchar_t)));
    // start is always the line break before the next line, so the status line is skipped. In
    // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it is 15, the line runs from 17 to 21, and the empty line
    // after it has no colon and adds nothing.
    size_t start = text.find("\r\n");
    while (start != std::string::npos && start + 2 < text.size()) {
      const size_t end = text.find("\r\n", start + 2);
      const std::string line = text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
      if (const size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        head.headers.emplace_back(line.substr(0, colon), value);
      }
      start = end;
    }
  }
  if (const std::string cl = head.Header("Content-Length"); !cl.empty()) {
    // std::stoll throws for text that is no number and for values out of range; both count as an
    // unknown length.
    try {
      head.content_length = std::stoll(cl);
    } catch (...) {
      head.content_length = -1;
    }
  }
  // A Location can also come with other answers, such as 201, where it is no redirect.
  if (head.status >= 300 && head.status < 400) {
    if (const std::string loc = head.Header("Location"); !loc.empty()) head.location = absolute(request.url, loc);
  }
  if (on_head) {
    if (Error err = on_head(head)) return Fail(err);
  }
  std::string buf(65536, '\0');
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    DWORD got = 0;
    // A head has already been handed out by now, so the error is returned without ErrNoAnswer.
    if (!WinHttpReadData(req.h, buf.data(), static_cast<DWORD>(buf.size()), &got)) return Fail(lastError("read"));
    // A successful read of 0 bytes is how WinHTTP marks the end of the body.
    if (got == 0) break;
    if (on_data) {
      // The view points into buf, which the next read overwrites, so on_data must copy what it
      // wants to keep.
      if (Error err = on_data(std::string_view(buf.data(), got))) return Fail(err);
    }
  }
  return head;
}

}  // namespace yeld::update::http
