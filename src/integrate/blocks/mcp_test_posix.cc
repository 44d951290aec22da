/*
 * Checks the ownership test, the two codecs and both planners, the planners on real files in a
 * temporary directory. The install tests follow one cycle: write a file, plan, apply the change,
 * read the bytes back, then plan again to see that nothing is left to do. The file is read again
 * after an Apply, since a Change holds the bytes seen when it was made.
 */
#include "integrate/blocks/mcp.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Rules are passed explicitly, so Windows and POSIX paths are judged the same on any machine. The
// relative paths fail although their last element is right, and "yeldx" fails although its path is
// absolute.
TEST(IsYeldMCPTest, ExecutableForms) {
  const std::vector<std::string> mcp{"mcp"};
  struct Case {
    std::string command;
    PathRules rules;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"YELD.EXE", PathRules::kWindows, mcp, true},
      {"yeld", PathRules::kPOSIX, mcp, true},
      {"bin\\yeld.exe", PathRules::kWindows, mcp, false},
      {"bin/yeld", PathRules::kPOSIX, mcp, false},
      {"C:\\Tools\\yeld", PathRules::kWindows, mcp, true},
      {"/opt/c/yeld", PathRules::kPOSIX, mcp, true},
      {"/opt/c/yeldx", PathRules::kPOSIX, mcp, false},
      {"/opt/c/yeld", PathRules::kPOSIX, {"mcp", "--x"}, false},
      {"/opt/c/yeld", PathRules::kPOSIX, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsYeldMCP(c.command, c.args, c.rules), c.ok) << c.command;
}

TEST(MCPCodecTest, EncodeKeepsTheUsersMembers) {
  auto stdio = CommandArgsMCP("stdio");
  EXPECT_EQ(stdio.Encode("/opt/c/yeld", std::nullopt), R"({"type":"stdio","command":"/opt/c/yeld","args":["mcp"]})");
  // This entry has no type, and the refreshed text has none either although the codec was made
  // with "stdio". env stays between command and args because the two values are replaced in place.
  const std::string old = R"({"command":"/old/yeld","env":{"A":"1"},"args":["mcp"]})";
  ASSERT_TRUE(stdio.Owned(old));
  EXPECT_EQ(stdio.Encode("/new/yeld", old), R"({"command":"/new/yeld","env":{"A":"1"},"args":["mcp"]})");
  EXPECT_FALSE(stdio.Owned(R"({"type":"sse","command":"/old/yeld","args":["mcp"]})"));
  EXPECT_FALSE(stdio.Owned(R"({"command":"/old/node","args":["mcp"]})"));
  EXPECT_EQ(stdio.Encode("/usr/bin/node", std::nullopt).error().Message(), "unowned MCP command/args entry");
  // CommandArgsMCP takes "sse" without complaint; the error comes from the Encode call.
  EXPECT_EQ(CommandArgsMCP("sse").Encode("/opt/c/yeld", std::nullopt).error().Message(),
            "command/args MCP type must be stdio");
  auto array = CommandArrayMCP();
  EXPECT_EQ(array.Encode("/opt/c/yeld", std::nullopt), R"({"type":"local","command":["/opt/c/yeld","mcp"]})");
  // An extra member such as enabled does not end ownership, but a third command element does.
  EXPECT_TRUE(array.Owned(R"({"type":"local","command":["/x/yeld","mcp"],"enabled":true})"));
  EXPECT_FALSE(array.Owned(R"({"type":"local","command":["/x/yeld","mcp","x"]})"));
}

class MCPConfigTest : public ::testing::Test {
 protected:
  std::string file(const char* name) { return (dir / name).string(); }
  Read plan(const std::string& path, const MCPConfigTarget& t, const std::string& exe, bool uninstall = false) {
    return PlanMCPConfig(Scope{}, path, t, exe, uninstall);
  }
  testing::TempDir dir;
};

TEST_F(MCPConfigTest, InstallRefreshRemoveThroughACodec) {
  std::string path = file("mcp.jsonc");
  // The byte order mark, the comment and the trailing commas are there to be kept: the edit has to
  // work on the text, not on a parsed and reprinted document.
  const std::string user = "\xEF\xBB\xBF{\n  // servers\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"},\n  },\n}\n";
  WriteFileBytes(path, user);
  MCPConfigTarget t{"jsonc", {"mcpServers"}, CommandArgsMCP()};
  Read r = plan(path, t, "/opt/c/yeld");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.change.Action, "update");
  EXPECT_EQ(r.change.Detail, "MCP stdio registration");
  ASSERT_FALSE(Apply({r.change}));
  std::string installed = ReadFileBytes(path);
  EXPECT_TRUE(installed.starts_with("\xEF\xBB\xBF{\n  // servers\n"));
  EXPECT_NE(installed.find("\"other\": {\"command\": \"x\"},\n    \"velmoria\": {\n      \"command\": \"/opt/c/yeld\""),
            std::string::npos)
      << installed;
  Read again = plan(path, t, "/opt/c/yeld");
  // The same executable gives the same bytes, so Action is "unchanged"; Detail is set all the
  // same, as PlanMCPConfig fills it in whenever the edit succeeds.
  EXPECT_EQ(again.change.Action, "unchanged");
  EXPECT_EQ(again.change.Detail, "MCP stdio registration");
  Read moved = plan(path, t, "/usr/local/bin/yeld");
  ASSERT_FALSE(Apply({moved.change}));
  EXPECT_NE(ReadFileBytes(path).find("/usr/local/bin/yeld"), std::string::npos);
  // Removal needs no executable, since Encode is not called.
  Read removal = plan(path, t, "", true);
  ASSERT_FALSE(Apply({removal.change}));
  EXPECT_EQ(ReadFileBytes(path).find("velmoria"), std::string::npos);
  EXPECT_EQ(plan(path, t, "", true).change.Action, "unchanged");
}

TEST_F(MCPConfigTest, ForeignEntriesJSON5AndBadParents) {
  std::string path = file("mcp.json");
  WriteFileBytes(path, R"({"mcpServers":{"velmoria":{"command":"node","args":["server.js"]}}})");
  MCPConfigTarget t{"", {"mcpServers"}, CommandArgsMCP()};
  EXPECT_EQ(plan(path, t, "/opt/c/yeld").err.Message(),
            path + ": velmoria is not an owned stdio registration; left untouched");
  Read kept = plan(path, t, "", true);
  EXPECT_FALSE(kept.err);
  EXPECT_EQ(kept.change.Action, "preserve");
  EXPECT_EQ(kept.change.Detail, "unowned MCP entry preserved");

  WriteFileBytes(path, R"({"mcpServers":[]})");
  EXPECT_NE(plan(path, t, "/opt/c/yeld").err.Message().find("mcpServers: parent is not an object"), std::string::npos);

  std::string five = file("c.json5");
  // The entry encodes without error, so the failure comes from the format alone, and the file
  // keeps its bytes.
  WriteFileBytes(five, "{}");
  Read manual = plan(five, MCPConfigTarget{"json5", {"mcpServers"}, CommandArgsMCP()}, "/opt/c/yeld");
  EXPECT_NE(manual.err.Message().find("JSON5 automatic editing is unsupported"), std::string::npos);
  EXPECT_EQ(manual.change.Action, "unchanged");
  EXPECT_EQ(ReadFileBytes(five), "{}");
}

TEST_F(MCPConfigTest, ClaudeUserFile) {
  std::string path = file(".claude.json");
  // The old entry is owned without a type. Members already there keep their places and the new
  // type goes last, which fixes the order in the expected text.
  WriteFileBytes(path, R"({"numStartups":3,"mcpServers":{"velmoria":{"command":"/old/yeld","args":["mcp"],"env":{}}}})");
  Read first = ReadIntegrationChange(Scope{}, path);
  Read r = PlanMCPJSON("/opt/c/yeld", false, first.change);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_FALSE(Apply({r.change}));
  EXPECT_EQ(ReadFileBytes(path), R"({
  "numStartups": 3,
  "mcpServers": {
    "velmoria": {
      "command": "/opt/c/yeld",
      "args": [
        "mcp"
      ],
      "env": {},
      "type": "stdio"
    }
  }
}
)");
  Read again = PlanMCPJSON("/opt/c/yeld", false, ReadIntegrationChange(Scope{}, path).change);
  EXPECT_EQ(again.change.Action, "unchanged");
  // Detail stays empty here, unlike in the codec test: PlanMCPJSON returns before setting it when
  // the content is equal.
  EXPECT_EQ(again.change.Detail, "");
  Read removal = PlanMCPJSON("", true, ReadIntegrationChange(Scope{}, path).change);
  ASSERT_FALSE(Apply({removal.change}));
  // velmoria was the only server, so mcpServers goes with it.
  EXPECT_EQ(ReadFileBytes(path), "{\n  \"numStartups\": 3\n}\n");
}

}  // namespace
}  // namespace yeld::integrate::blocks
