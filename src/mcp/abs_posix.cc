#include "mcp/tools.h"

namespace yeld::mcp {

bool AbsolutePath(std::string_view path) { return PosixAbsolute(path); }

}  // namespace yeld::mcp
