/*
 * Builds the protection lists for Windows from the caller's extra folders, the data directory and
 * environment variables; the system facts passed in are ignored.
 */
#include "core/guard/defaults.h"
#include "pathutil/pathutil.h"

namespace yeld::guard {

// The Windows lists come from the environment alone.
SystemFacts ReadSystemFacts() { return {}; }

DefaultLists PlatformDefaults(const std::string& dataDir, const std::vector<std::string>& extra,
                              const procrun::Env& env, const SystemFacts&) {
  DefaultLists lists;
  lists.Keep = extra;
  for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "PUBLIC", "OneDrive"}) {
    // An empty value may be added here, since DefaultGuard drops empty entries when it cleans the
    // lists.
    lists.Keep.push_back(env.Get(name));
  }
  lists.Keep.push_back(dataDir);
  std::string profile = env.Get("USERPROFILE");
  if (!profile.empty()) {
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music",
                            "AppData", "OneDrive"}) {
      lists.Keep.push_back(pathutil::Join({profile, sub}));
    }
  }
  for (const char* name :
       {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData"}) {
    lists.System.push_back(env.Get(name));
  }
  // Being in both lists refuses the folders above the data directory (Keep) and everything inside
  // it (System).
  lists.System.push_back(dataDir);
  return lists;
}

}  // namespace yeld::guard
