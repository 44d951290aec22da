/*
 * Checks how long an exemption lasts by sparing real files and folders in a test workspace and
 * then writing, registering, sweeping or cancelling. The fixture installs the hooks on the
 * service, spares objects through a store update and reports writes at a chosen distance from its
 * clock. Most outcomes are read back from the stored state, since the number of remaining
 * exemptions shows whether one ended. Changing a file on disk and reporting a write are separate
 * steps here, because they end an exemption by different routes.
 */
#include "core/lifecycle/proposals/exemptions.h"

#include <gtest/gtest.h>

#include <map>

#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/tracking/register.h"

namespace yeld::lifecycle::testing {
namespace {

// Finds objects by identity where the platform cannot: through the paths the test names.
class LocatingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  // Objects outside this list count as gone, even if they still exist on disk.
  std::vector<std::string> known;
  // A listed path that can't be identified is skipped. When no path matches, the result is the
  // not-found error, which the sweep takes as proof that the object is gone.
  Result<std::string> Locate(const fs::Identity& id) override {
    for (const auto& path : known) {
      auto found = target().Identify(path);
      if (found && found->Serial == id.Serial && found->FileID == id.FileID) return path;
    }
    return Fail(fs::ErrNotFound);
  }
};

class AutomaticExemptionTest : public EngineTest {
 protected:
  // Registration and resurrection reach the exemption code through the service's hooks, so the
  // tests that use them depend on this call.
  void SetUp() override { InstallAutomaticExemptions(svc); }
  fs::Identity Id(const std::string& path) {
    auto id = svc.FS->Identify(path);
    EXPECT_TRUE(id) << Text(id);
    return id ? *id : fs::Identity{};
  }
  // The identity is read before the update starts. An Error converts to true on failure, which is
  // why success is asserted with ASSERT_FALSE.
  void Spare(const std::string& path) {
    const fs::Identity id = Id(path);
    ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
      internal::spareAutomaticObject(svc, state, id, path);
      return Error();
    }));
  }
  // A failed check is reported as a test failure and then returned as false, so it can't pass for
  // an exemption.
  bool Exempt(const std::string& path) {
    auto r = internal::AutomaticExempt(svc, state(), path, Id(path));
    EXPECT_TRUE(r) << Text(r);
    return r && *r;
  }
  // A write of `path` observed `after` the current clock.
  Error Write(const std::string& path, Duration after) {
    auto captured = CaptureObservations(svc, {path}, "s1");
    EXPECT_EQ(captured.first.size(), 1u);
    ledger::Observation o = captured.first.at(0);
    // Replaces the captured time, so a test decides whether the write falls on the moment of
    // sparing (zero) or after it. The file's content is not touched.
    o.ObservedAt = clock + after;
    return ObserveAutomaticWrite(svc, o);
  }
  // Registers the path the way a session does, so that exemptions apply. A refusal shows up in the
  // Error of the single result.
  AddResults AddAutomatically(const std::string& path) {
    AddOptions options;
    options.ExpiresAt = clock + std::chrono::hours(24);
    options.OnlyNew = true;
    options.Source = "session";
    return Add(svc, {path}, options);
  }
};

TEST_F(AutomaticExemptionTest, SparingTwiceKeepsOneExemptionWithTheLaterTime) {
  const std::string f = file("a.txt");
  Spare(f);
  // Moves the clock so that the second sparing has a different KeptAt; with equal times the test
  // could not tell replacing from ignoring.
  clock += std::chrono::minutes(5);
  Spare(f);
  auto st = state();
  ASSERT_EQ(st.AutoExemptions.size(), 1u);
  EXPECT_EQ(st.AutoExemptions[0].KeptAt, clock);
  ASSERT_TRUE(st.AutoExemptions[0].Snapshot);
  EXPECT_EQ(st.AutoExemptions[0].Snapshot->Size, 1);
  EXPECT_FALSE(st.AutoExemptions[0].Snapshot->Directory);
}

TEST_F(AutomaticExemptionTest, AWriteAfterTheObjectWasKeptEndsItsExemption) {
  const std::string f = file("a.txt");
  const std::string sibling = file("b.txt");
  Spare(f);
  // The observed time equals KeptAt, and only a strictly later write counts.
  ASSERT_FALSE(Write(f, Duration::zero()));
  EXPECT_EQ(state().AutoExemptions.size(), 1u) << "a write at the moment it was kept";
  // The sibling has another identity, and since the kept object is a file, the shared parent
  // folder is not considered.
  ASSERT_FALSE(Write(sibling, std::chrono::seconds(1)));
  EXPECT_EQ(state().AutoExemptions.size(), 1u) << "a sibling's write";
  ASSERT_FALSE(Write(f, std::chrono::seconds(1)));
  EXPECT_TRUE(state().AutoExemptions.empty());
}

// The written file lies two levels down, so its own identity does not match. The exemption ends
// because the kept folder is among the folders above the written path.
TEST_F(AutomaticExemptionTest, AWriteInsideASparedFolderEndsTheFoldersExemption) {
  const std::string d = dir("kept");
  const std::string inner = file("kept/sub/x.txt");
  Spare(d);
  ASSERT_TRUE(state().AutoExemptions.at(0).Snapshot);
  EXPECT_FALSE(state().AutoExemptions.at(0).Snapshot->Tree.empty());
  ASSERT_FALSE(Write(inner, std::chrono::seconds(1)));
  EXPECT_TRUE(state().AutoExemptions.empty());
}

// The kept file is found while walking the folder that contains it, so the folder is refused too.
// The unrelated file has neither the kept identity nor a kept object around it.
TEST_F(AutomaticExemptionTest, AFolderHoldingAnUnchangedKeptFileIsRefusedUntilTheFileChanges) {
  const std::string d = dir("proj");
  const std::string f = file("proj/kept.txt");
  Spare(f);
  EXPECT_TRUE(Exempt(d));
  EXPECT_TRUE(Exempt(f));
  EXPECT_FALSE(Exempt(file("elsewhere.txt")));
  auto refused = AddAutomatically(d);
  ASSERT_EQ(refused.results.size(), 1u) << Text(refused.err);
  EXPECT_NE(refused.results[0].Error.find("kept by resurrect or spare until its next write"),
            std::string::npos)
      << refused.results[0].Error;

  // The file grows from 1 byte to 15, so the snapshot differs by size even if the modification
  // time were the same. The exemption is still stored but no longer holds.
  yeld::testing::WriteFileBytes(Native(f), "changed content");
  EXPECT_FALSE(Exempt(d));
  auto accepted = AddAutomatically(d);
  ASSERT_EQ(accepted.results.size(), 1u) << Text(accepted.err);
  EXPECT_EQ(accepted.results[0].Error, "");
}

TEST_F(AutomaticExemptionTest, ATooLargeFolderIsKeptWithoutSnapshotUntilAWriteInsideIt) {
  const std::string d = dir("big");
  // With the folder itself this makes 4097 objects, one over the limit, so the tree observation
  // fails and no snapshot is stored.
  for (int i = 0; i < 4096; ++i) file("big/f" + std::to_string(i));
  Spare(d);
  auto st = state();
  ASSERT_EQ(st.AutoExemptions.size(), 1u);
  EXPECT_FALSE(st.AutoExemptions[0].Snapshot);
  // Changes the file without reporting a write. There is nothing to compare it with, so the
  // exemption stays.
  yeld::testing::WriteFileBytes(Native(workPath("big/f1")), "changed");
  EXPECT_TRUE(Exempt(d)) << "without snapshot it never counts as changed";
  // Without a snapshot the kept object might be a folder, so the folders above the written file
  // are checked and the match ends the exemption.
  ASSERT_FALSE(Write(workPath("big/f2"), std::chrono::seconds(1)));
  EXPECT_TRUE(state().AutoExemptions.empty());
}

// No test helper spares anything here: burying and resurrecting the file must create the exemption
// on their own.
TEST_F(AutomaticExemptionTest, AResurrectedFileKeepsItsFolderOutOfAutomaticRegistration) {
  const std::string d = dir("res");
  const std::string path = file("res/f.txt");
  auto buried = svc.Bury({path}, false, "");
  ASSERT_FALSE(buried.err) << Text(buried.err);
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_TRUE(buried.results[0].Burial) << buried.results[0].Error;
  auto back = svc.Resurrect({"#" + std::to_string(buried.results[0].Burial->ID)});
  ASSERT_FALSE(back.err) << Text(back.err);
  ASSERT_TRUE(exists(path));
  ASSERT_EQ(state().AutoExemptions.size(), 1u);

  auto refused = AddAutomatically(d);
  ASSERT_EQ(refused.results.size(), 1u) << Text(refused.err);
  EXPECT_NE(refused.results[0].Error.find("kept by resurrect or spare until its next write"),
            std::string::npos)
      << refused.results[0].Error;
  // The file stays as it was resurrected. The reported write alone lifts the refusal of the
  // folder.
  ASSERT_FALSE(Write(path, std::chrono::seconds(1)));
  auto accepted = AddAutomatically(d);
  ASSERT_EQ(accepted.results.size(), 1u) << Text(accepted.err);
  EXPECT_EQ(accepted.results[0].Error, "");
}

TEST_F(AutomaticExemptionTest, TheSweepDropsExemptionsOfObjectsGoneOrChanged) {
  LocatingFS locating(native());
  svc.FS = &locating;
  const std::string same = file("same.txt");
  const std::string changed = file("changed.txt");
  const std::string gone = file("gone.txt");
  // The changed file can still be located, so it is dropped by the snapshot comparison, while the
  // missing one is dropped because the lookup finds nothing.
  locating.known = {same, changed};
  Spare(same);
  Spare(changed);
  Spare(gone);
  std::filesystem::remove(Native(gone));
  yeld::testing::WriteFileBytes(Native(changed), "new content");
  ASSERT_FALSE(internal::pruneAutomaticExemptions(svc));
  auto st = state();
  ASSERT_EQ(st.AutoExemptions.size(), 1u);
  EXPECT_EQ(st.AutoExemptions[0].Identity, Id(same));
  // Both removals rest on clear answers. A retry event would mean that a lookup or an observation
  // had failed.
  EXPECT_TRUE(events("automatic-exemption-retry").empty());
}

TEST_F(AutomaticExemptionTest, CancellingAnAutomaticContainerRemembersItAsARejectedLeftover) {
  ledger::Item container;
  container.ID = 8;
  container.Kind = "container";
  container.Container = ledger::docker::Identity{};
  container.Container->ID = std::string(64, 'a');
  container.Path = "docker:web";
  // Same kind and path as the first container, but its ID has no receipt below, so cancelling it
  // must not add a rejection.
  ledger::Item manual = container;
  manual.ID = 9;
  manual.Container->ID = std::string(64, 'b');
  ledger::Item file;
  file.ID = 10;
  file.Path = workPath("f");
  ledger::State state;
  state.AutoReceipts = {{8, "auto", work, "s1", clock, false},
                        {10, "created", work, "s1", clock, false}};
  internal::forgetAutoReceipt(svc, state, container);
  internal::forgetAutoReceipt(svc, state, manual);
  // The file has a receipt, which is removed, but being neither a container nor an external
  // resource it leaves no rejection behind.
  internal::forgetAutoReceipt(svc, state, file);
  EXPECT_TRUE(state.AutoReceipts.empty());
  ASSERT_EQ(state.LeftoverRejections.size(), 1u);
  EXPECT_EQ(state.LeftoverRejections[0].Session, "s1");
  // The rejection names the container by its full ID and not by the item's path "docker:web".
  EXPECT_EQ(state.LeftoverRejections[0].Paths,
            (jsonio::List<std::string>{"docker:" + std::string(64, 'a')}));
}

TEST_F(AutomaticExemptionTest, ReceiptsAreMarkedTold) {
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& state) {
    state.AutoReceipts = {{1, "auto", "", "", clock, false}, {2, "auto", "", "", clock, false}};
    return Error();
  }));
  // Only the second receipt is named, so the first one shows that the others are left alone.
  ASSERT_FALSE(MarkReceiptsTold(svc, {2}));
  auto st = state();
  ASSERT_EQ(st.AutoReceipts.size(), 2u);
  EXPECT_FALSE(st.AutoReceipts[0].Told);
  EXPECT_TRUE(st.AutoReceipts[1].Told);
}

TEST_F(AutomaticExemptionTest, TheTreeHashSeesRenamesAndSizesButNotReads) {
  const std::string d = dir("tree");
  file("tree/a", "1");
  auto first = observeObjectTree(svc, d, Id(d), true);
  ASSERT_TRUE(first) << Text(first);
  (void)yeld::testing::ReadFileBytes(Native(workPath("tree/a")));
  auto again = observeObjectTree(svc, d, Id(d), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tree, first->Tree);
  // The relative name goes into the hash, so a rename changes the digest although the file's
  // identity and content stay the same.
  std::filesystem::rename(Native(workPath("tree/a")), Native(workPath("tree/b")));
  auto renamed = observeObjectTree(svc, d, Id(d), true);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->Tree, first->Tree);
  // The walk itself succeeds here. The call fails because a folder was found where the caller said
  // there was none.
  auto wrong = observeObjectTree(svc, d, Id(d), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "watch observation identity changed");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
