// The report over WinHTTP: HTTPS only with the system's certificate checks, no redirect followed,
// no User-Agent, one time limit for the whole exchange.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "usage/usage.h"

namespace yeld::usage {

namespace {

// Asks MultiByteToWideChar for the length first, then converts into a string of that size. Empty
// text returns early because the call fails on a length of zero.
std::wstring widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Closes its WinHTTP handle on each way out of Send. Locals are destroyed in reverse, so the
// request closes before the connection and the connection before the session. It must not be
// copied, since both copies would close the same handle.
struct handle {
  HINTERNET h = nullptr;
  ~handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Must follow the failed call directly, as another system call may change the code. In a return
// statement it still runs before the handles are closed.
Error lastError(std::string_view what) { return Errorf("usage report: {}: error {}", what, GetLastError()); }

class winHTTPSender : public Sender {
 public:
  Error Send(const Post& post) const override {
    // Only the system's trust store is used on Windows.
    if (!post.ca_file.empty()) return Error("usage report: a certificate file is not supported here");
    const std::wstring url = widen(post.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 beside a null pointer makes WinHttpCrackUrl point into url instead of
    // copying. So url must outlive parts, and the pieces are read by length because no null ends
    // them.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return lastError("parse address");
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return Error("usage report: not an https address");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    handle session{WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.h == nullptr) return lastError("open session");
    // One limit for the whole exchange: every phase may use at most what is left of it.
    const DWORD start = GetTickCount();
    const int limit = static_cast<int>(kRequestLimit.count());
    // With a limit of 3000 and 1200 ms gone this gives 1800. The floor is 1 because WinHTTP takes
    // 0 as no limit, and the unsigned subtraction stays right when the tick count wraps.
    auto left = [&] { return std::max(1, limit - static_cast<int>(GetTickCount() - start)); };
    WinHttpSetTimeouts(session.h, limit, limit, limit, limit);
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    handle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
    if (connection.h == nullptr) return lastError("connect");
    handle request{WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
    if (request.h == nullptr) return lastError("open request");
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    const std::wstring headers = L"Content-Type: application/json\r\n";
    if (!WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(post.body.data()), static_cast<DWORD>(post.body.size()),
                            static_cast<DWORD>(post.body.size()), 0)) {
      return lastError("send");
    }
    WinHttpSetTimeouts(request.h, left(), left(), left(), left());
    // The status is not looked at, so any answer that arrives counts as success.
    if (!WinHttpReceiveResponse(request.h, nullptr)) return lastError("receive");
    return Error();
  }
};

}  // namespace

const Sender& PlatformSender() {
  static const winHTTPSender sender;
  return sender;
}

}  // namespace yeld::usage
