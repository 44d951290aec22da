/*
 * Runs the planners on real files in a temporary directory and compares the planned text byte for
 * byte with the starting text after one substitution. The cases cover an existing commented file
 * with CR LF line breaks, a missing file, and input that must be refused. Only one plan is
 * applied, to show that the planned bytes are what lands on disk.
 */
#include "integrate/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

constexpr std::string_view kCommented =
    "# my settings\r\n"
    "[graveyard]   # where buried things go\r\n"
    "max_size = \"5GB\"  # keep it small\r\n"
    "retention_days = 14\r\n"
    "\r\n"
    "[ui]\r\n"
    "# Japanese at work\r\n";

// The text must contain from: a failed find gives npos, and string::replace then throws
// std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// All the plans are built from the same file while the array is initialised, before anything is
// applied, so each expected text differs from kCommented by one edit. The language line goes
// directly after the [ui] header, above the user's comment, and the new table takes the CR LF
// breaks of the text.
TEST(SettingsSetters, ChangeOnlyTheirValueInACommentedFile) {
  testing::TempDir dir;
  const std::string path = (dir / "config.toml").string();
  testing::WriteFileBytes(path, std::string(kCommented));
  struct Case {
    const char* name;
    Read plan;
    std::string want;
    const char* detail;
  } cases[] = {
      {"size", PlanGraveyardMaxSizeConfig(path, "1GiB"),
       replaced(kCommented, "\"5GB\"", "\"1GiB\""), "graveyard.max_size=\"1GiB\""},
      {"size with a space", PlanGraveyardMaxSizeConfig(path, "10 gb"),
       replaced(kCommented, "\"5GB\"", "\"10GB\""), "graveyard.max_size=\"10GB\""},
      {"no limit", PlanGraveyardMaxSizeConfig(path, "unlimited"),
       replaced(kCommented, "\"5GB\"", "\"\""), "graveyard.max_size=\"\""},
      {"language after the header", PlanLanguageConfig(path, "ja"),
       replaced(kCommented, "[ui]\r\n", "[ui]\r\nlanguage = \"ja\"\r\n"), "ui.language=\"ja\""},
      {"new table", PlanTelemetryConfig(path, false),
       std::string(kCommented) + "\r\n[telemetry]\r\nenabled = false\r\n",
       "telemetry.enabled=false"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.plan.err) << c.name << ": " << c.plan.err.Message();
    EXPECT_EQ(c.plan.change.Action, "update") << c.name;
    EXPECT_EQ(c.plan.change.data, c.want) << c.name;
    EXPECT_EQ(c.plan.change.Detail, c.detail) << c.name;
  }
  // "5gb" normalises to the 5GB already in the file, so the edit gives back the same bytes. The
  // detail is filled in even though nothing changes. It also shows that the plans above left the
  // file as it was.
  Read same = PlanGraveyardMaxSizeConfig(path, "5gb");
  ASSERT_FALSE(same.err);
  EXPECT_EQ(same.change.Action, "unchanged");
  EXPECT_EQ(same.change.Detail, "graveyard.max_size=\"5GB\"");
  // The plan was made from the bytes still on disk, so it applies without an error.
  ASSERT_FALSE(Apply({cases[0].plan.change}));
  EXPECT_EQ(testing::ReadFileBytes(path), cases[0].want);
}

TEST(SettingsSetters, AMissingFileBecomesTheDefaultFileWithOneValueSet) {
  testing::TempDir dir;
  const std::string path = (dir / "config.toml").string();
  Read r = PlanLanguageConfig(path, "zh-TW");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.change.Action, "create");
  // This relies on the default file holding language = "auto" as its first such text, since the
  // edit is expected there and nowhere else.
  EXPECT_EQ(r.change.data, replaced(config::Template(), "language = \"auto\"", "language = \"zh-TW\""));
  config::Loaded loaded = config::Parse(r.change.data, path);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.Config.UI.Language, "zh-TW");
}

TEST(SettingsSetters, RefuseBadValuesAndBrokenFilesWritingNothing) {
  testing::TempDir dir;
  const std::string path = (dir / "config.toml").string();
  // The language list is checked before any file is read, which is why the change has no path.
  Read lang = PlanLanguageConfig(path, "JA");
  EXPECT_EQ(lang.err.Message(),
            "ui.language must be \"auto\", \"zh-CN\", \"zh-TW\", \"ja\" or \"en\"");
  EXPECT_EQ(lang.change.Path, "");
  Read size = PlanGraveyardMaxSizeConfig(path, "5 parsecs");
  EXPECT_TRUE(size.err);
  EXPECT_EQ(size.change.data, "");
  // The misspelt key fails the first parse in readConfig(), so no edit is tried and the action
  // stays "unchanged".
  testing::WriteFileBytes(path, "[graveyard]\nmax_sise = \"1GB\"\n");
  Read broken = PlanTelemetryConfig(path, true);
  EXPECT_NE(broken.err.Message().find("unknown key"), std::string::npos) << broken.err.Message();
  EXPECT_EQ(broken.change.Action, "unchanged");
  testing::WriteFileBytes(path, "[graveyard]\nretention_days = 1\n");
  // The file is valid this time and the literal is a proper TOML string, so the edit itself
  // succeeds; the second parse, in finish(), refuses a string where a number of days belongs.
  Read invalid = PlanConfigValue(path, "graveyard", "retention_days", "\"soon\"");
  EXPECT_TRUE(invalid.err);
  EXPECT_EQ(invalid.change.data, "");
}

}  // namespace
}  // namespace yeld::integrate
