// The platform side of the resident pipe: a connection with a deadline, the client's dial with
// its check that the server runs as the current user, and the listening end the daemon (and the
// tests' server) serves from. A Unix socket in the data directory on Linux, checked through the
// peer's credentials; a named pipe on Windows, checked through its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/context.h"
#include "errors/error.h"

namespace yeld::daemonipc {

class Conn {
 public:
  virtual ~Conn() = default;
  // Every later read and write gives up at this point with ErrDeadlineExceeded.
  virtual void SetDeadline(Context::Clock::time_point at) = 0;
  // Writes every byte or fails.
  virtual Error WriteAll(std::string_view bytes) = 0;
  // Reads what arrives; 0 at the end of the stream.
  virtual yeld::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Ends this side's writing, so that the peer reads the end of the stream.
  virtual void CloseWrite() = 0;
};

// The name the daemon of the data directory serves under: the pipe's name under \\.\pipe\ on
// Windows, the socket's file name in the data directory on Linux.
yeld::Result<std::string> Endpoint(const std::string& home);

// Connects to the daemon of the data directory within the context and verifies that the server
// runs as the current user; a failed check closes the connection and is returned.
yeld::Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& home);

class Listener {
 public:
  virtual ~Listener() = default;
  // The next client, or an error once Close was called.
  virtual yeld::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops listening and wakes a waiting Accept.
  virtual void Close() = 0;
};

// Serves the data directory's pipe, open to the current user only.
yeld::Result<std::unique_ptr<Listener>> Listen(const std::string& home);

// Reads until the end of the stream or a line feed, at most `limit` bytes; more fails with
// "reply exceeds %d bytes".
yeld::Result<std::string> readFrame(Conn& conn, std::size_t limit);

}  // namespace yeld::daemonipc
