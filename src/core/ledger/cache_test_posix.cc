// What the ledger caches and skips must never hide a change: the safety index answers for any
// spelling of a buried path, and the daemon's memo of the snapshot and its quiet mark notice a
// same-size rewrite made within the clock's granularity.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ledger/ledger_fixture.h"
#include "errors/scope_exit.h"

namespace yeld::ledger {
namespace {

using testing_support::LedgerDir;
using testing_support::MakeBurial;
using testing_support::MakeItem;
namespace fsys = std::filesystem;

class LedgerCache : public LedgerDir {
 protected:
  // Replaces a data-directory file by a new file of the same size whose byte at `at` is
  // changed, keeping the old modification time: what a durable rewrite looks like when the
  // clock has not moved on.
  void rewriteSameSize(const std::string& name, std::size_t at) {
    const fsys::path path = file(name);
    const auto mtime = fsys::last_write_time(path);
    std::string data = bytes(name);
    ASSERT_LT(at, data.size());
    data[at] = data[at] == 'A' ? 'B' : 'A';
    const fsys::path tmp = file(name + ".new");
    testing::WriteFileBytes(tmp, data);
    fsys::rename(tmp, path);
    fsys::last_write_time(path, mtime);
  }
  std::string snapshotName() {
    auto names = this->names("graveyard.");
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0];
  }
};

TEST_F(LedgerCache, EverySpellingOfABuriedPathLoadsTheGraveyard) {
  const std::string buried = (dir_.path() / "work" / "b").string();
  Seed({}, {MakeBurial(1, buried, /*dir=*/true)});
  // The test program's working directory is put back as it was.
  ScopeExit restore_directory([before = fsys::current_path()] { fsys::current_path(before); });
  fsys::current_path(dir_.path());
  const std::vector<std::string> spellings = {
      buried, buried + "/", (dir_.path() / "work/./x/../b").string(), "work/b", "./work//b"};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    auto hot = store().ReadHot();
    ASSERT_TRUE(hot) << hot.error().Message();
    ASSERT_FALSE(hot->Burials.size());
    ASSERT_FALSE(store().LoadGraveyardForReference(*hot, spelling));
    ASSERT_EQ(hot->Burials.size(), 1u) << "the index let the lookup skip a buried path";
    auto found = hot->FindBurial(spelling);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, 0);
  }
  // A path that was never buried is answered from the index alone.
  auto hot = store().ReadHot();
  ASSERT_TRUE(hot);
  ASSERT_FALSE(store().LoadGraveyardForReference(*hot, "work/never"));
  EXPECT_TRUE(hot->Burials.empty());
}

TEST_F(LedgerCache, TheSnapshotMemoNoticesASameSizeRewrite) {
  Seed({MakeItem(1, "/w/a")}, {MakeBurial(2, "/w/b")});
  const Store daemon = store().WithResidentReplay();
  ASSERT_TRUE(daemon.ReadActiveView());
  const std::string snapshot = snapshotName();
  rewriteSameSize(snapshot, bytes(snapshot).find("/w/b") + 3);

  auto view = daemon.ReadActiveView();
  ASSERT_FALSE(view) << "the memo served a snapshot that was replaced";
  EXPECT_NE(view.error().Message().find("graveyard snapshot hash or reference mismatch"),
            std::string::npos)
      << view.error().Message();
}

TEST_F(LedgerCache, TheQuietMarkNoticesASameSizeRewrite) {
  Seed({MakeItem(1, "/w/a")}, {});
  const Store daemon = store().WithResidentReplay();
  ASSERT_FALSE(daemon.ReplayBatch([](const Store& batch) {
    return batch.UpdateHot([](State& s) {
      s.Items[0].Note = "seen";
      return Error();
    });
  }));
  ASSERT_TRUE(daemon.NoticesQuiet());
  rewriteSameSize("store.json", bytes("store.json").find("seen"));
  EXPECT_FALSE(daemon.NoticesQuiet());
}

}  // namespace
}  // namespace yeld::ledger
