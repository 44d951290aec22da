// Pinned moves, grave folders, burial walks, change watches and watch snapshots on real files.
//
// Weaker than on Windows, and so tested as such: Linux renames by name, not by handle. The
// object is checked relative to its pinned folder right before the rename and checked again
// after it; an object swapped in the instant between is put back and reported
// (MoveMismatchError) instead of never being moved at all. The folders above the object are
// checked as they are opened; one renamed between that and the rename still takes the object
// along, because a descriptor follows its folder where Windows keeps a pinned folder in place.
// inotify has no subtree watch: a change watch begins on its root and covers the folders the
// walk adds to it as it opens them (a folder created meanwhile is itself a change in the folder
// that holds it). A held snapshot keeps its inode from being reused but cannot keep writers out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "posixfs/test_fixture.h"

namespace yeld::posixfs::testing {
namespace {

using MoveTest = Tree;

// The identity is taken once and used for both attempts: a refused move must leave the object as
// it was, so the second call can still match it.
TEST_F(MoveTest, MovesTheObjectAndNeverReplacesAName) {
  File("src/obj.txt", "tracked");
  File("grave/taken", "other");
  fs::Identity id = Id("src/obj.txt");

  // The folder and identity checks pass here, so the refusal comes from the no-replace rename
  // itself. It returns before the check that follows a rename, and there is nothing to put back.
  Error taken = fs_.MovePinned(P("src/obj.txt"), id, P("grave/taken"));
  EXPECT_TRUE(Is(taken, fs::ErrAlreadyExists)) << Text(taken);
  EXPECT_EQ(Text(taken), P("grave/taken") + " already exists; nothing was replaced: file already exists");
  EXPECT_EQ(Read("src/obj.txt"), "tracked");
  EXPECT_EQ(Read("grave/taken"), "other");

  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(fs_.MovePinned(P("src/obj.txt"), id, P("grave/obj.txt"))) << "move";
  EXPECT_FALSE(Exists("src/obj.txt"));
  EXPECT_EQ(Read("grave/obj.txt"), "tracked");
  EXPECT_EQ(Id("grave/obj.txt"), id) << "a move keeps the identity";
}

TEST_F(MoveTest, RefusesWhatIsNoLongerTheTrackedObject) {
  File("src/obj", "tracked");
  File("src/intruder", "intruder");
  Mkdir("grave");
  fs::Identity id = Id("src/obj");
  stdfs::rename(P("src/intruder"), P("src/obj"));  // same name, other inode

  // CheckTrackedBeneath compares the identity found under the name with the given one before
  // anything is renamed, so the intruder never reaches the grave.
  Error err = fs_.MovePinned(P("src/obj"), id, P("grave/obj"));
  EXPECT_EQ(Text(err), P("src/obj") + " is no longer the tracked object; locate it again");
  EXPECT_FALSE(Exists("grave/obj"));
  EXPECT_EQ(Read("src/obj"), "intruder");

  stdfs::remove(P("src/obj"));
  // With the name gone the lstat fails first, and the caller gets ErrNotFound instead of the text
  // about a changed object.
  EXPECT_TRUE(Is(fs_.MovePinned(P("src/obj"), id, P("grave/obj")), fs::ErrNotFound));
}

TEST_F(MoveTest, ObjectSwappedBetweenCheckAndRenameIsPutBack) {
  File("src/obj", "tracked");
  File("src/intruder", "intruder");
  Mkdir("grave");
  fs::Identity id = Id("src/obj");
  Options opts;
  // MovePinnedName calls the hook with the point "move" after the identity was checked and right
  // before the rename. The two renames here thus land in the window that the first check cannot
  // cover.
  opts.RaceHook = [&](std::string_view point, const std::string&) {
    if (point != "move") return;
    stdfs::rename(P("src/obj"), P("src/aside"));
    stdfs::rename(P("src/intruder"), P("src/obj"));
  };
  FS racy(opts);

  // The check sees the tracked object, the hook swaps it, and the rename then carries the intruder
  // to grave/obj. The stat after the rename finds another object there, and undoMismatchedMove
  // renames it back to src/obj.
  Error err = racy.MovePinned(P("src/obj"), id, P("grave/obj"));
  const auto* mismatch = As<fs::MoveMismatchError>(err);
  ASSERT_NE(mismatch, nullptr) << Text(err);
  EXPECT_EQ(mismatch->Source, P("src/obj"));
  // Retained is empty when the way back succeeded. It would hold the destination if the object had
  // to stay there.
  EXPECT_TRUE(mismatch->Retained.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(Text(err).rfind("identity mismatch after move; returned to " + P("src/obj"), 0), 0u)
      << Text(err);
  EXPECT_FALSE(Exists("grave/obj"));
  EXPECT_EQ(Read("src/obj"), "intruder");
  EXPECT_EQ(Read("src/aside"), "tracked");
}

// The object is looked at without following links and rename acts on the name itself, so the
// link's own identity is what is tracked and its target stays put.
TEST_F(MoveTest, LinkIsMovedAsItself) {
  File("target/keep.txt", "keep");
  Symlink(P("target"), "src/link");
  Mkdir("grave");
  fs::Identity id = Id("src/link");
  ASSERT_FALSE(fs_.MovePinned(P("src/link"), id, P("grave/link")));
  EXPECT_TRUE(stdfs::is_symlink(P("grave/link")));
  EXPECT_EQ(Read("target/keep.txt"), "keep");
}

// The folders above `rel`, nearest first, as the burial engine records them at inspection.
std::vector<fs::InspectedParent> RecordParents(FS& fs, const std::string& path) {
  std::vector<fs::InspectedParent> parents;
  // For "/t/w/p/obj" this records /t/w/p, /t/w, /t and /. The parent of "/" is "/" again, so the
  // loop has to end on the test for the root inside its body.
  for (std::string folder = stdfs::path(path).parent_path().string();;
       folder = stdfs::path(folder).parent_path().string()) {
    auto look = fs.Inspect(folder);
    // The identity is that of the folder the name leads to, while the link flag comes from the
    // name itself. A recorded link therefore carries both facts that the move later compares.
    auto id = fs.IdentifyFollowing(folder);
    EXPECT_TRUE(look && id) << folder;
    // EXPECT_TRUE does not leave the function, and ASSERT cannot be used in one that returns a
    // value. This return keeps the empty results from being dereferenced below.
    if (!look || !id) return parents;
    parents.push_back({folder, *id, (look->Mode & fs::ModeSymlink) != 0});
    if (folder == "/") return parents;
  }
}

// Between the inspection and the move a folder above the object is swapped: only the chain
// recorded at inspection may lead to the object, and a link never recorded is never followed.
TEST_F(MoveTest, MovesOnlyThroughTheFoldersRecordedAtInspection) {
  struct Case {
    const char* name;
    std::function<void(MoveTest&)> swap;
    bool moved;
    std::string error;  // the start of the refusal
  };
  const Case cases[] = {
      {"unchanged", [](MoveTest&) {}, true, ""},
      {"parent swapped for a link",
       [](MoveTest& t) {
         // The path still leads to the same object with the same identity after this swap, so a
         // check of the object alone would let it through. The refusal has to come from the folder
         // chain.
         stdfs::rename(t.P("w/p"), t.P("outside"));
         t.Symlink(t.P("outside"), "w/p");
       },
       false, "w/p is a symbolic link, which is not followed"},
      {"grandparent swapped for a link",
       [](MoveTest& t) {
         stdfs::rename(t.P("w"), t.P("outside"));
         t.Symlink(t.P("outside"), "w");
       },
       false, "w is a symbolic link, which is not followed"},
      {"parent moved and the object put in a new folder",
       [](MoveTest& t) {
         // No link is involved here and the object is the tracked one. What differs from the
         // record is the identity of "w/p", which is a new folder under the old name.
         stdfs::rename(t.P("w/p"), t.P("old"));
         t.Mkdir("w/p");
         stdfs::rename(t.P("old/obj"), t.P("w/p/obj"));
       },
       false, "w/p is no longer the folder it was when the object was inspected"},
  };
  for (const auto& c : cases) {
    // The swaps leave "outside" and "old" behind, and "w" may itself be a link by now. remove_all
    // removes a link without entering its target, so "outside" needs its own turn.
    for (const char* rel : {"w", "outside", "old", "grave"}) stdfs::remove_all(P(rel));
    File("w/p/obj", "tracked");
    Mkdir("grave");
    fs::Identity id = Id("w/p/obj");
    // The record must be made before the swap, since it stands for what the inspection saw.
    auto parents = RecordParents(fs_, P("w/p/obj"));
    c.swap(*this);
    Error err = fs_.MovePinnedFrom(P("w/p/obj"), id, parents, P("grave/obj"));
    EXPECT_EQ(Exists("grave/obj"), c.moved) << c.name;
    if (c.moved) {
      EXPECT_FALSE(err) << c.name << ": " << Text(err);
      continue;
    }
    EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << c.name << ": " << Text(err);
    // P puts the test's root before the text, so "w/p is a symbolic link" becomes the start of a
    // message that names the absolute path.
    EXPECT_EQ(Text(err).rfind(P(c.error), 0), 0u) << c.name << ": " << Text(err);
  }
  // Without a record no link on the way is followed at all.
  for (const char* rel : {"w", "outside", "old", "grave"}) stdfs::remove_all(P(rel));
  File("outside/obj", "tracked");
  Symlink(P("outside"), "w/p");
  Mkdir("grave");
  // MovePinned passes an empty record. The identity given is that of the object behind the link,
  // so the refusal can only be about the way to it.
  Error err = fs_.MovePinned(P("w/p/obj"), Id("outside/obj"), P("grave/obj"));
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
  EXPECT_EQ(Read("outside/obj"), "tracked");
}

TEST_F(MoveTest, ALinkRecordedAtInspectionIsFollowedOnlyToItsFolder) {
  File("real/obj", "tracked");
  File("elsewhere/obj", "other");
  Symlink(P("real"), "link");
  Mkdir("grave");
  fs::Identity id = Id("real/obj");
  auto parents = RecordParents(fs_, P("link/obj"));
  ASSERT_TRUE(parents.front().Link);

  // Retargeted: the object there is another folder's, and the one recorded is not reached.
  stdfs::remove(P("link"));
  Symlink(P("elsewhere"), "link");
  // The identity passed is that of the object now reached through the link, so the object check
  // would succeed. Only the folder's recorded identity stands against the move.
  Error err = fs_.MovePinnedFrom(P("link/obj"), Id("elsewhere/obj"), parents, P("grave/obj"));
  EXPECT_EQ(Text(err), P("link") +
                           " no longer leads to the folder it led to when the object was "
                           "inspected: unsafe to recycle");
  // Replaced by the folder itself: no longer the link that was recorded.
  stdfs::remove(P("link"));
  stdfs::rename(P("real"), P("link"));
  // Both the folder's and the object's identity match the record now. The move is refused because
  // the name was recorded as a link and is a plain folder.
  err = fs_.MovePinnedFrom(P("link/obj"), id, parents, P("grave/obj"));
  EXPECT_EQ(Text(err), P("link") +
                           " was a link when the object was inspected and no longer is: unsafe "
                           "to recycle");
  stdfs::rename(P("link"), P("real"));
  Symlink(P("real"), "link");
  // A record of other folders is refused as a whole.
  auto other = RecordParents(fs_, P("elsewhere/obj"));
  err = fs_.MovePinnedFrom(P("link/obj"), id, other, P("grave/obj"));
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
  EXPECT_FALSE(Exists("grave/obj"));

  // The link was made anew since the record, yet the move goes through: it is a link again and
  // leads to the recorded folder.
  ASSERT_FALSE(fs_.MovePinnedFrom(P("link/obj"), id, parents, P("grave/obj")));
  EXPECT_EQ(Read("grave/obj"), "tracked");
  EXPECT_EQ(Read("elsewhere/obj"), "other");
}

TEST_F(MoveTest, HardLinkedFileIsNeverMoved) {
  File("src/a");
  Mkdir("grave");
  fs::Identity id = Id("src/a");
  // The second name is added after the identity was taken and leaves it unchanged. The link count
  // is read afresh at the move, where Inspect fails before the identities are compared.
  ASSERT_EQ(::link(P("src/a").c_str(), P("src/b").c_str()), 0);
  Error err = fs_.MovePinned(P("src/a"), id, P("grave/a"));
  EXPECT_EQ(Text(err), "it has 2 hard links: unsafe to recycle");
  EXPECT_TRUE(Exists("src/a"));
  EXPECT_FALSE(Exists("grave/a"));
}

TEST_F(MoveTest, DestinationOnAnotherVolumeIsRefusedFirst) {
  File("src/obj");
  fs::Identity id = Id("src/obj");
  struct stat shm {};
  // Serial is compared with the device number, so an equal st_dev means that /dev/shm is no second
  // volume and the case cannot be shown.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == id.Serial) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The volume is compared before the destination folder's owner and mode are checked and before
  // the object is opened, so the message is about the volume whatever the mode of /dev/shm.
  Error err = fs_.MovePinned(P("src/obj"), id, "/dev/shm/yeld-never-here");
  EXPECT_EQ(Text(err), "/dev/shm/yeld-never-here is not on the same volume as " + P("src/obj"));
  EXPECT_TRUE(Exists("src/obj"));
}

TEST_F(MoveTest, GraveyardFolderNotOwnedOrOpenToOthersIsNeverUsed) {
  File("src/obj");
  fs::Identity id = Id("src/obj");
  Mkdir("open");
  ::chmod(P("open").c_str(), 0777);
  // The destination folder is checked before the object's own folder is opened, so a refused
  // graveyard leaves the source untouched.
  Error err = fs_.MovePinned(P("src/obj"), id, P("open/obj"));
  EXPECT_EQ(Text(err), "graveyard folder " + P("open") +
                           " is writable by other users and is not used: unsafe to recycle");
  // The grave's parent exists already, so MakeGrave checks that folder and returns before its
  // first mkdir.
  Error grave = fs_.MakeGrave(P("open/g1"));
  EXPECT_TRUE(Is(grave, fs::ErrUnsafeToRecycle)) << Text(grave);
  EXPECT_FALSE(Exists("open/g1"));

  // Giving a folder to another user takes root's rights, so this part is left out for ordinary
  // users.
  if (::geteuid() == 0) {
    Mkdir("foreign");
    ASSERT_EQ(::chown(P("foreign").c_str(), 65534, 65534), 0);
    err = fs_.MovePinned(P("src/obj"), id, P("foreign/obj"));
    EXPECT_EQ(Text(err), "graveyard folder " + P("foreign") +
                             " belongs to another user (uid 65534) and is not used: unsafe to recycle");
    EXPECT_TRUE(Is(fs_.MakeGrave(P("foreign/g1")), fs::ErrUnsafeToRecycle));
  }
  EXPECT_TRUE(Exists("src/obj"));
}

TEST_F(MoveTest, MakeGraveCreatesOwnerOnlyFoldersOnce) {
  // MakeGrave climbs from gy/key to the nearest folder that exists, noting gy/key and then gy as
  // missing. It makes them in reverse order, gy first, and the grave last.
  ASSERT_FALSE(fs_.MakeGrave(P("gy/key/g1")));
  for (const char* rel : {"gy", "gy/key", "gy/key/g1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(P(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
  }
  // An existing folder is accepted on the way to the grave but not for the grave itself, so two
  // callers can never both believe they made the same one.
  Error again = fs_.MakeGrave(P("gy/key/g1"));
  EXPECT_TRUE(Is(again, fs::ErrAlreadyExists)) << Text(again);
}

// ---- burial walks

TEST_F(MoveTest, OpenBurialDirectoryOnlyOpensTheExpectedRealDirectory) {
  File("walk/a");
  File("walk/b");
  Mkdir("walk/sub");
  Mkdir("other");
  Symlink(P("walk"), "walklink");
  fs::Identity id = Id("walk");

  auto dir = fs_.OpenBurialDirectory(P("walk"), id);
  ASSERT_TRUE(dir) << Text(dir);
  std::vector<std::string> names;
  // ReadNames appends to the vector, here at most two names a call. The end is a call that
  // succeeds and adds nothing, so the size before each call has to be kept.
  for (;;) {
    std::size_t before = names.size();
    ASSERT_FALSE((*dir)->ReadNames(2, names));
    if (names.size() == before) break;
    EXPECT_LE(names.size() - before, 2u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_FALSE((*dir)->Close());

  // The first is a real folder with another identity, the second a link to the right folder, the
  // third a plain file. Each is refused with the same error kind, though for different reasons.
  for (const auto& [path, ident] : {std::pair{P("other"), id}, std::pair{P("walklink"), id},
                                    std::pair{P("walk/a"), id}}) {
    auto refused = fs_.OpenBurialDirectory(path, ident);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(Is(refused.error(), fs::ErrUnsafeToRecycle)) << Text(refused);
  }
}

// More records than one read of the folder holds: names of every length, bytes that are not
// UTF-8, each name once, and nothing more once the end was read.
TEST_F(MoveTest, AListingLongerThanOneReadGivesEveryNameOnce) {
  Mkdir("many");
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    std::string name = fmt::format("{:04}", i);
    // The padding makes the records differ in length. For i = 249 the name has 4 + 249 = 253
    // bytes, still within the 255 that Linux allows; the four digits keep the names distinct.
    if (i % 3 == 0) name += std::string(static_cast<std::size_t>(i % 250), 'n');
    if (i % 7 == 0) name += "\xff\xfe";
    File("many/" + name);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  auto dir = fs_.OpenBurialDirectory(P("many"), Id("many"));
  ASSERT_TRUE(dir) << Text(dir);
  std::vector<std::string> names;
  for (;;) {
    const std::size_t before = names.size();
    // A batch of seven is far smaller than what one read of the folder yields, so names left over
    // from a read must be handed out by later calls.
    ASSERT_FALSE((*dir)->ReadNames(7, names));
    if (names.size() == before) break;
    EXPECT_LE(names.size() - before, 7u);
  }
  // Reading past the end must give no error and no name; a name added here would make the
  // comparison below fail.
  ASSERT_FALSE((*dir)->ReadNames(7, names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_FALSE((*dir)->Close());
}

TEST_F(MoveTest, BurialEntryKinds) {
  File("walk/file", "12345");
  Mkdir("walk/sub");
  Symlink(P("walk/sub"), "walk/link");
  File("walk/hard");
  ASSERT_EQ(::link(P("walk/hard").c_str(), P("walk/hard2").c_str()), 0);
  File("walk/bad\xFF");
  // These three bytes are valid UTF-8 for the replacement character, and such a name is refused
  // just like one with a broken byte.
  File("walk/repl\xEF\xBF\xBD");
  auto dir = fs_.OpenBurialDirectory(P("walk"), Id("walk"));
  ASSERT_TRUE(dir) << Text(dir);
  // Of this identity BurialEntry uses just the volume, which is made up so that it can be
  // recognised in the results.
  const fs::Identity root{"/given/", 1, "x"};

  struct Case {
    std::string name;
    bool descend;
    std::string error;
    int64_t bytes = 0;
  };
  const Case cases[] = {
      {"file", false, "", 5},
      {"sub", true, ""},
      {"link", false, ""},  // a link to a folder is the entry itself
      {"hard", false, "it has 2 hard links: unsafe to recycle"},
      {"bad\xFF", false, "name \"" + P("walk/bad") + "\\xff\" cannot be read back exactly: unsafe to recycle"},
      {"repl\xEF\xBF\xBD", false, "name \"" + P("walk/repl") + "\xEF\xBF\xBD\" cannot be read back exactly: unsafe to recycle"},
  };
  for (const auto& c : cases) {
    // The path is the open folder's own plus one name, so the entry is looked up relative to the
    // pinned descriptor. An unreadable name is refused before that lookup.
    auto e = fs_.BurialEntry(**dir, P("walk/" + c.name), root);
    if (!c.error.empty()) {
      EXPECT_EQ(Text(e), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << Text(e);
    EXPECT_EQ(e->Descend, c.descend) << c.name;
    EXPECT_EQ(e->Identity.Volume, "/given/") << "reported on the root identity's volume";
    EXPECT_EQ(e->Identity.FileID, Id("walk/" + c.name).FileID) << c.name;
    EXPECT_EQ(e->Bytes, std::optional<int64_t>(c.bytes)) << c.name << ": only a file has bytes";
  }
  // A path spelt otherwise than the folder's own plus a name still names the entry.
  for (const std::string& spelt : {P("walk//file"), P("walk/./file"), P("walk/sub/../file")}) {
    // These spellings leave "/file", "./file" or "sub/../file" after the folder's path, which
    // childName rejects for the slash. The cleaned path then has the open folder as its parent,
    // and the lookup is again relative to the descriptor.
    auto e = fs_.BurialEntry(**dir, spelt, root);
    ASSERT_TRUE(e) << spelt << ": " << Text(e);
    EXPECT_EQ(e->Identity.FileID, Id("walk/file").FileID) << spelt;
  }
}

// ---- change watches

namespace {

// Adds the folders at `rels` to the watch as a burial walk does: each once it is open.
void AddFolders(FS& fs, const Tree& t, fs::DirectoryChanges& watch,
                std::initializer_list<const char*> rels) {
  for (const char* rel : rels) {
    auto id = fs.Identify(t.P(rel));
    ASSERT_TRUE(id) << rel << ": " << Text(id);
    auto dir = fs.OpenBurialDirectory(t.P(rel), *id);
    ASSERT_TRUE(dir) << rel << ": " << Text(dir);
    EXPECT_FALSE(watch.WatchDirectory(**dir)) << rel;
    // The inotify watch is tied to the folder's inode and not to this descriptor, so it stays in
    // force after the close.
    EXPECT_FALSE((*dir)->Close());
  }
}

}  // namespace

TEST_F(MoveTest, WatchSeesNameAndAttributeChangesAnywhereInTheTree) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> change;
    bool changed;
  };
  // The watch mask has names, attributes and moves but no content events, so rewriting a file goes
  // unseen. A new folder needs no watch of its own, because its creation is already an event in
  // its parent.
  const Case cases[] = {
      {"nothing", [](const Tree&) {}, false},
      {"content only", [](const Tree& t) { t.File("w/sub/f", "new content"); }, false},
      {"create in root", [](const Tree& t) { t.File("w/new"); }, true},
      {"create in subfolder", [](const Tree& t) { t.File("w/sub/new"); }, true},
      {"create deep down", [](const Tree& t) { t.File("w/sub/deep/er/new"); }, true},
      {"new folder, then a file in it", [](const Tree& t) { t.File("w/newdir/f"); }, true},
      {"rename", [](const Tree& t) { stdfs::rename(t.P("w/sub/f"), t.P("w/sub/g")); }, true},
      {"delete", [](const Tree& t) { stdfs::remove(t.P("w/sub/f")); }, true},
      {"permissions", [](const Tree& t) { ::chmod(t.P("w/sub/f").c_str(), 0600); }, true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(P("w"));
    File("w/sub/f", "old");
    Mkdir("w/sub/deep/er");
    ::chmod(P("w/sub/f").c_str(), 0644);
    // The tree is complete before the watch begins; otherwise the set-up itself would be reported
    // as a change.
    auto watch = fs_.NewDirectoryChanges(P("w"));
    ASSERT_TRUE(watch) << Text(watch);
    AddFolders(fs_, *this, **watch, {"w/sub", "w/sub/deep", "w/sub/deep/er"});
    EXPECT_FALSE((*watch)->Check()) << c.name << ": clean before the change";
    c.change(*this);
    Error first = (*watch)->Check();
    if (!c.changed) {
      EXPECT_FALSE(first) << c.name << ": " << Text(first);
    } else {
      EXPECT_EQ(Text(first), "burial directory changed during inspection") << c.name;
      // The first Check has emptied the event queue, so the second can only fail because the watch
      // remembers that it saw a change.
      EXPECT_TRUE((*watch)->Check()) << c.name << ": a change is never forgotten";
    }
    EXPECT_FALSE((*watch)->Close());
  }
}

TEST_F(MoveTest, WatchFailsWhenTheRootIsReplaced) {
  Mkdir("w/sub");
  auto watch = fs_.NewDirectoryChanges(P("w"));
  ASSERT_TRUE(watch) << Text(watch);
  // Adding a folder the walk meets, the root among them, changes nothing.
  AddFolders(fs_, *this, **watch, {"w", "w/sub"});
  // inotify gives a folder already watched its existing watch descriptor, so adding the root again
  // does not upset the comparison with the root's own watch.
  EXPECT_FALSE((*watch)->Check());
  stdfs::rename(P("w"), P("w-old"));
  Mkdir("w");
  // Check opens the root by path and identity before it reads events, so the replaced folder is
  // reported as unsafe and not as a change, although the rename also queued an event.
  Error err = (*watch)->Check();
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
}

TEST_F(MoveTest, AWatchFollowsItsRootMovedWhenNothingElseChanged) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> before;  // between the last check and the move
    std::string error;
  };
  const Case cases[] = {
      {"nothing", [](const Tree&) {}, ""},
      {"content only", [](const Tree& t) { t.File("w/sub/f", "longer content"); }, ""},
      {"create", [](const Tree& t) { t.File("w/sub/new"); },
       "burial directory changed during inspection"},
      {"rename", [](const Tree& t) { stdfs::rename(t.P("w/sub/f"), t.P("w/sub/g")); },
       "burial directory changed during inspection"},
      {"permissions of the root", [](const Tree& t) { ::chmod(t.P("w").c_str(), 0700); },
       "burial directory changed during inspection"},
      {"root moved away and back",
       [](const Tree& t) {
         // Both renames give the root's watch nothing but move events, which Moved lets pass along
         // with that of the real move. The parent folder is not watched and adds none.
         stdfs::rename(t.P("w"), t.P("w-away"));
         stdfs::rename(t.P("w-away"), t.P("w"));
       },
       ""},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(P("w"));
    stdfs::remove_all(P("grave"));
    File("w/sub/f", "old");
    Mkdir("grave");
    auto watch = fs_.NewDirectoryChanges(P("w"));
    ASSERT_TRUE(watch) << Text(watch);
    AddFolders(fs_, *this, **watch, {"w/sub"});
    ASSERT_FALSE((*watch)->Check()) << c.name;
    c.before(*this);
    stdfs::rename(P("w"), P("grave/w"));
    // Moved has to follow the rename before the next Check, which would look for the root at its
    // old path. It drops the root's move events, verifies the identity at the new path and then
    // adopts that path.
    Error moved = (*watch)->Moved(P("grave/w"));
    if (!c.error.empty()) {
      EXPECT_EQ(Text(moved), c.error) << c.name;
      EXPECT_FALSE((*watch)->Close());
      continue;
    }
    ASSERT_FALSE(moved) << c.name << ": " << Text(moved);
    EXPECT_FALSE((*watch)->Check()) << c.name << ": the watch goes on at the new place";
    File("grave/w/sub/later");
    // The watch on "w/sub" moved along with its folder, so it needs no adding again.
    EXPECT_EQ(Text((*watch)->Check()), "burial directory changed during inspection") << c.name;
    EXPECT_FALSE((*watch)->Close());
  }
}

TEST_F(MoveTest, AWatchLandsOnTheOpenFolderWhereverItsPathLeads) {
  File("a/w/sub/f", "old");
  auto watch = fs_.NewDirectoryChanges(P("a/w"));
  ASSERT_TRUE(watch) << Text(watch);
  auto sub = fs_.OpenBurialDirectory(P("a/w/sub"), Id("a/w/sub"));
  ASSERT_TRUE(sub) << Text(sub);
  // For the moment the folder is watched, its path leads to a look-alike outside the tree.
  stdfs::rename(P("a"), P("a-real"));
  File("a/w/sub/f", "old");
  ASSERT_FALSE((*watch)->WatchDirectory(**sub));
  // Had the watch landed on the look-alike, this removal would queue events and the Check below
  // would fail. Renaming "a" does not disturb the root's watch, as "a/w" itself is not what is
  // renamed.
  stdfs::remove_all(P("a"));
  stdfs::rename(P("a-real"), P("a"));
  EXPECT_FALSE((*watch)->Check());
  File("a/w/sub/new");
  EXPECT_EQ(Text((*watch)->Check()), "burial directory changed during inspection");
  EXPECT_FALSE((*sub)->Close());
  EXPECT_FALSE((*watch)->Close());
}

TEST_F(MoveTest, AWatchRefusesToFollowToAnotherObject) {
  File("w/f");
  Mkdir("other");
  auto watch = fs_.NewDirectoryChanges(P("w"));
  ASSERT_TRUE(watch) << Text(watch);
  Error err = (*watch)->Moved(P("other"));
  EXPECT_TRUE(Is(err, fs::ErrUnsafeToRecycle)) << Text(err);
  // The identity is verified before the new path is adopted, so a refused Moved leaves the watch
  // usable at its old root.
  EXPECT_FALSE((*watch)->Check()) << "the watch stays where it was";
  EXPECT_FALSE((*watch)->Close());
}

// ---- watch snapshots

TEST_F(MoveTest, ObserveWatchSnapshot) {
  File("w/f", "12345");
  Mkdir("w/d");
  Symlink(P("w/f"), "w/link");
  ASSERT_EQ(::link(P("w/f").c_str(), P("w/f2").c_str()), 0);
  File("w/g", "123");
  // UTIME_OMIT leaves the access time alone; the second entry sets a modification time with
  // nanoseconds, to show that none are lost.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("w/g").c_str(), times, 0), 0);

  for (bool hold : {false, true}) {
    auto obs = fs_.ObserveWatch(P("w/g"), hold);
    ASSERT_TRUE(obs) << Text(obs);
    EXPECT_EQ(obs->Snapshot.Identity, Id("w/g"));
    EXPECT_EQ(obs->Snapshot.Size, 3);
    EXPECT_EQ(obs->Snapshot.Modified, FromUnix(1700000000, 123456789));
    EXPECT_FALSE(obs->Snapshot.Directory);
    EXPECT_TRUE(obs->Snapshot.Tree.empty());
    ASSERT_TRUE(obs->Release);
    // Release can be called in both rounds: without hold it resets an empty descriptor, with hold
    // it closes the one that kept the inode in use.
    obs->Release();
  }
  auto dir = fs_.ObserveWatch(P("w/d"), false);
  ASSERT_TRUE(dir) << Text(dir);
  EXPECT_TRUE(dir->Snapshot.Directory);
  dir->Release();

  auto link = fs_.ObserveWatch(P("w/link"), true);
  ASSERT_FALSE(link);
  EXPECT_TRUE(Is(link.error(), fs::ErrUnsafeToRecycle));
  // "w/f" got a second name above, so Inspect refuses it before a snapshot is filled in.
  EXPECT_EQ(Text(fs_.ObserveWatch(P("w/f"), false)), "it has 2 hard links: unsafe to recycle");
}

}  // namespace
}  // namespace yeld::posixfs::testing
