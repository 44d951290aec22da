// `yeld mcp`: the MCP server for agents over standard input and output. It opens the service
// once, then serves until the client closes its input; nothing else is written to standard
// output, and the tools write nothing to standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command/command.h"
#include "mcp/server.h"

namespace yeld::cli::mcp {

// version: the program's own, which the server reports; observe, when set, notes a use of the
// system after each call that succeeded.
std::unique_ptr<Command> NewCmd(std::string version, std::function<void()> observe = nullptr);

// Newline-delimited messages over two C streams: a line longer than the message limit is read
// to its end and reported as an overflow; each message written is flushed.
class StreamTransport : public ::yeld::mcp::Transport {
 public:
  StreamTransport(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}
  Result<std::optional<::yeld::mcp::Line>> ReadLine() override;
  Error Write(std::string_view message) override;

 private:
  std::FILE* in_;
  std::FILE* out_;
};

// Readies the process's standard streams for the protocol: bytes unchanged (no line-end
// translation), and a reader that has gone away reported as a write error rather than a signal.
void PrepareStreams();

// After a read of the stream failed with the error code: true once the stream can be read
// again, when the failure only said that a descriptor left non-blocking by whoever started us
// had nothing yet (or a signal came); false for a real failure.
bool WaitReadable(std::FILE* in, int code);

// Writes every byte to the stream and flushes them, waiting whenever a non-blocking descriptor
// is full; the error names what failed.
Error WriteStream(std::FILE* out, std::string_view bytes);

}  // namespace yeld::cli::mcp
