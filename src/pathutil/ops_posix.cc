#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "errors/quote.h"
#include "pathutil/instance.h"
#include "pathutil/pathutil.h"
#include "pathutil/platform.h"

namespace yeld::pathutil {

namespace {

Result<std::string> WorkingDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(Errorf("getcwd: {}", std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
}

// Where an object lies: its device and, where the kernel reports it, its mount.
struct Place {
  std::uint64_t dev = 0;
  std::uint64_t mount = 0;
  bool hasMount = false;
};

bool PlaceOf(const std::string& path, bool follow, Place& place) {
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return false;
  place.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  place.hasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
  place.mount = sx.stx_mnt_id;
  return true;
}

// Comparing mounts as well as devices makes a bind mount a volume of its own: renames across it
// fail as they do between file systems.
bool SameVolume(const Place& a, const Place& b) {
  if (a.dev != b.dev) return false;
  return !(a.hasMount && b.hasMount) || a.mount == b.mount;
}

// The highest ancestor of the nearest existing part of path that lies on the same volume.
std::string MountPoint(const std::string& path) {
  std::string p = path;
  Place here;
  while (!PlaceOf(p, false, here)) {
    if (p == "/") return "/";
    p = posix::Dir(p);
  }
  while (p != "/") {
    std::string parent = posix::Dir(p);
    Place up;
    if (!PlaceOf(parent, true, up) || !SameVolume(up, here)) break;
    p = std::move(parent);
  }
  return p;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

const posix::Ops& SystemOps() {
  static const auto* ops = new posix::Ops{WorkingDir, MountPoint, IsSymlink};
  return *ops;
}

std::optional<std::string> SharedWorkingDir() {
  auto wd = WorkingDir();
  if (!wd) return std::nullopt;
  return std::move(*wd);
}

Error KernelAgrees(std::string_view path) { return posix::KernelAgrees(path, SystemOps()); }

Error Unchanged(std::string_view path) { return posix::Unchanged(path); }

std::string VolumeRoot(std::string_view path) { return posix::VolumeRoot(path, SystemOps()); }

std::string InstancePath(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) != nullptr) return Clean(resolved);
  return Clean(dir);
}

}  // namespace yeld::pathutil
