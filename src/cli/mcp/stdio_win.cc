/*
 * Puts standard input and output in binary mode, then writes each message through the C stream and
 * flushes it, while every read failure counts as final.
 */
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/mcp/mcp.h"

namespace yeld::cli::mcp {

void PrepareStreams() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

bool WaitReadable(std::FILE*, int) { return false; }

Error WriteStream(std::FILE* out, std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0) {
    return Error(std::strerror(errno));
  }
  return Error();
}

}  // namespace yeld::cli::mcp
