/*
 * Runs the owner lookups against real Git repositories in a temporary tree. The fixture sets up
 * two projects and a plain folder, and routes every Git command through a counting runner, so a
 * test can check both the answers and how many ls-files questions they cost. The single, batch and
 * prepared lookups are tried with healthy, cancelled and failing queries. The prepared ones are
 * also re-checked after the repository has changed underneath them.
 */
#include "registration/owners.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pathutil/pathutil.h"
#include "project/git_fixture.h"

namespace yeld::registration {
namespace {

// The real runner, counting the ls-files questions it is asked.
struct Counting : procrun::Runner {
  // Mutable because Run is const, and atomic so that the count stays right even if commands run on
  // several threads.
  mutable std::atomic<int> lsFiles{0};
  procrun::Output Run(const Context& ctx, const procrun::Command& cmd) const override {
    for (const auto& a : cmd.args) {
      if (a == "ls-files") ++lsFiles;
    }
    return procrun::RealRunner().Run(ctx, cmd);
  }
};

// Projects a and b are fresh repositories with nothing staged, while outside is an ordinary
// folder. The tools point at the fixture's own counter, which therefore lives as long as the test.
class Owners : public project::GitHome {
 protected:
  void SetUp() override {
    GitHome::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the Git
    // commands below would still run.
    if (IsSkipped()) return;
    a = Init("a");
    b = Init("b");
    outside = pathutil::Join({base, "outside"});
    std::filesystem::create_directories(std::filesystem::u8path(outside));
    tools.runner = &counting;
  }
  std::string Init(const std::string& name) {
    const std::string root = pathutil::Join({base, name});
    std::filesystem::create_directories(std::filesystem::u8path(root));
    RunGit(root, {"init", "-q"});
    return root;
  }

  Counting counting;
  std::string a, b, outside;
};

// Indexes 0 to 999 lie in a, 1000 in b and 1001 outside any project, so 1002 paths must cost two
// questions, one per project.
TEST_F(Owners, GitIsAskedOncePerProjectWhateverTheBatchSize) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back(Write(pathutil::Join({a, fmt::format("f{}.txt", i)})));
  }
  // Staging is enough to make a file tracked; no commit is needed. Only index 7 may come back as
  // tracked.
  RunGit(a, {"add", "f7.txt"});
  paths.push_back(Write(pathutil::Join({b, "g.txt"})));
  paths.push_back(Write(pathutil::Join({outside, "h.txt"})));

  std::vector<lifecycle::Ownership> got = OwnerBatch(Context(), paths, tools);
  EXPECT_EQ(counting.lsFiles.load(), 2);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(got[i].Root, a);
    EXPECT_FALSE(got[i].Err) << got[i].Err.Message();
    EXPECT_EQ(got[i].Tracked, i == 7) << i;
  }
  EXPECT_EQ(got[1000].Root, b);
  const lifecycle::Ownership& away = got[1001];
  EXPECT_EQ(away.Root, "");
  EXPECT_FALSE(away.Tracked);
  EXPECT_FALSE(away.Err);
  // Even an answer without a project carries the time it was made and a root check, because a
  // repository could still appear above the path later.
  EXPECT_NE(away.CheckedAt, Time{});
  ASSERT_TRUE(away.CurrentRoot);
  auto [root_same, root_err] = away.CurrentRoot(Context());
  EXPECT_TRUE(root_same);
  EXPECT_FALSE(root_err);

  // Reset before preparing, so the limit of two below covers the preparation and the batch call
  // together.
  counting.lsFiles = 0;
  std::map<std::string, std::string> groups;
  lifecycle::OwnerBatchFunc prepared = PrepareOwners(Context(), paths, groups, tools);
  EXPECT_EQ(groups.at(paths[0]), a);
  EXPECT_EQ(groups.at(paths[1000]), b);
  // A path outside any project gets no entry at all, rather than one with an empty root.
  EXPECT_EQ(groups.count(paths[1001]), 0u);
  std::vector<lifecycle::Ownership> again = prepared(Context(), paths);
  EXPECT_LE(counting.lsFiles.load(), 2);
  ASSERT_EQ(again.size(), paths.size());
  EXPECT_TRUE(again[7].Tracked);
  EXPECT_FALSE(again[8].Tracked);
  EXPECT_TRUE(again[8].Current) << "a prepared answer inside a project can be re-checked";
  // With no project there is no index to watch, so only the root check is offered.
  EXPECT_FALSE(again[1001].Current);
}

TEST_F(Owners, ACancelledContextStopsTheQuery) {
  const std::vector<std::string> paths = {Write(pathutil::Join({a, "x"})),
                                          Write(pathutil::Join({b, "y"}))};
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  // The plain and the prepared route must fail alike: one answer per path, each saying tracked
  // with the cancellation as its error, and no ls-files started.
  for (const auto& got : {OwnerBatch(ctx, paths, tools), [&] {
         std::map<std::string, std::string> groups;
         return PrepareOwners(ctx, paths, groups, tools)(ctx, paths);
       }()}) {
    ASSERT_EQ(got.size(), 2u);
    for (const auto& o : got) {
      EXPECT_TRUE(o.Tracked);
      EXPECT_TRUE(Is(o.Err, ErrCanceled)) << o.Err.Message();
    }
  }
  EXPECT_EQ(counting.lsFiles.load(), 0);
}

TEST_F(Owners, PreparedAnswersNoticeANewCommitAndAMovedRoot) {
  const std::string file = Write(pathutil::Join({a, "sub", "f.txt"}));
  const std::string other = Write(pathutil::Join({a, "o.txt"}));
  std::map<std::string, std::string> groups;
  auto prepared = PrepareOwners(Context(), {file, other}, groups, tools);
  std::vector<lifecycle::Ownership> got = prepared(Context(), {file, other});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[1].Tracked) << got[1].Err.Message();
  ASSERT_TRUE(got[1].Current);
  // Nothing has changed yet, so the re-check confirms the answer and gives a real time with it.
  auto [same, at, err] = got[1].Current(Context());
  EXPECT_TRUE(same) << err.Message();
  EXPECT_NE(at, Time{});

  // Staging rewrites the index file, which is enough to make the earlier answer stale without a
  // commit.
  RunGit(a, {"add", "o.txt"});
  auto [changed, _, err2] = got[1].Current(Context());
  EXPECT_FALSE(changed) << "the index moved on: " << err2.Message();

  // A repository appears in the file's folder: it no longer lies in the same project.
  RunGit(pathutil::Join({a, "sub"}), {"init", "-q"});
  // The nearest repository above sub/f.txt is now a/sub instead of a, so the recorded root no
  // longer holds.
  ASSERT_TRUE(got[0].CurrentRoot);
  EXPECT_FALSE(got[0].CurrentRoot(Context()).first);
  auto [moved, moved_at, moved_err] = got[0].Current(Context());
  EXPECT_FALSE(moved);
  // A moved root is a definite no, not a failure: the time stays zero and no error is set.
  EXPECT_EQ(moved_at, Time{});
  EXPECT_FALSE(moved_err);
}

TEST_F(Owners, AProjectWhoseIndexCannotBeWatchedSendsTheWholeBatchToThePlainQuery) {
  const std::string x = Write(pathutil::Join({a, "x"}));
  const std::string y = Write(pathutil::Join({b, "y"}));
  // An included config file makes b unwatchable. Git ignores an include whose file is missing, so
  // its plain answers still work.
  RunGit(b, {"config", "include.path", "elsewhere.cfg"});
  std::map<std::string, std::string> groups;
  std::vector<lifecycle::Ownership> got =
      PrepareOwners(Context(), {x, y}, groups, tools)(Context(), {x, y});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& o : got) {
    EXPECT_FALSE(o.Err) << o.Err.Message();
    EXPECT_FALSE(o.Tracked);
    // Project a could be watched by itself, yet x loses its Current check too, because the
    // fallback covers the whole batch.
    EXPECT_FALSE(o.Current) << o.Root;
    EXPECT_TRUE(o.CurrentRoot) << o.Root;
  }
}

TEST_F(Owners, OwnerAnswersOnePath) {
  const std::string in = Write(pathutil::Join({a, "t.txt"}));
  RunGit(a, {"add", "t.txt"});
  lifecycle::OwnerAnswer tracked = Owner(in, tools);
  EXPECT_EQ(tracked.Root, a);
  EXPECT_TRUE(tracked.Tracked);
  EXPECT_FALSE(tracked.Err);

  lifecycle::OwnerAnswer away = Owner(Write(pathutil::Join({outside, "u"})), tools);
  EXPECT_EQ(away.Root, "");
  EXPECT_FALSE(away.Tracked);
  EXPECT_FALSE(away.Err);

  // Reports a failure to run Git through the output's error field, as opposed to an answer from
  // Git.
  struct Broken : procrun::Runner {
    procrun::Output Run(const Context&, const procrun::Command&) const override {
      procrun::Output out;
      out.error = Error("git is broken");
      return out;
    }
  } broken;
  project::Tools no_git = tools;
  no_git.runner = &broken;
  lifecycle::OwnerAnswer unsure = Owner(Write(pathutil::Join({a, "v"})), no_git);
  // The root is still found although no command succeeds; only the tracked question is left
  // uncertain, and that counts as tracked.
  EXPECT_EQ(unsure.Root, a);
  EXPECT_TRUE(unsure.Tracked);
  EXPECT_TRUE(unsure.Err);
}

}  // namespace
}  // namespace yeld::registration
