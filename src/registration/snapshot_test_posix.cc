// Session snapshots when the sessions folder is not a folder of the data directory's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pathutil/pathutil.h"
#include "registration/engine.h"
#include "support/temp_dir.h"

namespace yeld::registration {
namespace {

// The link stands where SaveSnapshot would put its file and prune old ones, so following it would
// both write to and delete from a folder that belongs to the user.
TEST(SessionsFolderPosix, ALinkInPlaceOfTheSessionsFolderIsRefusedAndWhatItNamesIsLeftAlone) {
  yeld::testing::TempDir tmp;
  const std::string data = pathutil::Join({tmp.str(), "data"});
  const std::string docs = pathutil::Join({tmp.str(), "docs"});
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(docs);
  const std::string old = pathutil::Join({docs, "thesis.txt"});
  yeld::testing::WriteFileBytes(old, "years of work");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  // Ninety days is well past the thirty-day limit, so pruning through the link would remove this
  // file.
  std::filesystem::last_write_time(
      old, std::chrono::file_clock::from_sys(now - std::chrono::hours(24 * 90)));
  std::filesystem::create_directory_symlink(docs, pathutil::Join({data, "sessions"}));

  Snapshot snap;
  snap.Project = pathutil::Join({tmp.str(), "repo"});
  snap.Session = "s1";
  snap.At = now;
  snap.Git = true;
  // The failure must come before any change, as the checks below on the linked folder show.
  const Error err = SaveSnapshot(SnapshotPath(data, snap.Project, "s1"), snap, now);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is not a plain directory"), std::string::npos) << err.Message();
  EXPECT_EQ(yeld::testing::ReadFileBytes(old), "years of work");
  int entries = 0;
  // One entry is thesis.txt alone; a snapshot or temporary file written through the link would
  // make it two.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(docs)) ++entries;
  EXPECT_EQ(entries, 1) << "nothing was written through the link";
}

}  // namespace
}  // namespace yeld::registration
