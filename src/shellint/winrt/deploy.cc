#include "shellint/winrt/deploy.h"

#include <fmt/format.h>

#include "shellint/winrt/winrt.h"

namespace yeld::winrt {

Result<SparsePackageInfo> isolatedSparseBackend::Register(const std::string&, const std::string&) {
  return Fail(Error("sparse package registration is disabled under YELD_TEST_REGISTRY_ROOT"));
}

std::shared_ptr<SparseBackend> defaultSparseBackend(const procrun::Env* env) {
  const procrun::Env& e = env != nullptr ? *env : procrun::ProcessEnv();
  if (e.Lookup("YELD_TEST_REGISTRY_ROOT").has_value()) return std::make_shared<isolatedSparseBackend>();
  return platformSparseBackend();
}

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(fmt::format("%{:02X}", c));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string stripExtendedPathPrefix(std::string_view path) {
  if (startsWithFold(path, "\\\\?\\UNC\\")) return fmt::format("\\\\{}", path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

Result<std::string> filePathToURI(std::string_view path,
                                  const std::function<Result<std::string>(const std::string&)>& abs) {
  auto full = abs(stripExtendedPathPrefix(path));
  if (!full) return Fail(full.error());
  std::string p = stripExtendedPathPrefix(*full);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with("//")) {
    const std::string_view rest = std::string_view(p).substr(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return fmt::format("file://{}{}", host, escapePath(fmt::format("/{}", tail)));
  }
  return fmt::format("file://{}{}", p.starts_with("/") ? "" : "/", escapePath(p));
}

Error formatDeploymentError(std::string_view label, std::uint32_t asyncErrorCode, std::uint64_t getResultsRaw,
                            bool haveResult, std::string_view errorText, std::uint32_t extendedErrorCode) {
  std::uint32_t code = asyncErrorCode;
  const auto rawCode = static_cast<std::uint32_t>(getResultsRaw & 0xffffffffu);
  if (code == 0 && static_cast<std::int32_t>(rawCode) < 0) code = rawCode;
  std::string_view text;
  if (haveResult) {
    text = trim(errorText);
    if (extendedErrorCode != 0 && static_cast<std::int32_t>(extendedErrorCode) < 0) code = extendedErrorCode;
  }
  if (!text.empty()) return Errorf("{}: 0x{:08x}: {}", label, code, text);
  return Errorf("{}: HRESULT 0x{:08x}", label, code);
}

Result<int> pollAsyncStatus(const Poll& poll, std::string_view label) {
  const auto deadline = poll.now() + kDeploymentTimeout;
  for (;;) {
    const auto [status, raw] = poll.status();
    if (Error err = winrtError(raw, fmt::format("{} status", label))) return Fail(err);
    if (status != 0) return status;
    if (poll.now() > deadline) {
      poll.cancel();
      return Fail(Errorf("{}: timed out after {}s", label, kDeploymentTimeout.count()));
    }
    poll.sleep(kPollInterval);
  }
}

}  // namespace yeld::winrt
