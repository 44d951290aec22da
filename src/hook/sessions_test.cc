// The session write records and cleanup markers.
#include "hook/sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/ledger/records.h"
#include "pathutil/pathutil.h"
#include "registration/engine.h"
#include "timeutil/time.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

class SessionFiles : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp;
  std::string home = pathutil::Join({tmp.str(), "data"});
  std::string project = pathutil::Join({tmp.str(), "repo"});
  void SetUp() override { std::filesystem::create_directories(tmp / "repo"); }
};

TEST_F(SessionFiles, MarkersMoveOnlyForward) {
  const struct {
    std::vector<std::string> marks;
    std::vector<bool> written;
    std::string state;
  } cases[] = {
      {{"pending", "asked"}, {true, false}, "pending"},
      {{"asked", "pending"}, {true, false}, "asked"},
      {{"pending", "told"}, {true, true}, "told"},
      {{"asked", "told", "pending"}, {true, true, false}, "told"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = fmt::format("s{}", ++n);
    EXPECT_EQ(CleanupState(home, project, session), "");
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      auto [written, err] = MarkCleanup(home, project, session, c.marks[i]);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(written, c.written[i]) << session << " " << c.marks[i];
    }
    EXPECT_EQ(CleanupState(home, project, session), c.state) << session;
  }
}

TEST_F(SessionFiles, PendingSessionsAreThoseOfThisProject) {
  ASSERT_FALSE(MarkCleanup(home, project, "b", "pending").second);
  ASSERT_FALSE(MarkCleanup(home, project, "a", "pending").second);
  ASSERT_FALSE(MarkCleanup(home, project, "c", "asked").second);
  // A marker under this project's name that records another project is not this project's.
  const std::string other = pathutil::Join({tmp.str(), "other"});
  std::filesystem::create_directories(other);
  ASSERT_FALSE(MarkCleanup(home, other, "d", "pending").second);
  const std::string stem = sessionStem(other, "d");
  std::filesystem::rename(pathutil::Join({sessionsDir(home), stem + ".cleanup"}),
                          pathutil::Join({sessionsDir(home), sessionStem(project, "d") + ".cleanup"}));
  EXPECT_EQ(PendingCleanups(home, project), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionFiles, WriteRecordsKeepEachPathOnceInFirstSeenOrder) {
  const std::string a = pathutil::Join({project, "a.txt"});
  const std::string b = pathutil::Join({project, "b.txt"});
  const std::string record = pathutil::Join({sessionsDir(home), sessionStem(project, "s") + ".writes"});
  std::filesystem::create_directories(sessionsDir(home));
  yeld::testing::WriteFileBytes(record, b + "\n\n  " + a + "  \n" + b + "/.\n" + a + "\n");
  auto [paths, err] = readLines(record);
  EXPECT_FALSE(err);
  EXPECT_EQ(paths, (std::vector<std::string>{b, a}));

  // Observations without a project or session are not recorded.
  ledger::Observation o;
  o.Path = a;
  o.Session = "t";
  ASSERT_FALSE(RecordWrites(home, {o}));
  EXPECT_FALSE(std::filesystem::exists(pathutil::Join({sessionsDir(home), sessionStem(project, "t") + ".writes"})));
  o.Project = project;
  ASSERT_FALSE(RecordWrites(home, {o, o}));
  EXPECT_EQ(yeld::testing::ReadFileBytes(
                pathutil::Join({sessionsDir(home), sessionStem(project, "t") + ".writes"})),
            a + "\n" + a + "\n");
}

// What the cleanup question leaves out, and what counts as made by the session, decided for
// every path against the ledger and the session's start at once.
TEST_F(SessionFiles, AccountedAndCreatedPathsFollowFoldersBothWays) {
  auto in = [&](const std::string& rel) { return pathutil::Join({project, rel}); };
  ledger::State state;
  ledger::Item folder;
  folder.Path = in("out");
  folder.IsDir = true;
  ledger::Item file;
  file.Path = in("a.txt");
  ledger::Item container;
  container.Kind = "container";
  container.Path = in("box");
  state.Items = {folder, file, container};
  ledger::Proposal proposal;
  ledger::Candidate candidate;
  candidate.Path = in("cand.txt");
  proposal.Candidates = {candidate};
  state.Proposals = {proposal};

  registration::Snapshot start;
  start.Git = true;
  start.At = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
             std::chrono::minutes(1);
  start.Paths = std::vector<std::string>{in("old"), in("deep/was.txt")};

  const struct {
    std::string rel;
    bool accounted, created;
  } cases[] = {
      {"out", true, true},
      {"out/x/y.txt", true, true},
      {"outside.txt", false, true},  // shares the folder's leading letters only
      {"a.txt", true, true},
      {"a.txt.bak", false, true},
      {"box/x", false, true},  // containers say nothing about paths
      {"cand.txt", true, true},
      {".yeld/tmp/t", true, true},
      {"old", false, false},
      {"old/new.txt", false, false},  // inside a folder that was there at the start
      {"old2/new.txt", false, true},
      {"deep", false, false},  // holds a path that was there at the start
      {"deep/other.txt", false, true},
  };
  // Deepest first, so that a folder of the table is made before a file of its name could be.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    const std::string path = in(it->rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!std::filesystem::exists(path)) yeld::testing::WriteFileBytes(path, "x");
  }
  for (const auto& c : cases) {
    EXPECT_EQ(accounted(project, in(c.rel), state), c.accounted) << c.rel;
    EXPECT_EQ(createdIn(project, in(c.rel), start), c.created) << c.rel;
  }
  EXPECT_FALSE(createdIn(project, project, start)) << "the project itself is not inside it";
  EXPECT_FALSE(createdIn(project, pathutil::Join({tmp.str(), "elsewhere"}), start));
}

}  // namespace
}  // namespace yeld::hook
