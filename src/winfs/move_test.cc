/*
 * Exercises the FS calls that move an object into a grave and inspect it beforehand, against real
 * files under the test's Root(). The usual pattern is to create an object, take its identity with
 * Id(), disturb the disk, then call fs_ with the earlier identity, so the order of those steps is
 * what gives a case its meaning. An Error is falsy on success, hence ASSERT_FALSE around calls
 * that should work. Tests that need a junction, a second volume or subtree notifications skip
 * themselves when a helper reports that these are unavailable. Several messages are compared
 * literally, so rewording one in move_win.cc breaks tests here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pathutil/pathutil.h"
#include "winfs/test_helpers.h"
#include "winfs/winfs.h"

namespace yeld::winfs::testing {
namespace {

using MoveTest = WinfsTest;

// Turns `C:\x` into `c:\x` and leaves the rest alone; the path must begin with its drive letter.
// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lowerDrive(std::string path) {
  path[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  return path;
}

TEST_F(MoveTest, MovesTheVerifiedObjectIntoItsGrave) {
  std::string file = NewFile("file", "content");
  std::string dir = NewDir("dir");
  NewFile("dir\\inner", "inner");
  NewDir("grave");
  // A file and a non-empty folder take the same route: the folder is renamed as one object, so its
  // contents come along without being visited.
  for (const std::string name : {"file", "dir"}) {
    std::string source = P(name);
    fs::Identity id = Id(source);
    std::string destination = P("grave\\" + name);
    Error err = fs_.MovePinned(source, id, destination);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(Exists(source));
    // A rename keeps the file ID, whereas a copy followed by a delete would produce a new one.
    // Equal identities therefore prove that the object itself was moved.
    EXPECT_EQ(Id(destination), id);
  }
  EXPECT_EQ(ReadFile(P("grave\\dir\\inner")).value_or(""), "inner");
}

TEST_F(MoveTest, TrackedIdentityWithLowerCaseDriveStillMatches) {
  std::string file = NewFile("file");
  fs::Identity id = Id(file);
  // Identities may have been recorded with either case of the drive letter, so the comparison in
  // MovePinnedAction must not depend on it.
  id.Volume = lowerDrive(id.Volume);
  Error err = fs_.MovePinned(file, id, P("moved"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(Exists(P("moved")));
}

TEST_F(MoveTest, LongDestinationWorks) {
  std::string file = NewFile("file");
  fs::Identity id = Id(file);
  std::string deep = Root();
  // Each round adds a separator and 50 letters, so six rounds add 306 characters to Root(). The
  // final separator and 40 letters bring that to 347, past the classic 260 limit whatever the
  // length of Root().
  for (int i = 0; i < 6; ++i) {
    deep += "\\" + std::string(50, static_cast<char>('a' + i));
    // MakeGrave creates the parents of the path it is given, so asking for `probe` makes `deep`
    // exist, one more level per round.
    ASSERT_FALSE(fs_.MakeGrave(deep + "\\probe")) << deep;
  }
  std::string destination = deep + "\\" + std::string(40, 'z');
  ASSERT_GT(destination.size(), 260u);
  Error err = fs_.MovePinned(file, id, destination);
  ASSERT_FALSE(err) << err.Message();
  // The destination is too long for an ordinary path, so the test adds the `\\?\` prefix itself
  // before identifying it.
  EXPECT_EQ(Id("\\\\?\\" + destination), id);
}

// Every refusal leaves the source where it was and changes nothing at the destination.
TEST_F(MoveTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    // Prepares the source `s` and destination `d`; returns the identity to pin (or the error
    // expected text through `want`).
    std::function<fs::Identity(MoveTest&, const std::string& s, const std::string& d)> setup;
    std::function<void(const Error&, const std::string& s, const std::string& d)> check;
  };
  // The setup of a case runs after its source file exists and before the move. Identities are
  // taken first and the disturbance comes second; the other way round, the changed state would be
  // pinned and there would be nothing to refuse.
  std::vector<Case> cases = {
      {"destination exists",
       [](MoveTest& t, const std::string& s, const std::string& d) {
         EXPECT_FALSE(WriteFile(d, "old"));
         return t.Id(s);
       },
       [](const Error& err, const std::string&, const std::string& d) {
         EXPECT_TRUE(Is(err, fs::ErrAlreadyExists));
         // The message shows the destination with its `\\?\` prefix because MovePinnedFrom passes
         // the long form to the rename, and the refusal comes from that last step.
         EXPECT_EQ(err.Message(),
                   "\\\\?\\" + d + " already exists; nothing was replaced: file already exists");
         EXPECT_EQ(ReadFile(d).value_or(""), "old");
       }},
      {"source swapped after it was identified",
       [](MoveTest& t, const std::string& s, const std::string&) {
         fs::Identity id = t.Id(s);
         // The original is renamed away rather than deleted. It stays alive, so the impostor
         // cannot be given the same file ID and the mismatch is certain.
         EXPECT_FALSE(Rename(s, s + "-away"));
         EXPECT_FALSE(WriteFile(s, "impostor"));
         return id;
       },
       [](const Error& err, const std::string& s, const std::string& d) {
         EXPECT_EQ(err.Message(), s + " is no longer the tracked object; locate it again");
         EXPECT_EQ(ReadFile(s).value_or(""), "impostor");
         EXPECT_FALSE(Exists(d));
       }},
      {"source renamed over by another file",
       [](MoveTest& t, const std::string& s, const std::string&) {
         fs::Identity id = t.Id(s);
         // The replacement is created while the original still exists, which guarantees two
         // different file IDs before one takes the other's name.
         std::string other = t.NewFile("other", "other");
         EXPECT_FALSE(Remove(s));
         EXPECT_FALSE(Rename(other, s));
         return id;
       },
       [](const Error& err, const std::string& s, const std::string& d) {
         EXPECT_EQ(err.Message(), s + " is no longer the tracked object; locate it again");
         EXPECT_EQ(ReadFile(s).value_or(""), "other");
         EXPECT_FALSE(Exists(d));
       }},
      {"hard-linked source",
       [](MoveTest& t, const std::string& s, const std::string&) {
         fs::Identity id = t.Id(s);
         // The identity was taken while the file had a single name, so it still matches; the
         // second name alone causes the refusal.
         EXPECT_FALSE(HardLink(t.P("second-name"), s));
         return id;
       },
       [](const Error& err, const std::string&, const std::string& d) {
         EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle));
         EXPECT_EQ(err.Message(), "it has 2 hard links: unsafe to recycle");
         EXPECT_FALSE(Exists(d));
       }},
      {"missing source",
       [](MoveTest& t, const std::string& s, const std::string&) {
         fs::Identity id = t.Id(s);
         EXPECT_FALSE(Remove(s));
         return id;
       },
       [](const Error& err, const std::string&, const std::string& d) {
         EXPECT_TRUE(Is(err, fs::ErrNotFound)) << err.Message();
         EXPECT_FALSE(Exists(d));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The cases share one root folder, so the index keeps their sources and destinations apart:
    // `source0` with `destination0`, and so on.
    std::string s = NewFile("source" + std::to_string(i), "original");
    std::string d = P("destination" + std::to_string(i));
    fs::Identity id = cases[i].setup(*this, s, d);
    Error err = fs_.MovePinned(s, id, d);
    // Stops here if the move went through, because the checks below read the message of an actual
    // error.
    ASSERT_TRUE(err);
    cases[i].check(err, s, d);
  }
}

TEST_F(MoveTest, DestinationOnAnotherVolumeIsRefusedBeforeOpening) {
  std::string other = OtherVolumeRoot(Root());
  if (other.empty()) GTEST_SKIP() << "no second fixed volume";
  std::string file = NewFile("file");
  fs::Identity id = Id(file);
  // Held without delete sharing: opening it for the move would fail differently.
  auto held = Open(file, kGenericRead, kShareRead);
  ASSERT_TRUE(held);
  // The destination's parent is the root of the other volume, which exists. The volume comparison
  // is thus reached instead of failing on a missing folder.
  std::string destination = other + "yeld-never-created";
  Error err = fs_.MovePinned(file, id, destination);
  // A sharing violation here would mean the source was opened before the volumes were compared.
  // The exact message pins that order.
  EXPECT_EQ(err.Message(), destination + " is not on the same volume as " + file);
  EXPECT_TRUE(Exists(file));
}

TEST_F(MoveTest, LinksMoveAsThemselves) {
  std::string target = NewDir("target");
  NewFile("target\\kept", "kept");
  std::string skip = MakeJunction(P("junction"), target);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Id() describes the junction and not its target, which is why the same identity can be expected
  // at the new place.
  fs::Identity id = Id(P("junction"));
  ASSERT_FALSE(fs_.MovePinned(P("junction"), id, P("moved")));
  EXPECT_EQ(Id(P("moved")), id);
  // If the move had followed the junction, the target folder would have left its place and this
  // read would come back empty.
  EXPECT_EQ(ReadFile(P("target\\kept")).value_or(""), "kept");
}

// The folders above `path`, nearest first, as the burial engine records them at inspection.
std::vector<fs::InspectedParent> recordParents(FS& fs, const std::string& path) {
  std::vector<fs::InspectedParent> parents;
  for (std::string folder = pathutil::Parent(path);; folder = pathutil::Parent(folder)) {
    auto look = fs.Inspect(folder);
    auto id = fs.IdentifyFollowing(folder);
    EXPECT_TRUE(look && id) << folder;
    if (!look || !id) return parents;
    parents.push_back({folder, *id, (look->Mode & fs::ModeSymlink) != 0});
    // The volume root is its own parent; without this exit the loop would not end.
    if (pathutil::Parent(folder) == folder) return parents;
  }
}

// The folder above the object is moved away and a junction to it put in its place after the
// object was inspected: the move refuses and what lies behind the junction stays there. A
// junction recorded at inspection is followed to the folder it led to then.
TEST_F(MoveTest, MovesOnlyThroughTheFoldersRecordedAtInspection) {
  NewDir("w");
  std::string object = NewFile("w\\obj", "tracked");
  NewDir("grave");
  fs::Identity id = Id(object);
  auto inspected = recordParents(fs_, object);
  // The folder keeps its identity under the new name, and the junction then makes the old path
  // lead to the very same object. The object's own identity still matches, so the folder check is
  // what has to refuse.
  ASSERT_FALSE(Rename(P("w"), P("outside")));
  std::string skip = MakeJunction(P("w"), P("outside"));
  if (!skip.empty()) GTEST_SKIP() << skip;

  // With the chain recorded at inspection, and without any record.
  const Error refusals[] = {fs_.MovePinnedFrom(object, id, inspected, P("grave\\obj")),
                            fs_.MovePinned(object, id, P("grave\\obj"))};
  for (const Error& err : refusals) {
    EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << err.Message();
    EXPECT_EQ(err.Message(),
              P("w") + " is a link or junction, which is not followed: unsafe to recycle");
    EXPECT_EQ(ReadFile(P("outside\\obj")).value_or(""), "tracked");
    EXPECT_FALSE(Exists(P("grave\\obj")));
  }
  // Recorded afresh, `w` is now marked as a link with the identity of `outside`. The junction
  // still leads there, so the move is allowed with the same object identity as before.
  auto throughJunction = recordParents(fs_, object);
  ASSERT_TRUE(throughJunction.front().Link);
  ASSERT_FALSE(fs_.MovePinnedFrom(object, id, throughJunction, P("grave\\obj")));
  EXPECT_EQ(ReadFile(P("grave\\obj")).value_or(""), "tracked");
}

// Missing parents are created on the way, but the last folder has to be new: the second call with
// the same path fails.
TEST_F(MoveTest, MakeGraveCreatesParentsAndNeverReusesAFolder) {
  std::string grave = P("data\\graveyard\\2024\\g1");
  ASSERT_FALSE(fs_.MakeGrave(grave));
  EXPECT_TRUE(Exists(grave));
  Error again = fs_.MakeGrave(grave);
  ASSERT_TRUE(again);
  EXPECT_TRUE(Is(again, fs::ErrAlreadyExists)) << again.Message();
  // A graveyard that is not the volume's own hidden folder is left visible.
  auto attrs = Attributes(P("data\\graveyard"));
  ASSERT_TRUE(attrs);
  // 0x2 is the hidden attribute. The path lies below Root() and not in the volume's own graveyard
  // folder, so MakeGrave must leave it unset.
  EXPECT_EQ(*attrs & 0x2, 0u);
}

TEST_F(MoveTest, MakeGraveHidesTheVolumeGraveyard) {
  // The first three characters of Root() are the drive, as in `C:\`. This test therefore works at
  // the top of the real volume and has to clean up after itself.
  std::string root = Root().substr(0, 3) + ".velmoria";
  bool existed = Exists(root);
  if (existed) {
    auto attrs = Attributes(root);
    ASSERT_TRUE(attrs);
    // An existing, visible graveyard folder gets hidden too.
    ASSERT_FALSE(SetAttributes(root, *attrs & ~0x2u));
  }
  // The last component of Root() goes into the key, which keeps the grave apart from others that
  // may already be in that folder.
  std::string key = "test-" + Root().substr(Root().rfind('\\') + 1);
  std::string grave = root + "\\graveyard\\" + key + "\\g1";
  Error err = fs_.MakeGrave(grave);
  // Attributes are read before the cleanup, and the result of MakeGrave is asserted after it. A
  // failed assertion returns from the test at once and would otherwise leave the folders on the
  // volume.
  auto attrs = Attributes(root);
  EXPECT_FALSE(Remove(grave));
  EXPECT_FALSE(Remove(root + "\\graveyard\\" + key));
  // Folders are removed from the deepest upwards, because a folder must be empty to go. The top
  // ones are touched just when this test brought them into being.
  if (!existed) {
    EXPECT_FALSE(Remove(root + "\\graveyard"));
    EXPECT_FALSE(Remove(root));
  }
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(attrs);
  EXPECT_NE(*attrs & 0x2, 0u);
}

TEST_F(MoveTest, OpenBurialDirectoryListsOnlyTheInspectedFolder) {
  std::string dir = NewDir("dir");
  for (int i = 0; i < 70; ++i) NewFile("dir\\f" + std::to_string(i));
  fs::Identity id = Id(dir);
  fs::Identity lower = id;
  lower.Volume = lowerDrive(lower.Volume);
  // A recorded lower-case drive letter names the same folder.
  auto opened = fs_.OpenBurialDirectory(dir, lower);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<std::string> names;
  // ReadNames appends to the vector, so the sizes are running totals: 64 of the 70 names, then the
  // remaining 6, then none. A call that adds nothing marks the end.
  ASSERT_FALSE((*opened)->ReadNames(64, names));
  EXPECT_EQ(names.size(), 64u);
  ASSERT_FALSE((*opened)->ReadNames(64, names));
  EXPECT_EQ(names.size(), 70u);
  ASSERT_FALSE((*opened)->ReadNames(64, names));
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ((*opened)->Path(), dir);
  EXPECT_FALSE((*opened)->Close());

  // Another folder under the same name, or a file, is refused.
  std::string file = NewFile("file");
  ASSERT_FALSE(Rename(dir, P("dir-old")));
  NewDir("dir");
  // The new `dir` is a real folder with a different identity, while `file` has a matching identity
  // but is no folder. Together they cover both refusals in openBurialDirectory.
  for (const auto& [path, expected] :
       std::vector<std::pair<std::string, fs::Identity>>{{dir, id}, {file, Id(file)}}) {
    auto refused = fs_.OpenBurialDirectory(path, expected);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(Is(refused.error(), fs::ErrUnsafeToRecycle)) << refused.error().Message();
  }
}

TEST_F(MoveTest, BurialEntryTellsWhatToDescendInto) {
  std::string dir = NewDir("dir");
  std::string file = NewFile("dir\\file");
  std::string sub = NewDir("dir\\sub");
  fs::Identity root = Id(dir);
  auto opened = fs_.OpenBurialDirectory(dir, root);
  ASSERT_TRUE(opened);
  fs::OpenDirectory& reader = **opened;

  auto f = fs_.BurialEntry(reader, file, root);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Descend);
  EXPECT_EQ(f->Identity, Id(file));
  auto s = fs_.BurialEntry(reader, sub, root);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Descend);

  // The entry gets the walk root's volume text.
  fs::Identity lowerRoot = root;
  lowerRoot.Volume = lowerDrive(root.Volume);
  auto l = fs_.BurialEntry(reader, file, lowerRoot);
  ASSERT_TRUE(l);
  // The lower-case letter passed in does not come back: the identity carries the same volume text
  // as one taken by Id().
  EXPECT_EQ(l->Identity.Volume, root.Volume);

  // No such entry exists, so an attempt to open it would report something else. The refusal shows
  // that the name is judged before the disk is touched.
  auto replacement = fs_.BurialEntry(reader, dir + "\\bad\xEF\xBF\xBDname", root);
  ASSERT_FALSE(replacement);
  EXPECT_TRUE(Is(replacement.error(), fs::ErrUnsafeToRecycle));

  // The same file was accepted above while it had one name; a second name is enough to have it
  // refused.
  ASSERT_FALSE(HardLink(P("dir\\file2"), file));
  auto linked = fs_.BurialEntry(reader, file, root);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), fs::ErrUnsafeToRecycle));

  std::string skip = MakeJunction(P("dir\\junction"), sub);
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto j = fs_.BurialEntry(reader, P("dir\\junction"), root);
  ASSERT_TRUE(j);
  // A junction to a folder is an entry in its own right: it is not descended into, and its
  // identity is its own rather than that of `sub`.
  EXPECT_FALSE(j->Descend);
  EXPECT_NE(j->Identity.FileID, s->Identity.FileID);
}

// Polls the watch for a while: notifications arrive asynchronously.
Error waitForChange(fs::DirectoryChanges& watch) {
  Error changed;
  for (int i = 0; i < 100 && !changed; ++i) {
    changed = watch.Check();
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return changed;
}

TEST_F(MoveTest, DirectoryChangesSeeChanges) {
  std::string dir = NewDir("dir");
  auto watch = fs_.NewDirectoryChanges(dir);
  ASSERT_TRUE(watch) << watch.error().Message();
  // A check without any change must pass; otherwise the failure after NewFile would prove nothing.
  EXPECT_FALSE((*watch)->Check());
  NewFile("dir\\new");
  EXPECT_EQ(waitForChange(**watch).Message(), "burial directory changed during inspection");
  // The watch is not re-armed: every later check fails as well.
  EXPECT_TRUE((*watch)->Check());
  EXPECT_FALSE((*watch)->Close());
}

TEST_F(MoveTest, DirectoryChangesCoverTheWholeTree) {
  std::string skip = SubtreeWatchMissing(NewDir("probe"));
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string dir = NewDir("dir");
  // The subfolders are made before the watch starts, since creating them afterwards would already
  // count as a change.
  NewDir("dir\\sub");
  NewDir("dir\\sub\\deeper");
  auto watch = fs_.NewDirectoryChanges(dir);
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_FALSE((*watch)->Check());
  NewFile("dir\\sub\\deeper\\new");
  EXPECT_EQ(waitForChange(**watch).Message(), "burial directory changed during inspection");
}

TEST_F(MoveTest, DirectoryChangesRefuseAReplacedRoot) {
  std::string dir = NewDir("dir");
  auto watch = fs_.NewDirectoryChanges(dir);
  ASSERT_TRUE(watch);
  // Renaming the root is not a change inside the watched tree, and the notification handle stays
  // with the renamed folder. The refusal has to come from Check identifying the path again.
  ASSERT_FALSE(Rename(dir, P("dir-old")));
  NewDir("dir");
  Error err = (*watch)->Check();
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << err.Message();
}

TEST_F(MoveTest, ObserveWatchSnapshotsAndHolds) {
  std::string file = NewFile("file", "12345");
  auto seen = fs_.ObserveWatch(file, false);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->Snapshot.Identity, Id(file));
  EXPECT_EQ(seen->Snapshot.Size, 5);
  EXPECT_FALSE(seen->Snapshot.Directory);
  EXPECT_TRUE(seen->Snapshot.Tree.empty());
  EXPECT_GT(seen->Snapshot.Modified.time_since_epoch().count(), 0);
  seen->Release();

  auto dir = fs_.ObserveWatch(Root(), false);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Snapshot.Directory);
  dir->Release();

  // Held: nobody may open it for writing until the release.
  auto held = fs_.ObserveWatch(file, true);
  ASSERT_TRUE(held) << held.error().Message();
  // Share mode 7 permits reading, writing and deleting by others, so the opener is as lenient as
  // possible. Error 32, a sharing violation, can then be put down to the held observation.
  auto writer = Open(file, kGenericWrite, 7);
  ASSERT_FALSE(writer);
  EXPECT_EQ(ErrorCode(writer.error()), 32u);
  held->Release();
  // The handle is a temporary that is closed at the end of this statement, so it does not disturb
  // the steps below.
  EXPECT_TRUE(Open(file, kGenericWrite, 7));

  // Already open for writing: only an observation without hold succeeds.
  auto open = Open(file, kGenericWrite, 7);
  ASSERT_TRUE(open);
  auto refused = fs_.ObserveWatch(file, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorCode(refused.error()), 32u);
  auto plain = fs_.ObserveWatch(file, false);
  ASSERT_TRUE(plain);
  plain->Release();

  ASSERT_FALSE(HardLink(P("second"), file));
  EXPECT_FALSE(fs_.ObserveWatch(file, false));
}

TEST_F(MoveTest, CheckWatchClosedIsUnsupported) {
  std::string file = NewFile("file");
  EXPECT_TRUE(Is(fs_.CheckWatchClosed(file, Id(file), false), fs::ErrUnsupported));
}

}  // namespace
}  // namespace yeld::winfs::testing
