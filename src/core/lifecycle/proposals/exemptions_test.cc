#include "core/lifecycle/proposals/exemptions.h"

#include <gtest/gtest.h>

#include <map>

#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/sweep_test_support.h"
#include "core/lifecycle/tracking/register.h"

namespace yeld::lifecycle::testing {
namespace {

// Finds objects by identity where the platform cannot: through the paths the test names.
class LocatingFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  std::vector<std::string> known;
  Result<std::string> Locate(const fs::Identity& id) override {
    for (const auto& path : known) {
      auto found = target().Identify(path);
      if (found && found->Serial == id.Serial && found->FileID == id.FileID) return path;
    }
    return Fail(fs::ErrNotFound);
  }
};

class AutomaticExemptionTest : public LifespanFixture {
 protected:
  void SetUp() override {
    LifespanFixture::SetUp();
    InstallAutomaticExemptions(s_);
  }
  fs::Identity Id(const std::string& path) {
    auto id = s_.FS->Identify(path);
    EXPECT_TRUE(id) << Text(id);
    return id ? *id : fs::Identity{};
  }
  void Spare(const std::string& path) {
    const fs::Identity id = Id(path);
    ASSERT_FALSE(s_.Store.UpdateHot([&](ledger::State& state) {
      internal::spareAutomaticObject(s_, state, id, path);
      return Error();
    }));
  }
  bool Exempt(const std::string& path) {
    auto r = internal::AutomaticExempt(s_, Read(), path, Id(path));
    EXPECT_TRUE(r) << Text(r);
    return r && *r;
  }
  // A write of `path` observed `after` the current clock.
  Error Write(const std::string& path, Duration after) {
    auto captured = CaptureObservations(s_, {path}, "s1");
    EXPECT_EQ(captured.first.size(), 1u);
    ledger::Observation o = captured.first.at(0);
    o.ObservedAt = clock_ + after;
    return ObserveAutomaticWrite(s_, o);
  }
  AddResults AddAutomatically(const std::string& path) {
    AddOptions options;
    options.ExpiresAt = clock_ + std::chrono::hours(24);
    options.OnlyNew = true;
    options.Source = "session";
    return Add(s_, {path}, options);
  }
};

TEST_F(AutomaticExemptionTest, SparingTwiceKeepsOneExemptionWithTheLaterTime) {
  const std::string file = File("a.txt");
  Spare(file);
  clock_ += std::chrono::minutes(5);
  Spare(file);
  auto state = Read();
  ASSERT_EQ(state.AutoExemptions.size(), 1u);
  EXPECT_EQ(state.AutoExemptions[0].KeptAt, clock_);
  ASSERT_TRUE(state.AutoExemptions[0].Snapshot);
  EXPECT_EQ(state.AutoExemptions[0].Snapshot->Size, 1);
  EXPECT_FALSE(state.AutoExemptions[0].Snapshot->Directory);
}

TEST_F(AutomaticExemptionTest, AWriteAfterTheObjectWasKeptEndsItsExemption) {
  const std::string file = File("a.txt");
  const std::string sibling = File("b.txt");
  Spare(file);
  ASSERT_FALSE(Write(file, Duration::zero()));
  EXPECT_EQ(Read().AutoExemptions.size(), 1u) << "a write at the moment it was kept";
  ASSERT_FALSE(Write(sibling, std::chrono::seconds(1)));
  EXPECT_EQ(Read().AutoExemptions.size(), 1u) << "a sibling's write";
  ASSERT_FALSE(Write(file, std::chrono::seconds(1)));
  EXPECT_TRUE(Read().AutoExemptions.empty());
}

TEST_F(AutomaticExemptionTest, AWriteInsideASparedFolderEndsTheFoldersExemption) {
  const std::string dir = Dir("kept");
  const std::string inner = File("kept/sub/x.txt");
  Spare(dir);
  ASSERT_TRUE(Read().AutoExemptions.at(0).Snapshot);
  EXPECT_FALSE(Read().AutoExemptions.at(0).Snapshot->Tree.empty());
  ASSERT_FALSE(Write(inner, std::chrono::seconds(1)));
  EXPECT_TRUE(Read().AutoExemptions.empty());
}

TEST_F(AutomaticExemptionTest, AFolderHoldingAnUnchangedKeptFileIsRefusedUntilTheFileChanges) {
  const std::string dir = Dir("proj");
  const std::string file = File("proj/kept.txt");
  Spare(file);
  EXPECT_TRUE(Exempt(dir));
  EXPECT_TRUE(Exempt(file));
  EXPECT_FALSE(Exempt(File("elsewhere.txt")));
  auto refused = AddAutomatically(dir);
  ASSERT_EQ(refused.results.size(), 1u) << Text(refused.err);
  EXPECT_NE(refused.results[0].Error.find("kept by resurrect or spare until its next write"),
            std::string::npos)
      << refused.results[0].Error;

  yeld::testing::WriteFileBytes(Native(file), "changed content");
  EXPECT_FALSE(Exempt(dir));
  auto accepted = AddAutomatically(dir);
  ASSERT_EQ(accepted.results.size(), 1u) << Text(accepted.err);
  EXPECT_EQ(accepted.results[0].Error, "");
}

TEST_F(AutomaticExemptionTest, ATooLargeFolderIsKeptWithoutSnapshotUntilAWriteInsideIt) {
  const std::string dir = Dir("big");
  for (int i = 0; i < 4096; ++i) File("big/f" + std::to_string(i));
  Spare(dir);
  auto state = Read();
  ASSERT_EQ(state.AutoExemptions.size(), 1u);
  EXPECT_FALSE(state.AutoExemptions[0].Snapshot);
  yeld::testing::WriteFileBytes(Native(P("big/f1")), "changed");
  EXPECT_TRUE(Exempt(dir)) << "without snapshot it never counts as changed";
  ASSERT_FALSE(Write(P("big/f2"), std::chrono::seconds(1)));
  EXPECT_TRUE(Read().AutoExemptions.empty());
}

TEST_F(AutomaticExemptionTest, AResurrectedFileKeepsItsFolderOutOfAutomaticRegistration) {
  const std::string dir = Dir("res");
  const std::string file = File("res/f.txt");
  auto buried = s_.Bury({file}, false, "");
  ASSERT_FALSE(buried.err) << Text(buried.err);
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_TRUE(buried.results[0].Burial) << buried.results[0].Error;
  auto back = s_.Resurrect({"#" + std::to_string(buried.results[0].Burial->ID)});
  ASSERT_FALSE(back.err) << Text(back.err);
  ASSERT_TRUE(Exists(file));
  ASSERT_EQ(Read().AutoExemptions.size(), 1u);

  auto refused = AddAutomatically(dir);
  ASSERT_EQ(refused.results.size(), 1u) << Text(refused.err);
  EXPECT_NE(refused.results[0].Error.find("kept by resurrect or spare until its next write"),
            std::string::npos)
      << refused.results[0].Error;
  ASSERT_FALSE(Write(file, std::chrono::seconds(1)));
  auto accepted = AddAutomatically(dir);
  ASSERT_EQ(accepted.results.size(), 1u) << Text(accepted.err);
  EXPECT_EQ(accepted.results[0].Error, "");
}

TEST_F(AutomaticExemptionTest, TheSweepDropsExemptionsOfObjectsGoneOrChanged) {
  LocatingFS locating(*native_);
  s_.FS = &locating;
  const std::string same = File("same.txt");
  const std::string changed = File("changed.txt");
  const std::string gone = File("gone.txt");
  locating.known = {same, changed};
  Spare(same);
  Spare(changed);
  Spare(gone);
  std::filesystem::remove(Native(gone));
  yeld::testing::WriteFileBytes(Native(changed), "new content");
  ASSERT_FALSE(internal::pruneAutomaticExemptions(s_));
  auto state = Read();
  ASSERT_EQ(state.AutoExemptions.size(), 1u);
  EXPECT_EQ(state.AutoExemptions[0].Identity, Id(same));
  EXPECT_TRUE(AuditOf("automatic-exemption-retry").empty());
}

TEST_F(AutomaticExemptionTest, CancellingAnAutomaticContainerRemembersItAsARejectedLeftover) {
  ledger::Item container;
  container.ID = 8;
  container.Kind = "container";
  container.Container = ledger::docker::Identity{};
  container.Container->ID = std::string(64, 'a');
  container.Path = "docker:web";
  ledger::Item manual = container;
  manual.ID = 9;
  manual.Container->ID = std::string(64, 'b');
  ledger::Item file;
  file.ID = 10;
  file.Path = P("f");
  ledger::State state;
  state.AutoReceipts = {{8, "auto", work_, "s1", clock_, false}, {10, "created", work_, "s1", clock_, false}};
  internal::forgetAutoReceipt(s_, state, container);
  internal::forgetAutoReceipt(s_, state, manual);
  internal::forgetAutoReceipt(s_, state, file);
  EXPECT_TRUE(state.AutoReceipts.empty());
  ASSERT_EQ(state.LeftoverRejections.size(), 1u);
  EXPECT_EQ(state.LeftoverRejections[0].Session, "s1");
  EXPECT_EQ(state.LeftoverRejections[0].Paths,
            (jsonio::List<std::string>{"docker:" + std::string(64, 'a')}));
}

TEST_F(AutomaticExemptionTest, ReceiptsAreMarkedTold) {
  ASSERT_FALSE(s_.Store.UpdateHot([&](ledger::State& state) {
    state.AutoReceipts = {{1, "auto", "", "", clock_, false}, {2, "auto", "", "", clock_, false}};
    return Error();
  }));
  ASSERT_FALSE(MarkReceiptsTold(s_, {2}));
  auto state = Read();
  ASSERT_EQ(state.AutoReceipts.size(), 2u);
  EXPECT_FALSE(state.AutoReceipts[0].Told);
  EXPECT_TRUE(state.AutoReceipts[1].Told);
}

TEST_F(AutomaticExemptionTest, TheTreeHashSeesRenamesAndSizesButNotReads) {
  const std::string dir = Dir("tree");
  File("tree/a", "1");
  auto first = observeObjectTree(s_, dir, Id(dir), true);
  ASSERT_TRUE(first) << Text(first);
  (void)yeld::testing::ReadFileBytes(Native(P("tree/a")));
  auto again = observeObjectTree(s_, dir, Id(dir), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tree, first->Tree);
  std::filesystem::rename(Native(P("tree/a")), Native(P("tree/b")));
  auto renamed = observeObjectTree(s_, dir, Id(dir), true);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->Tree, first->Tree);
  auto wrong = observeObjectTree(s_, dir, Id(dir), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "watch observation identity changed");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
