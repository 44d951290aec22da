// Session write records meeting things that are not files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hook/sessions.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

// A write record that is a FIFO must turn into an error from RecordWrites, neither a hang nor a
// silent success.
TEST(SessionFilesPosix, AWriteRecordThatIsAFifoIsRefusedWithoutWaitingForAReader) {
  yeld::testing::TempDir tmp;
  const std::string home = pathutil::Join({tmp.str(), "data"});
  const std::string project = pathutil::Join({tmp.str(), "repo"});
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(sessionsDir(home));
  std::string name = sessionStem(project, "s1");
  name += ".writes";
  const std::string record = pathutil::Join({sessionsDir(home), name});
  // Nobody opens the reading end, so a blocking open for writing would stall the test here; with
  // O_NONBLOCK the open fails at once.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  ledger::Observation o;
  o.Path = pathutil::Join({project, "a.txt"});
  o.Project = project;
  o.Session = "s1";
  const Error err = RecordWrites(home, {o});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(record), std::string::npos) << err.Message();
  // The refusal leaves the FIFO as it was, neither removed nor replaced by a plain file.
  EXPECT_TRUE(std::filesystem::is_fifo(record));
}

TEST(SessionFilesPosix, ALinkInPlaceOfTheSessionsFolderTakesNoSessionFiles) {
  yeld::testing::TempDir tmp;
  const std::string home = pathutil::Join({tmp.str(), "data"});
  const std::string project = pathutil::Join({tmp.str(), "repo"});
  const std::string elsewhere = pathutil::Join({tmp.str(), "elsewhere"});
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(elsewhere);
  // The target is a real, writable folder, so following the link would succeed and leave files
  // there. O_NOFOLLOW in appendFile looks at the last path component only and does not catch a
  // link higher up.
  std::filesystem::create_directory_symlink(elsewhere, sessionsDir(home));
  ledger::Observation o;
  o.Path = pathutil::Join({project, "a.txt"});
  o.Project = project;
  o.Session = "s1";
  EXPECT_TRUE(RecordWrites(home, {o}));
  auto [written, err] = MarkCleanup(home, project, "s1", "told");
  EXPECT_FALSE(written);
  EXPECT_TRUE(err);
  // Both calls failed, and neither left a file behind the link first.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace yeld::hook
