#include "hook/codex.h"

namespace yeld::hook::platform {

// Agents here run natively: their paths are POSIX paths.
bool WindowsPaths() { return false; }

}  // namespace yeld::hook::platform
