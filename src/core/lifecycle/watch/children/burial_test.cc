#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/approval/approve.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/quota/quota.h"
#include "core/lifecycle/tracking/sweep.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

// Writes to the object right after it was moved into its grave, as a writer that still had it
// open would.
class WriteAfterMoveFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  bool wrote = false;
  Error MovePinnedFrom(const std::string& path, const fs::Identity& id,
                       const std::vector<fs::InspectedParent>& parents,
                       const std::string& destination) override {
    Error err = target().MovePinnedFrom(path, id, parents, destination);
    if (!err) {
      const bool dir = std::filesystem::is_directory(Native(destination));
      std::ofstream out(Native(dir ? pathutil::Join({destination, "late.txt"}) : destination),
                        std::ios::binary | std::ios::trunc);
      out << (dir ? "late" : "changed while moving");
      out.close();
      wrote = static_cast<bool>(out);
    }
    return err;
  }
};

class WatchBurialTest : public WatchFixture {
 protected:
  ledger::WatchPolicy policy_;

  void SetUp() override {
    WatchFixture::SetUp();
    policy_ = approvePolicy("1s");
  }
  ledger::Item Register(const std::string& path) {
    EXPECT_FALSE(RegisterWatchChild(svc, policy_, path));
    for (const auto& item : state().Items) {
      if (item.Path == path) return item;
    }
    ADD_FAILURE() << "not registered: " << path;
    return {};
  }
  const Outcome* OutcomeOf(const Outcomes& o, int64_t id) {
    for (const auto& out : o.outcomes) {
      if (out.Item.ID == id) return &out;
    }
    ADD_FAILURE() << "no outcome for #" << id;
    return nullptr;
  }
  std::vector<ledger::Proposal> Burials() {
    std::vector<ledger::Proposal> out;
    for (const auto& p : state().Proposals) {
      if (p.Kind == "watch-burial") out.push_back(p);
    }
    return out;
  }
};

TEST_F(WatchBurialTest, AFileIsBuriedOnlyOnceQuietAndItsManifestRecordsTheCheck) {
  std::string f = file("dl/setup.exe", "payload");
  ledger::Item item = Register(f);
  clock += std::chrono::seconds(2);
  Outcomes first = Sweep(svc, false);
  ASSERT_FALSE(first.err) << Text(first.err);
  const Outcome* held = OutcomeOf(first, item.ID);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Action, "retry");
  EXPECT_NE(held->Detail.find("folder child is still active; quiet for 9m58s more "
                              "(stable window 10m); stable at "),
            std::string::npos)
      << held->Detail;
  EXPECT_TRUE(exists(f));

  clock += std::chrono::minutes(20);
  std::optional<burialManifest> seen;
  svc.hooks.afterBurialStep = [&](std::string_view step) -> Error {
    if (step != "moved") return Error();
    std::string root = graveyardRoot(svc, f);
    for (const auto& e : std::filesystem::directory_iterator(Native(root))) {
      if (e.path().extension() == ".json") {
        auto m = readBurialManifest(Utf8(e.path()));
        if (m) seen = *m;
      }
    }
    return Error();
  };
  Outcomes second = Sweep(svc, false);
  ASSERT_FALSE(second.err) << Text(second.err);
  const Outcome* buried = OutcomeOf(second, item.ID);
  ASSERT_NE(buried, nullptr);
  EXPECT_EQ(buried->Action, "buried") << buried->Detail;
  EXPECT_FALSE(exists(f));
  ASSERT_TRUE(buried->Burial);
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(buried->Burial->Grave)), "payload");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Version, kManifestWatchCheck);
  ASSERT_TRUE(seen->WatchCheck);
  EXPECT_EQ(seen->WatchCheck->Size, 7);
  EXPECT_TRUE(seen->WatchError.empty());
}

TEST_F(WatchBurialTest, AFileChangedDuringItsMoveIsMovedBack) {
  std::string f = file("dl/setup.exe", "payload");
  ledger::Item item = Register(f);
  clock += std::chrono::minutes(20);
  auto& writer = wrap<WriteAfterMoveFS>();
  Outcomes swept = Sweep(svc, false);
  // Where the hold keeps writers out (Windows), nothing could change the file during its move.
  if (!writer.wrote) GTEST_SKIP() << "the held file could not be written during its move";
  ASSERT_FALSE(swept.err) << Text(swept.err);
  const Outcome* out = OutcomeOf(swept, item.ID);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Action, "retry");
  EXPECT_EQ(out->Detail,
            "object changed after final observation; returned to original location; retry "
            "after stability");
  EXPECT_EQ(yeld::testing::ReadFileBytes(Native(f)), "changed while moving");
  ledger::State st = state();
  ASSERT_GE(st.Index(item.ID), 0) << "the item stays tracked";
  EXPECT_TRUE(st.Burials.empty());
  std::string root = graveyardRoot(svc, f);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(Native(root), ec) || ec) << "no grave is left";
}

TEST_F(WatchBurialTest, ASidecarBesideTheFileKeepsItInPlace) {
  std::string f = file("dl/video.mp4", "v");
  ledger::Item item = Register(f);
  file("dl/Video.MP4.aria2");
  clock += std::chrono::minutes(20);
  Outcomes swept = Sweep(svc, false);
  const Outcome* out = OutcomeOf(swept, item.ID);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Action, "retry");
  EXPECT_EQ(out->Detail,
            "download resume sidecar is still present: " + workPath("dl/Video.MP4.aria2"));
  EXPECT_TRUE(exists(f));
}

class WatchFolderTest : public WatchBurialTest {
 protected:
  std::string album_;
  ledger::Item item_;

  void SetUp() override {
    WatchBurialTest::SetUp();
    album_ = dir("dl/album");
    for (int i = 0; i < 12; ++i) file("dl/album/p" + std::to_string(i) + ".jpg", "jpg");
    item_ = Register(album_);
    clock += std::chrono::minutes(20);
  }
  ledger::Proposal Propose() {
    Outcomes swept = Sweep(svc, false);
    EXPECT_FALSE(swept.err) << Text(swept.err);
    const Outcome* out = OutcomeOf(swept, item_.ID);
    EXPECT_TRUE(out && out->Action == "proposed") << (out ? out->Detail : "");
    auto proposals = Burials();
    EXPECT_EQ(proposals.size(), 1u);
    return proposals.empty() ? ledger::Proposal{} : proposals[0];
  }
};

TEST_F(WatchFolderTest, AnExpiredFolderIsProposedWithWhatItHolds) {
  ledger::Proposal p = Propose();
  EXPECT_TRUE(exists(album_));
  ASSERT_EQ(p.Candidates.size(), 1u);
  EXPECT_EQ(p.Candidates[0].Rule, "已到期，批准后下葬；12 个文件；饶过或复活过的对象：无");
  EXPECT_EQ(p.Candidates[0].Size, 36);
  EXPECT_EQ(p.Candidates[0].Lifespan, "expired");
  EXPECT_EQ(p.WatchBurial->Files, 12);
  // Another sweep leaves the pending proposal as it is.
  ASSERT_FALSE(Sweep(svc, false).err);
  auto again = Burials();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], p);
}

// Objects kept by an exemption of this policy or by an automatic exemption are named in the
// review; an exemption of another policy keeps nothing here.
TEST_F(WatchFolderTest, TheReviewNamesTheObjectsExemptionsKeep) {
  const std::string resurrected = pathutil::Join({album_, "p3.jpg"}),
                    spared = pathutil::Join({album_, "p5.jpg"}),
                    other = pathutil::Join({album_, "p7.jpg"});
  auto id = [&](const std::string& path) {
    auto got = svc.FS->Identify(path);
    EXPECT_TRUE(got) << Text(got);
    return got ? *got : fs::Identity{};
  };
  ASSERT_FALSE(svc.Store.UpdateHot([&](ledger::State& st) {
    st.AutoExemptions.push_back({id(resurrected), clock, std::nullopt});
    st.WatchExemptions.push_back({policy_.ID, id(spared), spared, "spared", clock});
    st.WatchExemptions.push_back({policy_.ID + 100, id(other), other, "spared", clock});
    return Error();
  }));
  ledger::Proposal p = Propose();
  ASSERT_TRUE(p.WatchBurial);
  EXPECT_EQ(p.WatchBurial->Kept, (std::vector<std::string>{resurrected, spared}));
  ASSERT_EQ(p.Candidates.size(), 1u);
  EXPECT_EQ(p.Candidates[0].Rule, "已到期，批准后下葬；12 个文件；包含饶过或复活过的对象：" +
                                      resurrected + "、" + spared);
}

TEST_F(WatchFolderTest, ApprovalBuriesTheFolderAsReviewed) {
  ledger::Proposal p = Propose();
  svc.options.Mode = "recycle";
  auto [out, err] = ApproveWatchBurial(svc, p);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(out.Action, "buried") << out.Detail;
  EXPECT_FALSE(exists(album_));
  EXPECT_TRUE(Burials().empty());
  ASSERT_TRUE(out.Burial);
  EXPECT_TRUE(exists(pathutil::Join({out.Burial->Grave, "p11.jpg"})));
}

// Over the graveyard's size limit, the approved folder's burial evicts the oldest grave.
TEST_F(WatchFolderTest, AnApprovedFolderOverTheLimitEvictsTheOldestGrave) {
  ledger::Proposal p = Propose();
  const std::string old = file("old.bin", std::string(64, 'x'));
  auto buried = svc.Bury({old}, false, "");
  ASSERT_FALSE(buried.err) << Text(buried.err);
  ASSERT_EQ(buried.results.size(), 1u);
  ASSERT_EQ(buried.results[0].Action, "buried") << buried.results[0].Error;
  clock += std::chrono::minutes(1);
  svc.Quota = GraveyardQuota();
  svc.options.GraveyardMaxBytes = 70;  // the folder's 36 bytes fit; with the old grave's 64 they do not
  auto [out, err] = ApproveWatchBurial(svc, p);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(out.Action, "buried") << out.Detail;
  ASSERT_TRUE(out.QuotaEviction);
  EXPECT_FALSE(exists(buried.results[0].Burial->Grave));
  ASSERT_TRUE(out.Burial);
  EXPECT_TRUE(exists(out.Burial->Grave));
}

TEST_F(WatchFolderTest, ApprovingThroughTheProposalDecisionsBuriesAndResolves) {
  ledger::Proposal p = Propose();
  ProposalResults r = Approve(svc, {std::to_string(p.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Error, "");
  EXPECT_FALSE(exists(album_));
  EXPECT_TRUE(Burials().empty());
}

TEST_F(WatchFolderTest, AFolderChangedSinceTheReviewIsNotBuried) {
  ledger::Proposal p = Propose();
  file("dl/album/new.jpg");
  auto [out, err] = ApproveWatchBurial(svc, p);
  EXPECT_TRUE(Is(err, ErrProposalChanged) || Is(out.err, ErrProposalChanged) ||
              out.Action == "skipped")
      << Text(err) << " " << out.Action << " " << out.Detail;
  EXPECT_EQ(out.Detail, ErrProposalChanged.Message());
  EXPECT_TRUE(exists(album_));
  auto fresh = Burials();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].WatchBurial->Files, 13);
}

TEST_F(WatchFolderTest, AFileAddedDuringTheMoveSendsTheFolderBack) {
  ledger::Proposal p = Propose();
  wrap<WriteAfterMoveFS>();
  auto [out, err] = ApproveWatchBurial(svc, p);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(out.Action, "retry");
  EXPECT_EQ(out.Detail,
            "object changed after final observation; returned to original location; retry "
            "after stability");
  EXPECT_TRUE(exists(pathutil::Join({album_, "late.txt"})));
  ASSERT_EQ(events("retry").size(), 1u);
}

TEST_F(WatchFolderTest, RejectionExemptsTheFolderForGood) {
  ledger::Proposal p = Propose();
  ProposalResults r = Reject(svc, {std::to_string(p.ID)});
  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Error, "");
  ledger::State st = state();
  EXPECT_LT(st.Index(item_.ID), 0);
  ASSERT_EQ(st.WatchExemptions.size(), 1u);
  EXPECT_EQ(st.WatchExemptions[0].Reason, "rejected");
  EXPECT_TRUE(Burials().empty());
  EXPECT_FALSE(RegisterWatchChild(svc, policy_, album_));
  for (const auto& item : state().Items) EXPECT_NE(item.Path, album_);
}

TEST_F(WatchFolderTest, AFolderIsNeverBuriedOnExpiryAlone) {
  ledger::State st = state();
  ledger::Item item = st.Items[st.Index(item_.ID)];
  auto hold = holdWatchForMove(svc, st, album_, kReasonExpired, item);
  EXPECT_EQ(Text(hold), "directory requires burial approval");
}

}  // namespace
}  // namespace yeld::lifecycle::testing
