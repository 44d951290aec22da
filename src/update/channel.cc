/*
 * Works out how a program was installed and which command updates it. The program's path is
 * resolved through links and then compared as text with the folders of package managers; the
 * receipt beside the program and the bundle layout decide the rest. The update command is chosen
 * from that channel, with the receipt read again for its owner and source. Paths with either
 * separator are handled on every system, and nothing is kept between calls.
 */
#include "update/channel.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/fileio/fileio.h"
#include "jsonio/value.h"
#include "procrun/procrun.h"
#include "update/endpoints.h"
#include "update/version.h"
#include "userdirs/userdirs.h"
#include "userdirs/text.h"

namespace yeld::update {

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Lexical cleaning as Go's path.Clean does it.
std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the part before it; with nothing to remove it is kept in a relative path
      // and dropped in a rooted one. So a/../../b gives ../b, and /a/../../b gives /b.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.emplace_back("..");
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

const std::string_view kCodeHostRaw = kRawHost;

std::string rawScript(std::string_view ref, std::string_view path) {
  return "https://" + std::string(kCodeHostRaw) + std::string(kRepoPath) + "/" + std::string(ref) + "/" + std::string(path);
}

}  // namespace

std::string Dir(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return ".";
  if (at == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, at));
}

std::string Base(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  // A backslash is used when dir has backslashes and no slash; a mixed path gets a slash. C:\Apps
  // and yeld give C:\Apps\yeld.
  const char sep = dir.find('\\') != std::string_view::npos && dir.find('/') == std::string_view::npos ? '\\' : '/';
  if (dir.back() == '/' || dir.back() == '\\') return std::string(dir) + std::string(name);
  return std::string(dir) + sep + std::string(name);
}

std::string cleanPath(std::string_view path) {
  std::string p = slashes(path);
  if (p.starts_with("//?/")) p.erase(0, 4);
  return userdirs::AsciiLower(clean(p));
}

std::string Channel(std::string_view exe, std::string_view packages, bool receipt_present) {
  // The order of the tests decides: a package manager's folder wins over a receipt, and a receipt
  // over the bundle layout. The names searched for are in lower case because cleanPath lowers the
  // path.
  const std::string p = cleanPath(exe);
  if (p.find("/scoop/apps/velmoria/") != std::string::npos) return "scoop";
  if (p.find("/caskroom/velmoria/") != std::string::npos) return "homebrew";
  if (!packages.empty()) {
    // The closing slash keeps a sibling such as packages-old from matching packages.
    const std::string prefix = cleanPath(packages) + "/";
    if (p.starts_with(prefix)) {
      const std::string rest = p.substr(prefix.size());
      if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        const std::string first = rest.substr(0, slash);
        if (first.starts_with("quorvane.cairnbox_") || first.starts_with("quorvane.velmoria_")) return "winget";
      }
    }
  }
  if (receipt_present) return "script";
  if (appBundleRoot(exe)) return "appbundle";
  return "other";
}

std::optional<std::string> appBundleRoot(std::string_view path) {
  const std::string p = slashes(path);
  // Lowering ASCII letters keeps the length, so the offset also fits p. In
  // /Applications/Cairnbox.app/Contents/MacOS/yeld it is 22, and 22 + 4 takes in ".app".
  const size_t at = userdirs::AsciiLower(p).find(".app/contents/");
  if (at == std::string::npos) return std::nullopt;
  const std::string bundle = p.substr(0, at + 4);
  const std::string name = userdirs::AsciiLower(Base(bundle));
  if (name != "cairnbox.app" && name != "velmoria.app") return std::nullopt;
  std::string out = bundle;
  if (path.find('\\') != std::string_view::npos) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

Receipt readReceipt(const std::string& exe) {
  Receipt r;
  // A receipt that cannot be read or parsed gives empty fields, and values that are not strings
  // are skipped. Keys are compared without regard to letter case, and the last of several equal
  // ones wins.
  auto data = fileio::ReadShared(Join(Dir(exe), kReceiptFile), 1 << 20);
  if (!data) return r;
  auto doc = jsonio::Parse(*data);
  if (!doc || doc->type() != jsonio::Type::kObject) return r;
  for (const auto& m : doc->members()) {
    if (m.value.type() != jsonio::Type::kString) continue;
    const std::string key = userdirs::AsciiLower(m.key);
    if (key == "owner") r.Owner = m.value.AsString();
    else if (key == "source") r.Source = m.value.AsString();
    else if (key == "installer") r.Installer = m.value.AsString();
  }
  return r;
}

Installation installation(const std::string& exe, const procrun::Env& env) {
  std::error_code ec;
  std::string resolved = exe;
  // Links are resolved first, as the program can be started through a link outside its package
  // folder. If that fails, the path is used as given.
  const auto canonical = std::filesystem::canonical(std::filesystem::u8path(exe), ec);
  if (!ec) {
    const auto u8 = canonical.u8string();
    resolved.assign(u8.begin(), u8.end());
  }
  userdirs::Dir packages = userdirs::WinGetPackages(env);
  const std::string receipt = Join(Dir(resolved), kReceiptFile);
  const bool present = std::filesystem::is_regular_file(std::filesystem::u8path(receipt), ec);
  // An unknown WinGet folder is passed as empty, which skips that test.
  std::string channel = Channel(resolved, packages.err ? std::string() : packages.path, present);
  if (channel == "script" && readReceipt(resolved).Installer == "inno-setup") channel = "installer";
  return {resolved, channel};
}

std::string DetectChannel(const std::string& exe, const procrun::Env& env) { return installation(exe, env).channel; }

std::string DetectSource(const std::string& exe) {
  const Receipt r = readReceipt(exe);
  if (r.Source == "mirror" || r.Source == "custom") return r.Source;
  return std::string(kSourceCodeHost);
}

std::string wingetPackageID(std::string_view exe) {
  const std::string p = cleanPath(exe);
  if (p.find("/quorvane.velmoria_") != std::string::npos && p.find("/quorvane.cairnbox_") == std::string::npos) {
    return "quorvane.Velmoria";
  }
  return "quorvane.Cairnbox";
}

std::string shellCommand(std::string_view version, std::string_view folder, bool mirror) {
  const std::string url = mirror ? "https://" + std::string(kMirrorHost) + "/install.sh" : rawScript("main", "install.sh");
  // The version goes in unquoted, so it must be a plain one, which Command checks beforehand; the
  // folder is quoted for the shell.
  return "curl -fsSL " + url + " -o install.sh && bash install.sh --version " + std::string(version) +
         " --install-dir " + procrun::QuotePOSIX(folder) + (mirror ? " --mirror cn" : "");
}

std::string powershellCommand(std::string_view version, std::string_view folder, bool mirror) {
  const std::string url =
      mirror ? "https://" + std::string(kMirrorHost) + "/install.ps1" : rawScript("main", "packaging/install.ps1");
  return "irm " + url + " -OutFile install.ps1; .\\install.ps1 -Version " + std::string(version) + " -InstallDir " +
         procrun::QuotePowerShell(folder) + (mirror ? " -Mirror cn" : "");
}

std::string Command(std::string_view channel, std::string_view version, const std::string& exe) {
  if (!Stable(version)) return std::string();
  const std::string v(TrimV(version));
  if (channel == "scoop") return "scoop update velmoria";
  if (channel == "homebrew") return "brew upgrade --cask velmoria";
  if (channel == "winget") return "winget upgrade " + wingetPackageID(exe);
  if (channel == "installer") return "yeld update --apply";
  if (channel == "script") {
    const Receipt r = readReceipt(exe);
    const std::string folder = slashes(Dir(exe));
    // This owner gets the shell command; another owner or an unreadable receipt leads to the
    // PowerShell one.
    if (r.Owner == "velmoria-install-sh-v1") return shellCommand(v, folder, r.Source == "mirror");
    return powershellCommand(v, folder, r.Source == "mirror");
  }
  // Reached for appbundle, other and unknown channels, which have no command to type.
  return std::string();
}

}  // namespace yeld::update
