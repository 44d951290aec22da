// Linux only: a bind mount in a mount namespace of the calling process's own, for tests of how
// mounts divide volumes. Call it in a test child (YELD_CHILD): the namespace ends with it and
// nothing outside sees the mount.
#pragma once

#include <string>

#include "errors/error.h"

namespace yeld::testing {

// The exit status of a child that found no way to mount; the test then skips.
inline constexpr int kNoMountNamespace = 77;

// Enters a new mount namespace (inside a new user namespace when not privileged) and
// bind-mounts the folder `source` onto the folder `target`.
Error BindMountPrivately(const std::string& source, const std::string& target);

// The calling test process itself in a mount namespace of its own, private to it, so that the
// bind mounts it makes reach neither the namespace it came from nor other tests, while the
// programs it starts see them. An error says why that is not permitted here (a test then skips
// with it as the reason). No user namespace is tried: that needs a process of one thread.
Error EnterPrivateMountNamespace();

// A bind mount of the folder or file `source` onto `target`, unmounted when it goes, in the
// namespace EnterPrivateMountNamespace entered.
class ScopedBindMount {
 public:
  ScopedBindMount() = default;
  ScopedBindMount(const ScopedBindMount&) = delete;
  ScopedBindMount& operator=(const ScopedBindMount&) = delete;
  ~ScopedBindMount() { (void)Unmount(); }
  Error Mount(const std::string& source, const std::string& target);
  Error Unmount();

 private:
  std::string target_;
};

}  // namespace yeld::testing
