// The session write records and cleanup markers.
#include "hook/sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pathutil/pathutil.h"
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

}  // namespace
}  // namespace yeld::hook
