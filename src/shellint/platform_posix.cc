/*
 * Answers the platform questions for a system whose desktop items are plain files: the file
 * managers' folders are joined under the user's data folder, and an entry is examined with stat or
 * lstat. The functions share no state, so they can be called in any order, and none of them
 * creates a folder or checks that one exists.
 */
#include "shellint/platform.h"
#include "shellint/sparse.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::shellint::platform {

std::string DaemonFileName() { return "yeldd"; }
std::string WindowFileName() { return "yeld-gui"; }

Result<MenuFolders> menuFolders(const procrun::Env& env) {
  auto base = userdirs::platform::DataBase(env);
  if (!base) return Fail(base.error());
  MenuFolders f;
  f.nautilus = pathutil::Join({*base, "nautilus", "scripts"});
  f.dolphin = pathutil::Join({*base, "kio", "servicemenus"});
  f.nemo = pathutil::Join({*base, "nemo", "actions"});
  return f;
}

std::string shortcutExtension() { return ".desktop"; }

Error desktopSupported() { return Error(); }

bool registryDesktop() { return false; }

Result<Kind> examine(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there. With
    // follow set, a dangling link gives ENOENT and counts as absent; without it, the same link is
    // reported as other.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::absent;
    return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  }
  return S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

}  // namespace yeld::shellint::platform

namespace yeld::shellint::platform {

std::filesystem::path nativePath(const std::string& path) { return std::filesystem::path(path); }
bool isReparsePoint(const std::string&) { return false; }

}  // namespace yeld::shellint::platform

// Linux is neither Windows 11 nor in its developer mode.
namespace yeld::shellint::sparse {

bool IsWindows11() { return false; }
bool DeveloperModeEnabled() { return false; }

}  // namespace yeld::shellint::sparse
