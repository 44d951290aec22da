#include "shellint/platform.h"

#include <filesystem>

#include "errors/utf16.h"

namespace yeld::shellint::platform {

std::string DaemonFileName() { return "yeldd.exe"; }
std::string WindowFileName() { return "yeld-gui.exe"; }

// Explorer's menu is registry keys, not files of file managers.
Result<MenuFolders> menuFolders(const procrun::Env&) { return Fail(Error("file-manager actions are a Linux menu")); }

std::string shortcutExtension() { return ".lnk"; }

// The Explorer menu lives in the registry and shortcuts are shell links.
Error desktopSupported() { return Error(); }

bool registryDesktop() { return true; }

}  // namespace yeld::shellint::platform

namespace yeld::shellint::platform {

Result<Kind> examine(const std::string& path, bool follow) {
  std::error_code ec;
  const std::filesystem::path p(utf16::Widen(path));
  const auto st = follow ? std::filesystem::status(p, ec) : std::filesystem::symlink_status(p, ec);
  if (st.type() == std::filesystem::file_type::not_found) return Kind::absent;
  if (ec) return Fail(Errorf("{}: {}", path, ec.message()));
  return st.type() == std::filesystem::file_type::regular ? Kind::regular : Kind::other;
}

}  // namespace yeld::shellint::platform
