// The graveyard view: what it reads under graveyard.lock and what it scans after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "errors/context.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

// Notes, each time the scan opens a graveyard folder, whether a burial could take
// graveyard.lock while the scan waits there (a listing may begin while the ledger is still being
// read, but must not keep the lock from a burial): the folder is opened once a burial took the
// lock and let it go, or after ten seconds of trying.
class LockProbeFS : public fs::FSWrapper {
 public:
  LockProbeFS(fs::FS& target, const ledger::Store& store) : FSWrapper(target), store_(store) {}
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                 const fs::Identity& id) override {
    bool taken = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken && std::chrono::steady_clock::now() < until) {
      auto lock = store_.TryLock(ledger::kGraveyardLock);
      taken = lock && lock->acquired;
      if (lock && lock->release) lock->release();
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard hold(mu_);
      free.push_back(taken);
    }
    return FSWrapper::OpenBurialDirectory(path, id);
  }
  std::vector<bool> free;

 private:
  const ledger::Store& store_;
  std::mutex mu_;
};

class GraveyardViewTest : public EngineTest {};

TEST_F(GraveyardViewTest, TheScanLeavesGraveyardLockFreeForBurials) {
  const std::string kept = file("kept.txt");
  const std::string emptied = file("emptied.txt");
  Service::BuryResults buried = svc.Bury({kept, emptied}, false, "");
  ASSERT_FALSE(buried.err) << buried.err.Message();
  ASSERT_EQ(buried.results.size(), 2u);
  ASSERT_TRUE(buried.results[1].Burial);
  std::filesystem::remove(Native(buried.results[1].Burial->Grave));

  LockProbeFS& probe = wrap<LockProbeFS>(svc.Store);
  GraveyardRead read = ReadGraveyard(svc);
  ASSERT_TRUE(read.view) << read.err.Message();
  EXPECT_EQ(read.view->Burials.size(), 2u);
  ASSERT_EQ(read.view->Pending.size(), 1u);
  EXPECT_EQ(read.view->Pending[0].Status, "empty");
  EXPECT_EQ(read.view->Pending[0].Number(), buried.results[1].Burial->ID);
  ASSERT_FALSE(probe.free.empty());
  for (bool free : probe.free) EXPECT_TRUE(free);
}

// A manifest is read after graveyard.lock is let go; one that another process removed by then,
// as it ended its burial, is not shown as an unverifiable recovery. One that stays unreadable is.
TEST_F(GraveyardViewTest, AManifestRemovedOnceListedIsNotPending) {
  const std::string root = pathutil::Join({home, "graveyard"});
  std::filesystem::create_directories(Native(root));
  auto& fs = wrap<testing::VanishingManifestFS>();
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed once listed" : "unreadable where it lies");
    const std::string manifest = pathutil::Join({root, "900-20261221T100000Z-abcdef.json"});
    yeld::testing::WriteFileBytes(Native(manifest), "{\"id\":");
    if (removed) fs.gone = manifest;
    GraveyardRead read = ReadGraveyard(svc);
    ASSERT_TRUE(read.view) << read.err.Message();
    if (removed) {
      EXPECT_TRUE(read.view->Pending.empty());
      EXPECT_FALSE(read.err) << read.err.Message();
    } else {
      ASSERT_EQ(read.view->Pending.size(), 1u);
      EXPECT_EQ(read.view->Pending[0].Status, "unverifiable");
      EXPECT_EQ(read.view->Pending[0].Manifest, manifest);
      std::filesystem::remove(Native(manifest));
    }
  }
}

// Work beside the scan sees the burials as read; the view says whether its own are still those,
// which they are not once the read finished a resurrection and took its burial out.
TEST_F(GraveyardViewTest, WorkBesideTheScanKnowsWhenTheViewsBurialsDiffer) {
  for (const bool resurrecting : {false, true}) {
    SCOPED_TRACE(resurrecting ? "a resurrection to finish" : "nothing to finish");
    const std::string prefix = resurrecting ? "moving" : "still";
    const ledger::Burial kept = buried(file(prefix + "-kept.txt"));
    const ledger::Burial moved = buried(file(prefix + "-moved.txt"));
    if (resurrecting) {
      // Interrupted after its move: the next reader commits it.
      auto parent = native().OpenRestoreParent(pathutil::Dir(moved.Path));
      ASSERT_TRUE(parent) << testing::Text(parent);
      ASSERT_FALSE(writeRestoreIntent(**parent, pathutil::Base(moved.Path), moved));
      ASSERT_TRUE(native().MovePinnedInto(moved.Grave, *moved.Identity, **parent,
                                          pathutil::Base(moved.Path)));
    }

    std::vector<int64_t> given;
    GraveyardRead read = ReadGraveyard(svc, [&](const std::vector<ledger::Burial>& burials) {
      for (const ledger::Burial& b : burials) given.push_back(b.ID);
    });
    ASSERT_TRUE(read.view) << read.err.Message();
    EXPECT_FALSE(read.err) << read.err.Message();
    std::vector<int64_t> shown;
    for (const ledger::Burial& b : read.view->Burials) shown.push_back(b.ID);
    EXPECT_EQ(read.view->BurialsAsGiven, !resurrecting);
    EXPECT_EQ(read.view->Restored.size(), resurrecting ? 1u : 0u);
    ASSERT_GE(given.size(), 2u);
    EXPECT_EQ(given[given.size() - 2], kept.ID);
    EXPECT_EQ(given.back(), moved.ID);
    if (resurrecting) {
      EXPECT_EQ(std::count(shown.begin(), shown.end(), moved.ID), 0);
      EXPECT_EQ(std::count(shown.begin(), shown.end(), kept.ID), 1);
    } else {
      EXPECT_EQ(shown, given);
    }
  }
  // Without such work there is nothing to compare.
  GraveyardRead plain = ReadGraveyard(svc);
  ASSERT_TRUE(plain.view);
  EXPECT_FALSE(plain.view->BurialsAsGiven);
}

}  // namespace
}  // namespace yeld::lifecycle
