// Stuck graves over real burials: the diagnosis with its hard-link analysis, the forced purge of
// a grave whose other names stay in the graveyard, the resurrection of a burial whose purge was
// interrupted, and extending graves.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/fs/kept_helpers.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/purge/purge_test_support.h"
#include "core/lifecycle/repair/internal.h"
#include "core/lifecycle/repair/repair.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {
namespace {

using testing::Native;
using testing::PurgeFixture;
using namespace std::chrono_literals;

// Buries real files through the fixture, then brings the graves into trouble: a purge intent
// without its purge, a second hard link, a deleted object. Each test then checks what the calls
// return and, where it matters, what the ledger, the event log and the disk hold afterwards. Times
// are compared exactly against the fixture's clock. Tests that need a second hard link are skipped
// where one cannot be made or its names cannot be examined.
class RepairTest : public PurgeFixture {
 protected:
  // Gives the burial a purge intent, as a purge that was interrupted leaves it.
  void interruptPurge(ledger::Burial b) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it, and it
    // needs the helper to return void.
    ASSERT_FALSE(beginPurge(svc, b, "retention elapsed"));
  }
  // Empty when the second name was made and the analysis can find the file's names (by the
  // system's listing, or by looking through the graves where it has none); otherwise why not.
  std::string hardlink(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(Native(from), Native(to), ec);
    if (ec) return "hard links cannot be made here: " + ec.message();
    auto* inspector = dynamic_cast<fs::HardlinkInspector*>(&native());
    if (!inspector) return "the file system offers no hard-link inspection";
    auto names = inspector->HardlinkNames(to);
    if (!names && !Is(names.error(), fs::ErrUnsupported)) {
      return "the names of a hard-linked file cannot be listed here: " + names.error().Message();
    }
    return "";
  }
  // Points into the given diagnoses, so they must be kept in a variable for as long as the pointer
  // is used.
  const GraveDiagnostic* diagnosisOf(const Diagnoses& d, int64_t id) {
    for (const auto& g : d.graves) {
      if (g.ID == id) return &g;
    }
    return nullptr;
  }
};

// The stuck file has two names, one in its own grave and one in the peer's. That makes one
// hard-linked file, no external link and one peer, the case in which the forced purge is offered.
TEST_F(RepairTest, ASecondNameInAnotherGraveAllowsTheForcedPurge) {
  YELD_SKIP_WITHOUT_GRAVE_PURGE();
  const ledger::Burial stuck = buryOne(file("stuck.txt", "shared bytes"));
  const ledger::Burial peer = buryOne(file("peer.txt", "p"));
  // The second name lies beside the peer's own object. What counts is the grave directory that
  // holds a name, not whether the name is the buried object.
  const std::string peerName = pathutil::Join({graveDirOf(peer), "second-name"});
  if (auto why = hardlink(stuck.Grave, peerName); !why.empty()) GTEST_SKIP() << why;
  interruptPurge(stuck);

  Diagnoses d = DiagnosePendingGraves(svc);
  ASSERT_FALSE(d.err) << d.err.Message();
  const GraveDiagnostic* g = diagnosisOf(d, stuck.ID);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Status, "purging");
  EXPECT_EQ(g->Kind, "internal_hardlink");
  EXPECT_TRUE(g->CanForcePurge);
  EXPECT_EQ(g->HardlinkFiles, 1);
  EXPECT_EQ(g->ExternalLinks, 0);
  EXPECT_EQ(g->PeerBurialIDs, std::vector<int64_t>{peer.ID});
  EXPECT_EQ(g->PeerPaths, std::vector<std::string>{peer.Path});

  auto [r, err] = PurgeInternalHardlinkedBurial(svc, stuck.ID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Action, "purged") << r.Error;
  EXPECT_EQ(r.Detail, "internal-hardlink recovery");
  // Deleting the grave removes one of two names; the bytes live on under the other.
  EXPECT_FALSE(exists(stuck.Grave));
  EXPECT_TRUE(exists(peerName)) << "the peer's name stays";
  // A negative index means that the ledger no longer has the burial.
  EXPECT_LT(state().BurialIndex(stuck.ID), 0);
  EXPECT_EQ(events("purged").size(), 1u);
}

// One external link results either way: a system that lists names finds one outside the graves,
// and the search through the graves finds one name of two links, leaving 2 - 1 = 1.
TEST_F(RepairTest, ASecondNameOutsideTheGraveyardRefusesThePurge) {
  const ledger::Burial stuck = buryOne(file("stuck.txt", "shared bytes"));
  const std::string outside = pathutil::Join({work, "outside"});
  if (auto why = hardlink(stuck.Grave, outside); !why.empty()) GTEST_SKIP() << why;
  interruptPurge(stuck);

  Diagnoses d = DiagnosePendingGraves(svc);
  const GraveDiagnostic* g = diagnosisOf(d, stuck.ID);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Kind, "external_hardlink");
  EXPECT_FALSE(g->CanForcePurge);
  EXPECT_EQ(g->ExternalLinks, 1);

  auto [r, err] = PurgeInternalHardlinkedBurial(svc, stuck.ID);
  // A refusal is a result, not a failure of the call, so err stays empty and the reason stands in
  // r.Error.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Action.empty());
  // Searching backwards from position 0 checks only how the message begins; whatever follows is
  // left open.
  EXPECT_EQ(r.Error.rfind("refusing to purge: hard link exists outside graveyard", 0), 0u)
      << r.Error;
  EXPECT_TRUE(exists(stuck.Grave));
  EXPECT_TRUE(exists(outside));
  EXPECT_GE(state().BurialIndex(stuck.ID), 0);
}

// The linked file lies inside the buried folder, so the walk has to descend into the tree to meet
// it. A look at the buried object alone would not show the second name.
TEST_F(RepairTest, AFolderGraveWithAnOutsideNameIsRefusedByTheAnalysis) {
  const std::string folder = dir("tree");
  file("tree/inner.txt", "inner");
  const ledger::Burial stuck = buryOne(folder);
  const std::string outside = pathutil::Join({work, "outside"});
  const std::string inner = pathutil::Join({stuck.Grave, "inner.txt"});
  if (auto why = hardlink(inner, outside); !why.empty()) GTEST_SKIP() << why;
  interruptPurge(stuck);

  auto [r, err] = PurgeInternalHardlinkedBurial(svc, stuck.ID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Error,
            fmt::format("#{}: refusing to purge: 1 hard link(s) still exist outside the graveyard: "
                        "unsafe to recycle",
                        stuck.ID));
  // The refusal must leave the folder's content in place.
  EXPECT_TRUE(exists(pathutil::Join({stuck.Grave, "inner.txt"})));
}

// An unknown ID gives no call error from either repair; the message stands in the result, and the
// purge also reports the reference as "#404".
TEST_F(RepairTest, RepairsRefuseWhatTheyCannotTake) {
  auto [missing, err] = PurgeInternalHardlinkedBurial(svc, 404);
  ASSERT_FALSE(err);
  EXPECT_EQ(missing.Error, "grave #404 not found");
  EXPECT_EQ(missing.Ref, "#404");
  auto [none, err2] = ResurrectStuckBurial(svc, 404);
  ASSERT_FALSE(err2);
  EXPECT_EQ(none.Error, "grave #404 not found");
}

// An interrupted purge may already have deleted part of a folder, which the ledger cannot tell,
// hence the warning. A single file is either still there or gone, so it comes back without one.
TEST_F(RepairTest, AStuckFolderIsRestoredWithAWarningAndAFileWithout) {
  const std::string folder = dir("tree");
  file("tree/inner.txt", "inner");
  const ledger::Burial tree = buryOne(folder);
  const std::string single = file("single.txt", "one");
  const ledger::Burial one = buryOne(single);
  interruptPurge(tree);
  interruptPurge(one);

  auto [restoredTree, err] = ResurrectStuckBurial(svc, tree.ID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(restoredTree.Action, "resurrected") << restoredTree.Error;
  EXPECT_EQ(restoredTree.Warning, "purge was interrupted; the restored folder may be incomplete");
  EXPECT_TRUE(exists(pathutil::Join({folder, "inner.txt"})));

  auto [restoredFile, err2] = ResurrectStuckBurial(svc, one.ID);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(restoredFile.Action, "resurrected") << restoredFile.Error;
  EXPECT_TRUE(restoredFile.Warning.empty()) << restoredFile.Warning;
  EXPECT_TRUE(exists(single));
  // Both records must leave the ledger once their objects are back.
  EXPECT_TRUE(state().Burials.empty());

  auto resurrected = events("resurrected");
  ASSERT_EQ(resurrected.size(), 2u);
  // The events come in the order of the repairs: the folder first, with the interruption in its
  // detail, then the file without it.
  EXPECT_NE(resurrected[0].Detail.find("purge was interrupted"), std::string::npos)
      << resurrected[0].Detail;
  EXPECT_EQ(resurrected[1].Detail.find("purge was interrupted"), std::string::npos);
}

// Only the object is deleted; the grave directory and the record stay. With nothing to restore,
// the repair must report an error and keep the record, so that the burial is not lost from the
// ledger.
TEST_F(RepairTest, AStuckBurialWhoseGraveLostItsObjectIsLeftAlone) {
  const ledger::Burial one = buryOne(file("single.txt", "one"));
  interruptPurge(one);
  std::filesystem::remove(Native(one.Grave));

  auto [r, err] = ResurrectStuckBurial(svc, one.ID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Action.empty());
  EXPECT_FALSE(r.Error.empty());
  EXPECT_GE(state().BurialIndex(one.ID), 0);
}

// A caller that has read the ledger (the daemon's loop, the tray) hands its state over: the
// diagnosis is that of a fresh read, and store.json is not read again, whether the state holds
// the burials already or only references their snapshot.
TEST_F(RepairTest, AStateReadAlreadyIsDiagnosedAsAFreshReadWithoutReadingStoreJsonAgain) {
  // Three burials with different fates: one loses its object, one has an interrupted purge, and
  // the third stays healthy and must not appear among the diagnoses.
  const ledger::Burial emptied = buryOne(file("emptied.txt", "e"));
  const ledger::Burial stuck = buryOne(file("stuck.txt", "s"));
  (void)buryOne(file("kept.txt", "k"));
  interruptPurge(stuck);
  std::filesystem::remove(Native(emptied.Grave));
  auto kinds = [](const Diagnoses& d) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& g : d.graves) out.emplace_back(g.ID, g.Kind);
    // Sorted by ID, so the comparison does not depend on the order of the pending view.
    std::sort(out.begin(), out.end());
    return out;
  };
  const Diagnoses fresh = DiagnosePendingGraves(svc);
  ASSERT_FALSE(fresh.err) << fresh.err.Message();
  const std::vector<std::pair<int64_t, std::string>> want{{emptied.ID, "empty"},
                                                          {stuck.ID, "purging_stuck"}};
  ASSERT_EQ(kinds(fresh), want);

  // The two states take the two branches of the overload: this one has to load the burials from
  // the snapshot, while the one from Inspect already holds them. Both must be read before
  // store.json is spoiled.
  auto hot = svc.Store.ReadHot();
  ASSERT_TRUE(hot) << hot.error().Message();
  ASSERT_FALSE(hot->graveyardLoaded) << "the hot read leaves the snapshot unread";
  auto whole = svc.Store.Inspect();
  ASSERT_TRUE(whole) << whole.error().Message();
  {
    // The block closes the stream, which puts the broken text on disk before the next read.
    std::ofstream spoiled(Native(svc.Store.PathOf("store.json")), std::ios::trunc);
    spoiled << "{";
  }
  ASSERT_FALSE(svc.Store.Inspect()) << "store.json no longer reads";
  // The tray diagnoses with kept helpers about, which free what the diagnosis copied.
  for (const bool kept : {false, true}) {
    // Declared inside the loop, so the helpers of the second round live through both diagnoses and
    // end with that round.
    std::optional<fs::KeptHelpers> helpers;
    if (kept) helpers.emplace();
    for (const ledger::State* given : {&*hot, &*whole}) {
      const Diagnoses d = DiagnosePendingGraves(svc, *given);
      ASSERT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(kinds(d), want) << (kept ? "with kept helpers" : "without");
    }
  }
}

// Four references meet four outcomes in one call: a purge time in the past, one far ahead, a purge
// in progress and an unknown grave. The two refusals must not hold back the other two.
TEST_F(RepairTest, ExtendingGravesMovesThePurgeTimeCapsItAndClearsRetries) {
  const ledger::Burial failing = buryOne(file("a", "a"));
  const ledger::Burial later = buryOne(file("b", "b"));
  const ledger::Burial purging = buryOne(file("c", "c"));
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    ledger::Burial& f = st.Burials[st.BurialIndex(failing.ID)];
    f.PurgeAt = clock - 48h;
    f.PurgeAttempts = 4;
    f.NextPurgeAttempt = clock + 1h;
    f.LastPurgeError = "disk busy";
    // 3000 days plus the 48 hours make 3002, still below the cap of 3650, so the full extension
    // applies.
    st.Burials[st.BurialIndex(later.ID)].PurgeAt = clock + 3000 * 24h;
    return Error();
  }));
  interruptPurge(purging);

  // References are given both with and without the leading "#", and the results must follow their
  // order.
  auto out = ExtendGraves(svc, {fmt::format("#{}", failing.ID), std::to_string(later.ID),
                                fmt::format("#{}", purging.ID), "#999"},
                          48h);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(out.results[0].Action, "extended") << out.results[0].Error;
  EXPECT_EQ(out.results[1].Action, "extended");
  EXPECT_EQ(out.results[2].Error,
            fmt::format("#{}: purge is in progress; cannot extend", purging.ID));
  EXPECT_EQ(out.results[3].Error, missingBurial("#999").Message());

  ledger::State st = state();
  const ledger::Burial& f = st.Burials[st.BurialIndex(failing.ID)];
  EXPECT_EQ(f.PurgeAt, clock + 48h) << "a past purge time counts from now";
  EXPECT_EQ(f.PurgeAttempts, 0);
  EXPECT_TRUE(IsZero(f.NextPurgeAttempt));
  EXPECT_TRUE(f.LastPurgeError.empty());
  EXPECT_EQ(st.Burials[st.BurialIndex(later.ID)].PurgeAt, clock + 3002 * 24h);

  auto extended = events("extended");
  // Four references but two events: a refused grave writes none.
  ASSERT_EQ(extended.size(), 2u);
  EXPECT_EQ(extended[0].ID, failing.ID);
  EXPECT_EQ(extended[0].Detail, fmt::format("expires {}", LocalRFC3339(clock + 48h)));
}

// At 3000 days ahead, 650 remain to the cap, so the first reference with 4000 days lands on 3650.
// Its repetition finds 0 days left and stays there, as do both references of the second case.
TEST_F(RepairTest, AnExtensionNeverReachesBeyondTenYearsFromNow) {
  const ledger::Burial b = buryOne(file("a", "a"));
  ASSERT_FALSE(svc.Store.UpdateGraveyard([&](ledger::State& st) {
    st.Burials[st.BurialIndex(b.ID)].PurgeAt = clock + 3000 * 24h;
    return Error();
  }));
  const std::string ref = fmt::format("#{}", b.ID);
  const struct {
    Duration by;
  } cases[] = {{4000 * 24h}, {1000 * 24h}};
  for (const auto& c : cases) {
    auto out = ExtendGraves(svc, {ref, ref}, c.by);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_EQ(out.results.size(), 2u);
    for (const auto& r : out.results) EXPECT_EQ(r.Action, "extended") << r.Error;
    ledger::State st = state();
    EXPECT_EQ(st.Burials[st.BurialIndex(b.ID)].PurgeAt, clock + 3650 * 24h);
  }
  // Two cases with two references each make four events; an extension is recorded even when the
  // cap leaves the time unchanged.
  EXPECT_EQ(events("extended").size(), 4u);

  // Zero and negative durations fail the whole call before any reference is looked at, hence no
  // results at all.
  for (Duration bad : {Duration::zero(), Duration(-1h)}) {
    auto refused = ExtendGraves(svc, {ref}, bad);
    EXPECT_EQ(refused.err.Message(), "duration must be positive");
    EXPECT_TRUE(refused.results.empty());
  }
}

// "ab" begins with the text of "a" but is a sibling, so a plain prefix comparison would wrongly
// accept it. The missing path is accepted because only its ancestor has to exist and be the
// directory.
TEST_F(RepairTest, PathWithinDirNeverTakesAParentOrSibling) {
  const std::string a = dir("a");
  const std::string ab = dir("ab");
  dir("a/sub");
  const struct {
    std::string path;
    bool want;
  } cases[] = {{a, true},
               {pathutil::Join({a, "sub"}), true},
               {pathutil::Join({a, "sub", "missing"}), true},
               {work, false},
               {ab, false},
               {pathutil::Join({ab, "x"}), false}};
  for (const auto& c : cases) EXPECT_EQ(pathWithinDir(svc, c.path, a), c.want) << c.path;
}

}  // namespace
}  // namespace yeld::lifecycle
