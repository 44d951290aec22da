/*
 * Cuts addresses into parts, finds answer headers by name and hides passwords in addresses,
 * without touching the network. ParseURL works from left to right: the scheme, then the authority
 * with its user information, host and port, then the path, each step taking what the one before it
 * left. Redacted uses ParseURL to learn where the password is and then edits the text it was
 * given, so the rest of the address keeps its spelling. Scheme and header names both go through
 * lower, which makes them compare without regard to case.
 */
#include "update/http.h"

#include <algorithm>
#include <cctype>

#include "errors/quote.h"

namespace yeld::update::http {

// constinit makes the compiler insist that the sentinel is ready before any dynamic initialisation
// runs, so ErrNoAnswer below can be built from it.
constinit const Error::Sentinel kErrNoAnswer("no answer");
const Error ErrNoAnswer(kErrNoAnswer);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7f are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Head::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == want) return value;
  }
  return std::string();
}

Result<URL> ParseURL(std::string_view address) {
  URL url;
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(Errorf("parse {}: missing protocol scheme", Quote(address)));
  for (size_t i = 0; i < colon; ++i) {
    const char c = address[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') ||
        (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) {
      return Fail(Errorf("parse {}: first path segment in URL cannot contain colon", Quote(address)));
    }
  }
  url.scheme = lower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Fail(Errorf("parse {}: invalid control character in URL", Quote(address)));
    }
  }
  if (!rest.starts_with("//")) return Fail(Errorf("parse {}: not an absolute address", Quote(address)));
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user information, so "a@b@host" gives "a@b" and "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // An IPv6 host has colons of its own, so the brackets decide where it ends: "[::1]:8443" gives
  // host "::1" and port "8443".
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("parse {}: missing ']' in host", Quote(address)));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Errorf("parse {}: invalid port", Quote(address)));
      url.port = std::string(after.substr(1));
    }
  } else if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    url.host = std::string(authority.substr(0, pc));
    url.port = std::string(authority.substr(pc + 1));
  } else {
    url.host = std::string(authority);
  }
  // An empty port passes, so "host:" and "host" give the same parts.
  if (!std::all_of(url.port.begin(), url.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("parse {}: invalid port {} after host", Quote(address), Quote(":" + url.port)));
  }
  const size_t q = tail.find_first_of("?#");
  url.path = std::string(tail.substr(0, q));
  return url;
}

std::string Redacted(std::string_view address) {
  auto url = ParseURL(address);
  if (!url || !url->has_userinfo) return std::string(address);
  const size_t colon = url->userinfo.find(':');
  if (colon == std::string::npos) return std::string(address);
  const size_t at = address.find(url->userinfo);
  std::string out(address);
  out.replace(at + colon + 1, url->userinfo.size() - colon - 1, "xxxxx");
  return out;
}

}  // namespace yeld::update::http
