/*
 * Drives the pending-grave scan and the ledger pass against real files in a test graveyard,
 * through a file system wrapper whose Locate and RealPath the tests control. The usual path is to
 * lay a grave with its manifest, damage or remove part of it, build a ledger state by hand, then
 * compare the entries returned with the expected status, error and number. Tests of manifests call
 * scanManifests, where an empty state means that no burial is recorded; tests of what the ledger
 * adds call pendingGraves. The name table and sameBurial are tested alone, without a graveyard.
 */
#include "core/lifecycle/graves/pending_graves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/lifecycle/testing/engine_test_support.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::Text;
namespace stdfs = std::filesystem;

// Answers Locate from a table (Linux cannot locate by identity) and can fail RealPath for a root.
class PlacesFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  std::map<std::string, std::string> located;  // file ID -> path
  std::string offline;                          // a path whose RealPath fails
  // Only the FileID part of the identity is looked up, so a test fills the table with that string
  // alone. An ID that is not in it gives ErrNotFound.
  Result<std::string> Locate(const fs::Identity& id) override {
    auto it = located.find(id.FileID);
    if (it == located.end()) return Fail(fs::ErrNotFound);
    return it->second;
  }
  // The match is on the exact spelling, so `offline` must hold the path just as the scan passes
  // it. Left empty it fails nothing, and every other path goes to the wrapped file system.
  Result<std::string> RealPath(const std::string& path) override {
    if (!offline.empty() && path == offline) return Fail(Error("the device is not ready"));
    return FSWrapper::RealPath(path);
  }
};

class PendingTest : public testing::EngineTest {
 protected:
  PlacesFS places{native()};
  void SetUp() override {
    clockAtSystemTime();
    svc.FS = &places;
  }

  // Matches on Number(), so it finds entries made from a manifest and entries made from the ledger
  // alike. The first match wins, and the pointer is into `list`, which must outlive it and stay
  // unchanged.
  static const PendingGrave* Find(const std::vector<PendingGrave>& list, int64_t id) {
    for (const auto& pg : list) {
      if (pg.Number() == id) return &pg;
    }
    return nullptr;
  }
};

// Eight graves, 11 to 18, each bring about one outcome, partly by what lies on disk and partly by
// what the hand-made state says. Those that need an odd manifest have theirs written again over
// the one that lay() made.
TEST_F(PendingTest, ManifestStatusesFromDiskAndLedger) {
  Laid pending = lay(workPath("pending.txt"), 11);
  lay(workPath("empty.txt"), 12, /*move=*/false);
  Laid recorded = lay(workPath("recorded.txt"), 13);
  lay(workPath("proposal.txt"), 14);
  Laid conflict = lay(workPath("conflict.txt"), 15);
  Laid watched = lay(workPath("watched.txt"), 16);
  burialManifest watch = makeManifest(kManifestWatchCheck, watched.burial);
  watch.Source = "watch";
  watch.WatchCheck = fs::WatchSnapshot{};
  ASSERT_FALSE(writeGraveManifest(watched.manifest, watch));
  Laid mismatch = lay(workPath("mismatch.txt"), 17);
  burialManifest v4 = makeManifest(kManifestIdentityMismatch, mismatch.burial);
  v4.IdentityMismatch = "identity mismatch; never purge; content retained at x";
  ASSERT_FALSE(writeGraveManifest(mismatch.manifest, v4));
  Laid forged = lay(workPath("forged.txt"), 18);
  // Only the copy inside the manifest is spoilt. The entry still carries a Burial, but as its
  // identity fails the manifest's own check, VerifiedBurial() has to give null.
  burialManifest badID = makeManifest(kManifestBurial, forged.burial);
  badID.Identity->FileID = "not a file ID";
  ASSERT_FALSE(writeGraveManifest(forged.manifest, badID));

  ledger::State state;
  state.Burials.push_back(recorded.burial);
  state.Burials.back().Size = 99;  // sizes are measured later and never compared
  // The ledger's record differs from the manifest in Reason alone, which is enough to make 15 a
  // conflict, whereas the different Size of 13 leaves it "recorded".
  ledger::Burial changed = conflict.burial;
  changed.Reason = "expired";
  state.Burials.push_back(changed);
  // The state has no burial 14, so it is the proposal's ID alone that keeps this manifest from
  // being plain "pending" as 11 is.
  ledger::Proposal p;
  p.ID = 14;
  p.Kind = "leftovers";
  state.Proposals.push_back(p);

  PendingList all = scanManifests(svc, {}, state);
  EXPECT_FALSE(all.err) << Text(all.err);
  // Whether the manifest passed its own checks, so that its ID and path may be shown.
  struct Want {
    int64_t id;
    std::string status;
    std::string error;
    bool verified = true;
  } wants[] = {
      {11, "pending", ""},
      {12, "empty", ""},
      {13, "recorded", ""},
      {14, "unverifiable", "manifest ID belongs to a proposal"},
      {15, "unverifiable", "manifest conflicts with the recorded burial"},
      {16, "unverifiable",
       "watch object needs manual attention; content is retained at " + watched.burial.Grave +
           "; original location " + watched.burial.Path + "; "},
      {17, "identity-mismatch", "identity mismatch; never purge; content retained at x"},
      {18, "unverifiable", "invalid manifest object identity", false},
  };
  // Checked before the lookups by number, as those would not notice a surplus entry.
  ASSERT_EQ(all.graves.size(), std::size(wants));
  for (const auto& w : wants) {
    const PendingGrave* pg = Find(all.graves, w.id);
    ASSERT_NE(pg, nullptr) << w.id;
    EXPECT_EQ(pg->Status, w.status) << w.id;
    EXPECT_EQ(pg->Error, w.error) << w.id;
    EXPECT_TRUE(pg->Burial) << w.id;
    // A conflict with the ledger or an identity mismatch does not take away the verified burial:
    // 14 to 17 still show theirs. Only 18, which failed a check of the manifest itself, does not.
    const ledger::Burial* shown = pg->VerifiedBurial();
    ASSERT_EQ(shown != nullptr, w.verified) << w.id;
    if (shown) {
      EXPECT_EQ(shown->ID, w.id);
      EXPECT_EQ(shown->Path, pg->Burial->Path);
    }
  }
  EXPECT_EQ(Find(all.graves, 11)->Manifest, pending.manifest);

  // The ledger pass leaves out what the ledger explains.
  PendingList listed = pendingGraves(svc, state);
  EXPECT_EQ(Find(listed.graves, 13), nullptr);
  // Eight entries less the recorded 13 leave seven, so the burials 13 and 15 of the state, whose
  // objects are still in their graves, add no entries of their own.
  EXPECT_EQ(listed.graves.size(), std::size(wants) - 1);
}

TEST_F(PendingTest, OnlyJsonFilesAreManifestsInAnyLetterCase) {
  Laid laid = lay(workPath("a.txt"), 21);
  // Cuts the five characters of ".json", leaving the path to which the other endings are added.
  std::string stem = laid.manifest.substr(0, laid.manifest.size() - 5);
  // Written afresh rather than renamed: Wine keeps the old letter case on a rename.
  const std::string manifest = yeld::testing::ReadFileBytes(Native(laid.manifest));
  stdfs::remove(Native(laid.manifest));
  yeld::testing::WriteFileBytes(Native(stem + ".JSON"), manifest);
  // The content is broken JSON on purpose: were this file read as a manifest it would show up as a
  // second entry, and the count of one below would fail.
  yeld::testing::WriteFileBytes(Native(stem + ".json.tmp"), "{");
  yeld::testing::WriteFileBytes(Native(pathutil::Join({graveyard(), "notes.txt"})), "x");

  PendingList list = scanManifests(svc, {}, ledger::State{});
  ASSERT_EQ(list.graves.size(), 1u);
  EXPECT_EQ(list.graves[0].Manifest, stem + ".JSON");
  EXPECT_EQ(list.graves[0].Status, "pending");
}

TEST_F(PendingTest, TheOwnRootListedAheadServesOneScanAndAFailedListingIsNotTaken) {
  lay(workPath("a.txt"), 31);
  listedRoot ahead = listHomeRoot(svc);
  ASSERT_TRUE(ahead.names);
  lay(workPath("b.txt"), 32);
  // Keeps the order of the entries, so the comparisons below check the order of the manifests as
  // well as which ones were found.
  auto numbers = [](const PendingList& list) {
    std::vector<int64_t> out;
    for (const PendingGrave& pg : list.graves) out.push_back(pg.Number());
    return out;
  };
  // The listing made ahead is the one scanned: the manifest laid after it is not in it.
  EXPECT_EQ(numbers(scanManifests(svc, {}, ledger::State{}, &ahead)), std::vector<int64_t>{31});
  // Taken once, it is listed afresh the next time, as a listing that failed is.
  EXPECT_EQ(numbers(scanManifests(svc, {}, ledger::State{}, &ahead)),
            (std::vector<int64_t>{31, 32}));
  // Only the path is given, so `names` keeps its default failure. The path is the right root, yet
  // the scan has to list it again and not treat the failure as an empty root.
  listedRoot failed{ahead.path};
  EXPECT_EQ(numbers(scanManifests(svc, {}, ledger::State{}, &failed)),
            (std::vector<int64_t>{31, 32}));
  // A listing of another folder is not the data directory's root.
  listedRoot other{workPath("elsewhere"), std::vector<std::string>{}};
  // The listing succeeded and is empty, so had it been taken for the data directory's root,
  // neither 31 nor 32 would be found.
  EXPECT_EQ(numbers(scanManifests(svc, {}, ledger::State{}, &other)),
            (std::vector<int64_t>{31, 32}));
}

// Grave folders are looked up among the listed names with ASCII letters in either case alike,
// and nothing else alike: a name is neither its prefix nor a longer name.
TEST(FolderNamesTest, FindsEachListedNameInEitherCaseOfASCII) {
  internal::folderNames names;
  for (int i = 0; i < 3000; ++i) names.add("7-20261230T120000Z-" + std::to_string(i) + "aB");
  names.add("\xc3\x89t\xc3\xa9");
  // Equals the name added for i = 1, "...-1aB", once ASCII case is folded.
  names.add("7-20261230T120000Z-1AB");  // the same name as an earlier one, but for case
  names.add("");
  names.seal();
  // 3000 from the loop, one accented name and the empty name make 3002; the repeated name is not
  // counted. An empty name is an entry like the others and can be found.
  EXPECT_EQ(names.size(), 3002u);
  struct Case {
    std::string name;
    bool found;
  };
  // The loop stops at 2999, so 3000 is absent. The two accented names differ in their second byte,
  // 0x89 against 0xa9, which is the same 0x20 bit that separates ASCII cases: folding by setting
  // that bit in every byte would wrongly match them.
  const std::vector<Case> cases = {
      {"7-20261230T120000Z-0aB", true},
      {"7-20261230t120000z-2999AB", true},
      {"7-20261230T120000Z-3000aB", false},
      {"7-20261230T120000Z-0a", false},
      {"7-20261230T120000Z-0aBc", false},
      {"\xc3\x89t\xc3\xa9", true},
      {"\xc3\xa9t\xc3\xa9", false},  // only ASCII letters are folded
      {"", true},
      {"x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names.contains(c.name), c.found) << c.name;
  internal::folderNames none;
  none.seal();
  EXPECT_FALSE(none.contains(""));
  // A table that was never filled or sealed has no slots at all, and a lookup must still answer
  // false.
  EXPECT_FALSE(internal::folderNames().contains("a"));
}

TEST_F(PendingTest, UnreadableManifestKeepsWhatItCouldDecode) {
  Laid laid = lay(workPath("a.txt"), 22);
  std::string bytes = yeld::testing::ReadFileBytes(Native(laid.manifest));
  // Two bytes before the end is still inside an open object, so the text stays well-formed JSON
  // and it is the unknown field that the strict reader refuses.
  bytes.insert(bytes.size() - 2, ",\"surprise\":true");
  yeld::testing::WriteFileBytes(Native(laid.manifest), bytes);
  PendingList list = scanManifests(svc, {}, ledger::State{});
  ASSERT_EQ(list.graves.size(), 1u);
  const PendingGrave& pg = list.graves[0];
  EXPECT_EQ(pg.Status, "unverifiable");
  EXPECT_EQ(pg.Error, "json: unknown field \"surprise\"");
  EXPECT_FALSE(pg.Burial);
  EXPECT_FALSE(pg.VerifiedBurial());
  ASSERT_TRUE(pg.partial);
  // What was decoded goes to `partial` and not to Burial, so a caller that looks only at Burial or
  // VerifiedBurial() never takes a refused manifest for a readable one. The number 22 is still
  // known.
  EXPECT_EQ(pg.partial->ID, 22);
  EXPECT_EQ(pg.id, 22);
}

TEST_F(PendingTest, LedgerBurialsThatNeedAttention) {
  // The object and manifest go but the grave's folder stays, which is what makes this an empty
  // grave and not a vanished one like 35.
  Laid gone = lay(workPath("gone.txt"), 31);
  stdfs::remove(Native(gone.burial.Grave));
  stdfs::remove(Native(gone.manifest));
  Laid purging = lay(workPath("purging.txt"), 32);
  stdfs::remove(Native(purging.manifest));
  // A missing manifest alone is no reason for an entry while the recorded object is still in its
  // grave.
  Laid healthy = lay(workPath("healthy.txt"), 33);
  stdfs::remove(Native(healthy.manifest));
  // A grave whose whole folder is gone is no empty grave: nothing there to report.
  Laid folderGone = lay(workPath("folder-gone.txt"), 35);
  stdfs::remove(Native(folderGone.manifest));
  stdfs::remove_all(Native(pathutil::Dir(folderGone.burial.Grave)));

  ledger::State state;
  state.Burials = {gone.burial, purging.burial, healthy.burial, folderGone.burial};
  // The indexes follow the order of the list above: 1 is the purging burial, whose object is still
  // in place, so the intent alone has to bring about its entry.
  state.Burials[1].PurgeIntent = ledger::PurgeIntent{};
  state.Burials[1].LastPurgeError = "file is in use";
  // A container is given no grave here, and the pass must not report that as an empty one. Of the
  // five burials only 31 and 32 are listed.
  ledger::Burial container;
  container.ID = 34;
  container.Kind = "container";
  state.Burials.push_back(container);

  PendingList list = pendingGraves(svc, state);
  ASSERT_EQ(list.graves.size(), 2u) << Text(list.err);
  EXPECT_EQ(list.graves[0].Status, "empty");
  // With no manifest left to name, the entry points to the folder that held the object.
  EXPECT_EQ(list.graves[0].Manifest, pathutil::Dir(gone.burial.Grave));
  EXPECT_EQ(list.graves[0].Error,
            "#31: grave is empty; its object was removed outside Velmoria; yeld purge 31 clears "
            "the record");
  EXPECT_EQ(list.graves[1].Status, "purging");
  EXPECT_EQ(list.graves[1].Error, "file is in use");
}

// Thousands of graves are looked at by several threads while another scans the roots: each
// empty one is still found, in the ledger's order, wherever it stands among the rest, after what
// the scan found, and a grave the scan already lists is not listed again.
TEST_F(PendingTest, EmptyGravesAmongThousandsAreEachFound) {
  // One real grave stands behind all the burials that are not empty: the loop copies its record
  // under new IDs, which spares laying thousands of files.
  Laid healthy = lay(workPath("healthy.txt"), 2);
  stdfs::remove(Native(healthy.manifest));

  // Covers the first, second and last burials, the neighbours 2047 and 2048, and two further in
  // between.
  const std::vector<size_t> emptyAt = {0, 1, 1024, 1499, 2047, 2048, 2999};
  const size_t conflictAt = 2048;  // its manifest stays and no longer matches the ledger
  ledger::State state;
  for (size_t i = 0; i < 3000; ++i) {
    const int64_t id = static_cast<int64_t>(100 + i);
    if (std::find(emptyAt.begin(), emptyAt.end(), i) == emptyAt.end()) {
      state.Burials.push_back(healthy.burial);
      state.Burials.back().ID = id;
      continue;
    }
    Laid gone = lay(workPath("gone" + std::to_string(i) + ".txt"), id);
    stdfs::remove(Native(gone.burial.Grave));
    if (i == conflictAt) {
      // Changed only in the ledger's copy, after the manifest was written, so the two disagree.
      // The object is gone as well, so the ledger pass could call this grave empty, but the scan
      // has already listed it.
      gone.burial.Reason = "expired";
    } else {
      stdfs::remove(Native(gone.manifest));
    }
    state.Burials.push_back(gone.burial);
  }

  PendingList list = pendingGraves(svc, state);
  std::vector<std::pair<int64_t, std::string>> found;
  for (const PendingGrave& pg : list.graves) found.emplace_back(pg.Number(), pg.Status);
  // The scan's entry, number 2148, comes first although it stands late in the ledger; then 100,
  // 101, 1124, 1599, 2147 and 3099 follow in ledger order.
  std::vector<std::pair<int64_t, std::string>> want = {
      {static_cast<int64_t>(100 + conflictAt), "unverifiable"}};
  for (size_t i : emptyAt) {
    if (i != conflictAt) want.emplace_back(static_cast<int64_t>(100 + i), "empty");
  }
  EXPECT_EQ(found, want) << Text(list.err);
}

// Each grave is looked at as it is spelt: one below the data directory's root from the root,
// any other spelling by its whole path. Only a grave whose object is gone while its folder stays
// is empty; what stands in the object's place, under any spelling, is no empty grave.
TEST_F(PendingTest, EmptyGravesAreFoundHoweverTheyAreSpelt) {
  struct Case {
    const char* name;
    bool emptied;     // the object removed
    bool replaced;    // a folder made in its place
    bool folderGone;  // the grave's whole folder removed
    bool dotted;      // the grave spelt with a "." part
    bool empty;       // listed as an empty grave
  };
  const std::vector<Case> cases = {
      {"emptied", true, false, false, false, true},
      {"intact", false, false, false, false, false},
      {"intact, spelt with a dot", false, false, false, true, false},
      {"a folder in the object's place", true, true, false, false, false},
      {"a folder in its place, spelt with a dot", true, true, false, true, false},
      {"its folder gone", true, false, true, false, false},
      {"its folder gone, spelt with a dot", true, false, true, true, false},
  };
  ledger::State state;
  std::vector<int64_t> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int64_t id = static_cast<int64_t>(70 + i);
    Laid laid = lay(workPath("case" + std::to_string(i) + ".txt"), id);
    // Without its manifest a grave gives the scan nothing to list, so each entry found below comes
    // from the ledger pass.
    stdfs::remove(Native(laid.manifest));
    const std::string folder = pathutil::Dir(laid.burial.Grave);
    // The object has to go first, since the folder made next takes its very name.
    if (c.emptied) stdfs::remove(Native(laid.burial.Grave));
    if (c.replaced) stdfs::create_directory(Native(laid.burial.Grave));
    if (c.folderGone) stdfs::remove_all(Native(folder));
    if (c.dotted) {
      // Names the same place with a "/./" after the graveyard. Only the ledger's spelling changes;
      // the steps above worked on the plain path.
      laid.burial.Grave = graveyard() + "/./" + pathutil::Base(folder) + "/" +
                          pathutil::Base(laid.burial.Grave);
    }
    state.Burials.push_back(laid.burial);
    if (c.empty) want.push_back(id);
  }
  PendingList list = pendingGraves(svc, state);
  std::vector<int64_t> found;
  for (const PendingGrave& pg : list.graves) {
    EXPECT_EQ(pg.Status, "empty") << pg.Number();
    found.push_back(pg.Number());
  }
  EXPECT_EQ(found, want) << Text(list.err);
  for (const PendingGrave& pg : list.graves) {
    // IDs were given as 70 + i, so taking 70 away leads back to the case.
    const Case& c = cases[static_cast<std::size_t>(pg.Number() - 70)];
    EXPECT_EQ(pg.Error, "#" + std::to_string(pg.Number()) +
                            ": grave is empty; its object was removed outside Velmoria; yeld "
                            "purge " + std::to_string(pg.Number()) + " clears the record")
        << c.name;
  }
}

TEST_F(PendingTest, TrackedObjectMovedIntoAGraveWithoutManifest) {
  Laid laid = lay(workPath("a.txt"), 41);
  stdfs::remove(Native(laid.manifest));
  file("stray.txt");
  ledger::Item stray;
  stray.ID = 42;
  stray.Path = workPath("stray.txt");
  // Taken before the move: a rename keeps the file's identity, while the item's Path goes on
  // naming the place it left.
  stray.Identity = *svc.FS->Identify(stray.Path);
  std::string inGrave = pathutil::Join({pathutil::Dir(laid.burial.Grave), "stray.txt"});
  stdfs::rename(Native(stray.Path), Native(inGrave));
  // Without this entry Locate would answer ErrNotFound, and the pass could not learn that the item
  // now lies in a grave.
  places.located[stray.Identity->FileID] = inGrave;

  ledger::State state;
  state.Burials.push_back(laid.burial);
  state.Items.push_back(stray);
  PendingList list = pendingGraves(svc, state);
  const PendingGrave* pg = Find(list.graves, 42);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->Status, "unverifiable");
  EXPECT_EQ(pg->Manifest, inGrave);
  EXPECT_EQ(pg->Error, "tracked object is in the graveyard without a matching manifest");
}

TEST_F(PendingTest, RootThatCannotBeResolvedIsAnEntryAndAnError) {
  lay(workPath("a.txt"), 51);
  places.offline = graveyard();
  PendingList list = scanManifests(svc, {}, ledger::State{});
  // The one entry is for the root itself; the manifest of 51 below it is not reached.
  ASSERT_EQ(list.graves.size(), 1u);
  const PendingGrave& pg = list.graves[0];
  EXPECT_EQ(pg.Status, "unverifiable");
  EXPECT_EQ(pg.root, graveyard());
  EXPECT_EQ(pg.Manifest, graveyard());
  EXPECT_EQ(pg.Error, "scan " + graveyard() + ": the device is not ready");
  // With a single failed root the joined error reads just as that entry's own, so the failure
  // reaches both a caller that shows the list and one that checks `err`.
  EXPECT_EQ(Text(list.err), pg.Error);
}

// No grave is laid, so there is no graveyard to scan. That is an ordinary state with neither entry
// nor error, unlike a root whose path fails to resolve.
TEST_F(PendingTest, MissingRootIsSkippedSilently) {
  PendingList list = scanManifests(svc, {}, ledger::State{});
  EXPECT_TRUE(list.graves.empty());
  EXPECT_FALSE(list.err) << Text(list.err);
}

TEST_F(PendingTest, PublicListingReadsTheLedgerWithoutTouchingAnything) {
  Laid laid = lay(workPath("a.txt"), 61);
  auto list = PendingGraves(svc);
  ASSERT_TRUE(list) << Text(list);
  EXPECT_FALSE(list->err);
  ASSERT_EQ(list->graves.size(), 1u);
  // No ledger was ever saved here, which reads as an empty state and not as a failure, so the
  // manifest has no burial to match and is "pending".
  EXPECT_EQ(list->graves[0].Status, "pending");
  EXPECT_TRUE(exists(laid.manifest));
  EXPECT_TRUE(exists(laid.burial.Grave));
  EXPECT_FALSE(exists(svc.Store.PathOf("store.json"))) << "nothing is written";
}

TEST(SameBurialTest, ComparesTheBuriedObjectNotItsSize) {
  ledger::Burial a;
  a.ID = 7;
  a.Path = "/w/a";
  a.Grave = "/d/graveyard/7-x/a";
  a.GraveID = fs::Identity{"/", 1, std::string(32, '1')};
  a.Identity = fs::Identity{"/", 1, std::string(32, '2')};
  a.Reason = "bury";
  a.Parents = {ledger::BurialParent{"/w", fs::Identity{"/", 1, std::string(32, '3')}, false}};
  a.Children = {ledger::BuriedChild{0, 8, fs::Identity{"/", 1, std::string(32, '4')}}};
  ledger::Burial b = a;
  // Contains is changed along with Size, so neither field may count in the comparison.
  b.Size = 1234;
  b.Contains = {8};
  EXPECT_TRUE(sameBurial(a, b));

  struct Case {
    const char* name;
    std::function<void(ledger::Burial&)> change;
  } cases[] = {
      {"id", [](ledger::Burial& x) { x.ID = 9; }},
      {"grave", [](ledger::Burial& x) { x.Grave = "/d/graveyard/7-y/a"; }},
      {"reason", [](ledger::Burial& x) { x.Reason = "expired"; }},
      {"mismatch", [](ledger::Burial& x) { x.IdentityMismatch = "m"; }},
      {"identity", [](ledger::Burial& x) { x.Identity->FileID = std::string(32, '9'); }},
      {"no grave identity", [](ledger::Burial& x) { x.GraveID.reset(); }},
      {"parent reparse", [](ledger::Burial& x) { x.Parents.Edit()[0].Reparse = true; }},
      {"child identity", [](ledger::Burial& x) { x.Children[0].Identity.reset(); }},
      {"long names", [](ledger::Burial& x) { x.LongNames = true; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of `a`, so one changed field must be enough to tell the
    // two apart.
    ledger::Burial changed = a;
    c.change(changed);
    EXPECT_FALSE(sameBurial(a, changed)) << c.name;
  }
  ledger::Burial container = a;
  container.Kind = "container";
  // Even compared with itself a container is not the same burial, so equal fields are not enough:
  // the kind is ruled out first or last, but always.
  EXPECT_FALSE(sameBurial(container, container));
}

}  // namespace
}  // namespace yeld::lifecycle
