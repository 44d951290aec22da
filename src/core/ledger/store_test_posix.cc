#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/store.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A volume that fills up while a snapshot is written, played by a file-size limit that
// store.json stays under and the snapshot does not: the failure names the snapshot, and the
// committed ledger stays as it was.
class LedgerFullVolume : public testing_support::LedgerDir {};

TEST_F(LedgerFullVolume, ASnapshotThatCannotBeWrittenIsNamedInTheFailure) {
  Seed({}, {testing_support::MakeBurial(1, "/work/a")});
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Error err = store().UpdateGraveyard([](State& s) {
    for (int64_t id = 2; id < 1000; ++id) {
      s.Burials.push_back(testing_support::MakeBurial(id, "/work/" + std::to_string(id)));
    }
    return Error();
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_TRUE(err);
  const std::string text = err.Message();
  EXPECT_TRUE(text.starts_with("write graveyard snapshot " + home() + "/graveyard.") &&
              text.ends_with(".json: File too large"))
      << text;
  auto state = store().ReadSnapshot();
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Burials.size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".json.tmp"))
        << "the failed write left " << entry.path();
  }
}

TEST(LedgerStoreLock, OnLinuxTheDataDirectoryIsOwnerOnly) {
  testing::TempDir dir;
  const std::string home = (dir / "parent" / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  EXPECT_EQ(Mode(home), 0700u);
  EXPECT_EQ(Mode(store.PathOf(kStoreLock)), 0600u);
}

// A large file is read in parts at once: each part in its place, to the last byte, and a file
// over a smaller bound is still cut at it, whether it is read in parts or in order.
TEST(LedgerDataDir, ALargeFileReadsAsItStands) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  for (const size_t size : {(size_t{9} << 20) + 3, (size_t{1} << 20) + 1, size_t{1} << 20,
                            (size_t{1} << 20) - 1, size_t{3017259}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    std::ofstream(store.PathOf("big.json"), std::ios::binary | std::ios::trunc) << bytes;
    auto read = d->Read("big.json");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(*read == bytes) << "read " << read->size() << " of " << bytes.size() << " bytes";
    const int64_t bound = static_cast<int64_t>(size / 2);
    auto bounded = d->Read("big.json", bound);
    ASSERT_TRUE(bounded) << bounded.error().Message();
    EXPECT_TRUE(*bounded == bytes.substr(0, size / 2));
  }
}

// A link that cannot be made names the file it links and the name it wanted.
TEST(LedgerDataDir, AFailedLinkNamesBothPaths) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  std::ofstream(store.PathOf("a.tmp")) << "x";
  std::ofstream(store.PathOf("a.json")) << "y";
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Link("a.tmp", "a.json").Message(),
            "link " + home + "/a.tmp " + home + "/a.json: File exists");
  EXPECT_TRUE(Is(d->Link("gone.tmp", "b.json"), fs::ErrNotFound));
}

// A FIFO in a file's place is refused at once rather than waited on, as a read refuses it.
TEST(LedgerDataDir, AFifoHoldsNoTextAndIsNotWaitedOn) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  ASSERT_EQ(::mkfifo(store.PathOf("f.json").c_str(), 0600), 0);
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  auto holds = d->Holds("f.json", "");
  ASSERT_FALSE(holds);
  EXPECT_TRUE(Is(holds.error(), fileio::ErrNotRegularFile)) << holds.error().Message();
}

}  // namespace
}  // namespace yeld::ledger
