// The updater's HTTP client: one GET at a time, redirects never followed by the client itself
// (each discipline decides on the Location it is given), cookies never kept, the server's
// certificate always verified, and every exchange bounded by a time limit and the caller's
// context. libcurl on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"

namespace yeld::update::http {

// A request that produced no HTTP answer at all (name resolution, connection, TLS, time-out).
extern const Error ErrNoAnswer;

struct Options {
  // Overall limit of one exchange; 0 leaves only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Trusted certificates in place of the system's (tests only; not supported on Windows).
  std::string ca_file;
};

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared body length, -1 when the server sent none.
  std::int64_t content_length = -1;
  // The absolute address a redirect answer points to, empty otherwise.
  std::string location;
  // The first header of that name (compared ignoring case), empty when absent.
  std::string Header(std::string_view name) const;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// on_head sees the answer's head before any of its body; its error stops the exchange and is
// returned. on_data receives the body in pieces; its error stops the exchange and is returned.
// A failure before any head arrived wraps ErrNoAnswer.
using HeadFunc = std::function<Error(const Head&)>;
using DataFunc = std::function<Error(std::string_view)>;
Result<Head> Get(const Context& ctx, const Options& options, const Request& request,
                 const HeadFunc& on_head, const DataFunc& on_data);

// The parts of an absolute address, as far as the updater looks at them.
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // empty when absent
  bool has_userinfo = false;
  std::string host;      // without brackets for IPv6, as written otherwise
  std::string port;      // empty when absent
  std::string path;      // from the first "/" up to "?" or "#"; may be empty
};
Result<URL> ParseURL(std::string_view address);
// The address with the password of its user information replaced by "xxxxx".
std::string Redacted(std::string_view address);

}  // namespace yeld::update::http
