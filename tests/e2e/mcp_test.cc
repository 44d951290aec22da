// `yeld mcp` as an agent's host runs it: the built program in a temporary home, spoken to over
// its standard input and output one message at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One running `yeld mcp`: requests go in a line at a time and each answer is read before the
// next request is sent, so a test can use what one call returned in the next.
class Session {
 public:
  // nonblocking: the server's ends of both pipes are non-blocking, as a host may leave them.
  explicit Session(const Home& home, bool nonblocking = false)
      : stderr_path_(home.root() + "/mcp.stderr") {
    // The pipe in carries requests to the server and out carries its answers. Index 0 is the read
    // end and index 1 the write end, so the child gets in[0] and out[1] while the test keeps in[1]
    // and out[0].
    int in[2], out[2];
    // Close-on-exec keeps the test's own ends out of the child. A server that inherited in[1]
    // would hold its own input open, would not see it end, and Close() would wait for it forever.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      // Leaving here keeps pid_, to_ and from_ at -1, which Close() takes as nothing to wait for
      // or close.
      return;
    }
    // The flag belongs to the open pipe end rather than to the descriptor number, so it survives
    // the dup2 into the child. The test's ends are separate and stay blocking, which Send() relies
    // on.
    if (nonblocking && (fcntl(in[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(out[1], F_SETFL, O_NONBLOCK) != 0)) {
      ADD_FAILURE() << "fcntl";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates at 0 and 1 do not carry the close-on-exec flag, so they are the pipe ends
    // that stay open in the server.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error goes to a file rather than a third pipe, so nobody has to drain it while the
    // server runs and it can still be read after the exit.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, home.work().c_str());
    std::vector<std::string> env = home.Environment();
    std::vector<char*> envp;
    // envp holds pointers into the strings of env, so env must stay unchanged and alive until
    // posix_spawn has returned. The list has to end with a null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = YELD_BINARY, word = "mcp";
    char* argv[] = {program.data(), word.data(), nullptr};
    // posix_spawn returns an error number instead of setting errno, and leaves the pid unspecified
    // on failure. It is put back to -1 so that Close() does not wait for a process that was never
    // started.
    if (posix_spawn(&pid_, YELD_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "spawn " << YELD_BINARY;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If out[1] stayed open here, a read from from_ would not
    // report the end of the stream after the server exits, and both Read() and the draining loop
    // in Close() depend on that.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // With SIGPIPE ignored, writing to a server that has exited makes write fail, so Send()
    // reports a test failure instead of the signal killing the whole test program. The setting is
    // process-wide and outlives this session.
    signal(SIGPIPE, SIG_IGN);
  }

  // Reaps the server even when a failed ASSERT leaves the test early. After an explicit Close()
  // this one finds each member at -1 and does nothing.
  ~Session() { Close(); }

  void Send(const std::string& line) {
    // The newline ends the message, so the line itself must not contain one. Messages built with
    // dump() meet this, because it escapes newlines inside strings and adds none of its own.
    const std::string framed = line + "\n";
    // The pipe is blocking on this side, so a successful write takes the whole message even when
    // it is larger than the pipe. A failed ASSERT returns from Send() only; the calling test goes
    // on.
    ASSERT_EQ(write(to_, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  }

  // The next line the server writes; empty after 60 seconds without one or at its end.
  std::string Read() {
    // One read may bring part of a line or several lines. The buffer is searched first and
    // whatever follows the newline is kept: after reading "a\nb" this returns "a" and leaves "b"
    // for the next call.
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      // The 60 seconds start again with each chunk, so they limit the silence between chunks and
      // not the time for a whole line. When the server has exited, poll still wakes up and the
      // read below returns 0.
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  json Request(const std::string& method, const json& params = json::object()) {
    // IDs count up from 1 within a session. The next line read is taken as the answer, so a line
    // the server sent unasked would show up as an ID mismatch.
    const int id = ++next_id_;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // Passing a null value leaves the params member out altogether, while the default sends an
    // empty object.
    if (!params.is_null()) message["params"] = params;
    Send(message.dump());
    const std::string line = Read();
    // With exceptions turned off, a line that is not JSON, including the empty one Read() gives on
    // a timeout, becomes a discarded value, and the check below can print the raw text.
    json reply = json::parse(line, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << line;
    EXPECT_EQ(reply.value("id", json()), id) << line;
    return reply;
  }

  json Initialize(const std::string& version = "2025-06-18") {
    json reply = Request("initialize", {{"protocolVersion", version},
                                        {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    // A notification has no ID and gets no answer, so it is only sent. Reading here would take the
    // answer to the next request or wait out the timeout.
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return reply;
  }

  // The result of a tool call; the text content and the structured content must agree.
  json Call(const std::string& tool, const json& arguments) {
    json reply = Request("tools/call", {{"name", tool}, {"arguments", arguments}});
    // A protocol error has no result member. The empty object then yields a null content of size
    // 0, which fails the next check with the full reply printed. Tests that expect a protocol
    // error therefore use Request() directly.
    json result = reply.value("result", json::object());
    EXPECT_EQ(result["content"].size(), 1u) << reply.dump();
    EXPECT_EQ(result["content"][0]["type"], "text");
    // Objects of ordered_json compare equal only when their members come in the same order, so the
    // text must match the structured content in order as well as in values.
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
              result["structuredContent"])
        << reply.dump();
    return result;
  }

  // Ends the session as a host does, by closing the server's input; the exit status.
  int Close() {
    // End of input is what tells the server to stop, so this must come before waitpid, which has
    // no time limit.
    if (to_ >= 0) close(to_);
    to_ = -1;
    // A status of -1 does not count as a normal exit. When there is no child left to wait for, as
    // on a second call, the method therefore returns -1, the same as for a server killed by a
    // signal.
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (from_ >= 0) {
      char chunk[4096];
      // Throws away answers no test has read. The loop ends at the end of the stream, once no
      // process holds the write end.
      while (read(from_, chunk, sizeof chunk) > 0) {
      }
      close(from_);
    }
    from_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Read it after Close(), when the server has exited and can add nothing more.
  std::string Stderr() const { return yeld::testing::ReadFileBytes(stderr_path_); }

  // Waits until the server has filled the pipe to us (at least this many bytes wait unread);
  // false after 60 seconds.
  bool WaitFull(int bytes) {
    // 6000 rounds of 10 ms make the 60 seconds. FIONREAD only counts the bytes waiting in the pipe
    // and takes none out, and bytes already moved to buffer_ are not included.
    for (int waited = 0; waited < 6000; ++waited) {
      int pending = 0;
      if (ioctl(from_, FIONREAD, &pending) != 0) return false;
      if (pending >= bytes) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  std::string stderr_path_;
  // -1 while there is no process to wait for. The two descriptors below use the same mark for
  // closed.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  // Bytes received after the last line that Read() returned.
  std::string buffer_;
};

// Gives an empty string for a missing or non-text value, so the matcher fails with a readable
// message where get() would throw.
std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

TEST(MCPSessionTest, ListsTheTenToolsWithTheirDescriptionsAndSchemas) {
  Home h;
  Session s(h);
  json init = s.Initialize();
  // The whole object is compared, so an extra member or a different member order fails too.
  EXPECT_EQ(init["result"],
            json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
                        R"("serverInfo":{"name":"velmoria","version":"2.4.0"}})"));
  EXPECT_FALSE(init["result"].contains("instructions"));

  // One argument of a tool. The loop at the end of the test turns it into the JSON schema expected
  // for it, and an empty description means that the schema has no description member.
  struct Property {
    const char* name;
    const char* type;  // "list" for a list of texts
    bool required;
    const char* description;
  };
  struct Expected {
    const char* name;
    bool read_only;
    const char* description;
    std::vector<Property> properties;
  };
  // Shared by the three paged tools. yeld_graveyard gets a copy with one more property, so this
  // list itself stays as it is.
  const std::vector<Property> page = {
      {"limit", "integer", false, "Results per page; 0 uses 200; maximum 200"},
      {"after", "string", false, "Previous nextAfter (decimal ID string); omitted starts at the beginning"},
      {"version", "string", false,
       "Previous page version; a different current set returns changed and a warning to restart"}};
  const Property force = {"force", "boolean", false,
                          "Allows directories containing a Git repository; other Guard checks still apply"};
  const Property refs = {"refs", "list", true,
                         "Positive ledger IDs (optionally prefixed with #) or absolute paths"};
  std::vector<Property> graveyard = page;
  graveyard.push_back({"here", "string", false,
                       "Optional absolute directory; include only original paths in this "
                       "directory and its descendants"});
  // Both the tools and their properties are in the order the server must give them: tools are
  // matched by index, and properties by an order-sensitive comparison.
  const std::vector<Expected> expected = {
      {"yeld_mark", false,
       "Registers absolute paths with a lifespan, as yeld add does. Re-registering resets expiry. "
       "Guard and identity checks apply.",
       {{"paths", "list", true, "Absolute paths to register"},
        {"lifespan", "string", false,
         "Positive lifespan such as 2h or 3d; exactly one of lifespan and at is supplied"},
        {"at", "string", false, "Expiry accepted by yeld add --at; exactly one of lifespan and at is supplied"},
        {"note", "string", false, ""},
        force}},
      {"yeld_mktemp", false,
       "Creates and registers a temporary directory with a lifespan. The explicit absolute cwd "
       "selects the Git project; outside Git the system temporary directory is used.",
       {{"cwd", "string", true, "Absolute working directory used to find the Git project"},
        {"lifespan", "string", true, "Positive lifespan such as 2h or 3d"},
        {"name", "string", false, ""},
        {"session", "string", false, ""}}},
      {"yeld_bury", false,
       "Moves absolute paths into the restorable graveyard immediately, with the same Guard and "
       "identity checks as yeld bury.",
       {{"paths", "list", true, "Absolute paths to bury"}, force, {"note", "string", false, ""}}},
      {"yeld_resurrect", false,
       "Restores verified burials by ID or absolute original path. Existing files are never "
       "overwritten; the result reports the restored path.",
       {refs}},
      {"yeld_extend", false,
       "Extends tracked lifespans by ID or absolute path, counted from now when already due.",
       {{"refs", "list", true, "Positive ledger IDs or absolute paths"},
        {"lifespan", "string", true, "Positive additional lifespan"}}},
      {"yeld_spare", false, "Stops tracking IDs or absolute paths and leaves files in place.", {refs}},
      {"yeld_list", true,
       "Lists tracked items in ascending ID order; pass nextAfter as after and version to continue. "
       "changed warns when the full set changes; restart for a complete view. total counts this read.",
       page},
      {"yeld_graveyard", false,
       "Lists burials and pending manifests together in ascending ID order; reconciles verified "
       "interrupted restores and reports their actual paths. Optional here filters original paths "
       "by an absolute directory, including descendants. Pass nextAfter as after and version to "
       "continue with the same here. changed warns when the full set changes; restart for a "
       "complete view. total counts this read. Permanent purging is a user decision.",
       graveyard},
      {"yeld_proposals", true,
       "Lists proposals in ascending ID order; pass nextAfter as after and version to continue. "
       "changed warns when the full set changes; restart for a complete view. total counts this "
       "read. Approval and rejection belong to the user, who executes yeld approve or yeld reject; "
       "this server cannot decide them.",
       page},
      {"yeld_stats", true, "Reports tracked items, graveyard size, lifetime counters and delete guard counts.",
       {}},
  };

  json tools = s.Request("tools/list")["result"]["tools"];
  // This has to be an ASSERT, because the loop indexes both lists up to the same length.
  ASSERT_EQ(tools.size(), expected.size()) << tools.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    const json& t = tools[i];
    EXPECT_EQ(Keys(t), (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(t["name"], e.name);
    EXPECT_EQ(t["description"], e.description);
    EXPECT_EQ(t["annotations"], json({{"readOnlyHint", e.read_only}}));
    json properties = json::object();
    json required = json::array();
    for (const Property& p : e.properties) {
      // A list is declared as null or array, so a null list is valid by the schema and gets the
      // tool's own message, as the "null" case of the mark test shows. {"null", "array"} becomes a
      // JSON array, while a list made up of name and value pairs becomes an object.
      json schema = std::string(p.type) == "list"
                        ? json({{"type", {"null", "array"}}, {"items", {{"type", "string"}}}})
                        : json({{"type", p.type}});
      if (*p.description) schema["description"] = p.description;
      properties[p.name] = schema;
      if (p.required) required.push_back(p.name);
    }
    json schema = {{"type", "object"}, {"properties", properties}};
    // Tools without a required argument, such as yeld_list, have no required member rather than an
    // empty one. For yeld_mark the value is ["paths"].
    if (!required.empty()) schema["required"] = required;
    // Added last because its position counts in the comparison.
    schema["additionalProperties"] = false;
    EXPECT_EQ(t["inputSchema"], schema);
  }
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Stderr(), "");
}

TEST(MCPSessionTest, NegotiatesTheProtocolVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  // A version the server speaks is echoed. The 1999 one is not among them and gets 2025-06-18
  // instead. Each case has its own home and server, since the version is settled once per session.
  for (const Case& c : {Case{"2024-11-05", "2024-11-05"}, Case{"2025-03-26", "2025-03-26"},
                        Case{"1999-01-01", "2025-06-18"}}) {
    Home h;
    Session s(h);
    EXPECT_EQ(s.Initialize(c.asked)["result"]["protocolVersion"], c.answered) << c.asked;
    // The older sessions call tools the same way.
    json stats = s.Call("yeld_stats", json::object());
    // A successful result has no isError member at all, so its absence is tested and not a false
    // value.
    EXPECT_FALSE(stats.contains("isError")) << stats.dump();
    EXPECT_EQ(stats["structuredContent"]["data"]["tracked"], 0);
    EXPECT_EQ(s.Close(), 0);
  }
}

TEST(MCPSessionTest, MarkRegistersAbsolutePathsAndRefusesTheRestAsToolErrors) {
  Home h;
  const std::string f = h.File("notes.txt");
  Session s(h);
  s.Initialize();
  // The braces around f make a JSON array with one string.
  json marked = s.Call("yeld_mark", {{"paths", {f}}, {"lifespan", "2h"}, {"note", "draft"}});
  EXPECT_FALSE(marked.contains("isError")) << marked.dump();
  const json& result = marked["structuredContent"]["data"]["results"][0];
  EXPECT_EQ(result["ref"], f);
  EXPECT_EQ(result["action"], "added");
  EXPECT_EQ(result["item"]["path"], f);
  EXPECT_EQ(result["item"]["note"], "draft");

  // All 101 entries are the same path, so the limit of 100 applies to the entries as given, before
  // any duplicates could be merged.
  std::vector<std::string> many(101, f);
  struct Refused {
    const char* what;
    json arguments;
    std::string error;
  };
  // The relative case puts a valid path first, and the answer is still a single error without
  // results for each path. The last two cases give both and neither of lifespan and at, where
  // exactly one is needed.
  const std::vector<Refused> refused = {
      {"relative", {{"paths", {f, "notes.txt"}}, {"lifespan", "2h"}},
       "\"notes.txt\": an absolute path is required; relative paths are not resolved "
       "against the MCP client's cwd"},
      {"101 references", {{"paths", many}, {"lifespan", "2h"}},
       "at most 100 paths or IDs are allowed per call"},
      {"null", {{"paths", nullptr}, {"lifespan", "2h"}}, "at least one path or ID is required"},
      {"both", {{"paths", {f}}, {"lifespan", "2h"}, {"at", "23:59"}},
       "exactly one of lifespan and at is required"},
      {"neither", {{"paths", {f}}}, "exactly one of lifespan and at is required"},
  };
  for (const Refused& r : refused) {
    json call = s.Call("yeld_mark", r.arguments);
    EXPECT_EQ(call["isError"], true) << r.what;
    // Comparing the whole structured content shows that a refused call carries the error and
    // nothing else.
    EXPECT_EQ(call["structuredContent"], json({{"error", r.error}})) << r.what;
  }
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Stderr(), "");

  // Only the first call registered anything, and the command line sees it.
  Ran list = h.Yeld({"list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  json items = json::parse(list.out);
  ASSERT_EQ(items.size(), 1u) << list.out;
  EXPECT_EQ(items[0]["path"], f);
}

// The guard is made at the first call, not at the start: every call still has it.
TEST(MCPSessionTest, EveryCallRefusesTheUsersFoldersAsTheCommandLineDoes) {
  Home h;
  const std::string documents = h.user() + "/Documents";
  std::filesystem::create_directories(documents);
  const std::string refusal = "refusing " + documents +
                              ": it is or contains a protected folder (" + documents + ")";
  Session s(h);
  s.Initialize();
  for (const char* tool : {"yeld_mark", "yeld_bury"}) {
    json args = {{"paths", {documents}}};
    // yeld_mark needs a lifespan, or it would be refused for that reason before the folder
    // mattered. yeld_bury has no such argument and its schema allows no extra ones.
    if (std::string(tool) == "yeld_mark") args["lifespan"] = "2h";
    json call = s.Call(tool, args);
    EXPECT_EQ(call["isError"], true) << tool;
    // Here the arguments are valid and the path is what is refused, so the message stands in that
    // path's own result and not in a top-level error.
    EXPECT_EQ(call["structuredContent"]["data"]["results"][0]["error"], refusal) << call.dump();
  }
  EXPECT_EQ(s.Close(), 0);
  // The refused burial must have left the folder in place, and the add below needs it to exist.
  EXPECT_TRUE(std::filesystem::is_directory(documents));
  Ran add = h.Yeld({"add", documents, "2h"});
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.err, "error: " + refusal + "\n");
}

TEST(MCPSessionTest, BuryMovesThePathsAndWarnsWhenTheDaemonCannotStart) {
  Home h;
  const std::string f = h.File("old.log", "log");
  Session s(h);
  s.Initialize();
  json buried = s.Call("yeld_bury", {{"paths", {f}}, {"note", "done"}});
  EXPECT_FALSE(buried.contains("isError")) << buried.dump();
  const json& data = buried["structuredContent"]["data"];
  EXPECT_EQ(data["results"][0]["action"], "buried");
  EXPECT_EQ(data["results"][0]["burial"]["note"], "done");
  EXPECT_FALSE(h.Exists(f));
  // The daemon is kept away: the burial stands, with the warning.
  EXPECT_THAT(Text(buried["structuredContent"]["warning"]),
              StartsWith("the background daemon could not be started, so lifespans will not be "
                         "handled automatically; you can run yeld daemon enable: "));

  json graves = s.Call("yeld_graveyard", json::object());
  EXPECT_EQ(graves["structuredContent"]["data"]["total"], 1);
  EXPECT_EQ(graves["structuredContent"]["data"]["burials"][0]["path"], f);
  // The ID comes from the answer to the burial and is sent with a leading #, one of the accepted
  // forms of a reference. data points into buried, which must therefore stay alive and unchanged
  // until here.
  json raised = s.Call("yeld_resurrect", {{"refs", {fmt::format("#{}", data["results"][0]["burial"]["id"].get<int64_t>())}}});
  EXPECT_EQ(raised["structuredContent"]["data"]["results"][0]["action"], "resurrected") << raised.dump();
  EXPECT_EQ(h.Read(f), "log");
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Stderr(), "");
}

TEST(MCPSessionTest, ListPagesByIDAndReportsAChangeBetweenPages) {
  Home h;
  // The items are written straight into the ledger, which is much quicker than 450 registrations.
  // The returned Error() stands for no error, hence the ASSERT_FALSE.
  ASSERT_FALSE(h.Edit([&](ledger::State& st) {
    for (int64_t id = 1; id <= 450; ++id) {
      ledger::Item item;
      item.ID = id;
      item.Rev = 1;
      item.Path = fmt::format("{}/gone-{}", h.work(), id);
      // A day ahead, so that no item falls due while the test runs.
      item.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(24);
      item.CreatedAt = std::chrono::system_clock::now();
      st.Items.push_back(item);
    }
    // One past the highest ID in use, so the file registered later gets 451 and sorts last.
    st.NextID = 451;
    return Error();
  }));
  Session s(h);
  s.Initialize();
  struct Page {
    size_t rows;
    int64_t first;
    const char* next;  // nullptr: the last page
  };
  json args = json::object();
  std::string version;
  // 450 items at 200 per page give rows 1 to 200, 201 to 400 and 401 to 450. nextAfter is the last
  // ID of a page as text, and the last page has none.
  for (const Page& p : {Page{200, 1, "200"}, Page{200, 201, "400"}, Page{50, 401, nullptr}}) {
    json data = s.Call("yeld_list", args)["structuredContent"]["data"];
    SCOPED_TRACE(p.first);
    EXPECT_EQ(data["total"], 450);
    EXPECT_EQ(data["limit"], 200);
    ASSERT_EQ(data["items"].size(), p.rows);
    EXPECT_EQ(data["items"][0]["id"], p.first);
    EXPECT_EQ(data["hasMore"], p.next != nullptr);
    EXPECT_EQ(data.contains("nextAfter"), p.next != nullptr);
    if (p.next) {
      EXPECT_EQ(data["nextAfter"], p.next);
    }
    EXPECT_FALSE(data.contains("changed"));
    // The first page supplies the version. The later requests send it back, and it must stay the
    // same as long as the set does.
    if (version.empty()) version = Text(data["version"]);
    EXPECT_EQ(data["version"], version);
    if (p.next) args = {{"after", p.next}, {"version", version}};
  }

  // A registration between two pages changes the set: the next page comes, marked.
  const std::string f = h.File("new.txt");
  ASSERT_FALSE(s.Call("yeld_mark", {{"paths", {f}}, {"lifespan", "1h"}}).contains("isError"));
  // The version is the one from before the registration. After ID 400 come 401 to 451, which makes
  // 51 rows, and the page is delivered in spite of the change.
  json next = s.Call("yeld_list", {{"after", "400"}, {"version", version}})["structuredContent"];
  EXPECT_EQ(next["data"]["changed"], true);
  EXPECT_EQ(next["data"]["total"], 451);
  EXPECT_EQ(next["data"]["items"].size(), 51u);
  EXPECT_NE(next["data"]["version"], version);
  EXPECT_EQ(next["warning"],
            "The list changed during pagination; read again from the beginning for a complete view.");
  EXPECT_EQ(s.Close(), 0);
}

TEST(MCPSessionTest, ALongErrorIsCutToTheBudgetWithTheNotice) {
  Home h;
  Session s(h);
  s.Initialize();
  // The error names the reference, which makes it well over 512 bytes.
  const std::string ref(600, 'r');
  json call = s.Call("yeld_spare", {{"refs", {ref}}});
  EXPECT_EQ(call["isError"], true);
  const json& envelope = call["structuredContent"];
  const std::string full = "\"" + ref + "\": an absolute path is required; relative paths are "
                           "not resolved against the MCP client's cwd";
  // The budget counts the opening quote, so the error keeps that quote and 511 of the 600 letters.
  // The notice is added on top of the 512 bytes.
  EXPECT_EQ(envelope["error"], full.substr(0, 512) + " [truncated]");
  EXPECT_EQ(envelope["truncated"], true);
  EXPECT_EQ(envelope["warning"],
            "Display data truncated; full metadata remains in the ledger and CLI output.");
  EXPECT_EQ(s.Close(), 0);
}

TEST(MCPSessionTest, AnInvalidConfigurationFailsEveryCallUntilItIsFixed) {
  Home h;
  const std::string f = h.File("kept.txt");
  Session s(h);
  s.Initialize();
  ASSERT_FALSE(s.Call("yeld_stats", json::object()).contains("isError"));
  // The configuration is broken while the server is running, so these calls pass only if it is
  // read again after the start.
  h.Config("[graveyard]\nno_such_key = 1\n");
  for (const char* tool : {"yeld_stats", "yeld_list"}) {
    json call = s.Call(tool, json::object());
    EXPECT_EQ(call["isError"], true) << tool;
    EXPECT_THAT(Text(call["structuredContent"]["error"]), HasSubstr("no_such_key")) << call.dump();
  }
  json refused = s.Call("yeld_mark", {{"paths", {f}}, {"lifespan", "1h"}});
  EXPECT_EQ(refused["isError"], true);
  h.Config("[graveyard]\n");
  json fixed = s.Call("yeld_mark", {{"paths", {f}}, {"lifespan", "1h"}});
  EXPECT_FALSE(fixed.contains("isError")) << fixed.dump();
  // ID 1 shows that the refused registration did not use up a number.
  EXPECT_EQ(fixed["structuredContent"]["data"]["results"][0]["item"]["id"], 1);
  EXPECT_EQ(s.Close(), 0);
}

TEST(MCPSessionTest, MalformedFramesGetErrorsAndTheServerKeepsServing) {
  Home h;
  Session s(h);
  // id is the one the answer must carry. It is null where the server cannot take one from the
  // frame, even if the text shows an ID, as in the oversized and non-UTF-8 cases.
  struct Frame {
    const char* what;
    std::string line;
    json id;
    int code;
  };
  // Grows by 3 bytes at a time until it passes 4194304 and stops at 4194306. The frame adds a
  // final [] after the last comma, which keeps the JSON valid, so that size alone is the reason
  // for the refusal.
  std::string tiny_values;
  while (tiny_values.size() <= (4u << 20)) tiny_values += "[],";
  const std::vector<Frame> frames = {
      {"over 4 MiB", R"({"jsonrpc":"2.0","id":9,"method":"ping","x":[)" + tiny_values + "[]]}", nullptr, -32700},
      {"not initialized", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 1, -32600},
      {"not JSON", "{\"jsonrpc\":", nullptr, -32700},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}", nullptr, -32700},
      {"a batch", R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", nullptr, -32600},
      {"no version", R"({"id":4,"method":"ping"})", 4, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":"five","method":"resources/list"})", "five", -32601},
  };
  // All these frames go out before Initialize(), which the "not initialized" case needs. Each must
  // be answered on its own line, or the following cases would read the wrong answer.
  for (const Frame& f : frames) {
    s.Send(f.line);
    json reply = json::parse(s.Read(), nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << f.what;
    EXPECT_EQ(reply["id"], f.id) << f.what;
    EXPECT_EQ(reply["error"]["code"], f.code) << f.what << " " << reply.dump();
  }
  // Notifications, known or not, get no answer: the next line answers the ping.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  // An answer to the notification would be read here instead and fail the ID check in Request().
  // The ping also shows that this method works before the session is initialized.
  EXPECT_EQ(s.Request("ping")["result"], json::object());
  s.Initialize();
  // An unknown tool is a protocol error without a result, so Call() cannot be used. An unknown
  // argument to a known tool, just below, comes back as a tool result marked isError.
  json unknown = s.Request("tools/call", {{"name", "yeld_purge"}, {"arguments", json::object()}});
  EXPECT_EQ(unknown["error"]["code"], -32602);
  json stray = s.Call("yeld_stats", {{"verbose", true}});
  EXPECT_EQ(stray["isError"], true);
  EXPECT_EQ(s.Call("yeld_stats", json::object())["structuredContent"]["data"]["tracked"], 0);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Stderr(), "");
}

// Standard input with nothing to read yet and a full standard output are waited on, not taken
// for the end of the session, when the host left them non-blocking.
TEST(MCPSessionTest, NonBlockingStreamsAreWaitedOn) {
  Home h;
  Session s(h, true);
  s.Initialize();
  // A reply larger than the pipe holds: one result per missing path.
  std::vector<std::string> missing;
  // 100 paths is the most one call may carry. With at least 1000 bytes in each, the paths alone
  // come to over 100000 bytes, more than the 65536 waited for below.
  for (int i = 0; i < 100; ++i) missing.push_back(h.root() + "/" + std::string(1000, 'm') + std::to_string(i));
  // Sent without Call(), which would start reading at once and might keep the pipe from filling
  // up.
  s.Send(json({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
               {"params", {{"name", "yeld_mark"}, {"arguments", {{"paths", missing}, {"lifespan", "2h"}}}}}})
             .dump());
  // Nothing is read until this many bytes are waiting, so the server has to meet a full pipe with
  // part of its answer still unwritten.
  ASSERT_TRUE(s.WaitFull(65536));
  json reply = json::parse(s.Read(), nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << s.Stderr();
  EXPECT_EQ(reply["result"]["structuredContent"]["data"]["results"].size(), 100u);
  // A second exchange shows that the server went back to waiting for input after the long write.
  EXPECT_EQ(s.Request("ping")["result"], json::object()) << s.Stderr();
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.Stderr(), "");
}

TEST(MCPSessionTest, TheCommandTakesNoArgumentsAndFailsBeforeServingWithoutAService) {
  Home h;
  Ran extra = h.Yeld({"mcp", "now"});
  EXPECT_EQ(extra.code, 1);
  // Standard output belongs to the protocol, so a start that fails must leave it empty and report
  // on standard error.
  EXPECT_EQ(extra.out, "");
  // The section header lacks its closing bracket, so the file is already invalid when the command
  // starts. In the earlier configuration test it went wrong only after the server was running, and
  // the calls failed instead of the command.
  h.Config("[graveyard\n");
  Ran broken = h.Yeld({"mcp"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, StartsWith("yeld: "));
}

}  // namespace
}  // namespace yeld::e2e
