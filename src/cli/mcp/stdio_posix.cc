#include <csignal>

#include "cli/mcp/mcp.h"

namespace yeld::cli::mcp {

void PrepareStreams() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace yeld::cli::mcp
