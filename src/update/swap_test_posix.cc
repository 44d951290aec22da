// The swap of the program files: a kill between any two renames leaves programs that the next
// start puts back to the previous version, and a failed swap is undone at once.
#include "update/swap.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace yeld::update {
namespace {

namespace stdfs = std::filesystem;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

struct install {
  yeld::testing::TempDir tmp;
  std::string dir = tmp.str();
  std::vector<std::string> names{"yeld", "yeldd"};

  explicit install(bool with_optional_old = false) {
    WriteFileBytes(tmp / "yeld", "old yeld");
    WriteFileBytes(tmp / "yeldd", "old yeldd");
    if (with_optional_old) WriteFileBytes(tmp / "extra", "old extra");
  }
  Swap staged(const std::vector<std::string>& which) {
    auto s = newSwap(dir, which);
    EXPECT_TRUE(s) << s.error().Message();
    for (const auto& n : which) WriteFileBytes(stdfs::path(s->staged) / n, "new " + n);
    return std::move(*s);
  }
  std::string at(const std::string& name) {
    return stdfs::exists(tmp / name) ? ReadFileBytes(tmp / name) : std::string("(missing)");
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(SwapTest, CommitSwapsEveryProgramAndKeepsThePrevious) {
  install in;
  Swap s = in.staged({"yeld", "yeldd", "extra"});
  ASSERT_FALSE(s.commit());
  EXPECT_EQ(in.at("yeld"), "new yeld");
  EXPECT_EQ(in.at("yeldd"), "new yeldd");
  EXPECT_EQ(in.at("extra"), "new extra") << "an optional program new to the folder is installed";
  EXPECT_EQ(ReadFileBytes(stdfs::path(s.kept) / "yeld"), "old yeld");
  EXPECT_EQ(s.moved, (std::vector<std::string>{"yeld", "yeldd"}));
  EXPECT_EQ(s.placed, (std::vector<std::string>{"yeld", "yeldd", "extra"}));
  ASSERT_FALSE(s.finish());
  ASSERT_FALSE(RecoverInterruptedSwaps(in.dir));
  EXPECT_EQ(in.at("yeld"), "new yeld") << "a finished swap is left alone";
}

TEST(SwapTest, AbortPutsThePreviousVersionBack) {
  install in;
  Swap s = in.staged({"yeld", "yeldd", "extra"});
  ASSERT_FALSE(s.commit());
  const Error err = s.abort(Error("expected installed version 2.5.0 or newer, got \"2.4.0\""));
  EXPECT_EQ(err.Message(), "expected installed version 2.5.0 or newer, got \"2.4.0\"; the previous version was put back");
  EXPECT_FALSE(s.stranded);
  EXPECT_EQ(in.at("yeld"), "old yeld");
  EXPECT_EQ(in.at("yeldd"), "old yeldd");
  EXPECT_EQ(in.at("extra"), "(missing)") << "an optional program that was not there is taken out again";
  EXPECT_EQ(ReadFileBytes(stdfs::path(s.staged) / "extra"), "new extra");
}

TEST(SwapTest, AFailedMoveIsUndone) {
  install in;
  Swap s = in.staged({"yeld", "yeldd"});
  stdfs::remove(stdfs::path(s.staged) / "yeldd");  // the second install move fails
  const Error err = s.commit();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("install yeldd: ")) << err.Message();
  const Error undone = s.abort(err);
  EXPECT_TRUE(undone.Message().ends_with("; the previous version was put back")) << undone.Message();
  EXPECT_EQ(in.at("yeld"), "old yeld");
  EXPECT_EQ(in.at("yeldd"), "old yeldd");
}

TEST(SwapTest, APreviousFileThatCannotComeBackStrandsTheSwap) {
  install in;
  Swap s = in.staged({"yeld", "yeldd"});
  ASSERT_FALSE(s.commit());
  stdfs::remove(stdfs::path(s.kept) / "yeldd");
  const Error err = s.abort(Error("cause"));
  EXPECT_TRUE(s.stranded);
  EXPECT_TRUE(err.Message().starts_with("cause; the previous files could not all be put back and are in " + s.kept + ": "))
      << err.Message();
}

// A child process swaps and is killed before rename number `step`; the next start recovers.
TEST(SwapTest, AKillAtEveryStepLeavesAWorkingInstallation) {
  for (int step = 0; step < 8; ++step) {
    install in;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = newSwap(in.dir, {"yeld", "yeldd", "extra"});
      if (!s) _exit(2);
      for (const auto& n : s->names) WriteFileBytes(stdfs::path(s->staged) / n, "new " + n);
      s->before_step = [step](int at) {
        if (at == step) raise(SIGKILL);
      };
      _exit(s->commit() ? 3 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "step " << step;
    // The programs never go missing, even before the recovery.
    EXPECT_NE(in.at("yeld"), "(missing)") << "step " << step;
    EXPECT_NE(in.at("yeldd"), "(missing)") << "step " << step;
    ASSERT_FALSE(RecoverInterruptedSwaps(in.dir)) << "step " << step;
    EXPECT_EQ(in.at("yeld"), "old yeld") << "step " << step;
    EXPECT_EQ(in.at("yeldd"), "old yeldd") << "step " << step;
    EXPECT_EQ(in.at("extra"), "(missing)") << "step " << step;
    ASSERT_FALSE(RecoverInterruptedSwaps(in.dir)) << "a second recovery changes nothing";
    EXPECT_EQ(in.at("yeld"), "old yeld");
  }
}

// The journal of a staging folder chooses what the programs become, so the next start follows
// only one that no other user could have written: in a folder others may add to (a sticky shared
// folder), a forged one would otherwise hand this user's program name to their file.
TEST(SwapTest, AStagingFolderOthersCouldWriteIsNotRecovered) {
  const struct {
    std::string what;
    std::function<bool(const std::string& root)> spoil;  // false: cannot be set up here
  } cases[] = {
      {"writable by all", [](const std::string& root) { return chmod(root.c_str(), 0777) == 0; }},
      {"writable by its group", [](const std::string& root) { return chmod(root.c_str(), 0770) == 0; }},
      {"another user's", [](const std::string& root) { return geteuid() == 0 && chown(root.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    install in;
    Swap s = in.staged({"yeld", "yeldd"});
    EXPECT_EQ(stdfs::status(s.root).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << c.what;
    ASSERT_FALSE(s.commit()) << c.what;
    s.lock();  // the updater ends before it finishes
    s.lock = nullptr;
    if (!c.spoil(s.root)) continue;
    ASSERT_FALSE(RecoverInterruptedSwaps(in.dir)) << c.what;
    EXPECT_EQ(in.at("yeld"), "new yeld") << c.what;
    // Its owner alone may write it again: the next start undoes the swap.
    ASSERT_EQ(chown(s.root.c_str(), geteuid(), getegid()), 0) << c.what;
    ASSERT_EQ(chmod(s.root.c_str(), 0700), 0) << c.what;
    ASSERT_FALSE(RecoverInterruptedSwaps(in.dir)) << c.what;
    EXPECT_EQ(in.at("yeld"), "old yeld") << c.what;
    EXPECT_EQ(in.at("yeldd"), "old yeldd") << c.what;
  }
}

TEST(SwapTest, ALiveSwapIsNotRecovered) {
  install in;
  Swap s = in.staged({"yeld", "yeldd"});
  ASSERT_FALSE(s.commit());
  const pid_t child = fork();
  if (child == 0) _exit(RecoverInterruptedSwaps(in.dir) ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(in.at("yeld"), "new yeld") << "the updater still holds the swap";
}

}  // namespace
}  // namespace yeld::update
