/*
 * Exercises the graveyard functions on real files in a temporary directory, from choosing a
 * volume's root to proving that a grave still holds its object. The fixture builds a service over
 * a wrapped native file system, so a test can make grave creation collide or path resolution fail.
 * Checks on recorded graves start from a real burial, made with prepareGrave and a move pinned to
 * the object's identity, then change the record or the disk and compare the error that comes back.
 * Checks that need a second volume are skipped or left out where there is none.
 */
#include "core/lifecycle/graves/graveyard_roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
namespace {

using testing::MakeService;
using testing::Native;
using testing::Utf8;
using yeld::testing::ReadFileBytes;
using yeld::testing::TempDir;
using yeld::testing::WriteFileBytes;
namespace stdfs = std::filesystem;

// The result is dereferenced without a check, so the text must be one that ParseTime accepts.
Time At(const char* text) { return *jsonio::ParseTime(text); }

// An Error without a failure gives empty text, which lets a table of cases use the empty string
// for success.
std::string Text(const Error& err) { return err.Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  // Success becomes empty text too, so both overloads can be compared and streamed in the same
  // way.
  return r ? std::string() : r.error().Message();
}

// Makes graves fail with "already exists" a number of times before letting them through.
class CollidingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // How many further MakeGrave calls fail; each failure uses one up, and at zero calls reach the
  // wrapped file system.
  int collisions = 0;
  // Counts refused calls as well as those passed on, and is not reset by itself.
  int attempts = 0;
  Error MakeGrave(const std::string& path) override {
    ++attempts;
    if (collisions > 0) {
      --collisions;
      // Wraps fs::ErrAlreadyExists so that Is() recognises the collision, while the text names the
      // path as a failed mkdir would.
      return Error("mkdir " + path + ": File exists", {fs::ErrAlreadyExists});
    }
    return FSWrapper::MakeGrave(path);
  }
};

// Gives each test its own data directory and service. The members are initialised in the order
// they are declared and build on one another: base_ needs tmp_, home_ needs base_, fs_ wraps
// native_, and s_ takes home_ and fs_. Moving one above what it uses would read an object not yet
// constructed.
class GraveyardTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Made canonical so that expected paths, which are compared as text, equal the resolved ones
  // even if the temporary directory is reached through a link.
  std::string base_ = Utf8(stdfs::canonical(tmp_.path()));
  std::string home_ = pathutil::Join({base_, "data"});
  std::unique_ptr<fs::FS> native_ = testing::NativeFS();
  CollidingFS fs_{*native_};
  Service s_ = MakeService(home_, fs_);
  std::string dataRoot_ = pathutil::Join({home_, "graveyard"});
  // The half second is deliberate: grave names carry whole seconds, so 13:47:19.5 must appear as
  // 134719Z.
  Time buried_ = At("2026-12-20T13:47:19.5Z");

  // Makes the data directory but not the graveyard inside it; the insideGraveyard test relies on
  // that root being absent at first.
  void SetUp() override { stdfs::create_directories(Native(home_)); }

  std::string P(const std::string& rel) const { return pathutil::Join({base_, rel}); }
  // Creates the parent folders first, so a test can name a file at any depth.
  void File(const std::string& path, const std::string& content = "x") {
    stdfs::create_directories(Native(pathutil::Dir(path)));
    WriteFileBytes(Native(path), content);
  }

  // A burial of a file at `original`, moved into a fresh grave.
  ledger::Burial Buried(const std::string& original, int64_t id = 12) {
    // The object must exist before its identity can be read and before it can be moved.
    File(original);
    auto grave = prepareGrave(s_, original, id, buried_);
    EXPECT_TRUE(grave) << Text(grave);
    ledger::Burial b;
    b.ID = id;
    b.Path = original;
    b.Grave = grave->object;
    b.GraveID = grave->graveID;
    // Read while the object still stands at its original path, since the move below takes it away
    // from there.
    b.Identity = *fs_.Identify(original);
    b.BuriedAt = buried_;
    b.PurgeAt = buried_ + std::chrono::hours(24 * 7);
    b.Reason = "bury";
    // An Error tests true when it holds a failure, so EXPECT_FALSE means that the move succeeded.
    EXPECT_FALSE(fs_.MovePinned(original, *b.Identity, b.Grave));
    return b;
  }
};

TEST_F(GraveyardTest, RootOfTheDataVolumeIsTheDataDirectorysGraveyard) {
  EXPECT_EQ(graveyardRoot(s_, P("work/a.txt")), dataRoot_);
  // Nothing exists at this path, yet the volume it would lie on must still be found.
  EXPECT_EQ(graveyardRoot(s_, P("never/made/b")), dataRoot_);

  std::string key = ledgerKey(s_);
  EXPECT_EQ(key.size(), 12u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // The key belongs to the data directory, not to how its path was spelled.
  Service spelled = MakeService(home_ + pathutil::Separator() + "." + pathutil::Separator(), fs_);
  // The trailing "/./" disappears when the path is cleaned, so both spellings hash the same text.
  EXPECT_EQ(ledgerKey(spelled), key);
  // This directory is never created; its different path is enough to give a different key.
  Service other = MakeService(P("data2"), fs_);
  EXPECT_NE(ledgerKey(other), key);
}

TEST_F(GraveyardTest, RootOfAnotherVolumeIsKeyedUnderItsVelmoriaFolder) {
  std::string other = testing::OtherVolume(base_);
  if (other.empty()) GTEST_SKIP() << "no second volume";
  std::string volume = pathutil::VolumeRoot(other);
  // The folders x and y are not created here, and the root depends on the volume rather than on
  // them.
  EXPECT_EQ(graveyardRoot(s_, pathutil::Join({other, "x", "y"})),
            pathutil::Join({volume, ".velmoria", "graveyard", ledgerKey(s_)}));
}

TEST_F(GraveyardTest, RootsListTheDataRootFirstAndEachOtherRootOnce) {
  ledger::State state;
  // With no extra paths and an empty ledger, the data directory's root is still listed.
  EXPECT_EQ(graveyardRoots(s_, {}, state), std::vector<std::string>{dataRoot_});

  ledger::Item item;
  item.ID = 3;
  item.Path = P("a");
  state.Items.push_back(item);
  ledger::Item container = item;
  container.ID = 4;
  container.Kind = "container";
  // This is not a file path, so looking up a volume for it would make no sense; the container must
  // add no root.
  container.Path = "docker:web (abc)";
  state.Items.push_back(container);
  std::vector<std::string> want{dataRoot_};
  std::string other = testing::OtherVolume(base_);
  std::vector<std::string> extra{P("b"), ""};
  if (!other.empty()) {
    extra.push_back(pathutil::Join({other, "one"}));
    // A second path on the same volume, which must not list its root twice.
    extra.push_back(pathutil::Join({other, "two"}));
    want.push_back(graveyardRoot(s_, other));
  }
  EXPECT_EQ(graveyardRoots(s_, extra, state), want);
}

// A long ledger is resolved in parts and batches: a volume that only one record of thousands
// names is found wherever that record stands, and a volume named in two parts is listed once.
TEST_F(GraveyardTest, RootsOfALongLedgerFindAVolumeThatOneRecordNames) {
  const std::string other = testing::OtherVolume(base_);
  if (other.empty()) GTEST_SKIP() << "no second volume";
  const std::string otherRoot = graveyardRoot(s_, other);
  const std::string there = pathutil::VolumeRoot(other);
  // The index cases below follow from this number: with 20000 burials they reach index 0, 10007
  // and 19999.
  constexpr int kBurials = 20000;
  auto burial = [](int64_t id, std::string path) {
    ledger::Burial b;
    b.ID = id;
    b.Path = std::move(path);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<int> elsewhere;  // the burials whose paths lie on the other volume
    bool item = false;           // a tracked item pinned on the other volume, after 1,000 here
    bool cleanup = false;        // a restore cleanup of a burial from the other volume
    bool container = false;      // the last burial names the other volume but is no file
    std::vector<std::string> want;
    // The burial in the middle lies on the other volume under a path as long as the one before
    // it, and ending in the same name.
    bool twin = false;
  };
  const Case cases[] = {
      {"none", {}, false, false, false, {dataRoot_}},
      {"the first burial", {0}, false, false, false, {dataRoot_, otherRoot}},
      {"one in the middle", {kBurials / 2 + 7}, false, false, false, {dataRoot_, otherRoot}},
      {"the last burial", {kBurials - 1}, false, false, false, {dataRoot_, otherRoot}},
      {"the first and the last", {0, kBurials - 1}, false, false, false, {dataRoot_, otherRoot}},
      {"an item's identity", {}, true, false, false, {dataRoot_, otherRoot}},
      {"a restore cleanup", {}, false, true, false, {dataRoot_, otherRoot}},
      {"a container burial", {}, false, false, true, {dataRoot_}},
      {"a twin of the burial before", {}, false, false, false, {dataRoot_, otherRoot}, true},
  };
  for (const Case& c : cases) {
    ledger::State state;
    for (int i = 0; i < 1000; ++i) {
      ledger::Item item;
      item.ID = 100000 + i;
      item.Path = P("tracked/f" + std::to_string(i));
      item.Identity = fs::Identity{pathutil::VolumeRoot(base_), 7, "00000000000000000000000000000001"};
      // The item's path stays on the data volume, so its identity is the sole source of the other
      // root in this case.
      if (c.item && i == 999) item.Identity->Volume = there;
      state.Items.push_back(item);
    }
    for (int i = 0; i < kBurials; ++i) {
      // A linear search is enough, as the list holds at most two indexes.
      const bool away = std::find(c.elsewhere.begin(), c.elsewhere.end(), i) != c.elsewhere.end();
      state.Burials.push_back(
          burial(i + 1, away ? pathutil::Join({other, "gone", "f" + std::to_string(i)})
                             : P("gone/f" + std::to_string(i))));
    }
    // Rewrites two neighbours, at index 10000 and 10001. Equal length and an equal ending mean
    // that a comparison of just those would take the second path for a repeat of the first and
    // lose its volume.
    if (c.twin) {
      // Their names padded in front, so that the two texts are equally long.
      const size_t here = P("gone/twin.txt").size();
      // The shorter path gets the difference as padding. If here were 40 and away 25, padAway
      // would be 15 letters and padHere empty.
      const size_t away = pathutil::Join({other, "twin.txt"}).size();
      const std::string padHere(away > here ? away - here : 0, 'a');
      const std::string padAway(here > away ? here - away : 0, 'a');
      std::string& before = state.Burials[kBurials / 2].Path;
      std::string& twin = state.Burials[kBurials / 2 + 1].Path;
      before = P(fmt::format("gone/{}twin.txt", padHere));
      twin = pathutil::Join({other, fmt::format("{}twin.txt", padAway)});
      // Without equal lengths the case would no longer test what it is meant to, so the test stops
      // here.
      ASSERT_EQ(before.size(), twin.size()) << before << " " << twin;
    }
    if (c.container) {
      // The path does lie on the other volume, so the kind alone must keep that root out of the
      // list.
      state.Burials.back().Kind = "container";
      state.Burials.back().Path = pathutil::Join({other, "gone", "box"});
    }
    if (c.cleanup) {
      ledger::RestoreCleanup cleanup;
      cleanup.Kind = "resurrected";
      // This burial is not added to state.Burials, so its volume can be found through the cleanup
      // alone.
      cleanup.Burial = burial(kBurials + 1, pathutil::Join({other, "back"}));
      cleanup.Burial.Grave = pathutil::Join({otherRoot, "x", "back"});
      state.RestoreCleanups.push_back(cleanup);
    }
    // The order matters as well as the content: the data root stays first even when the first
    // burial lies elsewhere.
    EXPECT_EQ(graveyardRoots(s_, {}, state), c.want) << c.name;
  }
}

// A registration looks at each tracked record's volume through its identity, which names the
// volume the object was found on; only a record without one is looked up by its path.
TEST_F(GraveyardTest, RegistrationRootsTakeARecordsVolumeFromItsIdentity) {
  const std::string other = testing::OtherVolume(base_);
  if (other.empty()) GTEST_SKIP() << "no second volume";
  const std::string otherRoot = graveyardRoot(s_, other);
  // Builds a tracked item with or without an identity: nullopt leaves the identity unset, while a
  // given string becomes its volume.
  auto record = [](std::string path, std::optional<std::string> volume) {
    ledger::Item item;
    item.ID = 3;
    item.Path = std::move(path);
    if (volume) item.Identity = fs::Identity{*volume, 7, "00000000000000000000000000000001"};
    return item;
  };
  const std::string here = pathutil::VolumeRoot(base_);
  const std::string there = pathutil::VolumeRoot(other);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<ledger::Item> items;
    std::vector<std::string> want;
  };
  // The first two cases set path and identity on opposite volumes, and the identity wins both
  // times. In the second, graveyardRoots would list the other root as well, because it also looks
  // at the path. The next two fall back to the path.
  const Case cases[] = {
      {"identity elsewhere", {}, {record(P("a"), there)}, {dataRoot_, otherRoot}},
      {"identity here", {}, {record(pathutil::Join({other, "a"}), here)}, {dataRoot_}},
      {"no identity", {}, {record(pathutil::Join({other, "a"}), std::nullopt)},
       {dataRoot_, otherRoot}},
      {"an identity without volume", {}, {record(pathutil::Join({other, "a"}), "")},
       {dataRoot_, otherRoot}},
      {"the registered path", {pathutil::Join({other, "b"})}, {}, {dataRoot_, otherRoot}},
  };
  for (const Case& c : cases) {
    ledger::State state;
    for (const ledger::Item& item : c.items) state.Items.push_back(item);
    EXPECT_EQ(registrationGraveyardRoots(s_, c.paths, state), c.want) << c.name;
  }
}

TEST_F(GraveyardTest, PrepareGraveNamesTheGraveByIDTimeAndRandomDigits) {
  auto grave = prepareGrave(s_, P("work/report.txt"), 42, buried_);
  ASSERT_TRUE(grave) << Text(grave);
  std::string dir = pathutil::Dir(grave->object);
  EXPECT_EQ(pathutil::Dir(dir), dataRoot_);
  std::string name = pathutil::Base(dir);
  // The fixed part is 20 characters long: 2 for the ID, 16 for the time and 2 dashes. With 6
  // random digits the name has 26.
  ASSERT_EQ(name.size(), std::string("42-20261220T134719Z-").size() + 6) << name;
  EXPECT_EQ(name.rfind("42-20261220T134719Z-", 0), 0u) << name;
  // The search starts at index 20, just past the fixed part, so it sees the random digits alone.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 20), std::string::npos) << name;
  EXPECT_EQ(pathutil::Base(grave->object), "report.txt");
  // The identity returned belongs to the grave directory, not to the object that will go into it.
  EXPECT_EQ(grave->graveID, *fs_.Identify(dir));
  // The object's path is only worked out; moving the object there is left to the caller.
  EXPECT_TRUE(stdfs::is_empty(Native(dir)));
}

TEST_F(GraveyardTest, PrepareGraveTriesFiveNames) {
  // Four refusals use up four names and the fifth succeeds, so the last permitted try is really
  // made.
  fs_.collisions = 4;
  auto grave = prepareGrave(s_, P("a"), 1, buried_);
  EXPECT_TRUE(grave) << Text(grave);
  EXPECT_EQ(fs_.attempts, 5);

  // The count runs on across calls, so it is cleared before the second burial.
  fs_.attempts = 0;
  // Now all five tries are refused. A count of 5 afterwards shows that no sixth name was tried.
  fs_.collisions = 5;
  auto refused = prepareGrave(s_, P("a"), 2, buried_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fs_.attempts, 5);
  // The cause must survive the added "prepare grave: " text, so callers can still recognise it.
  EXPECT_TRUE(Is(refused.error(), fs::ErrAlreadyExists));
  EXPECT_EQ(Text(refused).rfind("prepare grave: mkdir ", 0), 0u) << Text(refused);
}

TEST_F(GraveyardTest, VerifyGraveProvesTheGraveHoldsExactlyTheBuriedObject) {
  struct Case {
    std::string name;
    // Runs after a sound burial and may alter the record or the files on disk.
    std::function<void(ledger::Burial&)> change;
    std::string error;  // "" when verified; "<dir>" stands for the grave directory
    // Whether the error must wrap fs::ErrUnsafeToRecycle. A record without a grave identity is
    // refused too, but without that mark.
    bool unsafe = false;
  } cases[] = {
      {"verified", [](ledger::Burial&) {}, ""},
      {"mismatch recorded",
       [](ledger::Burial& b) { b.IdentityMismatch = "identity mismatch; never purge"; },
       "#12: identity mismatch; never purge: identity mismatch; never purge: unsafe to recycle",
       true},
      {"no grave identity", [](ledger::Burial& b) { b.GraveID.reset(); },
       "#12: the burial record lacks the identities needed to verify its grave"},
      {"another grave directory",
       [](ledger::Burial& b) { b.GraveID->FileID = std::string(32, '0'); },
       "#12: <dir> is no longer the grave Velmoria made: unsafe to recycle", true},
      {"something besides the object",
       [this](ledger::Burial& b) { File(pathutil::Join({pathutil::Dir(b.Grave), "extra"})); },
       "#12: grave <dir> holds something besides the buried object: unsafe to recycle", true},
      {"another object",
       [this](ledger::Burial& b) {
         // The name in the grave stays the same, so a check of names alone would accept this case.
         yeld::testing::ReplaceFileBytes(Native(b.Grave), "other");
       },
       "#12: <grave> is not the object that was buried: unsafe to recycle", true},
      {"object under another name",
       [](ledger::Burial& b) {
         // The reverse of the case before: the same object remains, but under a name the record
         // does not give.
         stdfs::rename(Native(b.Grave), Native(b.Grave + ".moved"));
       },
       "#12: grave <dir> holds something besides the buried object: unsafe to recycle", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder gives each case its own original path. The burials share ID and time, so
    // their graves differ in the random digits.
    ledger::Burial b = Buried(P("case" + std::to_string(++n) + "/a.txt"));
    std::string dir = pathutil::Dir(b.Grave);
    c.change(b);
    VerifiedGrave v = verifyGrave(s_, b);
    std::string want = c.error;
    for (auto [token, value] : {std::pair{"<dir>", dir}, std::pair{"<grave>", b.Grave}}) {
      // Replaces the first occurrence of each token; the expected texts hold a token once at most.
      if (auto at = want.find(token); at != std::string::npos) want.replace(at, strlen(token), value);
    }
    EXPECT_EQ(Text(v.err), want) << c.name;
    EXPECT_EQ(Is(v.err, fs::ErrUnsafeToRecycle), c.unsafe) << c.name;
    if (want.empty()) {
      EXPECT_EQ(v.dir, dir);
    }
  }
}

TEST_F(GraveyardTest, EmptyGraveGivesItsDirectoryAndGraveEmpty) {
  ledger::Burial b = Buried(P("gone/a.txt"));
  // Removes the object but leaves its grave directory, which is what separates an empty grave from
  // a vanished one.
  stdfs::remove(Native(b.Grave));
  VerifiedGrave v = verifyGrave(s_, b);
  // The directory comes back along with the error, so a caller can still act on the empty grave.
  EXPECT_EQ(v.dir, pathutil::Dir(b.Grave));
  EXPECT_TRUE(Is(v.err, ErrGraveEmpty));
  EXPECT_EQ(Text(v.err),
            "#12: grave is empty; its object was removed outside Velmoria; yeld purge 12 clears "
            "the record");
}

TEST_F(GraveyardTest, GraveDirRefusesWhatIsNotAGraveOfItsRoot) {
  ledger::Burial b = Buried(P("w/a.txt"), 12);
  // The unchanged burial is accepted first, so the refusals below come down to the one field each
  // copy alters.
  EXPECT_EQ(Text(graveDir(s_, b)), "");

  ledger::Burial renamed = b;
  renamed.ID = 13;  // the directory is named for #12
  EXPECT_EQ(Text(graveDir(s_, renamed)),
            "#13: " + b.Grave + " is not a grave in the graveyard");

  ledger::Burial outside = b;
  // The folder has the right ID prefix and is created below, so its place outside the root is what
  // gets it refused.
  outside.Grave = P("elsewhere/12-x/a.txt");
  stdfs::create_directories(Native(pathutil::Dir(outside.Grave)));
  EXPECT_EQ(Text(graveDir(s_, outside)),
            "#12: " + outside.Grave + " is not a grave in the graveyard");

  ledger::Burial otherLeaf = b;
  // The grave still ends in a.txt, while the record now says that the object was called b.txt.
  otherLeaf.Path = P("w/b.txt");
  EXPECT_FALSE(graveDir(s_, otherLeaf));
}

TEST_F(GraveyardTest, GraveDirTellsAVanishedGraveyardFromAnUnresolvableOne) {
  ledger::Burial b = Buried(P("w/a.txt"));
  // Takes the root and the grave directory inside it away together, while their volume stays
  // present.
  stdfs::remove_all(Native(dataRoot_));
  auto gone = graveDir(s_, b);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), fs::ErrNotFound)) << Text(gone);
  EXPECT_EQ(Text(gone).rfind("graveyard root and grave directory are gone: ", 0), 0u);

  // The grave directory is there but the root is not where the layout says.
  ledger::Burial moved = b;
  moved.Grave = P("w/12-x/a.txt");
  stdfs::create_directories(Native(pathutil::Dir(moved.Grave)));
  auto unsupported = graveDir(s_, moved);
  ASSERT_FALSE(unsupported);
  // Marked unsafe rather than not found: a grave directory that still exists must not be reported
  // as gone.
  EXPECT_TRUE(Is(unsupported.error(), fs::ErrUnsafeToRecycle));
  EXPECT_EQ(Text(unsupported), "#12: expected graveyard root is missing; burial layout or ownership "
                               "is unsupported: unsafe to recycle");
}

TEST_F(GraveyardTest, GraveDirOnAVolumeThatIsNotReadyNeverCallsTheGraveGone) {
  ledger::Burial b = Buried(P("w/a.txt"));
  // Fails path resolution with an error that does not wrap fs::ErrNotFound; other calls pass
  // through to the fixture's file system.
  class NotReadyFS : public fs::FSWrapper {
   public:
    using FSWrapper::FSWrapper;
    Result<std::string> RealPath(const std::string&) override {
      return Fail(Error("the device is not ready"));
    }
  } notReady(fs_);
  // The burial was made through the working service, so the failure is met by graveDir alone.
  Service offline = MakeService(home_, notReady);
  EXPECT_EQ(Text(graveDir(offline, b)), "resolve graveyard root: the device is not ready");
}

TEST_F(GraveyardTest, MissingOnOnlineVolumeNeedsNotFoundOnAPresentVolumeWithItsSerial) {
  const Error missing = Wrap(fs::ErrNotFound, "stat x");
  fs::Identity here = *fs_.Identify(base_);
  fs::Identity elsewhere = here;
  // Flipping one bit gives a serial number sure to differ from the real one, whatever that is.
  elsewhere.Serial ^= 1;
  EXPECT_TRUE(missingOnOnlineVolume(s_, P("nope"), missing, nullptr));
  EXPECT_TRUE(missingOnOnlineVolume(s_, P("nope"), missing, &here));
  EXPECT_FALSE(missingOnOnlineVolume(s_, P("nope"), missing, &elsewhere));
  // The path is just as absent here, but an error other than not found proves nothing about the
  // object.
  EXPECT_FALSE(missingOnOnlineVolume(s_, P("nope"), Error("permission denied"), nullptr));
}

TEST_F(GraveyardTest, InsideGraveyardByPathOrByResolvedPath) {
  auto roots = resolveGraveyardRoots(s_, {}, ledger::State{});
  ASSERT_EQ(roots.size(), 1u);
  // A root that cannot be resolved keeps its place in the list, with the reason in err.
  EXPECT_TRUE(roots[0].err) << "the data root does not exist yet";
  // The root still matches by its path as given, although it has no resolved path yet.
  EXPECT_TRUE(insideGraveyard(s_, roots, dataRoot_));
  EXPECT_TRUE(insideGraveyard(s_, roots, pathutil::Join({dataRoot_, "1-x", "a"})));
  // Shares its leading text with the root but is a sibling folder, so a plain prefix comparison
  // would be wrong.
  EXPECT_FALSE(insideGraveyard(s_, roots, P("data/graveyard2")));
  // The data directory contains the root and is not inside it.
  EXPECT_FALSE(insideGraveyard(s_, roots, home_));

  stdfs::create_directories(Native(dataRoot_));
  std::error_code ec;
  stdfs::create_directory_symlink(Native(home_), Native(P("alias")), ec);
  // Creating links may need a privilege the test run lacks, which says nothing about the code
  // under test.
  if (ec) GTEST_SKIP() << "symbolic links are unavailable: " << ec.message();
  // A root that failed to resolve is resolved again; the entry keeps the new answer.
  Service viaAlias = MakeService(P("alias"), fs_);
  std::vector<resolvedGraveyardRoot> aliased{
      {pathutil::Join({P("alias"), "graveyard"}), "", Error("not yet")}};
  // The root is spelled through the link and the path is not, so they match only once the root has
  // been resolved.
  EXPECT_TRUE(insideGraveyard(viaAlias, aliased, pathutil::Join({dataRoot_, "1-x"})));
  EXPECT_FALSE(aliased[0].err);
  // Resolving follows the link back to the real data directory; the texts are equal because base_
  // is canonical.
  EXPECT_EQ(aliased[0].real, dataRoot_);
}

}  // namespace
}  // namespace yeld::lifecycle
