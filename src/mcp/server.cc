/*
 * Answers JSON-RPC messages, one to a line, and runs the registered tools. Serve reads a line and
 * writes the answer if there is one, Handle turns the line into a tree, and Dispatch checks the
 * message and picks the method. A tool call goes on to Run, which decodes the arguments,
 * configures the service, calls the handler and bounds its reply; ToolResponse then writes the
 * line. The tools added beforehand and the initialized flag are the state that requests share:
 * tools/list and tools/call are refused until initialize has been answered.
 */
#include "mcp/server.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "errors/quote.h"
#include "jsonio/writer.h"

namespace yeld::mcp {

// ---------------------------------------------------------------------------------------------
// Arguments.

std::string Args::String(std::string_view name) const {
  auto it = values_.find(name);
  // An argument that is absent and one given as an empty text both read as ""; Has tells them
  // apart.
  return it != values_.end() && it->second.type == Node::Type::kString ? it->second.text : "";
}

int64_t Args::Int(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.type != Node::Type::kNumber) return 0;
  int64_t v = 0;
  const std::string& t = it->second.text;
  // The conversion result is not looked at, because Fits lets a number in only when its whole text
  // is an integer within 64 bits.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

bool Args::Bool(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.type == Node::Type::kBool && it->second.boolean;
}

std::optional<std::vector<std::string>> Args::List(std::string_view name) const {
  auto it = values_.find(name);
  // Absent and null both give no list, while [] gives an empty one, so a handler can tell "not
  // given" from "given as nothing".
  if (it == values_.end() || it->second.type != Node::Type::kArray) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->second.items.size());
  // Every element is a string by now, as Fits refuses a list holding anything else.
  for (const Node& item : it->second.items) out.push_back(item.text);
  return out;
}

// True for a list given as null too, since decoding stores that value.
bool Args::Has(std::string_view name) const { return values_.contains(name); }

// The schema states to the client the rules that DecodeArguments enforces. The two must change
// together, or clients are told of arguments that are then refused.
Node InputSchema(const std::vector<FieldSpec>& fields) {
  Node properties = Node::Object();
  Node required = Node::Array();
  for (const FieldSpec& f : fields) {
    Node p = Node::Object();
    switch (f.type) {
      case FieldType::kString:
        p.Set("type", Node::String("string"));
        break;
      case FieldType::kInteger:
        p.Set("type", Node::String("integer"));
        break;
      case FieldType::kBool:
        p.Set("type", Node::String("boolean"));
        break;
      case FieldType::kList:
        // Null is allowed beside an array because Fits accepts it for this type, and for no other.
        p.Set("type", Node::Array({Node::String("null"), Node::String("array")}));
        p.Set("items", Node::Object({{"type", Node::String("string")}}));
        break;
    }
    if (!f.description.empty()) p.Set("description", Node::String(f.description));
    properties.Set(f.name, std::move(p));
    if (f.required) required.items.push_back(Node::String(f.name));
  }
  Node schema = Node::Object();
  schema.Set("type", Node::String("object"));
  schema.Set("properties", std::move(properties));
  // Left out when no field is required, rather than written as an empty list.
  if (!required.items.empty()) schema.Set("required", std::move(required));
  // Matches the refusal of unexpected properties when a call is decoded.
  schema.Set("additionalProperties", Node::Bool(false));
  return schema;
}

namespace {

// An integer as JSON writes one: an optional minus and digits, within 64 bits.
bool IntegerText(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both checks are needed: for 1e3 or 1.5 the scan succeeds but stops after the first digit, and
  // for 9223372036854775808 it reaches the end with a range error.
  return ec == std::errc() && end == text.data() + text.size();
}

// The words complete the sentence "property ... must be ..." in the refusal.
std::string_view TypeWord(FieldType type) {
  switch (type) {
    case FieldType::kString:
      return "a string";
    case FieldType::kInteger:
      return "an integer";
    case FieldType::kBool:
      return "a boolean";
    case FieldType::kList:
      return "null or an array of strings";
  }
  return "";
}

bool Fits(FieldType type, const Node& v) {
  switch (type) {
    case FieldType::kString:
      return v.type == Node::Type::kString;
    case FieldType::kInteger:
      return v.type == Node::Type::kNumber && IntegerText(v.text);
    case FieldType::kBool:
      return v.type == Node::Type::kBool;
    case FieldType::kList:
      if (v.type == Node::Type::kNull) return true;
      if (v.type != Node::Type::kArray) return false;
      return std::all_of(v.items.begin(), v.items.end(),
                         [](const Node& i) { return i.type == Node::Type::kString; });
  }
  return false;
}

}  // namespace

// Stops at the first fault found, going through the given properties in their order and then the
// required ones. The getters on Args rely on the types checked here, so a value must not be stored
// without passing Fits.
Result<Args> DecodeArguments(const std::vector<FieldSpec>& fields, const Node* arguments) {
  Args args;
  // A null arguments value counts as none given, and the call then fails only if a field is
  // required.
  if (arguments == nullptr || arguments->type == Node::Type::kNull) arguments = nullptr;
  if (arguments != nullptr && !arguments->IsObject()) {
    return Fail(Error("invalid arguments: arguments must be an object"));
  }
  if (arguments != nullptr) {
    for (const auto& [key, value] : arguments->members) {
      auto spec = std::find_if(fields.begin(), fields.end(),
                               [&](const FieldSpec& f) { return f.name == key; });
      if (spec == fields.end()) {
        return Fail(Errorf("invalid arguments: unexpected property {}", Quote(key)));
      }
      // A repeated property is refused, so neither of its two values wins silently.
      if (args.values_.contains(key)) {
        return Fail(Errorf("invalid arguments: property {} is repeated", Quote(key)));
      }
      if (!Fits(spec->type, value)) {
        return Fail(Errorf("invalid arguments: property {} must be {}", Quote(key),
                           TypeWord(spec->type)));
      }
      args.values_.emplace(key, value);
    }
  }
  for (const FieldSpec& f : fields) {
    // Presence is what counts: a required list given as null passes.
    if (f.required && !args.values_.contains(f.name)) {
      return Fail(Errorf("invalid arguments: missing required property {}", Quote(f.name)));
    }
  }
  return args;
}

// ---------------------------------------------------------------------------------------------
// Results and messages.

namespace {

Node TextResult(std::string json, const Node& structured, bool failed) {
  Node result = Node::Object();
  // The same envelope goes out twice, as text for clients that read content and as a tree for
  // those that read structuredContent.
  result.Set("content", Node::Array({Node::Object({{"type", Node::String("text")},
                                                   {"text", Node::String(std::move(json))}})}));
  result.Set("structuredContent", structured);
  // Written on failure only; a result without the member is a success.
  if (failed) result.Set("isError", Node::Bool(true));
  return result;
}

// Builds the message around one member, "result" or "error", and gives a line to send even when
// the message cannot be encoded.
std::string Response(const Node& id, std::string_view member, const Node& value) {
  Node message = Node::Object();
  message.Set("jsonrpc", Node::String("2.0"));
  message.Set("id", id);
  message.Set(member, value);
  auto json = Encode(message);
  if (json) return *json;
  // Only a text the server made itself can fail here; the error says which, in escaped form.
  Node failure = Node::Object({{"code", Node::Int(-32603)},
                               {"message", Node::String("internal error: " + json.error().Message())}});
  Node fallback = Node::Object();
  fallback.Set("jsonrpc", Node::String("2.0"));
  // The id may be the very value that could not be written, so the fallback carries null instead.
  fallback.Set("id", Node::Null());
  fallback.Set("error", failure);
  auto again = Encode(fallback);
  return again ? *again : std::string();
}

std::string ErrorResponse(const Node& id, int code, std::string message) {
  return Response(id, "error",
                  Node::Object({{"code", Node::Int(code)}, {"message", Node::String(std::move(message))}}));
}

// Whether an object has a key twice, at its own level.
bool RepeatedKey(const Node& object) {
  // The views point at the object's own keys, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.members) {
    if (!seen.insert(key).second) return true;
  }
  return false;
}

// The id must be a string or an integer. Null, 1.5 and 1e3 are refused, and the request is then
// answered with a null id.
bool ValidID(const Node& id) {
  return id.type == Node::Type::kString || (id.type == Node::Type::kNumber && IntegerText(id.text));
}

}  // namespace

namespace {

// The envelope's text, or that of the tool error saying it cannot be encoded (failed is then set).
std::string ReplyText(const Reply& reply, bool& failed) {
  auto json = EncodeReply(reply);
  if (!json) {
    Reply fallback;
    // The fallback holds one text and no data, so the call ends as a tool error instead of leaving
    // the client without an answer.
    fallback.error = "marshaling output: " + json.error().Message();
    json = EncodeReply(fallback);
    failed = true;
    // The last resort is still an object, because ToolResponse splices this text in as a JSON
    // value.
    if (!json) json = std::string("{}");
  }
  return std::move(*json);
}

Node TextResultOf(const std::string& json, bool failed) {
  auto structured = ParseNode(json);
  // If the text cannot be parsed back, the structured content is an empty object while the text
  // part stays whole.
  return TextResult(json, structured ? *structured : Node::Object(), failed);
}

// How deeply values nest in the tree: 0 for a scalar or an empty container.
size_t Depth(const Node& node) {
  size_t deepest = 0;
  // For {"a":[1]} the number gives 0, the array 1 and the object 2.
  for (const Node& item : node.items) deepest = std::max(deepest, Depth(item) + 1);
  for (const auto& [key, value] : node.members) deepest = std::max(deepest, Depth(value) + 1);
  return deepest;
}

// The response line to a tool call, written around the envelope's text. The structured content
// is the tree the text parses to, which the writer writes back as the very same text: the text
// is spliced in as it stands, not parsed and written again. An envelope nested deeply enough
// for the parse to refuse it, or an id the writer refuses, takes the way through the tree,
// which answers those as it always has.
std::string ToolResponse(const Node& id, const Reply& reply, bool failed) {
  constexpr size_t kSplicedDepth = 500;
  const std::string json = ReplyText(reply, failed);
  // Measuring the data is enough, as the other envelope members are plain texts and a flag.
  if (reply.data && Depth(*reply.data) >= kSplicedDepth) {
    return Response(id, "result", TextResultOf(json, failed));
  }
  jsonio::Writer w(jsonio::WriteOptions{.exact = true});
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  WriteNode(w, id);
  w.Key("result");
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(json);
  w.EndObject();
  w.EndArray();
  w.Key("structuredContent");
  // Checked before splicing: the id came from the client, and once the writer's text is taken
  // nothing below looks for an error.
  if (w.error()) return Response(id, "result", TextResultOf(json, failed));
  // The envelope's text is the writer's own, compact and escaped as the writer escapes: it is
  // spliced in as it stands, without the check and compaction a raw text from elsewhere takes.
  std::string line = w.Take();
  // The rest of the line is at most 17 bytes, 15 for the isError member and 2 for the braces, so
  // 20 spare bytes avoid a second allocation.
  line.reserve(line.size() + json.size() + 20);
  line += json;
  if (failed) line += R"(,"isError":true)";
  // Closes the result and the message by hand, since the writer's text was taken with both still
  // open.
  line += "}}";
  return line;
}

}  // namespace

Node ToolResult(const Reply& reply, bool failed) {
  const std::string json = ReplyText(reply, failed);
  return TextResultOf(json, failed);
}

const std::vector<std::string>& ProtocolVersions() {
  // The first entry is the one offered to a client that asks for a version not listed, so the
  // order matters.
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

Server::Server(lifecycle::Service service, std::string version, Options options)
    : service_(std::move(service)), version_(std::move(version)), options_(std::move(options)) {}

// Tools are listed in the order they are added. A call takes the first tool with a matching name,
// so names must differ.
void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

Reply Server::Run(const Tool& tool, const Node* arguments, bool& failed) {
  // Set first and cleared on the last step, so every early return counts as a failure.
  failed = true;
  // Arguments are checked before anything else, so a malformed call neither configures the service
  // nor reaches the handler.
  auto args = DecodeArguments(tool.fields, arguments);
  if (!args) {
    Reply refused;
    refused.error = args.error().Message();
    return BoundReply(std::move(refused));
  }
  // The command read config.toml once for itself; every call reads it again.
  config::ReadOnce fresh;
  Result<lifecycle::Service> configured =
      options_.configure ? options_.configure(service_, !tool.read_only)
                         : Result<lifecycle::Service>(service_);
  if (!configured) {
    Reply refused;
    refused.error = configured.error().Message();
    return BoundReply(std::move(refused));
  }
  const lifecycle::Service call = configured->WithContext(options_.ctx);
  Reply bounded = BoundReply(tool.handler(call, *args));
  // This covers an error set by the handler as well as one made by BoundReply, such as data that
  // does not fit. Usage is observed for successful calls only; a warning does not stop that.
  if (!bounded.error.empty()) return bounded;
  if (options_.observe_usage) options_.observe_usage();
  failed = false;
  return bounded;
}

// Gives the result as a tree rather than a response line, and does not look at the initialized
// flag.
Node Server::Call(const Tool& tool, const Node* arguments) {
  bool failed = true;
  Reply reply = Run(tool, arguments, failed);
  return ToolResult(reply, failed);
}

Node Server::Initialize(const Node* params) {
  std::string requested;
  if (params != nullptr) {
    if (const Node* v = params->Find("protocolVersion"); v && v->type == Node::Type::kString) {
      requested = v->text;
    }
  }
  const auto& versions = ProtocolVersions();
  // A listed version is echoed back. With none requested, one that is not a string, or an unknown
  // one, the text is not in the list and the first entry is chosen.
  const std::string chosen =
      std::find(versions.begin(), versions.end(), requested) != versions.end() ? requested
                                                                              : versions.front();
  Node result = Node::Object();
  result.Set("protocolVersion", Node::String(chosen));
  // The list is declared as unchanging, so clients are not told to expect a notice about new
  // tools; tools must therefore be added before serving starts.
  result.Set("capabilities",
             Node::Object({{"tools", Node::Object({{"listChanged", Node::Bool(false)}})}}));
  result.Set("serverInfo", Node::Object({{"name", Node::String("velmoria")},
                                         {"version", Node::String(version_)}}));
  return result;
}

Node Server::ListTools() const {
  Node list = Node::Array();
  for (const Tool& t : tools_) {
    Node tool = Node::Object();
    tool.Set("name", Node::String(t.name));
    tool.Set("description", Node::String(t.description));
    tool.Set("inputSchema", InputSchema(t.fields));
    tool.Set("annotations", Node::Object({{"readOnlyHint", Node::Bool(t.read_only)}}));
    list.items.push_back(std::move(tool));
  }
  return Node::Object({{"tools", std::move(list)}});
}

// Returns the line to send, or nothing where no answer is due. The checks run from the outside in:
// envelope, id, params, method, then the tool's own parameters.
std::optional<std::string> Server::Dispatch(const Node& message) {
  const Node null_id;
  if (!message.IsObject()) {
    return ErrorResponse(null_id, kInvalidRequest,
                         message.IsArray() ? "Invalid Request: batches are not supported"
                                           : "Invalid Request: a message must be an object");
  }
  const Node* id = message.Find("id");
  const Node* method = message.Find("method");
  if (method == nullptr && id != nullptr && (message.Find("result") || message.Find("error"))) {
    return std::nullopt;  // a response; the server sends no requests of its own
  }
  const bool id_ok = id != nullptr && ValidID(*id);
  // Refers either to the id inside the message or to null_id above; both live until the answer is
  // built.
  const Node& reply_id = id_ok ? *id : null_id;
  const Node* jsonrpc = message.Find("jsonrpc");
  // Any fault here ends the request, and the answer carries the id only if it was valid. A message
  // with neither id nor method is answered with a null id.
  if (RepeatedKey(message) || jsonrpc == nullptr || jsonrpc->type != Node::Type::kString ||
      jsonrpc->text != "2.0" || method == nullptr || method->type != Node::Type::kString ||
      (id != nullptr && !id_ok)) {
    // A notification that is not well formed gets no answer: there is no one to answer.
    if (id == nullptr && method != nullptr) return std::nullopt;
    return ErrorResponse(reply_id, kInvalidRequest, "Invalid Request");
  }
  const Node* params = message.Find("params");
  if (params != nullptr && params->type != Node::Type::kNull && !params->IsObject()) {
    if (id == nullptr) return std::nullopt;
    return ErrorResponse(reply_id, kInvalidParams, "Invalid params: params must be an object");
  }
  // A null params value is treated as absent from here on, so the code below sees an object or a
  // null pointer.
  if (params != nullptr && !params->IsObject()) params = nullptr;
  // This stands before every method, so a tools/call sent without an id runs no tool.
  if (id == nullptr) return std::nullopt;  // notifications ask for nothing back

  const std::string& name = method->text;
  if (name == "ping") return Response(reply_id, "result", Node::Object());
  if (name == "initialize") {
    if (initialized_) return ErrorResponse(reply_id, kInvalidRequest, "Invalid Request: already initialized");
    // Not cleared again below, so a second initialize is refused for as long as this server object
    // lives.
    initialized_ = true;
    return Response(reply_id, "result", Initialize(params));
  }
  // Tested before the initialized flag, so an unknown method is named as such even when it comes
  // first.
  if (name != "tools/list" && name != "tools/call") {
    return ErrorResponse(reply_id, kMethodNotFound, "Method not found: " + name);
  }
  if (!initialized_) {
    return ErrorResponse(reply_id, kInvalidRequest, "Invalid Request: the server is not initialized");
  }
  if (name == "tools/list") return Response(reply_id, "result", ListTools());

  const Node* tool_name = params ? params->Find("name") : nullptr;
  // Params may be dereferenced in the last test, because a tool name that was found means params
  // is not null.
  if (tool_name == nullptr || tool_name->type != Node::Type::kString || RepeatedKey(*params)) {
    return ErrorResponse(reply_id, kInvalidParams, "Invalid params: a tool name is required");
  }
  auto tool = std::find_if(tools_.begin(), tools_.end(),
                           [&](const Tool& t) { return t.name == tool_name->text; });
  if (tool == tools_.end()) {
    return ErrorResponse(reply_id, kInvalidParams, "Invalid params: unknown tool " + Quote(tool_name->text));
  }
  bool failed = true;
  // Refused arguments and handler errors come back as a result marked isError. Protocol errors are
  // kept for requests that name no known tool.
  Reply reply = Run(*tool, params->Find("arguments"), failed);
  return ToolResponse(reply_id, reply, failed);
}

std::optional<std::string> Server::Handle(std::string_view line) {
  const Node null_id;
  // A blank line is skipped without an answer. The carriage return is included so that an empty
  // line ending in CR LF counts as blank too.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // No id can be read from a line that does not parse, so this answer and the next carry null.
  if (!jsonio::ValidUTF8(line)) return ErrorResponse(null_id, kParseError, "Parse error: the message is not UTF-8");
  auto parsed = ParseNode(line);
  if (!parsed) return ErrorResponse(null_id, kParseError, "Parse error: " + parsed.error().Message());
  return Dispatch(*parsed);
}

// Handles one message at a time, so answers leave in the order of their requests. It ends on a
// read or write error, which it returns, or at the end of input, which gives an empty Error.
Error Server::Serve(Transport& transport) {
  for (;;) {
    auto line = transport.ReadLine();
    if (!line) return line.error();
    if (!*line) return Error();
    std::optional<std::string> response =
        (*line)->overflow
            ? ErrorResponse(Node(), kParseError,
                            fmt::format("Parse error: the message exceeds {} bytes", kMaxMessage))
            : Handle((*line)->text);
    // Notifications, blank lines and stray responses have no answer to write.
    if (!response) continue;
    if (Error err = transport.Write(*response)) return err;
  }
}

}  // namespace yeld::mcp
