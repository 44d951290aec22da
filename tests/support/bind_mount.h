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

}  // namespace yeld::testing
