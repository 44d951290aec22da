// Where the system's own folders and the user's folders are. Every answer is read afresh from
// the environment (and the platform's folder registry); overrides come from YELD_HOME,
// YELD_CONFIG_DIR, YELD_USER_HOME and YELD_START_MENU_DIR. Folders taken from an override or
// from the environment are made absolute and checked against the platform's normalisation.
// On Linux the folders take their XDG forms.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::userdirs {

using procrun::Env;

// A folder path with an error. On error the path is empty unless a function says otherwise
// (a folder joined onto a failing home keeps the joined text, which callers must not use).
struct Dir {
  std::string path;
  Error err;
};

Dir Data(const Env& env);
Dir DefaultData(const Env& env);
Dir Config(const Env& env);
Dir Home(const Env& env);
Dir RegistryLocks(const Env& env);
Dir WinGetPackages(const Env& env);
Dir Desktop(const Env& env);
Dir Downloads(const Env& env);
Dir Screenshots(const Env& env);
Dir Programs(const Env& env);

// The file in the data directory holding a receipt about path: folder/<sha256 of the cleaned
// absolute path, ASCII letters lower-cased where names ignore case><suffix>.
Result<std::string> ReceiptPath(const Env& env, std::string_view path, std::string_view folder,
                                std::string_view suffix);

// The checked absolute form of a folder path.
Result<std::string> DirectoryAbs(std::string_view path);

// The screenshots folder under a pictures folder: Screenshots, else 屏幕截图, whichever exists
// as a folder first; the first when neither does.
std::string ScreenshotsUnderPictures(std::string_view pictures);

// The platform's folders that the portable rules build on.
namespace platform {
enum class Known { Desktop, Downloads, Pictures, Screenshots, Programs };
// The local application-data base (LOCALAPPDATA; XDG_DATA_HOME on Linux), unchecked.
Result<std::string> DataBase(const Env& env);
// The user configuration folder (APPDATA; XDG_CONFIG_HOME on Linux).
Result<std::string> ConfigBase(const Env& env);
// The user's home (USERPROFILE; HOME on Linux).
Result<std::string> HomeBase(const Env& env);
// A known folder as the platform gives it.
Result<std::string> KnownFolder(Known which, const Env& env);
// The Start menu's programs folder under a given home.
std::string ProgramsUnderHome(std::string_view home);
bool IsDirectory(const std::string& path);
// Linux: the XDG user-dirs file's text when it is a regular file (a link to one followed) of at
// most 64 KiB, else empty: a FIFO or a device put there never holds up a program's start.
std::string UserDirsText(const std::string& path);
}  // namespace platform

}  // namespace yeld::userdirs

namespace yeld::userdirs::platform {
// The variable naming the local application-data folder (LOCALAPPDATA; XDG_DATA_HOME on Linux)
// and its usual place under the home.
const char* LocalDataVariable();
std::string LocalDataUnderHome(std::string_view home);
}  // namespace yeld::userdirs::platform
