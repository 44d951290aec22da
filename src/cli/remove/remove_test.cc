/*
 * Checks the path helpers the deletion commands share against real files: which operands with ".."
 * pass, what DeletionPath hands back, and how objects and empty directories are told apart. Each
 * test runs with its own temporary folder as the current directory, so relative operands resolve
 * there.
 */
#include "cli/remove/remove.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/remove/objects.h"
#include "support/temp_dir.h"

namespace yeld::cli::remove {
namespace {

namespace fsys = std::filesystem;

// Runs a check from inside the folder, as the commands check relative operands.
class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fsys::current_path();
    fsys::current_path(dir_.path());
  }
  // Leaves the folder before dir_ is destroyed; Windows does not remove a directory that is still
  // a process's current one.
  void TearDown() override { fsys::current_path(previous_); }
  void File(const std::string& rel) { std::ofstream(dir_ / rel).put('x'); }

  yeld::testing::TempDir dir_;
  fsys::path previous_;
};

TEST_F(InFolder, ParentTraversalNeedsRealFoldersBeforeTheLastDotDot) {
  fsys::create_directories(dir_ / "a" / "b");
  File("file");
  // Creating a link can fail, on Windows for want of the privilege; only the link case is then
  // left out.
  const bool links = [&] {
    std::error_code ec;
    fsys::create_directory_symlink(dir_ / "a" / "b", dir_ / "link", ec);
    return !ec;
  }();
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"a/b/../c", ""},              // c itself is not looked at
      {"a/../file", ""},
      {"../x", ""},                  // a leading ".." has nothing before it
      {"plain/name", ""},
      {"missing/../file", "No such file or directory"},
      {"file/../file", "No such file or directory"},
      {"a/missing/../../file", "No such file or directory"},
      {"a/./b/../..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckParentTraversal(c.path).Message(), c.error);
  }
  // The link leads to a/b, so the system would take "link/.." as a, while the text says the test
  // folder. That is why a link is refused even though its target is a directory.
  if (links) {
    EXPECT_EQ(CheckParentTraversal("link/../file").Message(), "No such file or directory");
  }
  const std::string abs = (dir_ / "a" / "b").string() + "/../x";
  EXPECT_EQ(CheckParentTraversal(abs).Message(), "");
  EXPECT_EQ(CheckParentTraversal((dir_ / "nope").string() + "/../x").Message(),
            "No such file or directory");
}

TEST_F(InFolder, DeletionPathIsAbsoluteAndCarriesTheTraversalCheck) {
  // The call succeeds although the path is refused: the outer error is for making the path
  // absolute, the refusal travels in second.
  auto got = DeletionPath("missing/../x");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(fsys::path(got->first).is_absolute());
  EXPECT_EQ(got->second.Message(), "No such file or directory");
}

TEST_F(InFolder, ObjectsAreLookedUpWithoutFollowingLinks) {
  fsys::create_directory(dir_ / "d");
  fsys::create_directory(dir_ / "full");
  // A single dot file is enough for the directory to count as not empty.
  File("full/.hidden");
  File("f");
  auto dir = LookupObject((dir_ / "d").string(), false);
  auto file = LookupObject((dir_ / "f").string(), false);
  // A missing path is a successful lookup of kind kMissing, not an error.
  auto none = LookupObject((dir_ / "none").string(), false);
  ASSERT_TRUE(dir && file && none);
  EXPECT_EQ(dir->kind, ObjectKind::kDirectory);
  EXPECT_EQ(file->kind, ObjectKind::kRegular);
  EXPECT_EQ(none->kind, ObjectKind::kMissing);

  std::error_code ec;
  fsys::create_directory_symlink(dir_ / "d", dir_ / "to-d", ec);
  if (!ec) {
    // The flag decides about links: false reports the link itself, true the directory it leads to.
    EXPECT_EQ(LookupObject((dir_ / "to-d").string(), false)->kind, ObjectKind::kLink);
    EXPECT_EQ(LookupObject((dir_ / "to-d").string(), true)->kind, ObjectKind::kDirectory);
  }

  EXPECT_EQ(EmptyDirectory((dir_ / "d").string()).Message(), "");
  EXPECT_EQ(EmptyDirectory((dir_ / "full").string()).Message(), "Directory not empty");
  EXPECT_TRUE(EmptyDirectory((dir_ / "none").string()));
}

}  // namespace
}  // namespace yeld::cli::remove
