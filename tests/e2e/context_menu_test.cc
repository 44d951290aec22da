// The hidden context-menu command as the daemon's Explorer receiver runs it: `yeld context-menu
// <verb> -- <paths>...`, its combined output shown to the user and its exit status read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;

TEST(ContextMenuTest, VerbsWithoutTheirPathsOrUnknownAreRefused) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"context-menu", "policy"}, "yeld: policy requires at least one directory path\n"},
      {{"context-menu", "spare", "--"}, "yeld: spare requires at least one path\n"},
      {{"context-menu", "bury", "--", "f"}, "yeld: unknown context menu action \"bury\"\n"},
  };
  Home h;
  for (const auto& c : cases) {
    Ran r = h.Yeld(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  Ran bare = h.Yeld({"context-menu"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_THAT(bare.err, HasSubstr("requires at least 1 arg"));
  // Hidden from the command list, and nothing was written.
  EXPECT_EQ(h.Yeld({"--help"}).out.find("context-menu"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(h.data() + "/store.json"));
}

TEST(ContextMenuTest, PolicyProposesAThirtyDayWatchFromFirstSight) {
  Home h;
  const std::string folder = h.Dir("downloads");
  Ran r = h.Yeld({"context-menu", "policy", "--", folder});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Folder policy #1: " + folder + ", 30d, age=first-seen, pending.\n"
                   "Proposed; approve it with yeld approve 2.\n");
  // IDs are shared by policies, proposals and items. A folder that is not there stops the command; the policies before it stay.
  const std::string second = h.Dir("builds");
  Ran stop = h.Yeld({"context-menu", "policy", "--", second, h.work() + "/missing"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_THAT(stop.out, HasSubstr("Folder policy #3: " + second + ", 30d"));
  EXPECT_THAT(stop.err, ::testing::StartsWith("yeld: "));
  EXPECT_EQ(h.Ledger().Watches.size(), 2u);
}

TEST(ContextMenuTest, SpareCancelsTrackedPathsAndProtectsUntrackedOnes) {
  Home h;
  const std::string watched = h.Dir("watched");
  ASSERT_EQ(h.Yeld({"context-menu", "policy", "--", watched}).code, 0);
  const std::string tracked = h.File("watched/tracked.txt");
  ASSERT_EQ(h.Yeld({"add", tracked, "2h", "--no-daemon"}).code, 0);
  const std::string deep = h.File("watched/a/b/c/deep.txt");
  const std::string missing = h.work() + "/never-there.txt";
  // A name that is not UTF-8 cannot be recorded: it is refused alone.
  const std::string raw = h.work() + "/watched/bad-\xff.txt";
  {
    std::ofstream(raw) << "x";
  }
  ASSERT_TRUE(std::filesystem::exists(raw));

  Ran r = h.Yeld({"context-menu", "spare", "--", tracked, deep, missing, raw});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Spared #3  " + tracked + " (kept forever)\n"
                   "Spared  " + deep + " (not tracked; protected from automatic cleanup)\n");
  EXPECT_EQ(r.err, "error: " + missing + " is not tracked\n"
                   "error: refusing \"" + h.work() + "/watched/bad-\\xff.txt\": the path is not "
                   "valid UTF-8, so the ledger cannot record it exactly\n");

  ledger::State st = h.Ledger();
  EXPECT_TRUE(st.Items.empty());
  ASSERT_EQ(st.WatchExemptions.size(), 2u);
  EXPECT_EQ(st.WatchExemptions[0].Path, tracked);
  EXPECT_EQ(st.WatchExemptions[1].Path, deep);
  for (const auto& e : st.WatchExemptions) {
    EXPECT_EQ(e.WatchID, 1);
    EXPECT_EQ(e.Reason, "spared");
  }
  EXPECT_EQ(st.AutoExemptions.size(), 2u);

  // Again: the tracked file is untracked now, and no second exemption is written.
  Ran again = h.Yeld({"context-menu", "spare", "--", tracked});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "Spared  " + tracked + " (not tracked; protected from automatic cleanup)\n");
  EXPECT_EQ(h.Ledger().WatchExemptions.size(), 2u);
}

TEST(ContextMenuTest, ResurrectBringsBackTheLatestBurialWhateverPathsFollow) {
  Home h;
  Ran empty = h.Yeld({"context-menu", "resurrect"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "yeld: the graveyard is empty; restore files in Recycle Bin mode from the "
                       "system Recycle Bin\n");

  const std::string first = h.File("first.txt");
  const std::string second = h.File("second.txt");
  const std::string third = h.File("third.txt");
  ASSERT_EQ(h.Yeld({"bury", first}).code, 0);
  ASSERT_EQ(h.Yeld({"bury", second, third}).code, 0);
  // The two later burials share one burial time: the higher ID is the latest.
  ASSERT_FALSE(h.Edit([](ledger::State& st) {
    EXPECT_EQ(st.Burials.size(), 3u);
    st.Burials[1].BuriedAt = st.Burials[2].BuriedAt;
    return Error();
  }));
  Ran r = h.Yeld({"context-menu", "resurrect", "--", first});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Resurrected #3  " + third + "\n");
  EXPECT_TRUE(h.Exists(third));
  EXPECT_FALSE(h.Exists(second));
  EXPECT_FALSE(h.Exists(first));
  EXPECT_EQ(h.Yeld({"context-menu", "resurrect"}).out, "Resurrected #2  " + second + "\n");
}

}  // namespace
}  // namespace yeld::e2e
