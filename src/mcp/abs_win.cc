#include "mcp/tools.h"

namespace yeld::mcp {

bool AbsolutePath(std::string_view path) { return WindowsAbsolute(path); }

}  // namespace yeld::mcp
