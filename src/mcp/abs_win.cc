/*
 * Applies Windows absolute-path rules; link either this or abs_posix.cc, not both.
 */
#include "mcp/tools.h"

namespace yeld::mcp {

bool AbsolutePath(std::string_view path) { return WindowsAbsolute(path); }

std::string_view PathDialect() { return "Windows "; }

}  // namespace yeld::mcp
