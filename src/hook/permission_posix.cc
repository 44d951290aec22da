/*
 * Names the current user from the password database and collects process facts from system calls
 * and /proc. A fact that cannot be read adds an entry to errors and the rest are still returned.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hook/permission.h"

namespace yeld::hook::platform {

std::pair<std::string, std::string> CurrentUser() {
  // The effective uid is the one that counts for file access, and it is returned even when no name
  // is found for it.
  const uid_t uid = ::geteuid();
  std::string name = "unknown";
  // The strings in pw point into this buffer, so it must live until the name is copied.
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A uid without an entry also returns 0 but leaves found null, so both have to be tested.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    name = found->pw_name;
  }
  return {name, std::to_string(uid)};
}

// Linux has no process token: integrity levels, app containers and restricted tokens do not
// exist, so those stay unknown; elevation is running as root.
ProcessFacts ReadProcessFacts() {
  ProcessFacts f;
  f.pid = static_cast<std::uint32_t>(::getpid());
  const std::string unsupported = "operation is not supported on this platform";
  f.errors.push_back("integrity: " + unsupported);
  f.errors.push_back("app_container: " + unsupported);
  f.elevated = ::geteuid() == 0;
  f.errors.push_back("restricted: " + unsupported);
  f.parent_pid = static_cast<std::uint32_t>(::getppid());
  const std::string link = "/proc/" + std::to_string(f.parent_pid) + "/exe";
  std::vector<char> target(4096);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    f.errors.push_back("parent_image: readlink " + link + ": " + std::strerror(errno));
  } else {
    // readlink does not end its result with a null, so the length must come from n.
    std::string path(target.data(), static_cast<size_t>(n));
    // Keeps only the file name: "/usr/bin/bash" becomes "bash".
    const size_t slash = path.find_last_of('/');
    f.parent_image = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return f;
}

}  // namespace yeld::hook::platform
