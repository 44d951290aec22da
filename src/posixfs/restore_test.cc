// Restore parents on real files.
//
// Weaker than on Windows, and so tested as such: a created folder is removed again by its name
// in the folder it was made in, after checking that the name still holds that folder; a folder
// that was moved away meanwhile is left alone instead of being deleted by handle.
#include <unistd.h>

#include "errors/quote.h"

#include "posixfs/test_fixture.h"
#include "support/bind_mount.h"

namespace yeld::posixfs::testing {
namespace {

using RestoreTest = Tree;

TEST_F(RestoreTest, OpenRestoreParentPinsOnlyARealFolder) {
  Mkdir("real/sub");
  File("file");
  Symlink(P("real"), "dirlink");
  Symlink(P("file"), "filelink");
  struct Case {
    std::string rel;
    std::string kind;
    std::string at;  // the path the error names
  };
  for (const Case& c : {Case{"file", "not_directory", "file"}, Case{"dirlink", "pinned", "dirlink"},
                        Case{"filelink", "not_directory", "filelink"},
                        // No link on the way is followed either.
                        Case{"dirlink/sub", "link", "dirlink"}}) {
    auto parent = fs_.OpenRestoreParent(P(c.rel));
    ASSERT_FALSE(parent) << c.rel;
    const auto* rpe = As<fs::RestoreParentError>(parent.error());
    ASSERT_NE(rpe, nullptr) << Text(parent);
    EXPECT_EQ(rpe->Kind, c.kind) << c.rel;
    EXPECT_EQ(rpe->Path, P(c.at));
    EXPECT_TRUE(Is(parent.error(), fs::ErrUnsafeToRecycle));
  }
  EXPECT_EQ(Errno(fs_.OpenRestoreParent(P("missing")).error()), ENOENT);

  auto parent = fs_.OpenRestoreParent(P("dirlink/.."));
  ASSERT_TRUE(parent) << Text(parent);
  EXPECT_EQ((*parent)->Path(), root);
  EXPECT_EQ((*parent)->Identity(), Id(""));
  EXPECT_FALSE((*parent)->Rollback()) << "an opened folder has nothing to roll back";
  EXPECT_FALSE((*parent)->Close());
}

TEST_F(RestoreTest, MkdirRestoreParent) {
  Mkdir("base/existing");
  File("base/afile");
  Symlink(P("base/existing"), "base/alink");
  auto base = fs_.OpenRestoreParent(P("base"));
  ASSERT_TRUE(base) << Text(base);

  auto existing = fs_.MkdirRestoreParent(**base, "existing");
  ASSERT_TRUE(existing) << Text(existing);
  EXPECT_EQ((*existing)->Path(), P("base/existing"));
  EXPECT_EQ((*existing)->Identity(), Id("base/existing"));
  EXPECT_FALSE((*existing)->Rollback());
  EXPECT_TRUE(Exists("base/existing")) << "a folder that was there is never rolled back";

  auto file = fs_.MkdirRestoreParent(**base, "afile");
  ASSERT_FALSE(file);
  EXPECT_EQ(Errno(file.error()), ENOTDIR) << Text(file);
  auto link = fs_.MkdirRestoreParent(**base, "alink");
  EXPECT_EQ(Text(link), "restore child is a reparse point: unsafe to recycle");

  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(Text(fs_.MkdirRestoreParent(**base, bad)), "invalid restore child: unsafe to recycle")
        << Quote(bad);
  }
  EXPECT_FALSE(Exists("base/a"));

  // Colons and backslashes are ordinary in Linux names.
  auto colon = fs_.MkdirRestoreParent(**base, "a:b\\c");
  ASSERT_TRUE(colon) << Text(colon);
  EXPECT_TRUE(stdfs::is_directory(P("base/a:b\\c")));
  EXPECT_FALSE((*colon)->Rollback());
  EXPECT_FALSE(Exists("base/a:b\\c")) << "a created folder is rolled back";
  EXPECT_FALSE((*colon)->Rollback()) << "a second rollback has nothing left to do";

  auto created = fs_.MkdirRestoreParent(**base, "new");
  ASSERT_TRUE(created) << Text(created);
  File("base/new/written-meanwhile");
  Error kept = (*created)->Rollback();
  EXPECT_EQ(Text(kept).rfind("rollback kept nonempty created directory " + P("base/new") + ": ", 0), 0u)
      << Text(kept);
  EXPECT_TRUE(Exists("base/new/written-meanwhile"));

  // A created folder moved away and replaced by another of the same name is never removed.
  auto moved = fs_.MkdirRestoreParent(**base, "moved");
  ASSERT_TRUE(moved) << Text(moved);
  stdfs::rename(P("base/moved"), P("base/moved-away"));
  Mkdir("base/moved");
  EXPECT_TRUE(Is((*moved)->Rollback(), fs::ErrUnsafeToRecycle));
  EXPECT_TRUE(Exists("base/moved"));
  EXPECT_TRUE(Exists("base/moved-away"));
}

// A folder that is a bind mount of the same file system shows what lies elsewhere: a restore
// never goes into it, though its device is the parent's.
TEST_F(RestoreTest, MkdirRestoreParentRefusesABindMountedFolder) {
  if (Error err = yeld::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << err.Message();
  Mkdir("elsewhere");
  Mkdir("base/mounted");
  yeld::testing::ScopedBindMount mount;
  if (Error err = mount.Mount(P("elsewhere"), P("base/mounted"))) GTEST_SKIP() << err.Message();
  auto base = fs_.OpenRestoreParent(P("base"));
  ASSERT_TRUE(base) << Text(base);
  auto child = fs_.MkdirRestoreParent(**base, "mounted");
  ASSERT_FALSE(child);
  EXPECT_TRUE(Is(child.error(), fs::ErrUnsafeToRecycle)) << Text(child);
  EXPECT_EQ(Text(child), "restore child " + P("base/mounted") +
                             " is on another volume: unsafe to recycle");
}

TEST_F(RestoreTest, MovePinnedIntoThePinnedFolder) {
  File("grave/obj", "tracked");
  File("home/taken", "other");
  fs::Identity id = Id("grave/obj");
  auto parent = fs_.OpenRestoreParent(P("home"));
  ASSERT_TRUE(parent) << Text(parent);

  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "x/y"}) {
    EXPECT_EQ(Text(fs_.MovePinnedInto(P("grave/obj"), id, **parent, bad)),
              "invalid restore parent or filename: unsafe to recycle");
  }
  auto taken = fs_.MovePinnedInto(P("grave/obj"), id, **parent, "taken");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), fs::ErrAlreadyExists)) << Text(taken);
  EXPECT_EQ(Read("grave/obj"), "tracked");
  EXPECT_EQ(Read("home/taken"), "other");

  // The folder was renamed after it was pinned: the object still lands in it.
  stdfs::rename(P("home"), P("home-renamed"));
  auto moved = fs_.MovePinnedInto(P("grave/obj"), id, **parent, "obj");
  ASSERT_TRUE(moved) << Text(moved);
  EXPECT_EQ(*moved, P("home-renamed/obj"));
  EXPECT_EQ(Read("home-renamed/obj"), "tracked");
  EXPECT_FALSE(Exists("grave/obj"));
}

TEST_F(RestoreTest, MovePinnedIntoRefusesOtherObjectsAndForeignParents) {
  File("grave/obj", "tracked");
  Mkdir("home");
  fs::Identity id = Id("grave/obj");
  auto parent = fs_.OpenRestoreParent(P("home"));
  ASSERT_TRUE(parent);
  stdfs::remove(P("grave/obj"));
  File("grave/obj", "recreated");
  EXPECT_EQ(Text(fs_.MovePinnedInto(P("grave/obj"), id, **parent, "obj")),
            P("grave/obj") + " is no longer the tracked object; locate it again");
  EXPECT_FALSE(Exists("home/obj"));

  class Foreign : public fs::RestoreParent {
   public:
    Error Close() override { return Error(); }
    fs::Identity Identity() const override { return {}; }
    std::string Path() const override { return "/"; }
    Error Rollback() override { return Error(); }
  } foreign;
  EXPECT_EQ(Text(fs_.MovePinnedInto(P("grave/obj"), Id("grave/obj"), foreign, "obj")),
            "invalid restore parent or filename: unsafe to recycle");
  EXPECT_EQ(Text(fs_.MkdirRestoreParent(foreign, "x")), "invalid restore child: unsafe to recycle");
}

// A resurrection recreates the missing folders of the original location and, when the move
// fails, removes exactly what it created.
TEST_F(RestoreTest, RestoreRecreatesParentsAndRollsBackWhenTheMoveFails) {
  File("grave/obj", "tracked");
  Mkdir("home");
  fs::Identity id = Id("grave/obj");

  auto home = fs_.OpenRestoreParent(P("home"));
  ASSERT_TRUE(home) << Text(home);
  auto a = fs_.MkdirRestoreParent(**home, "a");
  ASSERT_TRUE(a) << Text(a);
  auto b = fs_.MkdirRestoreParent(**a, "b");
  ASSERT_TRUE(b) << Text(b);
  EXPECT_EQ((*b)->Path(), P("home/a/b"));

  // Something replaced the grave object: the move must fail and undo the new folders.
  stdfs::rename(P("grave/obj"), P("grave/obj-aside"));
  File("grave/obj", "intruder");
  auto moved = fs_.MovePinnedInto(P("grave/obj"), id, **b, "obj");
  ASSERT_FALSE(moved);
  for (auto* rp : {b->get(), a->get()}) EXPECT_FALSE(rp->Rollback()) << rp->Path();
  EXPECT_FALSE(Exists("home/a"));
  EXPECT_TRUE(Exists("home"));
  EXPECT_EQ(Read("grave/obj"), "intruder");

  // The same chain succeeds once the object is back.
  stdfs::rename(P("grave/obj-aside"), P("grave/obj"));
  auto a2 = fs_.MkdirRestoreParent(**home, "a");
  ASSERT_TRUE(a2) << Text(a2);
  auto done = fs_.MovePinnedInto(P("grave/obj"), id, **a2, "obj");
  ASSERT_TRUE(done) << Text(done);
  EXPECT_EQ(*done, P("home/a/obj"));
  EXPECT_EQ(Read("home/a/obj"), "tracked");
}

}  // namespace
}  // namespace yeld::posixfs::testing
