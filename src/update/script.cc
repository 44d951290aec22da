// The install script of an installation the project's scripts made: the script of the target
// release's tag, fetched from the mirror (for installations that came from it) or the code host's
// raw-file server, checked to look like a script and proved against the release's checksums.txt
// before it is stored in the data directory for the generic install path to run.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "update/apply.h"
#include "update/endpoints.h"
#include "update/release.h"
#include "update/version.h"
#include "userdirs/text.h"

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kScriptLimit = 1 << 20;

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return userdirs::AsciiLower(s);
}

}  // namespace

std::string scriptName(const std::string& exe) {
  return readReceipt(exe).Owner == "velmoria-install-sh-v1" ? "install.sh" : "install.ps1";
}

std::vector<std::string> scriptURLs(const Plan& plan, const Sources& sources, std::string_view name) {
  // A test's loopback release base serves the script beside the release files.
  if (loopbackHTTP(sources.primary)) return {fmt::format("{}{}", sources.primary, name)};
  const std::string_view version = TrimV(plan.version);
  // In the repository the PowerShell script lies under packaging/, the shell script at the top.
  const std::string_view folder = name == "install.ps1" ? "packaging/" : "";
  std::vector<std::string> out;
  if (plan.origin == "mirror") out.push_back(fmt::format("https://{}/download/v{}/{}", kMirrorHost, version, name));
  out.push_back(fmt::format("https://{}{}/v{}/{}{}", kRawHost, kRepoPath, version, folder, name));
  return out;
}

Result<std::string> fetchScript(const Context& ctx, const Sources& sources, const std::string& address) {
  http::Options options = sources.client;
  options.timeout = 10s;
  http::Request req{address, {{"User-Agent", UserAgent(sources.version)}}};
  std::string body;
  bool over = false;
  int status = 0;
  std::string type;
  auto head = http::Get(
      ctx, options, req,
      [&](const http::Head& h) {
        status = h.status;
        type = h.Header("Content-Type");
        return Error();
      },
      [&](std::string_view data) {
        if (status != 200 || lowerTrimmed(type).starts_with("text/html")) return Error();
        if (body.size() + data.size() > kScriptLimit) {
          over = true;
          return Error("over");
        }
        body.append(data);
        return Error();
      });
  if (!head && !over) {
    // Redirects are answers too: the client never follows them, and neither does this fetch.
    if (status == 0) return Fail(Wrapf(head.error(), "download installer {}", http::Redacted(address)));
    return Fail(Wrapf(head.error(), "read installer {}", http::Redacted(address)));
  }
  if (status != 200 || lowerTrimmed(type).starts_with("text/html")) {
    return Fail(Errorf("download installer {}: HTTP {} ({})", http::Redacted(address), status, type));
  }
  if (over || body.empty()) return Fail(Errorf("unexpected installer size from {}", http::Redacted(address)));
  return body;
}

Result<std::string> writeScript(const std::string& folder, std::string_view name, std::string_view bytes) {
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = std::string(name.substr(dot));
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = Join(folder, fmt::format("update-{}{}", rd(), ext));
    std::FILE* f = nullptr;
#ifdef O_CLOEXEC
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) f = fdopen(fd, "wb");
#else
    f = std::fopen(path.c_str(), "wbx");
#endif
    if (f == nullptr) {
      if (errno == EEXIST) continue;
      return Fail(Errorf("create {}: {}", path, std::strerror(errno)));
    }
    std::vector<Error> errs;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      errs.push_back(Errorf("write {}: {}", path, std::strerror(errno)));
    }
    if (std::fclose(f) != 0) errs.push_back(Errorf("close {}: {}", path, std::strerror(errno)));
    if (!errs.empty()) {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::u8path(path), ec);
      if (ec) errs.push_back(Errorf("remove {}: {}", path, ec.message()));
      return Fail(yeld::Join(errs));
    }
    return path;
  }
  return Fail(Errorf("create a new file in {}: every name was taken", folder));
}

Result<std::string> downloadScript(const Context& ctx, const Plan& plan, const Session& s) {
  if (plan.channel != "script") return std::string();
  const std::string name = scriptName(s.exe);
  // A script is a program run with the user's rights: it is run only when the release's
  // checksums.txt lists it with the digest of the bytes fetched.
  auto sums = checksums(ctx, s.sources, [&](const std::string& line) { s.log->Write(fmt::format("{}\n", line)); });
  if (!sums) return Fail(sums.error());
  auto digest = checksumFor(sums->bytes, name);
  if (!digest) return Fail(digest.error());
  std::vector<Error> errs;
  for (const std::string& address : scriptURLs(plan, s.sources, name)) {
    auto bytes = fetchScript(ctx, s.sources, address);
    Error err = bytes ? verifySum(*bytes, *digest, name) : bytes.error();
    if (!err) {
      s.log->Write(fmt::format("SHA-256 verified: {}\n", name));
      return writeScript(Dir(s.log->path()), name, *bytes);
    }
    s.log->Write(fmt::format("{}\n", err.Message()));
    errs.push_back(err);
  }
  return Fail(yeld::Join(errs));
}

}  // namespace yeld::update
