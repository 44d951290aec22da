/*
 * Tests the server from the inside out: the schema and argument check of a declaration, single
 * tool calls, whole JSON-RPC lines, and the serve loop over a transport held in memory. A frame
 * object builds a server around one echo tool, and the tests steer the tool's reply and the
 * configuration outcome through the frame's fields, then read its counters to see which steps ran.
 * Most expectations compare exact JSON text, so member order and omitted members are part of what
 * is checked. Calls made directly on the server need no handshake, while tool calls sent as
 * JSON-RPC lines are refused until an initialize request has been handled.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <deque>

namespace yeld::mcp {
namespace {

// A node that cannot be encoded yields the error's message instead, so the failure shows up as a
// mismatch in the caller's comparison.
std::string Json(const Node& node) {
  auto json = Encode(node);
  return json ? *json : json.error().Message();
}

// The expectation is not fatal: text that does not parse marks the test failed, and the test goes
// on with a default node.
Node Parsed(std::string_view json) {
  auto node = ParseNode(json);
  EXPECT_TRUE(node) << json;
  return node ? *node : Node();
}

// Properties keep their declaration order, and a field with an empty description gets no
// description member. A list is typed null or array, which matches the argument check accepting
// null even for a required list.
TEST(InputSchemaTest, DeclaresTypesRequiredMembersAndNothingElse) {
  const std::vector<FieldSpec> fields = {
      {"paths", FieldType::kList, true, "Paths"},
      {"limit", FieldType::kInteger, false, ""},
      {"force", FieldType::kBool, false, "Force"},
      {"note", FieldType::kString, false, ""},
  };
  EXPECT_EQ(Json(InputSchema(fields)),
            R"({"type":"object","properties":{)"
            R"("paths":{"type":["null","array"],"items":{"type":"string"},"description":"Paths"},)"
            R"("limit":{"type":"integer"},"force":{"type":"boolean","description":"Force"},)"
            R"("note":{"type":"string"}},"required":["paths"],"additionalProperties":false})");
  // With no required field the "required" member is left out, not written as an empty array.
  EXPECT_EQ(Json(InputSchema({})),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(DecodeArgumentsTest, ChecksTheDeclaration) {
  const std::vector<FieldSpec> fields = {
      {"paths", FieldType::kList, true, ""},
      {"limit", FieldType::kInteger, false, ""},
      {"force", FieldType::kBool, false, ""},
      {"note", FieldType::kString, false, ""},
  };
  struct Case {
    const char* arguments;  // nullptr: none sent
    const char* error;      // nullptr: accepted
  };
  // Being required means being present: null satisfies "paths", but an optional string sent as
  // null is refused. Integers must fit int64 and be written without fraction or exponent:
  // -9223372036854775808 is the lowest value and passes, 9223372036854775808 is one past the
  // highest and fails, and 1e2 fails although it equals 100.
  const Case cases[] = {
      {R"({"paths":["/a"],"limit":5,"force":true,"note":"n"})", nullptr},
      {R"({"paths":null})", nullptr},
      {R"({"paths":[],"limit":-9223372036854775808})", nullptr},
      {nullptr, R"(invalid arguments: missing required property "paths")"},
      {"null", R"(invalid arguments: missing required property "paths")"},
      {R"({})", R"(invalid arguments: missing required property "paths")"},
      {R"([])", "invalid arguments: arguments must be an object"},
      {R"({"paths":["/a"],"extra":1})", R"(invalid arguments: unexpected property "extra")"},
      {R"({"paths":["/a"],"paths":["/b"]})", R"(invalid arguments: property "paths" is repeated)"},
      {R"({"paths":"/a"})", R"(invalid arguments: property "paths" must be null or an array of strings)"},
      {R"({"paths":[1]})", R"(invalid arguments: property "paths" must be null or an array of strings)"},
      {R"({"paths":[],"limit":1.5})", R"(invalid arguments: property "limit" must be an integer)"},
      {R"({"paths":[],"limit":1e2})", R"(invalid arguments: property "limit" must be an integer)"},
      {R"({"paths":[],"limit":9223372036854775808})", R"(invalid arguments: property "limit" must be an integer)"},
      {R"({"paths":[],"limit":"5"})", R"(invalid arguments: property "limit" must be an integer)"},
      {R"({"paths":[],"force":"true"})", R"(invalid arguments: property "force" must be a boolean)"},
      {R"({"paths":[],"note":null})", R"(invalid arguments: property "note" must be a string)"},
  };
  for (const Case& c : cases) {
    Node arguments;
    if (c.arguments) arguments = Parsed(c.arguments);
    // A null pointer stands for a call without arguments, while the text "null" is parsed into a
    // node; both must end in the same missing-property error.
    auto args = DecodeArguments(fields, c.arguments ? &arguments : nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(args) << c.arguments << ": " << args.error().Message();
    } else {
      // Fatal, because the next line reads the error, which a successful result does not hold.
      ASSERT_FALSE(args) << (c.arguments ? c.arguments : "(none)");
      EXPECT_EQ(args.error().Message(), c.error);
    }
  }
  Node sent = Parsed(R"({"paths":["/a","/b"],"limit":7,"force":true})");
  auto args = DecodeArguments(fields, &sent);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->List("paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(args->Int("limit"), 7);
  EXPECT_TRUE(args->Bool("force"));
  // "note" was not sent, so it reads as the empty string.
  EXPECT_EQ(args->String("note"), "");
}

// A server with one tool whose handler answers what the test sets.
struct Frame {
  // The callbacks and the tool's handler capture this, so a frame must stay at the address where
  // it was built for as long as its server is used.
  Frame() {
    Options options;
    options.configure = [this](const lifecycle::Service& s,
                               bool guarded) -> Result<lifecycle::Service> {
      // Recorded before the error check, so a call whose configuration fails is noted too.
      configured_guarded.push_back(guarded);
      if (!config_error.empty()) return Fail(Error(config_error));
      return s;
    };
    options.observe_usage = [this] { ++usage; };
    server = std::make_unique<Server>(lifecycle::Service{}, "9.9.9", std::move(options));
    // The tool is declared read-only, so its calls ask for a service without the guard.
    server->AddTool(Tool{"echo", "Echoes.", true, {{"text", FieldType::kString, false, ""}},
                         [this](const lifecycle::Service&, const Args& args) {
                           ++handled;
                           // Works on a copy, so a "text" argument sets the warning for this call
                           // alone and the frame's reply stays as the test left it.
                           Reply r = reply;
                           if (args.Has("text")) r.warning = args.String("text");
                           return r;
                         }});
  }

  // Goes straight to the tool call, past the JSON-RPC framing and the check for initialization;
  // index 0 is the echo tool added by the constructor.
  Node Call(const char* arguments = "{}") {
    Node a = Parsed(arguments);
    return server->Call(server->tools()[0], &a);
  }

  std::unique_ptr<Server> server;
  // Copied by the echo handler on each call, so a test can change it between calls.
  Reply reply;
  // Empty means that the configuration succeeds.
  std::string config_error;
  // One entry per configuration, in call order.
  std::vector<bool> configured_guarded;
  int usage = 0;
  int handled = 0;
};

// The result must have a content item with a text member, since the lookups are dereferenced
// without a check.
std::string Text(const Node& result) { return result.Find("content")->items[0].Find("text")->text; }

TEST(ServerCallTest, DeliversTheEnvelopeAsTextAndStructuredContent) {
  Frame f;
  // The number is above the int64 maximum and has no exact double, so it comes back digit for
  // digit only if its text is carried through unchanged.
  f.reply.data = Parsed(R"({"n":12345678901234567890})");
  Node ok = f.Call();
  EXPECT_EQ(Text(ok), R"({"data":{"n":12345678901234567890}})");
  EXPECT_EQ(Json(*ok.Find("structuredContent")), Text(ok));
  // Success is shown by the absence of isError, not by a false value.
  EXPECT_EQ(ok.Find("isError"), nullptr);
  EXPECT_EQ(f.usage, 1);

  // Starts from a fresh reply so that nothing from the first call carries over. The failed reply
  // below has both data and an error, and the envelope must keep both.
  f.reply = Reply();
  f.reply.error = "one or more items failed; results contain individual errors";
  f.reply.data = Parsed(R"({"results":[]})");
  Node failed = f.Call();
  EXPECT_EQ(Json(*failed.Find("isError")), "true");
  EXPECT_EQ(Json(*failed.Find("structuredContent")), Text(failed));
  EXPECT_EQ(Text(failed),
            R"({"data":{"results":[]},"error":"one or more items failed; results contain individual errors"})");
  EXPECT_EQ(f.usage, 1) << "a failed call notes no use";

  f.reply = Reply();
  // Unset members are omitted, so an empty reply becomes an empty object.
  EXPECT_EQ(Text(f.Call()), "{}");
}

TEST(ServerCallTest, AConfigurationThatCannotBeReadFailsTheCallUntilItIsFixed) {
  Frame f;
  f.config_error = "config.toml:2: unknown key \"x\"";
  // The second round shows that the error persists while the configuration stays bad; clearing it
  // afterwards lets the same server succeed without being rebuilt.
  for (int i = 0; i < 2; ++i) {
    Node failed = f.Call();
    EXPECT_EQ(Text(failed), R"({"error":"config.toml:2: unknown key \"x\""})");
    EXPECT_EQ(Json(*failed.Find("isError")), "true");
  }
  // Configuration comes before the handler, so its failure stops the call there and no use is
  // noted.
  EXPECT_EQ(f.handled, 0);
  EXPECT_EQ(f.usage, 0);
  f.config_error.clear();
  EXPECT_EQ(f.Call().Find("isError"), nullptr);
  EXPECT_EQ(f.handled, 1);
  EXPECT_EQ(f.usage, 1);
}

// Only a tool that changes anything has its service made with the delete guard, whose making reads
// the user's folders and the password database.
TEST(ServerCallTest, OnlyAToolThatChangesThingsIsConfiguredWithTheGuard) {
  Frame f;
  f.server->AddTool(Tool{"change", "Changes.", false, {},
                         [](const lifecycle::Service&, const Args&) { return Reply(); }});
  const Node none = Parsed("{}");
  f.Call();
  f.server->Call(f.server->tools()[1], &none);
  f.Call();
  // The last false shows that the choice is made per call: a guarded call does not affect the
  // read-only call after it.
  EXPECT_EQ(f.configured_guarded, (std::vector<bool>{false, true, false}));
}

// The refusal comes back as an ordinary tool result with an error envelope, not as a JSON-RPC
// error.
TEST(ServerCallTest, RefusedArgumentsNeverReachTheHandler) {
  Frame f;
  Node refused = f.Call(R"({"other":1})");
  EXPECT_EQ(Text(refused), R"({"error":"invalid arguments: unexpected property \"other\""})");
  EXPECT_EQ(f.handled, 0);
}

TEST(ServerCallTest, AnEnvelopeThatCannotBeEncodedBecomesTheMarshalingError) {
  Frame f;
  // The doubled backslash sends a JSON escape, which decodes to a valid two-byte character. The
  // lone byte 0xFF set below can never occur in UTF-8, so that envelope cannot be encoded.
  Node failed = f.Call("{\"text\":\"\\u00ff\"}");
  EXPECT_EQ(failed.Find("isError"), nullptr);  // U+00FF is a character like any other
  f.reply.warning = "\xff";
  // Passed as a success on purpose: the encoding failure must turn it into a tool error regardless
  // of the flag.
  Node bad = ToolResult(f.reply, false);
  EXPECT_EQ(Json(*bad.Find("isError")), "true");
  // rfind from position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(bad.Find("structuredContent")->Find("error")->text.rfind("marshaling output: text ", 0), 0u)
      << Text(bad);
}

struct Exchange {
  const char* what;
  std::string in;
  const char* out;  // nullptr: no answer
};

// The exchanges run in order against one server, so state set by an earlier one, such as
// initialization, holds for those after it.
void Converse(Server& server, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    std::optional<std::string> answer = server.Handle(e.in);
    if (e.out == nullptr) {
      EXPECT_FALSE(answer) << e.what << ": " << *answer;
    } else {
      // A missing answer is compared as "(none)", so it fails as a mismatch instead of reading an
      // empty optional.
      EXPECT_EQ(answer.value_or("(none)"), e.out) << e.what;
    }
  }
}

TEST(ServerHandleTest, AnswersRequestsAndRefusesWhatIsNotWellFormed) {
  Frame f;
  // Order matters: the call with id 1 is refused and the one with id 8 succeeds because the
  // initialize with id 2 comes between them. An id that is an object or a fraction cannot be
  // echoed, so the error carries a null id, whereas a repeated method leaves id 4 usable.
  // Notifications and responses from the client get no answer, even when they come after
  // initialization.
  Converse(*f.server, {
      {"blank line", "  \r", nullptr},
      {"call before initialize", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the server is not initialized"}})"},
      {"ping before initialize", R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmoria","version":"9.9.9"}}})"},
      {"initialize again", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: already initialized"}})"},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", nullptr},
      {"a response from the client", R"({"jsonrpc":"2.0","id":9,"result":{}})", nullptr},
      {"an id that is an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a repeated member", R"({"jsonrpc":"2.0","id":4,"method":"ping","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"params that are a list", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
      {"a call without a name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: a tool name is required"}})"},
      {"an unknown tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"rm"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: unknown tool \"rm\""}})"},
      {"a call", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"warning\":\"hi\"}"}],"structuredContent":{"warning":"hi"}}})"},
  });
}

// The response line to a call is the envelope Call gives, in the protocol's frame, for every
// kind of text the envelope holds, and for envelopes that cannot be encoded or parsed back.
TEST(ServerHandleTest, AnswersACallWithTheEnvelopeOfCall) {
  // Two depths on either side of what can be parsed back: a string inside 1005 arrays, and a
  // number inside 400 objects.
  Node deep = Node::String("bottom");
  for (int i = 0; i < 1005; ++i) deep = Node::Array({std::move(deep)});
  Node nested = Node::Int(1);
  for (int i = 0; i < 400; ++i) nested = Node::Object({{"n", std::move(nested)}});
  struct Case {
    const char* what;
    std::optional<Node> data;
    std::string error;
    std::string warning;
  };
  const Case cases[] = {
      {"plain data", Parsed(R"({"items":[{"id":1,"path":"/w/a"}],"total":1})"), "", ""},
      {"texts to escape",
       Node::Object({{"s", Node::String("<a href=\"x\">&</a>\\ \n\t\x01\x7f \u2028\u2029 "
                                        "\xe4\xb8\xad\xf0\x9f\x98\x80")},
                     {"\"k\"<>", Node::String("")}}),
       "", ""},
      {"numbers and a repeated key",
       Parsed(R"({"big":123456789012345678901234567890,"neg":-0,"f":1.5e-7,"big":[true,false,null]})"),
       "", ""},
      {"a failed call", Parsed(R"({"results":[]})"), "one or more items failed", "careful <&>"},
      {"a text that is not UTF-8", Node::Object({{"s", Node::String("bad \xff")}}), "", ""},
      {"nested 400 deep", Node::Object({{"n", nested}}), "", ""},
      {"nested too deep to parse back", Node::Object({{"deep", deep}}), "", ""},
  };
  // The string id is sent with an escape; the expected line encodes the parsed id, so the answer
  // must write it in the encoder's own form, not echo the bytes received.
  for (const char* id : {"7", "\"call-\\u00e9\""}) {
    for (const Case& c : cases) {
      // A new frame per case, because a server accepts initialize only once and refuses tool calls
      // before it.
      Frame f;
      (void)f.server->Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
      f.reply.data = c.data;
      f.reply.error = c.error;
      f.reply.warning = c.warning;
      const Node none = Node::Object();
      Node want = Node::Object({{"jsonrpc", Node::String("2.0")},
                                {"id", Parsed(id)},
                                {"result", f.server->Call(f.server->tools()[0], &none)}});
      // The expected line is assembled from a direct call on the same frame, whose reply the
      // handler does not alter, so the two must agree byte for byte.
      EXPECT_EQ(f.server->Handle(std::string(R"({"jsonrpc":"2.0","id":)") + id +
                                 R"(,"method":"tools/call","params":{"name":"echo","arguments":{}}})")
                    .value_or("(none)"),
                Json(want))
          << c.what << " " << id;
    }
  }
}

// Decoding would put U+FFFD in place of half a character, and a path sent that way would name
// another file.
TEST(ServerHandleTest, RefusesEscapesThatNameHalfACharacter) {
  Frame f;
  (void)f.server->Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  // The text is spliced in unescaped, so the escapes in the cases below reach the server's parser
  // as written.
  auto call = [](const std::string& text) {
    return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
           text + R"("}}})";
  };
  // A high half alone, a low half after a letter, and a high half followed by an escape that is
  // not a low half. The line fails to parse as a whole, so the error has a null id although an id
  // was sent.
  for (const char* half : {R"(\ud800)", R"(a\udc00)", R"(\ud800\u0041)"}) {
    EXPECT_EQ(f.server->Handle(call(half)).value_or("").rfind(
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )", 0),
              0u)
        << half;
  }
  // A proper pair is accepted: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, which the answer
  // writes as its four UTF-8 bytes, not as escapes.
  EXPECT_EQ(f.server->Handle(call(R"(\ud83d\ude00)")).value_or(""),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"{\\\"warning\\\":\\\"\xF0\x9F\x98\x80\\\"}\"}],"
            "\"structuredContent\":{\"warning\":\"\xF0\x9F\x98\x80\"}}}");
}

// Reads from a queue and collects what is written. An error field left at its default means that
// the operation does not fail.
class StringTransport : public Transport {
 public:
  std::deque<Line> in;
  std::vector<std::string> out;
  Error write_error;
  Error read_error;

  Result<std::optional<Line>> ReadLine() override {
    // Queued lines are handed out first; the read error, or the end of input, comes once the queue
    // is empty.
    if (in.empty()) {
      if (read_error) return Fail(read_error);
      return std::optional<Line>();
    }
    // Moved out before pop_front, which destroys the front element.
    Line l = std::move(in.front());
    in.pop_front();
    return std::optional<Line>(std::move(l));
  }
  Error Write(std::string_view message) override {
    // A failing write records nothing in out.
    if (write_error) return write_error;
    out.emplace_back(message);
    return Error();
  }
};

TEST(ServerServeTest, ServesUntilTheInputEndsOrTheTransportFails) {
  Frame f;
  StringTransport t;
  // The overflow flag alone triggers the parse error, since such a line has no text. The ping
  // queued behind it must still be answered, which shows that the loop goes on.
  t.in.push_back({"", true});
  t.in.push_back({R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false});
  // An Error that converts to false means no error: the input simply ended.
  EXPECT_FALSE(f.server->Serve(t));
  // Fatal, because the checks below index both answers.
  ASSERT_EQ(t.out.size(), 2u);
  EXPECT_EQ(t.out[0],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message exceeds 4194304 bytes"}})");
  EXPECT_EQ(t.out[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // The ping itself is handled without trouble; it is the failed write of its answer that ends the
  // loop, and the transport's error is returned unchanged.
  StringTransport broken;
  broken.in.push_back({R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false});
  broken.write_error = Error("write standard output: Broken pipe");
  EXPECT_EQ(f.server->Serve(broken).Message(), "write standard output: Broken pipe");

  // With nothing queued, the first read already fails, and that error must not be taken for the
  // end of the input.
  StringTransport unreadable;
  unreadable.read_error = Error("read standard input: I/O error");
  EXPECT_EQ(f.server->Serve(unreadable).Message(), "read standard input: I/O error");
}

}  // namespace
}  // namespace yeld::mcp
