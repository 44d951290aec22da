#include "hook/codex.h"

namespace yeld::hook::platform {

// Agents run natively on Windows or in WSL, whose drive mounts have Windows forms.
bool WindowsPaths() { return true; }

}  // namespace yeld::hook::platform
