/*
 * Runs the MCP TOML planner against a real file in a temporary directory: the tests write bytes,
 * plan a change from what is on disk, then either apply it and compare the bytes or check the
 * refusal. The fixture reads the file afresh for each plan, so a plan made after an apply works on
 * the result of that apply. The last test checks string quoting alone, with no file.
 */
#include "integrate/blocks/mcptoml.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

class MCPTOMLTest : public ::testing::Test {
 protected:
  // A failed read is recorded as a test failure here, while a planning error is handed back in the
  // Read for the test to judge.
  Read plan(const std::string& exe, bool uninstall = false) {
    Read r = ReadIntegrationChange(Scope{}, path);
    EXPECT_FALSE(r.err);
    return PlanMCPTOML(exe, uninstall, r.change);
  }
  void apply(const std::string& exe, bool uninstall = false) {
    Read r = plan(exe, uninstall);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_FALSE(Apply({r.change}));
  }
  testing::TempDir dir;
  std::string path = (dir / "config.toml").string();
};

TEST_F(MCPTOMLTest, InstallRefreshAndRemoveGiveBackTheBytes) {
  // The four starts are an empty file, a last line without a newline, the same line with one, and
  // CRLF text that holds another server's table.
  for (std::string user : {std::string(), std::string("model = 'o3'"), std::string("model = 'o3'\n"),
                           std::string("a = 1\r\n[mcp_servers.other]\r\ncommand = 'x'\r\n")}) {
    WriteFileBytes(path, user);
    apply("/opt/c/yeld");
    std::string installed = ReadFileBytes(path);
    // The expected text opens with a newline, so the marker must begin a line even after `model =
    // 'o3'`. The block has plain `\n` ends in the CRLF case too.
    EXPECT_NE(installed.find("\n# yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\nargs = ['mcp']\n"
                             "command = '/opt/c/yeld'\n# yeld:mcp:end\n"),
              std::string::npos)
        << installed;
    Read again = plan("/opt/c/yeld");
    EXPECT_EQ(again.change.Action, "unchanged");
    EXPECT_EQ(again.change.Detail, "owned MCP TOML block");
    // Removal is given no program path, so it has to find the block by what is in the file.
    apply("", true);
    EXPECT_EQ(ReadFileBytes(path), user);
  }
}

TEST_F(MCPTOMLTest, MovedProgramRewritesOnlyTheCommand) {
  // The comment, the timeout and the env table are extras inside the markers that a refresh must
  // carry over.
  WriteFileBytes(path, "x = 1\n\n# yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\n# note\n"
                       "args = ['mcp']\ncommand = \"/old/yeld\"\nstartup_timeout_sec = 20\n[mcp_servers.velmoria.env]\n"
                       "A = '1'\n# yeld:mcp:end\n");
  apply("/new/it's/yeld");
  // The new path holds an apostrophe and the value keeps its double quotes.
  EXPECT_EQ(ReadFileBytes(path), "x = 1\n\n# yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\n# note\n"
                                 "args = ['mcp']\ncommand = \"/new/it's/yeld\"\nstartup_timeout_sec = 20\n"
                                 "[mcp_servers.velmoria.env]\nA = '1'\n# yeld:mcp:end\n");
}

TEST_F(MCPTOMLTest, RefusesWhatIsNotOurs) {
  const std::string block = "# yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\nargs = ['mcp']\n"
                            "command = '/opt/c/yeld'\n# yeld:mcp:end\n";
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"[mcp_servers.velmoria]\ncommand = 'node'\n", "unmarked mcp_servers.velmoria belongs to the user"},
      {"mcp_servers = { other = { command = 'x' } }\n", "mcp_servers is an inline table"},
      {"# yeld:mcp:end\n", "unpaired MCP ownership markers"},
      {block + "# yeld:mcp:begin (managed by yeld init)\n# yeld:mcp:end\n", "duplicate MCP ownership markers"},
      {"# yeld:mcp:begin (managed by yeld init)\n", "unclosed MCP ownership block"},
      {"# yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\nargs = ['mcp']\ncommand = '/opt/c/yeld'\n"
       "[other]\n# yeld:mcp:end\n",
       "edited MCP ownership block"},
      {"x = [\n", "invalid TOML"},
  };
  for (const auto& c : cases) {
    WriteFileBytes(path, c.bytes);
    Read r = plan("/opt/c/yeld");
    ASSERT_TRUE(r.err) << c.bytes;
    EXPECT_NE(r.err.Message().find(c.error), std::string::npos) << r.err.Message();
  }
  // A marker with a space before it is not a marker; the entry is the user's.
  WriteFileBytes(path, " # yeld:mcp:begin (managed by yeld init)\n[mcp_servers.velmoria]\ncommand = 'x'\n");
  // Installing over a user's entry is an error, as in the first case above, but removing leaves it
  // alone and succeeds.
  Read kept = plan("", true);
  EXPECT_FALSE(kept.err);
  EXPECT_EQ(kept.change.Action, "unchanged");
  EXPECT_EQ(kept.change.Detail, "unowned MCP entry preserved");
}

TEST(TOMLStringTest, LiteralWhenItCanBe) {
  EXPECT_EQ(TOMLString("C:\\Tools\\yeld.exe"), "'C:\\Tools\\yeld.exe'");
  // A TOML literal string cannot contain an apostrophe, so this one needs the double-quoted form,
  // where backslashes and quotes must be escaped.
  EXPECT_EQ(TOMLString("it's"), "\"it's\"");
  EXPECT_EQ(TOMLString("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}

}  // namespace
}  // namespace yeld::integrate::blocks
