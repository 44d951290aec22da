#include <gtest/gtest.h>

#include <filesystem>

#include "core/ledger/ledger_fixture.h"

namespace yeld::ledger {
namespace {

using testing_support::LedgerDir;
using testing_support::MakeBurial;
namespace fsys = std::filesystem;

class LedgerUpdatePosix : public LedgerDir {};

TEST_F(LedgerUpdatePosix, ALinkInPlaceOfTheSnapshotIsNotFollowed) {
  Seed({}, {MakeBurial(1, "/w/a")});
  const std::string name = Committed().Graveyard->File;
  fsys::rename(file(name), dir_ / "elsewhere.json");
  fsys::create_symlink(dir_ / "elsewhere.json", file(name));
  auto read = store().ReadSnapshot();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read referenced graveyard snapshot: "));
}

TEST_F(LedgerUpdatePosix, AStoreJsonThatIsALinkIsNotRead) {
  Seed({}, {MakeBurial(1, "/w/a")});
  fsys::rename(file("store.json"), dir_ / "store.json");
  fsys::create_symlink(dir_ / "store.json", file("store.json"));
  auto read = store().ReadHot();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read store: ")) << read.error().Message();
}

}  // namespace
}  // namespace yeld::ledger
