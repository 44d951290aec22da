#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "core/guard/defaults.h"
#include "pathutil/pathutil.h"

namespace yeld::guard {
namespace {

// The home folder the password database names for this user, so that clearing or redirecting
// HOME cannot take the real home out of the protected list.
std::string passwordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

}  // namespace

DefaultLists PlatformDefaults(const std::string& dataDir, const std::vector<std::string>& extra,
                              const procrun::Env& env) {
  DefaultLists lists;
  lists.Keep = extra;

  std::vector<std::string> homes;
  for (const std::string& home : {env.Get("HOME"), passwordHome()}) {
    if (!home.empty() && (homes.empty() || homes.front() != home)) homes.push_back(home);
  }
  lists.Keep.insert(lists.Keep.end(), homes.begin(), homes.end());
  // Relative values are invalid for these variables and are ignored, as their users do.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    std::string value = env.Get(name);
    if (value.starts_with('/')) lists.Keep.push_back(value);
  }
  lists.Keep.push_back(dataDir);
  for (const auto& home : homes) {
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music",
                            "Public", "Templates", ".config", ".local", ".local/share",
                            ".local/state", ".cache"}) {
      lists.Keep.push_back(pathutil::Join({home, sub}));
    }
  }

  lists.System = {"/bin", "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                  "/opt", "/proc", "/run",  "/sbin", "/snap", "/srv",  "/sys",   "/usr",
                  "/var"};
  lists.System.push_back(dataDir);
  lists.Exempt = {"/var/tmp"};
  return lists;
}

}  // namespace yeld::guard
