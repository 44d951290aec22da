/*
 * Applies POSIX absolute-path rules; abs_win.cc defines the same functions for Windows.
 */
#include "mcp/tools.h"

namespace yeld::mcp {

bool AbsolutePath(std::string_view path) { return PosixAbsolute(path); }

std::string_view PathDialect() { return ""; }

}  // namespace yeld::mcp
