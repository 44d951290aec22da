/*
 * Bind mounts one path over another for tests. BindMountPrivately splits off a mount namespace and
 * mounts in one call, while EnterPrivateMountNamespace does only the split. ScopedBindMount makes
 * no namespace itself, so the split has to come first for its mounts to stay private, and it
 * remembers its target to undo the mount later.
 */
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/bind_mount.h"

namespace yeld::testing {

Error BindMountPrivately(const std::string& source, const std::string& target) {
  // The second try adds a user namespace, in which an unprivileged process gains the right to
  // mount.
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return Errorf("unshare: {}", std::strerror(errno));
  }
  // Private first, so that the bind mount cannot propagate to the namespace the test runs in.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errorf("make / private: {}", std::strerror(errno));
  }
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errorf("bind {} on {}: {}", source, target, std::strerror(errno));
  }
  return Error();
}

Error EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return Errorf("a mount namespace of the test's own is not permitted here: unshare: {}",
                  std::strerror(errno));
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errorf("mounts cannot be made private here: {}", std::strerror(errno));
  }
  return Error();
}

Error ScopedBindMount::Mount(const std::string& source, const std::string& target) {
  if (Error err = Unmount()) return err;
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Errorf("bind mounts are not permitted here: bind {} on {}: {}", source, target,
                  std::strerror(errno));
  }
  target_ = target;
  return Error();
}

Error ScopedBindMount::Unmount() {
  if (target_.empty()) return Error();
  // MNT_DETACH takes the mount away even while files on it are open. On failure target_ stays set,
  // so a later call tries again.
  if (umount2(target_.c_str(), MNT_DETACH) != 0) {
    return Errorf("unmount {}: {}", target_, std::strerror(errno));
  }
  target_.clear();
  return Error();
}

}  // namespace yeld::testing
