#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/open.h"
#include "support/temp_dir.h"

namespace yeld::app {
namespace {

namespace stdfs = std::filesystem;

// The Explorer stamp and log live in the data directory; a link planted at either name must
// never have our text written through it to the file it points at.
TEST(ExplorerFilesTest, ALinkAtTheStampOrTheLogIsNeverWrittenThrough) {
  yeld::testing::TempDir tmp;
  const stdfs::path data = tmp.path() / "data";
  stdfs::create_directories(data);
  const stdfs::path target = tmp.path() / "elsewhere.txt";
  yeld::testing::WriteFileBytes(target, "keep");
  stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write |
                                 stdfs::perms::group_read | stdfs::perms::others_read);
  for (const char* name : {"explorer.stamp", "explorer.log"}) {
    stdfs::create_symlink(target, data / name);
  }

  writeExplorerStamp(data.string(), "14 1700000000 en");
  ::testing::internal::CaptureStderr();
  logExplorerError(data.string(), Error("sync failed"));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(yeld::testing::ReadFileBytes(target), "keep");
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::others_read,
            stdfs::perms::others_read);
  for (const char* name : {"explorer.stamp", "explorer.log"}) {
    EXPECT_TRUE(stdfs::is_symlink(data / name)) << name;
  }
  // The log's line goes to standard error with the reason it could not be appended.
  EXPECT_NE(err.find(" Explorer labels: sync failed; log: open "), std::string::npos) << err;
}

}  // namespace
}  // namespace yeld::app
