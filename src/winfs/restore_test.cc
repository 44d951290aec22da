#include <gtest/gtest.h>

#include <memory>

#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using RestoreTest = WinfsTest;

std::unique_ptr<fs::RestoreParent> pin(fs::FS& fs, const std::string& path) {
  auto parent = fs.OpenRestoreParent(path);
  EXPECT_TRUE(parent) << path << ": " << parent.error().Message();
  return parent ? std::move(*parent) : nullptr;
}

// Rolls a created folder back and releases it. Without POSIX deletion the folder goes only when
// its handle closes, which the rollback reports.
void rollBack(fs::RestoreParent& parent) {
  Error err = parent.Rollback();
  if (err) {
    EXPECT_EQ(err.Message(), "rollback of " + parent.Path() +
                                 " is pending handle closure; POSIX directory deletion is "
                                 "unavailable");
  }
  EXPECT_FALSE(parent.Close());
}

TEST_F(RestoreTest, OpenRestoreParentPinsOnlyRealFolders) {
  std::string dir = NewDir("Original");
  auto parent = pin(fs_, P("original"));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->Path(), dir);
  EXPECT_EQ(parent->Identity(), Id(dir));
  EXPECT_FALSE(parent->Rollback()) << "an existing folder is never removed";
  EXPECT_FALSE(parent->Close());
  EXPECT_TRUE(Exists(dir));

  std::string file = NewFile("file");
  auto refused = fs_.OpenRestoreParent(file);
  ASSERT_FALSE(refused);
  const auto* rpe = As<fs::RestoreParentError>(refused.error());
  ASSERT_NE(rpe, nullptr);
  EXPECT_EQ(rpe->Kind, "not_directory");
  EXPECT_EQ(rpe->Path, file);
  EXPECT_TRUE(Is(refused.error(), fs::ErrUnsafeToRecycle));

  std::string skip = MakeJunction(P("junction"), dir);
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto link = fs_.OpenRestoreParent(P("junction"));
  ASSERT_FALSE(link);
  rpe = As<fs::RestoreParentError>(link.error());
  ASSERT_NE(rpe, nullptr);
  EXPECT_EQ(rpe->Kind, "pinned");
}

TEST_F(RestoreTest, MkdirRestoreParentOpensOrCreates) {
  NewDir("parent");
  NewDir("parent\\existing");
  NewFile("parent\\file");
  auto parent = pin(fs_, P("parent"));
  ASSERT_TRUE(parent);

  auto existing = fs_.MkdirRestoreParent(*parent, "EXISTING");
  ASSERT_TRUE(existing) << existing.error().Message();
  EXPECT_EQ((*existing)->Path(), P("parent\\existing"));
  EXPECT_FALSE((*existing)->Rollback());
  EXPECT_FALSE((*existing)->Close());
  EXPECT_TRUE(Exists(P("parent\\existing")));

  auto created = fs_.MkdirRestoreParent(*parent, "new");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)->Path(), P("parent\\new"));
  EXPECT_EQ((*created)->Identity(), Id(P("parent\\new")));
  rollBack(**created);
  EXPECT_FALSE(Exists(P("parent\\new")));

  auto onFile = fs_.MkdirRestoreParent(*parent, "file");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(ErrorCode(onFile.error()), 267u) << onFile.error().Message();
  EXPECT_FALSE(Is(onFile.error(), fs::ErrUnsafeToRecycle));
}

TEST_F(RestoreTest, MkdirRestoreParentRefusesALinkedChild) {
  std::string outside = NewDir("outside");
  NewDir("parent");
  std::string skip = MakeJunction(P("parent\\child"), outside);
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto parent = pin(fs_, P("parent"));
  ASSERT_TRUE(parent);
  auto child = fs_.MkdirRestoreParent(*parent, "child");
  ASSERT_FALSE(child);
  EXPECT_TRUE(Is(child.error(), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(child.error().Message(), "restore child is a reparse point: unsafe to recycle");
  EXPECT_TRUE(Exists(P("parent\\child"))) << "an existing junction is not rolled back";
}

TEST_F(RestoreTest, PlainNamesOnly) {
  NewDir("parent");
  std::string object = NewFile("object");
  auto parent = pin(fs_, P("parent"));
  ASSERT_TRUE(parent);
  for (const std::string name : {"", ".", "..", "a\\b", "a/b", "a:b"}) {
    auto child = fs_.MkdirRestoreParent(*parent, name);
    ASSERT_FALSE(child) << name;
    EXPECT_EQ(child.error().Message(), "invalid restore child: unsafe to recycle");
    auto moved = fs_.MovePinnedInto(object, Id(object), *parent, name);
    ASSERT_FALSE(moved) << name;
    EXPECT_EQ(moved.error().Message(), "invalid restore parent or filename: unsafe to recycle");
  }
  EXPECT_TRUE(Exists(object));
}

TEST_F(RestoreTest, RollbackKeepsAFolderThatGotContent) {
  NewDir("parent");
  auto parent = pin(fs_, P("parent"));
  ASSERT_TRUE(parent);
  auto created = fs_.MkdirRestoreParent(*parent, "new");
  ASSERT_TRUE(created);
  NewFile("parent\\new\\written-meanwhile");
  Error err = (*created)->Rollback();
  EXPECT_TRUE(err.Message().starts_with("rollback kept nonempty created directory " +
                                        P("parent\\new") + ": "))
      << err.Message();
  EXPECT_FALSE((*created)->Close());
  EXPECT_TRUE(Exists(P("parent\\new\\written-meanwhile")));
}

TEST_F(RestoreTest, MovePinnedIntoMovesIntoThePinnedFolder) {
  NewDir("graveyard");
  std::string object = NewFile("graveyard\\object", "buried");
  fs::Identity id = Id(object);
  NewDir("original");
  auto parent = pin(fs_, P("original"));
  ASSERT_TRUE(parent);
  auto restored = fs_.MovePinnedInto(object, id, *parent, "object");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*restored, P("original\\object"));
  EXPECT_EQ(Id(*restored), id);
  EXPECT_FALSE(Exists(object));
}

TEST_F(RestoreTest, MovePinnedIntoFollowsARenamedFolder) {
  std::string skip = RelativeRenameAfterMoveMissing(NewDir("probe"));
  if (!skip.empty()) GTEST_SKIP() << skip;
  NewDir("graveyard");
  std::string object = NewFile("graveyard\\object", "buried");
  NewDir("original");
  auto parent = pin(fs_, P("original"));
  ASSERT_TRUE(parent);
  // The folder is renamed after it was pinned: the object still lands in it.
  ASSERT_FALSE(Rename(P("original"), P("renamed")));
  auto restored = fs_.MovePinnedInto(object, Id(object), *parent, "object");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*restored, P("renamed\\object"));
  EXPECT_EQ(ReadFile(P("renamed\\object")).value_or(""), "buried");
}

TEST_F(RestoreTest, MovePinnedIntoNeverReplaces) {
  NewDir("graveyard");
  std::string object = NewFile("graveyard\\object", "buried");
  NewDir("original");
  NewFile("original\\object", "newer");
  auto parent = pin(fs_, P("original"));
  ASSERT_TRUE(parent);
  auto moved = fs_.MovePinnedInto(object, Id(object), *parent, "object");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), fs::ErrAlreadyExists)) << moved.error().Message();
  EXPECT_EQ(ReadFile(object).value_or(""), "buried");
  EXPECT_EQ(ReadFile(P("original\\object")).value_or(""), "newer");
}

// A resurrection recreates the missing folders; when its move fails it removes exactly what it
// created.
TEST_F(RestoreTest, FailedRestoreRollsBackCreatedParents) {
  NewDir("graveyard");
  std::string object = NewFile("graveyard\\object", "buried");
  fs::Identity id = Id(object);
  NewDir("home");
  NewDir("home\\existing");
  std::vector<std::unique_ptr<fs::RestoreParent>> chain;
  chain.push_back(pin(fs_, P("home")));
  for (const std::string name : {"existing", "missing1", "missing2"}) {
    auto child = fs_.MkdirRestoreParent(*chain.back(), name);
    ASSERT_TRUE(child) << name << ": " << child.error().Message();
    chain.push_back(std::move(*child));
  }
  EXPECT_TRUE(Exists(P("home\\existing\\missing1\\missing2")));

  // The grave's object was swapped: the move is refused.
  ASSERT_FALSE(Rename(object, P("graveyard\\original-object")));
  NewFile("graveyard\\object", "impostor");
  auto moved = fs_.MovePinnedInto(object, id, *chain.back(), "object");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), object + " is no longer the tracked object; locate it again");

  for (auto it = chain.rbegin(); it != chain.rend(); ++it) rollBack(**it);
  EXPECT_FALSE(Exists(P("home\\existing\\missing1")));
  EXPECT_TRUE(Exists(P("home\\existing")));
  EXPECT_EQ(ReadFile(P("graveyard\\original-object")).value_or(""), "buried");
}

TEST_F(RestoreTest, FindRestoredMatchesByIdentity) {
  std::string parentDir = NewDir("parent");
  NewFile("parent\\unrelated");
  std::string restored = NewFile("parent\\object (restored 2)");
  fs::Identity parentID = Id(parentDir);
  auto found = fs_.FindRestored(parentID, Id(restored));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, restored);

  std::string elsewhere = NewFile("elsewhere");
  auto absent = fs_.FindRestored(parentID, Id(elsewhere));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), fs::ErrNotFound));
  EXPECT_EQ(absent.error().Message(),
            "restored identity is absent from its recorded parent: not found");
}

}  // namespace
}  // namespace yeld::winfs::testing
