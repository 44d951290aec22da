// The graveyard view: what it reads under graveyard.lock and what it scans after it.
#include <gtest/gtest.h>

#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/view/graveyard_view.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

// Notes, each time the scan opens a graveyard folder, whether a burial could take
// graveyard.lock at that moment.
class LockProbeFS : public fs::FSWrapper {
 public:
  LockProbeFS(fs::FS& target, const ledger::Store& store) : FSWrapper(target), store_(store) {}
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                 const fs::Identity& id) override {
    auto lock = store_.TryLock(ledger::kGraveyardLock);
    if (lock) {
      free.push_back(lock->acquired);
      if (lock->release) lock->release();
    }
    return FSWrapper::OpenBurialDirectory(path, id);
  }
  std::vector<bool> free;

 private:
  const ledger::Store& store_;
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

}  // namespace
}  // namespace yeld::lifecycle
