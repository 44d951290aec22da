// The MCP server over standard input and output: JSON-RPC 2.0 messages, one per line, as the
// protocol's stdio transport defines them. It negotiates the protocol version, lists its tools
// with their input schemas, validates every call's arguments against the tool's declaration and
// runs the call through one frame: the configuration read again, a copy of the service bound to
// the session, the tool's handler, the reply budgets, and the delivery of the envelope as
// structured content beside the same JSON as text (a failed call marked isError).
//
// Messages are handled one at a time on the calling thread; a frame that cannot be read, a
// request the server does not know and a request that is not well formed get JSON-RPC errors,
// and the server keeps serving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"
#include "mcp/reply.h"
#include "mcp/tree.h"

namespace yeld::mcp {

// ---- Tool declarations.

enum class FieldType { kString, kInteger, kBool, kList };

struct FieldSpec {
  std::string name;
  FieldType type = FieldType::kString;
  bool required = false;
  std::string description;  // empty: none in the schema
};

// Arguments that passed their tool's declaration.
class Args {
 public:
  // Absent members read as "", 0 and false.
  std::string String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Absent when the member is missing or null.
  std::optional<std::vector<std::string>> List(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  friend Result<Args> DecodeArguments(const std::vector<FieldSpec>&, const Node*);
  std::map<std::string, Node, std::less<>> values_;
};

// The tool's input schema: an object of the declared properties, no others allowed.
Node InputSchema(const std::vector<FieldSpec>& fields);
// The arguments of a call checked against the declaration (absent or null arguments are an
// empty object): the types, the required members, and no member that is not declared.
Result<Args> DecodeArguments(const std::vector<FieldSpec>& fields, const Node* arguments);

using Handler = std::function<Reply(const lifecycle::Service& service, const Args& args)>;

struct Tool {
  std::string name;
  std::string description;
  bool read_only = false;
  std::vector<FieldSpec> fields;
  Handler handler;
};

// ---- The transport.

// The longest message read; a longer line is answered with a parse error and skipped. The
// largest call a tool takes (a hundred references of the longest paths) needs well under 1 MiB,
// while a message of tiny values takes some 50 bytes of memory per byte to decode, so the limit
// stays small enough for that to be a few hundred MB at most.
inline constexpr size_t kMaxMessage = size_t{4} << 20;

struct Line {
  std::string text;      // without its line end
  bool overflow = false;  // the line was longer than kMaxMessage; text is empty
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next line; absent at the end of the input.
  virtual Result<std::optional<Line>> ReadLine() = 0;
  // Writes one message and its line end, and flushes it.
  virtual Error Write(std::string_view message) = 0;
};

// ---- The server.

// The protocol versions the server speaks, newest first; a client asking for another gets the
// newest.
const std::vector<std::string>& ProtocolVersions();

struct Options {
  // Reads config.toml again for one call: a copy of the service with its settings, or the error.
  // `guarded` is false for a read-only tool, whose service needs no delete guard.
  std::function<Result<lifecycle::Service>(const lifecycle::Service&, bool guarded)> configure;
  // Notes a use of the system after a call that succeeded.
  std::function<void()> observe_usage;
  // The session's context; every call's service is bound to it.
  Context ctx;
};

class Server {
 public:
  Server(lifecycle::Service service, std::string version, Options options);

  void AddTool(Tool tool);
  const std::vector<Tool>& tools() const { return tools_; }
  const lifecycle::Service& service() const { return service_; }

  // One message; the response line to write, if any.
  std::optional<std::string> Handle(std::string_view line);
  // The result of one tool call: content, structuredContent and, for a failure, isError.
  Node Call(const Tool& tool, const Node* arguments);
  // Serves until the input ends (no error) or the transport fails (its error).
  Error Serve(Transport& transport);

 private:
  std::optional<std::string> Dispatch(const Node& message);
  // The bounded reply of one tool call; failed tells whether it is a tool error.
  Reply Run(const Tool& tool, const Node* arguments, bool& failed);
  Node Initialize(const Node* params);
  Node ListTools() const;

  lifecycle::Service service_;
  std::string version_;
  Options options_;
  std::vector<Tool> tools_;
  bool initialized_ = false;
};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The tool result of an envelope, in the success or the tool-error form. An envelope that
// cannot be encoded becomes the tool error "marshaling output: ...".
Node ToolResult(const Reply& reply, bool failed);

}  // namespace yeld::mcp
