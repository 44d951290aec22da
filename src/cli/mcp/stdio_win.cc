#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cli/mcp/mcp.h"

namespace yeld::cli::mcp {

void PrepareStreams() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace yeld::cli::mcp
