/*
 * Covers the marker search on strings, the two block planners on a real AGENTS.md, and the text of
 * the manual MCP steps. The file tests plan from disk, apply, and compare whole files byte for
 * byte, so a stray line end or a changed byte outside the block fails them. Several steps plan
 * without applying, which leaves the file as it was for the next plan.
 */
#include "integrate/blocks/rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

const std::string B(kRuleBegin), E(kRuleEnd);

TEST(MarkdownMarkedRangeTest, MarkersMustStandAlone) {
  // An empty error means the search must succeed; -1 for both offsets means no block. The stop
  // offset lies just past the end marker and leaves out its line end. In the BOM case the start is
  // 3, the length of the BOM, and the 5 bytes between the markers are `\r\nx\r\n`.
  struct Case {
    std::string text;
    long start, stop;
    std::string error;
  } cases[] = {
      {"notes\n", -1, -1, ""},
      {B + "\nx\n" + E + "\n", 0, static_cast<long>(B.size() + 3 + E.size()), ""},
      {"\xEF\xBB\xBF" + B + "\r\nx\r\n" + E, 3, static_cast<long>(3 + B.size() + 5 + E.size()), ""},
      {" " + B + "\nx\n" + E + "\n", 0, 0, "standalone"},
      {B + " \nx\n" + E + "\n", 0, 0, "standalone"},
      {B, 0, 0, "ambiguous"},
      {"x\n" + E + "\n" + B + "\n", 0, 0, "ambiguous"},
      {B + "\n" + B + "\n" + E + "\n", 0, 0, "ambiguous"},
      {B + "\nx\n" + E + "x\n", 0, 0, "standalone"},
      {B + "\nx\r" + E + "\n", 0, 0, "standalone"},
  };
  for (const auto& c : cases) {
    auto r = MarkdownMarkedRange(c.text, kRuleBegin, kRuleEnd);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.text << r.error().Message();
    EXPECT_EQ(r->start, c.start) << c.text;
    EXPECT_EQ(r->end, c.stop) << c.text;
  }
}

class RulesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = (dir / "AGENTS.md").string();
  void apply(const Read& r) {
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_FALSE(Apply({r.change}));
  }
  // Ends with a newline, yet the installed text has just one line end before the end marker, since
  // trailing ones are trimmed from the body.
  const std::string text = "<!-- yeld:owned -->\n\n# Rules\nUse yeld bury.\n";
};

TEST_F(RulesTest, InsertRefreshAndCutOutLeaveTheRestByteForByte) {
  struct Case {
    std::string user, installed;
  } cases[] = {
      {"", B + "\n<!-- yeld:owned -->\n\n# Rules\nUse yeld bury.\n" + E + "\n"},
      {"notes", "notes\n" + B + "\n<!-- yeld:owned -->\n\n# Rules\nUse yeld bury.\n" + E + "\n"},
      {"notes\n", "notes\n" + B + "\n<!-- yeld:owned -->\n\n# Rules\nUse yeld bury.\n" + E + "\n"},
      {"a\r\nb", "a\r\nb\r\n" + B + "\r\n<!-- yeld:owned -->\r\n\r\n# Rules\r\nUse yeld bury.\r\n" + E + "\r\n"},
  };
  for (const auto& c : cases) {
    // An empty start stands for a missing file, not one of zero bytes, so removal must delete what
    // install created.
    if (c.user.empty()) {
      std::filesystem::remove(path);
    } else {
      WriteFileBytes(path, c.user);
    }
    apply(PlanAgentRule(Scope{}, path, text, false));
    EXPECT_EQ(ReadFileBytes(path), c.installed);
    // Planned against the file just written, which shows that a repeated install changes nothing.
    EXPECT_EQ(PlanAgentRule(Scope{}, path, text, false).change.Action, "unchanged");
    Read removal = PlanAgentRule(Scope{}, path, text, true);
    apply(removal);
    if (c.user.empty()) {
      EXPECT_EQ(removal.change.Action, "remove");
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      // Where the user's last line had no line end, the one added at install stays after removal.
      // Only those two cases differ from the starting bytes.
      EXPECT_EQ(ReadFileBytes(path), c.user == "notes" ? "notes\n" : c.user == "a\r\nb" ? "a\r\nb\r\n" : c.user);
    }
  }
  // An edited block is replaced where it stands.
  WriteFileBytes(path, "top\n" + B + "\nmine now\n" + E + "\nbottom\n");
  apply(PlanAgentRule(Scope{}, path, text, false));
  EXPECT_EQ(ReadFileBytes(path), "top\n" + B + "\n<!-- yeld:owned -->\n\n# Rules\nUse yeld bury.\n" + E + "\nbottom\n");
}

TEST_F(RulesTest, BlockKeepsWhiteSpaceAndRulesRefuseBinary) {
  WriteFileBytes(path, "\n\n" + B + "\nx\n" + E + "\n");
  // Only planned, not applied, so the same bytes are still there for PlanBlock. After the cut two
  // newlines remain: PlanAgentRule counts them as nothing and removes the file, while PlanBlock
  // keeps them.
  Read agent = PlanAgentRule(Scope{}, path, text, true);
  EXPECT_EQ(agent.change.Action, "remove");
  Read block = PlanBlock(Scope{}, path, "x\r\n", true);
  EXPECT_EQ(block.change.Action, "update");
  apply(block);
  EXPECT_EQ(ReadFileBytes(path), "\n\n");
  // With no line end after the end marker, the cut leaves zero bytes, which PlanBlock does turn
  // into a removal.
  WriteFileBytes(path, B + "\nx\n" + E);
  Read gone = PlanBlock(Scope{}, path, "x", true);
  EXPECT_EQ(gone.change.Action, "remove");
  EXPECT_EQ(gone.change.Detail, "only held Cairnbox's block");
  // The length is given because a string built from the bare literal would stop at the NUL.
  WriteFileBytes(path, std::string("a\0b", 3));
  EXPECT_EQ(PlanAgentRule(Scope{}, path, text, false).err.Message(), path + ": rules must be UTF-8 text");
  // The byte 0xFF cannot occur in UTF-8.
  WriteFileBytes(path, "\xff\n");
  EXPECT_EQ(PlanAgentRule(Scope{}, path, text, false).err.Message(), path + ": rules must be UTF-8 text");
}

TEST(ManualStepsTest, MCPStepsCarryTheEntry) {
  Error steps = ManualAgentMCP("roo", "~/.roo/mcp.json", "/opt/c/yeld", false);
  ASSERT_NE(AsManual(steps), nullptr);
  EXPECT_EQ(steps.Message(),
            "roo: open ~/.roo/mcp.json; merge {\"mcpServers\":{\"velmoria\":{\"command\":\"/opt/c/yeld\",\"args\":"
            "[\"mcp\"]}}} while retaining other servers; no MCP registration was installed");
  EXPECT_NE(AsManual(ManualAgentMCP("roo", "x", "", true)), nullptr);
  // A program that is not this one gives an ordinary error, not steps to follow.
  Error refused = ManualAgentMCP("roo", "x", "/usr/bin/node", false);
  EXPECT_EQ(AsManual(refused), nullptr);
  EXPECT_EQ(refused.Message(), "unowned MCP command/args entry");
}

}  // namespace
}  // namespace yeld::integrate::blocks
