#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/lifecycle/graves/internal.h"
#include "errors/syserror.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal::graves {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

bool notExist(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  std::int64_t code = SystemCode(err);
  return code == ENOENT || code == ENOTDIR;
}

Error checkKeyedRootFolders(const std::string& volume_root, const std::string& root) {
  std::string velmoria = pathutil::Join({volume_root, ".velmoria"});
  if (root.compare(0, velmoria.size(), velmoria) != 0) return Error();
  // From the keyed root up to .velmoria: every folder that exists must be this user's own.
  for (std::string dir = root;; dir = pathutil::Dir(dir)) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      // ENOTDIR: something above is not a folder (a file mounted over a path makes that file
      // its volume root), so nothing of the graveyard is there; the folder that is not one is
      // refused when the walk reaches it.
      if (errno != ENOENT && errno != ENOTDIR) {
        return Errorf("stat {}: {}", dir, std::strerror(errno));
      }
    } else if (!S_ISDIR(st.st_mode)) {
      return Wrapf(fs::ErrUnsafeToRecycle, "graveyard folder {} is not a real directory", dir);
    } else if (st.st_uid != ::geteuid()) {
      return Wrapf(fs::ErrUnsafeToRecycle,
                   "graveyard folder {} belongs to another user (uid {}) and is not used", dir,
                   st.st_uid);
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return Wrapf(fs::ErrUnsafeToRecycle,
                   "graveyard folder {} may be written by others and is not used", dir);
    }
    if (dir.size() <= velmoria.size()) break;
  }
  return Error();
}

bool sameVolume(const fs::Identity& now, const fs::Identity& recorded) {
  if (now.Serial != recorded.Serial) return false;
  if (recorded.Volume.empty()) return true;
  return pathutil::Clean(now.Volume) == pathutil::Clean(recorded.Volume);
}

}  // namespace yeld::lifecycle::internal::graves

namespace yeld::lifecycle::internal {

bool windowsNameRules() { return false; }

}  // namespace yeld::lifecycle::internal
