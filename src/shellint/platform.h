// What the desktop items need of the platform: the companion programs' file names and where
// the file managers, the application menu and the sign-in start keep their files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::shellint::platform {

std::string DaemonFileName();  // yeldd (yeldd.exe)
std::string WindowFileName();  // yeld-gui (yeld-gui.exe)

// The folders of the file managers' actions, under the user's data folder.
struct MenuFolders {
  std::string nautilus, dolphin, nemo;
};
Result<MenuFolders> menuFolders(const procrun::Env& env);

// The shortcut file name extension (".desktop"; ".lnk" on Windows).
std::string shortcutExtension();

// What is at a path (links followed or not); an error other than absence is returned.
enum class Kind { absent, regular, other };
Result<Kind> examine(const std::string& path, bool follow);

// A path of this system's text (UTF-8) as the file system library takes it.
std::filesystem::path nativePath(const std::string& path);
// Whether the entry at path is a reparse point (a link or junction; always false on Linux,
// where symlink_status already says so).
bool isReparsePoint(const std::string& path);

// Whether this build can write the context menu and shortcuts in the platform's own form.
Error desktopSupported();

// Whether the menu and the sign-in start live in the registry and shortcuts are shell links
// (Windows) rather than files of the file managers and desktop entries.
bool registryDesktop();

}  // namespace yeld::shellint::platform
