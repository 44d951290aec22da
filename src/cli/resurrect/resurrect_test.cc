/*
 * Tests the two pure helpers of the resurrect command, the argument check and the result line,
 * without a ledger or service. The results are built by hand with just the fields ResultLine
 * reads, and compared in several languages.
 */
#include "cli/resurrect/resurrect.h"

#include <gtest/gtest.h>

namespace yeld::cli::resurrect {
namespace {

TEST(ResurrectArgsTest, LastTakesNoReferencesOtherwiseOneIsNeeded) {
  const struct {
    bool last;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {false, {"3"}, ""},
      {false, {"3", "/w/a"}, ""},
      {true, {}, ""},
      {false, {}, "requires at least 1 arg(s), only received 0"},
      {true, {"3", "4"}, "unknown command \"3\" for \"yeld resurrect\""},
  };
  // An empty err stands for accepted arguments. With --last the first reference is reported as an
  // unknown command, so {"3", "4"} names only 3.
  for (const auto& c : cases) {
    EXPECT_EQ(checkArgs(c.last, c.args, "yeld resurrect").Message(), c.err)
        << c.last << " " << c.args.size();
  }
}

TEST(ResurrectLineTest, IdAndRestoredPath) {
  // Action stays empty here, which ResultLine treats like "resurrected".
  lifecycle::GraveResult r;
  r.Ref = "/w/a";
  r.Burial = ledger::Burial{};
  r.Burial->ID = 12;
  r.Burial->Path = "/w/a";
  // The object came back under a free name beside its old one.
  r.Path = "/w/a (resurrected)";
  EXPECT_EQ(ResultLine(r, i18n::NewLocalizer(i18n::English)), "#12 resurrected  /w/a (resurrected)");
  EXPECT_EQ(ResultLine(r, i18n::NewLocalizer(i18n::Japanese)), "#12 復活済み  /w/a (resurrected)");
  // A terminal hyperlink sequence in a file name must come out as visible text, not take effect.
  r.Path = "/w/\x1b]8;;http://x\a";
  EXPECT_EQ(ResultLine(r, i18n::NewLocalizer(i18n::English)),
            "#12 resurrected  /w/\\x1b]8;;http://x\\a");
}

// A container removed by hand while buried closes its grave as lost: the line names that, not a
// resurrection, in every language.
TEST(ResurrectLineTest, AGraveClosedWithoutComingBackSaysHow) {
  // Path is left empty, so the name in the line can only come from the burial.
  lifecycle::GraveResult r;
  r.Ref = "7";
  r.Burial = ledger::Burial{};
  r.Burial->ID = 7;
  r.Burial->Path = "docker:web (0123456789ab)";
  r.Action = "lost";
  EXPECT_EQ(ResultLine(r, i18n::NewLocalizer(i18n::English)), "#7 lost  docker:web (0123456789ab)");
  for (const auto& language : {i18n::Japanese, i18n::SimplifiedChinese, i18n::TraditionalChinese}) {
    const i18n::Localizer loc = i18n::NewLocalizer(language);
    // Makes sure a translation exists; otherwise the next comparison would also pass with the
    // English word.
    EXPECT_NE(loc.Label("lost"), "lost");
    EXPECT_EQ(ResultLine(r, loc), "#7 " + loc.Label("lost") + "  docker:web (0123456789ab)");
  }
  // The same grave with this action takes the ordinary line again, which reads Path.
  r.Action = "resurrected";
  r.Path = r.Burial->Path;
  EXPECT_EQ(ResultLine(r, i18n::NewLocalizer(i18n::English)), "#7 resurrected  docker:web (0123456789ab)");
}

}  // namespace
}  // namespace yeld::cli::resurrect
