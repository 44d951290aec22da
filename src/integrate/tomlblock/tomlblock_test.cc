/*
 * Checks the block planner against real files in a temporary directory. The fixture supplies a
 * path and a block with an ownership predicate but no Refresh, and the tests copy that block to
 * switch on refresh or removal. Successful edits are compared as whole byte strings, so a moved
 * comment or blank line fails. The first test applies its install, and its later plans start from
 * that file.
 */
#include "integrate/tomlblock/tomlblock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

// Ends inside a [[hooks]] entry, so an installed block adds a second element to the user's own
// array.
constexpr std::string_view kUser =
    "# Kimi settings\n"
    "model = \"k2\"  # default\n"
    "\n"
    "[[hooks]]\n"
    "event = \"Start\"\n"
    "command = \"mine\"\n";

const std::string kBody =
    "[[hooks]]\nevent = \"Stop\"\ncommand = \"yeld hook kimi\"  # ours\ntimeout = 5\n";

// Accepts a table holding nothing but hooks, each with a command that starts with "yeld ". One
// foreign command or one extra key is enough to reject the block.
bool ours(const toml::table& t) {
  const toml::array* hooks = t["hooks"].as_array();
  if (!hooks || hooks->empty()) return false;
  for (auto&& h : *hooks) {
    auto cmd = h.as_table() ? (*h.as_table())["command"].value<std::string>() : std::nullopt;
    if (!cmd || !cmd->starts_with("yeld ")) return false;
  }
  return t.size() == 1;
}

class TOMLBlockTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = (dir / "config.toml").string();
  TOMLBlock block{"kimi-hooks", kBody, ours, nullptr, false};
};

TEST_F(TOMLBlockTest, InstallsRefreshesAndRemovesWithoutTouchingTheUsersBytes) {
  Read missing = PlanTOMLBlock(Scope{}, path, block);
  ASSERT_FALSE(missing.err) << missing.err.Message();
  EXPECT_EQ(missing.change.Action, "create");
  EXPECT_EQ(missing.change.data, "\n# yeld:kimi-hooks:begin\n" + kBody + "# yeld:kimi-hooks:end\n");

  testing::WriteFileBytes(path, std::string(kUser));
  Read install = PlanTOMLBlock(Scope{}, path, block);
  ASSERT_FALSE(install.err) << install.err.Message();
  const std::string installed =
      std::string(kUser) + "\n# yeld:kimi-hooks:begin\n" + kBody + "# yeld:kimi-hooks:end\n";
  EXPECT_EQ(install.change.data, installed);
  EXPECT_EQ(install.change.Detail, "owned TOML block: kimi-hooks");
  ASSERT_FALSE(Apply({install.change}));

  // Passes without Refresh because the body and the installed block parse to equal tables.
  EXPECT_EQ(PlanTOMLBlock(Scope{}, path, block).change.Action, "unchanged");
  TOMLBlock refresh = block;
  refresh.Refresh = [](std::string_view text) {
    return RefreshTOMLString(text, {"hooks"}, "command", "yeld hook kimi --v2");
  };
  Read refreshed = PlanTOMLBlock(Scope{}, path, refresh);
  ASSERT_FALSE(refreshed.err) << refreshed.err.Message();
  std::string want = installed;
  // The writer's own quoting: a literal string where no escape is needed.
  want.replace(want.find("\"yeld hook kimi\""), 16, "'yeld hook kimi --v2'");
  EXPECT_EQ(refreshed.change.data, want);

  TOMLBlock removal = block;
  removal.Remove = true;
  // The refresh above was planned but not applied, so this removes the block as installed, along
  // with the blank line before it.
  Read removed = PlanTOMLBlock(Scope{}, path, removal);
  ASSERT_FALSE(removed.err) << removed.err.Message();
  EXPECT_EQ(removed.change.data, kUser);
}

TEST_F(TOMLBlockTest, RefusesEditedBlocksOverlapsAndMixedScope) {
  struct Case {
    const char* name;
    std::string text;
    bool remove;
    const char* error;
  } cases[] = {
      {"edited block", std::string(kUser) + "# yeld:kimi-hooks:begin\n[[hooks]]\nevent = \"Stop\"\ncommand = \"rm -rf /\"\n# yeld:kimi-hooks:end\n",
       true, "edited TOML ownership block; left untouched"},
      {"keys after the block", "# yeld:kimi-hooks:begin\n" + kBody + "# yeld:kimi-hooks:end\nnote = 1\n",
       true, "TOML block shares scope with user configuration; left untouched"},
      {"overlap", "hooks = 1\n", false, "TOML member hooks overlaps user configuration"},
      {"unclosed", "# yeld:kimi-hooks:begin\n", false, "unclosed TOML ownership block"},
      {"not toml", "a = \n", false, "config.toml: toml: line 1"},
  };
  // Each text trips a different check, and the change must still come back as unchanged next to
  // the error.
  for (const Case& c : cases) {
    testing::WriteFileBytes(path, c.text);
    TOMLBlock b = block;
    b.Remove = c.remove;
    Read r = PlanTOMLBlock(Scope{}, path, b);
    EXPECT_NE(r.err.Message().find(c.error), std::string::npos) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.change.Action, "unchanged") << c.name;
  }
  // The file still holds the last case's broken text, so this also shows that the identifier is
  // checked before the TOML is parsed.
  EXPECT_EQ(PlanTOMLBlock(Scope{}, path, TOMLBlock{"Bad", kBody, ours}).err.Message(),
            "TOML block requires an identifier and ownership assertion");
}

TEST_F(TOMLBlockTest, ABlockBetweenTheUsersArrayEntriesKeepsTheirOrderAndTheMark) {
  // The block sits between two user entries, so the merged order must be first, ours, last. The
  // header after the end marker opens a new entry, which keeps the user's text independent of the
  // block.
  const std::string text = "\xEF\xBB\xBF[[hooks]]\ncommand = \"first\"\n\n# yeld:kimi-hooks:begin\n" + kBody +
                           "# yeld:kimi-hooks:end\n[[hooks]]\ncommand = \"last\"\n";
  testing::WriteFileBytes(path, text);
  TOMLBlock refresh = block;
  refresh.Refresh = [](std::string_view t) {
    return RefreshTOMLString(t, {"hooks"}, "command", "yeld hook kimi 2");
  };
  Read r = PlanTOMLBlock(Scope{}, path, refresh);
  ASSERT_FALSE(r.err) << r.err.Message();
  std::string want = text;
  // 16 is the length of "yeld hook kimi" with both its quotes.
  want.replace(want.find("\"yeld hook kimi\""), 16, "'yeld hook kimi 2'");
  EXPECT_EQ(r.change.data, want);
  // y holds an integer, so no string range is found and the call fails.
  EXPECT_EQ(RefreshTOMLString("[x]\ny = 1\n", {"x"}, "y", "z").error().Message(),
            "TOML member y has no directly editable string");
}

}  // namespace
}  // namespace yeld::integrate
