// Finding an object by its identity where it was last known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posixfs/test_fixture.h"

namespace yeld::posixfs::testing {
namespace {

using LocateTest = Tree;

bool birthTimeReported(const std::string& path) {
  struct statx sx {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
         (sx.stx_mask & STATX_BTIME);
}

// Each case moves "p/a/f" (recorded there) and asks for it with the given hints.
TEST_F(LocateTest, AMovedObjectIsFoundWhereTheHintsLetTheSearchLook) {
  const struct {
    std::string name;
    std::string to;           // where the object goes; "" removes it
    bool project;             // the project root "p" is given
    bool drop_folder;         // "p/a" is removed after the move
    std::string found;        // "" when it must not be found
  } cases[] = {
      {"renamed in its folder", "p/a/g", false, false, "p/a/g"},
      {"moved within the project", "p/b/c/f", true, false, "p/b/c/f"},
      {"outside the recorded folder, no project", "p/b/f", false, false, ""},
      {"its folder is gone: the nearest folder above is searched", "p/f", false, true, "p/f"},
      {"a folder moved with it", "p/b/a2/f", true, false, "p/b/a2/f"},
      {"deleted", "", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("p"));
    File("p/a/f");
    Mkdir("p/b/c");
    const fs::Identity id = Id("p/a/f");
    if (c.to.empty()) {
      stdfs::remove(P("p/a/f"));
    } else if (c.name.starts_with("a folder")) {
      stdfs::rename(P("p/a"), P("p/b/a2"));
    } else {
      stdfs::rename(P("p/a/f"), P(c.to));
    }
    if (c.drop_folder) stdfs::remove_all(P("p/a"));
    const fs::LocateHint hint{c.project ? P("p") : "", P("p/a/f")};
    auto found = fs_.LocateNear(id, hint);
    if (c.found.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_TRUE(Is(found.error(), fs::ErrNotFound)) << Text(found);
    } else {
      ASSERT_TRUE(found) << Text(found);
      EXPECT_EQ(*found, P(c.found));
    }
  }
}

// A file deleted and another made in its place, which Linux may give the freed inode number, is
// not the object: the birth time tells them apart.
TEST_F(LocateTest, ANewFileOnAReusedInodeIsNotTheObject) {
  File("p/f");
  const fs::Identity id = Id("p/f");
  struct stat before {};
  ASSERT_EQ(::lstat(P("p/f").c_str(), &before), 0);
  stdfs::remove(P("p/f"));
  File("p/f", "new");
  struct stat after {};
  ASSERT_EQ(::lstat(P("p/f").c_str(), &after), 0);
  if (after.st_ino == before.st_ino && !birthTimeReported(P("p/f"))) {
    GTEST_SKIP() << "the file system reuses the inode and reports no birth time";
  }
  auto found = fs_.LocateNear(id, {P("p"), P("p/f")});
  ASSERT_FALSE(found) << *found;
  EXPECT_TRUE(Is(found.error(), fs::ErrNotFound)) << Text(found);
}

// Where the search could not look everywhere, "not found" would be a guess: it is an error that
// keeps the caller's record.
TEST_F(LocateTest, ASearchThatCouldNotLookEverywhereIsNoAnswer) {
  File("p/a/f");
  for (int i = 0; i < 20; ++i) File("p/many/" + std::to_string(i));
  const fs::Identity id = Id("p/a/f");
  stdfs::remove(P("p/a/f"));

  FS bounded(Options{.LocateLimit = 10});
  auto limited = bounded.LocateNear(id, {P("p"), P("p/a/f")});
  ASSERT_FALSE(limited);
  EXPECT_FALSE(Is(limited.error(), fs::ErrNotFound)) << Text(limited);
  EXPECT_NE(Text(limited).find("not found among the first 10 entries"), std::string::npos)
      << Text(limited);

  EXPECT_TRUE(Is(fs_.LocateNear(id, {}).error(), fs::ErrUnsupported));
}

TEST_F(LocateTest, AFolderTheSearchCannotReadIsNoAnswer) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its mode says";
  File("p/a/f");
  const fs::Identity id = Id("p/a/f");
  stdfs::remove(P("p/a/f"));
  Mkdir("p/closed");
  ASSERT_EQ(::chmod(P("p/closed").c_str(), 0), 0);
  auto unread = fs_.LocateNear(id, {P("p"), P("p/a/f")});
  ::chmod(P("p/closed").c_str(), 0700);
  ASSERT_FALSE(unread);
  EXPECT_FALSE(Is(unread.error(), fs::ErrNotFound)) << Text(unread);
  EXPECT_NE(Text(unread).find("could not be read"), std::string::npos) << Text(unread);
}

}  // namespace
}  // namespace yeld::posixfs::testing
