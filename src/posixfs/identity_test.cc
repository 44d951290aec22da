#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "posixfs/internal.h"
#include "posixfs/test_fixture.h"
#include "support/bind_mount.h"
#include "support/child.h"

namespace yeld::posixfs::testing {
namespace {

using IdentityTest = Tree;

bool birthTimeReported(const std::string& path) {
  struct statx sx {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
         (sx.stx_mask & STATX_BTIME);
}

TEST_F(IdentityTest, IdentityIsMountPointDeviceAndInode) {
  File("f.txt");
  struct stat st {};
  ASSERT_EQ(::lstat(P("f.txt").c_str(), &st), 0);
  fs::Identity id = Id("f.txt");
  EXPECT_EQ(id.Serial, static_cast<std::uint64_t>(st.st_dev));
  ASSERT_EQ(id.FileID.size(), 32u);
  EXPECT_EQ(id.FileID.substr(0, 16), fmt::format("{:016x}", static_cast<std::uint64_t>(st.st_ino)));
  EXPECT_EQ(id.FileID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id.Volume, VolumeRoot(P("f.txt")));
  EXPECT_EQ(id.Volume.back(), '/');
  EXPECT_EQ(VolumeRoot("/"), "/");
  // A folder that is the root of another mount belongs to that mount.
  struct stat shm {};
  if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != st.st_dev) {
    EXPECT_EQ(VolumeRoot("/dev/shm/x"), "/dev/shm/");
    EXPECT_EQ(VolumeRoot("/dev/shm"), "/dev/shm/");
  }
  // The same object through a relative or unclean spelling has the same identity.
  std::string cwd = stdfs::current_path().string();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto rel = fs_.Identify("./sub/../f.txt");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rel) << Text(rel);
  EXPECT_EQ(*rel, id);
}

// The file ID is the inode and the birth time in nanoseconds, 16 lowercase hex digits each; a
// birth time the system did not report counts as zero, whatever the buffer holds.
TEST(FileIDTest, InodeAndBirthAsFixedWidthHex) {
  struct Case {
    std::uint64_t ino;
    bool birth;
    std::int64_t sec;
    std::uint32_t nsec;
    std::string want;
  };
  const Case cases[] = {
      {0, false, 0, 0, "00000000000000000000000000000000"},
      {0x4d2, true, 1, 5, "00000000000004d2000000003b9aca05"},
      {0xfedcba9876543210, true, 0, 0xabc, "fedcba98765432100000000000000abc"},
      {~std::uint64_t{0}, false, 7, 7, "ffffffffffffffff0000000000000000"},
  };
  for (const auto& c : cases) {
    internal::Stat st;
    st.sx.stx_ino = c.ino;
    st.sx.stx_mask = STATX_INO | (c.birth ? STATX_BTIME : 0);
    st.sx.stx_btime.tv_sec = c.sec;
    st.sx.stx_btime.tv_nsec = c.nsec;
    EXPECT_EQ(st.fileID(), c.want) << c.ino;
  }
}

// Bind-mounts args[0] onto args[1], then checks the volumes of what lies in and around it,
// asked in an order that a remembered mount point must not confuse: 0 when every answer is right.
YELD_CHILD(identity_in_bind_mount) {
  FS fs;
  auto outer = fs.Identify(args[0] + "/f.txt");
  if (!outer) return 2;
  if (Error err = yeld::testing::BindMountPrivately(args[0], args[1])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return yeld::testing::kNoMountNamespace;
  }
  auto report = [](const char* what, const Result<fs::Identity>& id, const std::string& want) {
    if (id && id->Volume == want) return true;
    std::fprintf(stderr, "%s: %s\n", what, id ? id->Volume.c_str() : id.error().Message().c_str());
    return false;
  };
  if (!report("inside", fs.Identify(args[1] + "/f.txt"), args[1] + "/")) return 1;
  if (!report("outside again", fs.Identify(args[0] + "/f.txt"), outer->Volume)) return 3;
  if (::symlink((args[1] + "/f.txt").c_str(), args[2].c_str()) != 0) return 4;
  if (!report("through a link", fs.IdentifyFollowing(args[2]), args[1] + "/")) return 5;
  // A name not made yet lies on the volume of the folder it would go in, a linked folder's
  // being its target's.
  const std::string folderLink = args[2] + "-folder";
  if (::symlink(args[1].c_str(), folderLink.c_str()) != 0) return 4;
  for (const std::string& missing : {args[1] + "/new", folderLink + "/new"}) {
    const std::string volume = VolumeRoot(missing);
    if (volume == args[1] + "/") continue;
    std::fprintf(stderr, "%s: %s\n", missing.c_str(), volume.c_str());
    return 8;
  }
  if (::umount(args[1].c_str()) != 0) return 6;
  if (!report("after the unmount", fs.Identify(args[1]), outer->Volume)) return 7;
  return 0;
}

// Renames out of a bind mount fail as between file systems, though the device is the same.
TEST_F(IdentityTest, AnObjectUnderABindMountIsOnTheBindMountsVolume) {
  File("source/f.txt");
  Mkdir("view");
  auto child = yeld::testing::ChildProcess::Start("identity_in_bind_mount",
                                                  {P("source"), P("view"), P("link")});
  ASSERT_TRUE(child) << child.error().Message();
  const int status = child->Wait();
  if (status == yeld::testing::kNoMountNamespace) GTEST_SKIP() << "mount namespaces are missing";
  EXPECT_EQ(status, 0);
}

TEST_F(IdentityTest, RecreatedFileUnderThePinnedNameIsAnotherObject) {
  File("f");
  if (!birthTimeReported(P("f"))) GTEST_SKIP() << "the file system reports no birth time";
  bool inodeReused = false;
  for (int i = 0; i < 20; ++i) {
    fs::Identity before = Id("f");
    stdfs::remove(P("f"));
    File("f");
    fs::Identity after = Id("f");
    EXPECT_NE(before, after) << "a recreated file must not pass as the pinned one";
    inodeReused = inodeReused || before.FileID.substr(0, 16) == after.FileID.substr(0, 16);
  }
  RecordProperty("inode_reused", inodeReused ? "yes" : "no");
}

TEST_F(IdentityTest, MissingObjectsAndLinks) {
  File("real/f.txt");
  Symlink(P("real"), "link");
  Symlink(P("nowhere"), "dangling");

  auto missing = fs_.Identify(P("nofolder/x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << Text(missing);
  EXPECT_TRUE(Is(fs_.Identify(P("real/f.txt/x")).error(), fs::ErrNotFound));
  EXPECT_TRUE(Is(fs_.Identify(std::string("a\0b", 3)).error(), fs::ErrNotFound));

  // Following keeps the system's own error.
  auto following = fs_.IdentifyFollowing(P("nofolder/x"));
  ASSERT_FALSE(following);
  EXPECT_FALSE(Is(following.error(), fs::ErrNotFound));
  EXPECT_EQ(Errno(following.error()), ENOENT);

  // A link is itself the object; following it reaches the target's identity.
  fs::Identity link = Id("link");
  fs::Identity target = Id("real");
  EXPECT_NE(link, target);
  auto followed = fs_.IdentifyFollowing(P("link"));
  ASSERT_TRUE(followed) << Text(followed);
  EXPECT_EQ(*followed, target);
  EXPECT_TRUE(fs_.Identify(P("dangling")));
}

TEST_F(IdentityTest, InspectModes) {
  File("file");
  Mkdir("dir");
  Symlink(P("dir"), "dirlink");
  Symlink(P("nowhere"), "dangling");
  // A pipe is neither a link nor a folder to Inspect, as a socket file is on Windows.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    fs::Mode mode;
  };
  for (const Case& c : {Case{"file", 0}, Case{"dir", fs::ModeDir}, Case{"dirlink", fs::ModeSymlink},
                        Case{"dangling", fs::ModeSymlink}, Case{"fifo", 0}}) {
    auto ins = fs_.Inspect(P(c.name));
    ASSERT_TRUE(ins) << c.name << ": " << Text(ins);
    EXPECT_EQ(ins->Mode, c.mode) << c.name;
    EXPECT_EQ(ins->Identity, Id(c.name)) << c.name;
  }
  // The hard-link analysis still counts it as an object it cannot vouch for.
  auto pipe = fs_.InspectHardlinks(P("fifo"));
  ASSERT_TRUE(pipe) << Text(pipe);
  EXPECT_EQ(pipe->Mode, fs::ModeIrregular);
}

TEST_F(IdentityTest, HardLinkedFileIsRefusedWhereTheContractRefusesIt) {
  File("a", "content");
  ASSERT_EQ(::link(P("a").c_str(), P("b").c_str()), 0);

  auto id = fs_.Identify(P("a"));
  ASSERT_FALSE(id);
  EXPECT_EQ(Text(id), "it has 2 hard links: unsafe to recycle");
  EXPECT_TRUE(Is(id.error(), fs::ErrUnsafeToRecycle));
  EXPECT_FALSE(fs_.Inspect(P("b")));
  EXPECT_TRUE(fs_.IdentifyFollowing(P("a")));

  auto ins = fs_.InspectHardlinks(P("a"));
  ASSERT_TRUE(ins) << Text(ins);
  EXPECT_EQ(ins->Links, 2u);
  EXPECT_EQ(ins->Mode, 0u);
  auto names = fs_.HardlinkNames(P("a"));
  ASSERT_FALSE(names);
  EXPECT_TRUE(Is(names.error(), fs::ErrUnsupported)) << Text(names);

  // One name is listed as the path itself; a folder counts as one name.
  ASSERT_EQ(::unlink(P("b").c_str()), 0);
  names = fs_.HardlinkNames(P("a"));
  ASSERT_TRUE(names) << Text(names);
  EXPECT_EQ(*names, std::vector<std::string>{P("a")});
  Mkdir("d/e");
  auto dir = fs_.InspectHardlinks(P("d"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Links, 1u);
}

TEST_F(IdentityTest, OpenByFileIDIsUnsupported) {
  File("f");
  fs::Identity id = Id("f");
  auto loc = fs_.Locate(id);
  ASSERT_FALSE(loc);
  EXPECT_TRUE(Is(loc.error(), fs::ErrUnsupported));
  fs::Identity bad = id;
  bad.FileID = bad.FileID.substr(2);
  EXPECT_EQ(Text(fs_.Locate(bad)), "bad file ID \"" + bad.FileID + "\"");
  EXPECT_TRUE(Is(fs_.FindRestored(Id(""), id).error(), fs::ErrUnsupported));
  EXPECT_TRUE(Is(fs_.CheckWatchClosed(P("f"), id, false), fs::ErrUnsupported));
  fs::FS& contract = fs_;
  EXPECT_EQ(dynamic_cast<fs::FileAncestryOpener*>(&contract), nullptr)
      << "Linux cannot keep a folder chain from being renamed, so it offers no ancestry";
  EXPECT_NE(dynamic_cast<fs::HardlinkInspector*>(&contract), nullptr);
}

// Linux locates nothing by file ID, but a malformed ID is still named as such: 32 hexadecimal
// digits in either case pass, anything else does not.
TEST_F(IdentityTest, LocateTellsAMalformedFileIDFromAnUnsupportedOne) {
  File("f");
  const fs::Identity id = Id("f");
  std::string upper = id.FileID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string fileID;
    bool wellFormed;
  };
  const Case cases[] = {
      {id.FileID, true},
      {upper, true},
      {std::string(32, 'F'), true},
      {id.FileID.substr(1), false},
      {id.FileID + "0", false},
      {fmt::format("g{}", id.FileID.substr(1)), false},
      {id.FileID.substr(0, 31) + " ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileID);
    fs::Identity asked = id;
    asked.FileID = c.fileID;
    auto loc = fs_.Locate(asked);
    ASSERT_FALSE(loc);
    if (c.wellFormed) {
      EXPECT_TRUE(Is(loc.error(), fs::ErrUnsupported)) << loc.error().Message();
    } else {
      EXPECT_FALSE(Is(loc.error(), fs::ErrUnsupported));
      EXPECT_EQ(Text(loc), fmt::format("bad file ID \"{}\"", c.fileID));
    }
  }
}

TEST_F(IdentityTest, RealPathAndResolve) {
  File("real/f.txt");
  Symlink(P("real"), "link");
  Symlink("f.txt", "real/flink");
  struct Case {
    std::string path;
    bool follow;
    std::string want;
  };
  const Case cases[] = {
      {P("link/f.txt"), false, P("real/f.txt")},
      {P("link"), false, P("link")},  // a final link is not followed
      {P("link"), true, P("real")},
      {P("link/flink"), false, P("real/flink")},
      {P("link/flink"), true, P("real/f.txt")},
      {P("real/../real/./f.txt"), false, P("real/f.txt")},
      {"/", false, "/"},
  };
  for (const auto& c : cases) {
    auto got = c.follow ? fs_.Resolve(c.path) : fs_.RealPath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << Text(got);
    EXPECT_EQ(*got, c.want) << c.path << (c.follow ? " following" : "");
  }
  auto missing = fs_.RealPath(P("none/x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(Errno(missing.error()), ENOENT);
}

// Resolved together, each path gets what RealPath gives it alone: through a linked folder, a
// final link kept, an error as RealPath words it, paths of other folders among them, and the
// names of folders that are gone, that are files, or links to a file or to nothing, and of a
// folder whose spelling is too long to be examined.
TEST_F(IdentityTest, RealPathsAnswerAsRealPath) {
  File("real/a");
  File("real/b");
  File("other/c");
  Symlink(P("real"), "link");
  Symlink("a", "real/alink");
  Symlink(P("nowhere"), "dangling");
  std::vector<std::string> paths = {
      P("link/a"),        P("real/b"),        P("other/c"),       P("link/alink"),
      P("link/missing"),  P("real/a"),        "/",                P("none/x"),
      P("link/b"),        P("none/y"),        P("gone/deep/x"),   P("gone/deep/y"),
      P("real/a/x"),      P("real/a/y"),      P("link/alink/x"),  P("link/alink/y"),
      P("dangling/x"),    P("dangling/y"),
  };
  // A folder that is gone whose spelling leaves room for one more name of one letter: a longer
  // one makes a path too long to examine.
  const std::size_t room = PATH_MAX - 3;
  std::string spelt = P("long");
  while (room - spelt.size() > 102) spelt.append(1, '/').append(100, 'd');
  const std::size_t last = room - spelt.size() - 1;
  spelt.append(1, '/').append(last, 'e');
  ASSERT_EQ(spelt.size(), room);
  paths.push_back(spelt + "/x");
  paths.push_back(spelt + "/yy");
  const std::vector<Result<std::string>> got = fs_.RealPaths(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Result<std::string> alone = fs_.RealPath(paths[i]);
    EXPECT_EQ(Text(got[i]), Text(alone)) << paths[i];
    if (alone && got[i]) {
      EXPECT_EQ(*got[i], *alone) << paths[i];
    }
  }
  EXPECT_EQ(*got[0], P("real/a"));
  EXPECT_EQ(*got[3], P("real/alink"));
}

// Options whose file system moves "dir" into "elsewhere" while its children are examined,
// leaving a link to it in its place.
class MovedFolder : public IdentityTest {
 protected:
  Options movedWhileExamined() {
    Options opts;
    opts.RaceHook = [this](std::string_view point, const std::string&) {
      if (point != "real-paths") return;
      stdfs::rename(P("dir"), P("elsewhere/dir"));
      stdfs::create_directory_symlink(P("elsewhere/dir"), P("dir"));
    };
    return opts;
  }
};

// Identified together, each path gets what Identify gives it alone and, once identified, what
// RealPath gives it: the cases above, and a file of two links, which Identify refuses.
TEST_F(IdentityTest, IdentifyInFoldersAnswersAsIdentifyAndRealPath) {
  File("real/a");
  File("real/b");
  File("other/c");
  File("real/linked");
  ASSERT_EQ(::link(P("real/linked").c_str(), P("other/linked").c_str()), 0);
  Symlink(P("real"), "link");
  Symlink("a", "real/alink");
  const std::vector<std::string> paths = {
      P("link/a"),  P("real/b"), P("other/c"),     P("link/alink"),  P("link/missing"),
      P("real/a"),  "/",         P("none/x"),      P("link/linked"), P("real/linked"),
      P("link/b"),  P("other"),  P("other/linked"),
  };
  const auto got = fs_.IdentifyInFolders(paths);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::FS::IdentifiedPath& look = (*got)[i];
    const Result<fs::Identity> alone = fs_.Identify(paths[i]);
    EXPECT_EQ(Text(look.identity), Text(alone)) << paths[i];
    if (!alone) {
      EXPECT_FALSE(look.identity) << paths[i];
      EXPECT_FALSE(look.real) << paths[i];
      continue;
    }
    ASSERT_TRUE(look.identity) << paths[i];
    EXPECT_EQ(*look.identity, *alone) << paths[i];
    EXPECT_EQ(look.identity->Volume, alone->Volume) << paths[i];
    ASSERT_TRUE(look.real) << paths[i];
    const Result<std::string> real = fs_.RealPath(paths[i]);
    EXPECT_EQ(Text(*look.real), Text(real)) << paths[i];
  }
  EXPECT_EQ(*(*got)[0].real, P("real/a"));
  EXPECT_FALSE((*got)[9].identity);
}

// The objects of a folder moved away meanwhile are identified and resolved again where they are.
TEST_F(MovedFolder, IdentifyInFoldersOfAFolderMovedMeanwhileLooksAgain) {
  File("dir/a");
  File("dir/b");
  Mkdir("elsewhere");
  const fs::Identity a = Id("dir/a");
  FS racy(movedWhileExamined());
  const auto got = racy.IdentifyInFolders({P("dir/a"), P("dir/b")});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& look : *got) {
    ASSERT_TRUE(look.identity) << Text(look.identity);
    ASSERT_TRUE(look.real && *look.real) << (look.real ? Text(*look.real) : "no real path");
  }
  EXPECT_EQ(*(*got)[0].identity, a);
  EXPECT_EQ(**(*got)[0].real, P("elsewhere/dir/a"));
  EXPECT_EQ(**(*got)[1].real, P("elsewhere/dir/b"));
}

// A folder moved away while its children were examined, a link to it left in its place: the
// children are no longer where the folder's first path said, and are resolved again.
TEST_F(MovedFolder, RealPathsOfAFolderMovedMeanwhileAreResolvedAgain) {
  File("dir/a");
  File("dir/b");
  Mkdir("elsewhere");
  FS racy(movedWhileExamined());
  const std::vector<Result<std::string>> got = racy.RealPaths({P("dir/a"), P("dir/b")});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(*got[0], P("elsewhere/dir/a"));
  EXPECT_EQ(*got[1], P("elsewhere/dir/b"));
}

// A folder of many children is examined in parts on several threads; a part that ends after the
// folder moved resolves its children again, like a folder examined in one piece.
// A folder that cannot be opened when its names are first looked at, and is there by the time
// they are answered, is not taken for gone: its names are resolved alone.
TEST_F(IdentityTest, RealPathsOfAFolderMadeMeanwhileAreResolvedAgain) {
  File("dir/a");
  File("dir/b");
  Options opts;
  opts.RaceHook = [&](std::string_view point, const std::string& dir) {
    if (point == "real-paths" && dir == P("dir")) {
      File("late/x");
      File("late/y");
    }
  };
  FS racy(opts);
  // The folders are looked at in the order first met: "late" before "dir".
  const std::vector<Result<std::string>> got =
      racy.RealPaths({P("late/x"), P("late/y"), P("dir/a"), P("dir/b"), P("late/z")});
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0]) << Text(got[0]);
  EXPECT_EQ(*got[0], P("late/x"));
  ASSERT_TRUE(got[1]) << Text(got[1]);
  EXPECT_EQ(*got[1], P("late/y"));
  EXPECT_EQ(*got[2], P("dir/a"));
  EXPECT_EQ(Text(got[4]), Text(racy.RealPath(P("late/z"))));
}

TEST_F(IdentityTest, RealPathsOfALargeFolderMovedMeanwhileAreResolvedAgain) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("dir/f{:03d}", i);
    File(name);
    paths.push_back(P(name));
  }
  paths.push_back(P("other/a"));
  File("other/a");
  Mkdir("elsewhere");
  std::once_flag moved;
  Options opts;
  opts.RaceHook = [&](std::string_view point, const std::string& dir) {
    if (point != "real-paths" || dir != P("dir")) return;
    // Every part waits here until the folder has moved.
    std::call_once(moved, [&] {
      stdfs::rename(P("dir"), P("elsewhere/dir"));
      stdfs::create_directory_symlink(P("elsewhere/dir"), P("dir"));
    });
  };
  FS racy(opts);
  const std::vector<Result<std::string>> got = racy.RealPaths(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(got[i]) << Text(got[i]);
    EXPECT_EQ(*got[i], P(fmt::format("elsewhere/dir/f{:03d}", i)));
  }
  ASSERT_TRUE(got.back()) << Text(got.back());
  EXPECT_EQ(*got.back(), P("other/a"));
}

// An absolute path is made absolute as cleaning it would, whether or not it needs cleaning.
TEST(AbsTest, AbsolutePathsComeBackCleaned) {
  for (const std::string p :
       {"/", "//", "/a", "/a/", "/a//b", "/a/./b", "/a/../b", "/a/.b", "/a/..b", "/a/...", "/.",
        "/..", "/a/.", "/a/b/..", "/a/b/../", "/.a", "/a./b", "/a/b/c"}) {
    auto abs = internal::Abs(p);
    ASSERT_TRUE(abs) << p;
    EXPECT_EQ(*abs, pathutil::posix::Clean(p)) << p;
  }
}

TEST_F(IdentityTest, SameNameIsExact) {
  EXPECT_EQ(fs_.SameName("Readme", "Readme"), true);
  EXPECT_EQ(fs_.SameName("Readme", "README"), false);
  EXPECT_EQ(fs_.SameName("é", "e\xCC\x81"), false);
  EXPECT_FALSE(fs_.SameName(std::string("a\0b", 3), "a"));
}

TEST_F(IdentityTest, LongPath) {
  File("dir/f.txt");
  File("hard");
  ASSERT_EQ(::link(P("hard").c_str(), P("hard2").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // "" when it must fail
    std::string error;
  };
  const Case cases[] = {
      {P("dir/./f.txt"), P("dir/f.txt"), ""},
      {P("dir/new/deeper"), P("dir/new/deeper"), ""},  // missing tail kept as written
      {P("dir") + "/", P("dir") + "/", ""},
      {P("dir/missing") + "/", P("dir/missing") + "/", ""},
      {P("dir/f.txt") + "/", "", P("dir/f.txt") + "/ is not a directory: unsafe to recycle"},
      {P("hard"), "", "it has 2 hard links: unsafe to recycle"},
  };
  for (const auto& c : cases) {
    auto got = fs_.LongPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(Text(got), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << Text(got);
    EXPECT_EQ(got->Path, c.want);
    EXPECT_TRUE(got->Verified) << c.path;
  }
  auto nul = fs_.LongPath(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(Is(nul.error(), fs::ErrUnsafeToRecycle));
}

}  // namespace
}  // namespace yeld::posixfs::testing
