#include "shellint/platform.h"

#include <filesystem>

#include "errors/utf16.h"

namespace yeld::shellint::platform {

std::string DaemonFileName() { return "yeldd.exe"; }
std::string WindowFileName() { return "yeld-gui.exe"; }

Result<MenuFolders> menuFolders(const procrun::Env&) { return Fail(desktopSupported()); }

std::string shortcutExtension() { return ".lnk"; }

// The Explorer menu lives in the registry and shortcuts are shell links; neither is written by
// this build yet.
Error desktopSupported() { return Error("the Explorer menu and shell-link shortcuts are not available in this build"); }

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
