/*
 * Runs the watch command against a fixture's store and folder, then checks its printed output, its
 * errors and the stored state. The fixture's Run goes through the whole command, flag checks
 * included, so the expected texts pin the exact wording and spacing. The output buffer is compared
 * from its start after each run, so it must hold the latest run only. The last test calls
 * expandHome directly and needs no store.
 */
#include "cli/watch/watch_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cmdutil/cmdutil.h"
#include "cli/cmdutil/command_test.h"
#include "core/lifecycle/watch/watch_fixture.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::watch {
namespace {

using lifecycle::testing::Native;
using lifecycle::testing::Text;

class WatchCommandTest : public testing::CommandTest<lifecycle::testing::WatchFixture> {
 protected:
  // Puts the command name in front and adds `--no-daemon` at the end, so that no test starts the
  // background runner.
  Error Run(std::vector<std::string> args) {
    args.insert(args.begin(), "watch");
    args.push_back("--no-daemon");
    return RunCommand(NewCmd(), std::move(args));
  }
};

// The policy takes ID 1 and its proposal ID 2, hence "approve 2" in the text.
TEST_F(WatchCommandTest, SettingAPolicyShowsWhatToApprove) {
  ASSERT_FALSE(Run({watched, "7d"})) << err_.str();
  ledger::State st = state();
  ASSERT_EQ(st.Watches.size(), 1u);
  EXPECT_EQ(out_.str(), "#1 " + watched +
                            "  7d  age=first-seen  pending\n"
                            "Proposed; approve it with yeld approve 2.\n");
  ASSERT_FALSE(Run({watched, "7d", "--json"}));
  // Finding the text at position 0 makes this a prefix check. The revision is still 1 after the
  // second run, as setting the same policy again changes nothing and adds no second proposal.
  EXPECT_EQ(out_.str().rfind("{\n  \"id\": 1,\n  \"rev\": 1,", 0), 0u) << out_.str();
  EXPECT_EQ(state().Proposals.size(), 1u);
}

TEST_F(WatchCommandTest, FilterFlagsBuildTheChange) {
  // Mixes a comma list with a repeated flag. The stored list is merged, sorted, in lower case and
  // dotted, so "ZIP" becomes ".zip".
  ASSERT_FALSE(Run({watched, "7d", "--ignore-ext", ".pdf,.docx", "--ignore-ext", "ZIP"}));
  EXPECT_EQ(state().Watches[0].IgnoreExts, (std::vector<std::string>{".docx", ".pdf", ".zip"}));
  EXPECT_NE(out_.str().find("  ignore-ext: .docx, .pdf, .zip\n"), std::string::npos);
  // The empty value clears the list from the run before, while 10MB is counted in steps of 1024:
  // 10 * 1024 * 1024 = 10485760 bytes, shown as 10.0 MiB.
  ASSERT_FALSE(Run({watched, "7d", "--ignore-ext", "", "--min-size", "10MB"}));
  ledger::WatchPolicy p = state().Watches[0];
  EXPECT_TRUE(p.IgnoreExts.empty());
  EXPECT_EQ(p.MinSizeBytes, 10 * 1024 * 1024);
  EXPECT_NE(out_.str().find("  size: >= 10.0 MiB\n"), std::string::npos) << out_.str();
  // Only the start of the message is compared; the rest comes from the size parser.
  Error bad = Run({watched, "7d", "--max-size", "3XB"});
  EXPECT_EQ(Text(bad).rfind("invalid --max-size: ", 0), 0u) << Text(bad);
  // Both sizes are valid alone and, without a unit, count as bytes. The patch as a whole is
  // refused.
  EXPECT_EQ(Text(Run({watched, "7d", "--min-size", "100", "--max-size", "50"})),
            "min size (100) must not exceed max size (50)");
}

// Each case fails in another check: the action group, a filter's group, the pair that must come
// together, and the argument count. None may leave a policy behind.
TEST_F(WatchCommandTest, FlagGroupsAndArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--list", "--remove", watched},
       "if any flags in the group [list remove remove-id clear-exclusion age] are set none of the "
       "others can be; [list remove] were all set"},
      {{"--list", "--min-size", "1"},
       "if any flags in the group [list remove remove-id clear-exclusion min-size] are set none of "
       "the others can be; [list min-size] were all set"},
      {{"--policy", "3"},
       "if any flags in the group [policy clear-exclusion] are set they must all be set; missing "
       "[clear-exclusion]"},
      {{watched}, "accepts 2 arg(s), received 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Run(c.args)), c.want);
  EXPECT_TRUE(state().Watches.empty());
}

// The failed removals at the start use up no ID, so the policy set afterwards is #1.
TEST_F(WatchCommandTest, RemoveAndClearByID) {
  EXPECT_EQ(Text(Run({"--remove", workPath("none")})),
            "no folder policy for " + workPath("none") +
                "; yeld watch --remove-id can remove stale policies");
  EXPECT_EQ(Text(Run({"--remove-id", "9"})), "no folder policy #9");
  ASSERT_FALSE(Run({watched, "7d"}));
  EXPECT_EQ(Text(Run({"--policy", "1", "--clear-exclusion", "5"})), "no exclusion #5 on policy #1");
  ASSERT_FALSE(Run({"--remove-id", "1", "--json"}));
  EXPECT_EQ(out_.str(), "{\n  \"removedId\": 1\n}\n");
}

// Of the two files just the finished one is registered; the ".part" file shows up as skipped
// instead. Setting the approved policy again triggers the reconcile pass at the end of the
// command, and the item is expected after it.
TEST_F(WatchCommandTest, ApprovedPolicyRegistersChildrenAndListsWhatItSkips) {
  file("dl/report.pdf");
  file("dl/setup.exe.part");
  approvePolicy("1s");
  // The second Run belongs to the failure message and is evaluated only if the assertion fails.
  ASSERT_FALSE(Run({watched, "1s"})) << Text(Run({watched, "1s"}));
  ledger::State st = state();
  ASSERT_EQ(st.Items.size(), 1u);
  EXPECT_EQ(st.Items[0].Source, "watch");
  ASSERT_FALSE(Run({"--list"}));
  // The full ten minutes are still ahead, although the lifespan is one second: the stability
  // window doesn't shrink with it.
  EXPECT_NE(
      out_.str().find("  #" + std::to_string(st.Items[0].ID) + " " + workPath("dl/report.pdf") +
                      "; quiet for 10m more (stable window 10m); next check "),
      std::string::npos)
      << out_.str();
  EXPECT_NE(
      out_.str().find("  " + workPath("dl/setup.exe.part") +
                      ": 因为像下载临时文件而跳过：download temporary name is still present: "),
      std::string::npos)
      << out_.str();
  ASSERT_FALSE(Run({"--list", "--json"}));
  // The exemptions key is written even when empty, unlike the other added keys, which are omitted
  // then.
  EXPECT_NE(out_.str().find("\"exemptions\": []"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"skipped\": ["), std::string::npos);
}

TEST_F(WatchCommandTest, AReplacedFolderIsListedWithItsScanError) {
  approvePolicy();
  // The folder is made anew at the same path; where that can't be told from the old one, the test
  // is skipped.
  if (!remake(watched)) GTEST_SKIP() << kReusedID;
  // The listing itself has to succeed: the scan error is a line of the output, not the command's
  // error, and the policy stays stored.
  ASSERT_FALSE(Run({"--list"}));
  EXPECT_NE(out_.str().find("  scan: watched directory was replaced: unsafe to recycle\n"),
            std::string::npos)
      << out_.str();
  ASSERT_FALSE(Run({"--list", "--json"}));
  EXPECT_EQ(state().Watches.size(), 1u);
}

TEST_F(WatchCommandTest, NoPoliciesListsNothing) {
  ASSERT_FALSE(Run({"--list"}));
  EXPECT_EQ(out_.str(), "");
  ASSERT_FALSE(Run({"--list", "--json"}));
  EXPECT_EQ(out_.str(), "[]\n");
}

TEST(ExpandHome, TildeFormsJoinTheHomeFolder) {
  // Sets the home variables of both Unix and Windows. The expected paths start from
  // userdirs::Home, so they follow whatever form it returns.
  procrun::MapEnv env{{"HOME", "/h"}, {"USERPROFILE", "/h"}};
  const std::string home = userdirs::Home(env).path;
  EXPECT_EQ(*expandHome("~", env), home);
  EXPECT_EQ(*expandHome("~/Downloads", env), pathutil::Join({home, "Downloads"}));
  EXPECT_EQ(*expandHome("~\\Downloads", env), pathutil::Join({home, "Downloads"}));
  EXPECT_EQ(*expandHome("~user/x", env), "~user/x");
}

}  // namespace
}  // namespace yeld::cli::watch
