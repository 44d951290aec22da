#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/quote.h"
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

// The highest ancestor of the nearest existing part of path that lies on the same device.
std::string MountPoint(const std::string& path) {
  std::string p = path;
  struct stat st {};
  while (lstat(p.c_str(), &st) != 0) {
    if (p == "/") return "/";
    p = posix::Dir(p);
  }
  while (p != "/") {
    std::string parent = posix::Dir(p);
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = std::move(parent);
  }
  return p;
}

}  // namespace

const posix::Ops& SystemOps() {
  static const auto* ops = new posix::Ops{WorkingDir, MountPoint};
  return *ops;
}

Error Unchanged(std::string_view path) { return posix::Unchanged(path); }

std::string VolumeRoot(std::string_view path) { return posix::VolumeRoot(path, SystemOps()); }

}  // namespace yeld::pathutil
