#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/lifecycle/burial/vanished.h"
#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

// The Trash is found through XDG_DATA_HOME, here a folder of the test on the same file system.
class TrashTest : public EngineTest {
 protected:
  std::optional<std::string> saved_;
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    ::setenv("XDG_DATA_HOME", pathutil::Join({base, "xdg"}).c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
};

// One pass reads the Trash once for all its items: each trashed one is still told apart from
// one deleted for good, whichever comes first.
TEST_F(TrashTest, ObjectsSentToTheTrashAreRecognisedAsInTheRecycleBin) {
  std::string trashed = file("to trash.txt", "keep me");
  ledger::Item item = trackFor(trashed, std::chrono::hours(24));
  std::string deleted = file("deleted.txt");
  ledger::Item gone = trackFor(deleted, std::chrono::hours(24));
  std::string later = file("sub/also trashed.txt", "and me");
  ledger::Item second = trackFor(later, std::chrono::hours(24));
  ASSERT_FALSE(svc.FS->Recycle(trashed, *item.Identity));
  ASSERT_FALSE(svc.FS->Recycle(later, *second.Identity));
  std::filesystem::remove(Native(deleted));
  ASSERT_FALSE(exists(trashed));

  Outcomes r = SettleVanished(svc);

  ASSERT_FALSE(r.err) << Text(r.err);
  ASSERT_EQ(r.outcomes.size(), 3u);
  EXPECT_EQ(r.outcomes[0].Item.ID, item.ID);
  EXPECT_EQ(r.outcomes[0].Detail, "already in the Recycle Bin");
  EXPECT_EQ(r.outcomes[1].Item.ID, gone.ID);
  EXPECT_EQ(r.outcomes[1].Detail, "deleted outside Velmoria before its lifespan ended");
  EXPECT_EQ(r.outcomes[2].Item.ID, second.ID);
  EXPECT_EQ(r.outcomes[2].Detail, "already in the Recycle Bin");
}

TEST_F(TrashTest, ATrashRecordOfTheSamePathWithAnotherObjectDoesNotCount) {
  std::string path = file("same.txt", "first");
  auto first = svc.FS->Identify(path);
  ASSERT_TRUE(first);
  ASSERT_FALSE(svc.FS->Recycle(path, *first));
  ledger::Item item = trackFor(file("same.txt", "second"), std::chrono::hours(24));
  std::filesystem::remove(Native(path));
  ledger::Item probe = item;
  EXPECT_FALSE(foundInRecycleBin(svc, probe));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
