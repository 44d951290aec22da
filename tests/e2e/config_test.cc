// `yeld config`: showing the settings and changing one of them in a file people keep by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every value to be replaced stands here in its quoted form only once: "5GB" with quotes differs
// from the bare 10GB in the remark behind it. The comments, blank lines and uneven spacing are
// there because the tests compare the file byte for byte, so a change that reformatted the file or
// dropped a remark would show.
constexpr std::string_view kCommented =
    "# Mine: please keep these notes.\n"
    "\n"
    "[graveyard]\n"
    "# small disk\n"
    "max_size = \"5GB\"   # was 10GB\n"
    "retention_days = 3\n"
    "\n"
    "[ui]\n"
    "language = \"en\"  # or ja\n";

// Replaces the first occurrence only. The text looked for must be present: otherwise find gives
// npos and std::string::replace throws std::out_of_range, so the test stops with an exception
// instead of comparing against an unchanged text.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ConfigCommand, ChangesOneValueOfACommentedFileAndNothingElse) {
  Home h;
  h.Config(std::string(kCommented));
  const std::string path = h.root() + "/config/config.toml";
  Ran size = h.Yeld({"config", "--max-size", "1GiB", "--yes"});
  ASSERT_EQ(size.code, 0) << size.err;
  EXPECT_EQ(size.out, "max_size = \"1GiB\"\n");
  const std::string afterSize = replaced(kCommented, "\"5GB\"", "\"1GiB\"");
  EXPECT_EQ(h.Read(path), afterSize);
  // The backup holds the bytes from before the change, remarks included.
  EXPECT_EQ(h.Read(path + ".bak"), kCommented);

  Ran lang = h.Yeld({"config", "--language", "ja"});
  ASSERT_EQ(lang.code, 0) << lang.err;
  EXPECT_EQ(lang.out, "language = \"ja\"\n");
  // The expected text builds on afterSize, not on kCommented, so the second change must also keep
  // the first one.
  EXPECT_EQ(h.Read(path), replaced(afterSize, "\"en\"", "\"ja\""));

  Ran off = h.Yeld({"config", "telemetry", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "");
  // The commented file has no telemetry section, so one is appended at the end after a blank line,
  // and what stood there before keeps its bytes.
  EXPECT_EQ(h.Read(path), replaced(afterSize, "\"en\"", "\"ja\"") + "\n[telemetry]\nenabled = false\n");

  Ran none = h.Yeld({"config", "--max-size", "unlimited"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "max_size = \"\"\n");
}

TEST(ConfigCommand, ShowsTheSettingsAndCreatesTheDefaultFile) {
  Home h;
  const std::string path = h.root() + "/config/config.toml";
  Ran show = h.Yeld({"config"});
  ASSERT_EQ(show.code, 0) << show.err;
  // The paths come from the test's own home, so the start of the output can be compared exactly,
  // down to the default graveyard settings.
  EXPECT_THAT(show.out, StartsWith("config file  " + path +
                                   " (not created (defaults in use; yeld config --create writes "
                                   "them))\ndata         " + h.data() + "\n\n# codex_windows_shell is unset\n"
                                   "\n[graveyard]\nmode = \"graveyard\"\nretention_days = 7\nmax_size = \"\"\n"));
  // These are looked for one by one, in no particular order. The text for effective_language stops
  // before its value, so the test does not depend on which language gets chosen.
  for (const char* section : {"\n[update]\ncheck = true\n", "\n[telemetry]\nenabled = true\n",
                              "\n[ui]\nlanguage = \"auto\"\neffective_language = ",
                              "\n[notifications]\nenabled = true\n", "\n[hooks]\n",
                              "\n[proposals]\n", "mode = \"off\"\n", "\n[explorer]\n"}) {
    EXPECT_THAT(show.out, HasSubstr(section));
  }
  // This succeeds only because plain `yeld config` left the file uncreated: the second --create
  // below shows that an existing file is refused.
  Ran create = h.Yeld({"config", "--create"});
  ASSERT_EQ(create.code, 0) << create.err;
  EXPECT_EQ(create.out, "created " + path + "\n");
  EXPECT_EQ(h.Read(path), config::Template());
  Ran again = h.Yeld({"config", "--create"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr(path + " already exists"));

  // A missing file is created as the default file with the one value set.
  Home fresh;
  Ran lang = fresh.Yeld({"config", "--language", "zh-CN"});
  ASSERT_EQ(lang.code, 0) << lang.err;
  // The expectation is derived from the template, so the template may change freely as long as it
  // keeps the line language = "auto"; without that line, replaced throws.
  EXPECT_EQ(fresh.Read(fresh.root() + "/config/config.toml"),
            replaced(config::Template(), "language = \"auto\"", "language = \"zh-CN\""));

  Home broken;
  // The misspelled key max_sise makes the file invalid. The settings are still printed through to
  // the explorer section on standard output, while the complaint goes to standard error and the
  // exit status is 1.
  broken.Config("[graveyard]\nmax_sise = \"1GB\"\n");
  Ran bad = broken.Yeld({"config"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.out, HasSubstr("\n[explorer]\n"));
  EXPECT_THAT(bad.err, HasSubstr("config file has errors: "));
  EXPECT_THAT(bad.err, HasSubstr("unknown key \"graveyard.max_sise\""));
  Ran refused = broken.Yeld({"config", "--language", "ja"});
  EXPECT_EQ(refused.code, 1);
  // A file with errors is not edited, not even for an unrelated and valid setting: its bytes stay
  // as the user left them.
  EXPECT_EQ(broken.Read(broken.root() + "/config/config.toml"), "[graveyard]\nmax_sise = \"1GB\"\n");
}

TEST(ConfigCommand, RefusesConflictingFlagsAndBadValues) {
  Home h;
  // The error is only a part of the expected message, and the last argument labels a failing case.
  // JA and ON differ from accepted values in case alone, which pins that values are matched
  // case-sensitively.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"config", "--create", "--language", "ja"}, "--create and --language cannot be used together"},
      {{"config", "--create", "--max-size", "1GB"}, "--create cannot be combined with --language or --max-size"},
      {{"config", "--language", "ja", "--max-size", "1GB"}, "--language and --max-size cannot be used together"},
      {{"config", "--yes"}, "--yes and --dry-run only apply to --max-size"},
      {{"config", "--dry-run"}, "--yes and --dry-run only apply to --max-size"},
      {{"config", "--language", "JA"}, "ui.language must be \"auto\", \"zh-CN\", \"zh-TW\", \"ja\" or \"en\""},
      {{"config", "--max-size", "5 parsecs"}, "byte size"},
      {{"config", "telemetry", "ON"}, "Use yeld config telemetry on or yeld config telemetry off."},
      {{"config", "telemetry"}, "Use yeld config telemetry on or yeld config telemetry off."},
  };
  for (const Case& c : cases) {
    Ran r = h.Yeld(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.args.back();
  }
  // The cases share one home, so this single check after the loop covers them all: a file created
  // by one refused command would still be there.
  EXPECT_FALSE(h.Exists(h.root() + "/config/config.toml"));
  Ran help = h.Yeld({"config", "telemetry", "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Usage statistics: a random installation ID"));
}

TEST(ConfigCommand, LoweringTheLimitBelowTheUsagePreviewsAsksAndPurges) {
  Home h;
  // At 4096 bytes the file is over the later limit of 1KB, whether that means 1000 or 1024 bytes,
  // and far below the 5GB of the configuration written after the burial.
  h.File("big.bin", std::string(4096, 'x'));
  ASSERT_EQ(h.Yeld({"bury", "big.bin"}).code, 0);
  h.Config(std::string(kCommented));
  const std::string path = h.root() + "/config/config.toml";

  Ran dry = h.Yeld({"config", "--max-size", "1KB", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "max_size = \"1KB\"\n");
  // The preview goes to standard error, which leaves standard output with just the setting line,
  // the same line that the real change prints below.
  EXPECT_THAT(dry.err, HasSubstr("will immediately and permanently purge 1 oldest item(s)"));
  EXPECT_THAT(dry.err, HasSubstr("  #1  "));
  EXPECT_EQ(h.Read(path), kCommented);

  Ran refused = h.Yeld({"config", "--max-size", "1KB"});
  EXPECT_EQ(refused.code, 1);
  // Without --yes nothing is purged or written unless the user answers yes (the test's input is
  // the null device, which counts as a console, or no console at all).
  EXPECT_THAT(refused.err, HasSubstr("graveyard.max_size"));
  EXPECT_THAT(refused.err, ::testing::AnyOf(HasSubstr("canceled; graveyard.max_size was not changed"),
                                            HasSubstr("not a terminal: lowering graveyard.max_size")));
  EXPECT_EQ(h.Read(path), kCommented);

  Ran yes = h.Yeld({"config", "--max-size", "1KB", "--yes"});
  ASSERT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.out, "max_size = \"1KB\"\n");
  EXPECT_EQ(h.Read(path), replaced(kCommented, "\"5GB\"", "\"1KB\""));
  // The purge is checked by name: the graveyard listing must no longer mention the buried file.
  Ran graveyard = h.Yeld({"graveyard"});
  EXPECT_THAT(graveyard.out, ::testing::Not(HasSubstr("big.bin")));
}

}  // namespace
}  // namespace yeld::e2e
