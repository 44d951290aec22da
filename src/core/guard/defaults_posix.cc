#include <mntent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "core/guard/defaults.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::guard {
namespace {

std::vector<char> passwordBuffer() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// The home folder the password database names for this user, so that clearing or redirecting
// HOME cannot take the real home out of the protected list.
std::string passwordHome() {
  std::vector<char> buf = passwordBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

// Every home folder of the password database. The enumeration's position is shared by the
// whole process, so one reader at a time walks it.
std::vector<std::string> passwordHomes() {
  static std::mutex walking;
  std::lock_guard<std::mutex> lock(walking);
  std::vector<std::string> homes;
  std::vector<char> buf = passwordBuffer();
  ::setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int err = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    if (found->pw_dir != nullptr) homes.emplace_back(found->pw_dir);
  }
  ::endpwent();
  return homes;
}

std::vector<std::string> mountPoints() {
  std::vector<std::string> mounts;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return mounts;
  std::vector<char> buf(16384);
  struct mntent entry {};
  while (::getmntent_r(table, &entry, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    if (entry.mnt_dir != nullptr) mounts.emplace_back(entry.mnt_dir);
  }
  ::endmntent(table);
  return mounts;
}

}  // namespace

SystemFacts ReadSystemFacts() {
  SystemFacts facts;
  facts.OwnHome = passwordHome();
  facts.Homes = passwordHomes();
  facts.MountPoints = mountPoints();
  return facts;
}

DefaultLists PlatformDefaults(const std::string& dataDir, const std::vector<std::string>& extra,
                              const procrun::Env& env, const SystemFacts& facts) {
  DefaultLists lists;
  lists.Keep = extra;

  std::vector<std::string> homes;
  for (const std::string& home : {env.Get("HOME"), facts.OwnHome}) {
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
  // Other accounts' homes are refused as this user's is, whoever runs the program (root can
  // move them).
  lists.Keep.push_back("/home");
  std::set<std::string> seen;
  for (const auto& home : facts.Homes) {
    if (home.starts_with('/') && seen.insert(pathutil::Clean(home)).second) {
      lists.Keep.push_back(home);
    }
  }

  lists.System = {"/bin", "/boot", "/dev",  "/etc", "/lib",  "/lib32", "/lib64",
                  "/libx32", "/media", "/mnt", "/opt", "/proc", "/run", "/sbin",
                  "/snap", "/srv", "/sys", "/usr", "/var"};
  lists.System.push_back(dataDir);
  lists.Exempt = {"/var/tmp"};
  // A file system mounted below /mnt or /media is a drive of its own: its root is refused as a
  // drive root, what lies on it may be handled.
  for (const auto& mount : facts.MountPoints) {
    if (pathcheck::IsInside(mount, "/mnt") || pathcheck::IsInside(mount, "/media")) {
      lists.Exempt.push_back(mount);
    }
  }
  return lists;
}

}  // namespace yeld::guard
