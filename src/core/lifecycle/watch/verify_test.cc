#include <gtest/gtest.h>

#include <filesystem>

#include "core/lifecycle/watch/watch_fixture.h"

namespace yeld::lifecycle::testing {
namespace {

// Pins another folder than the one at the path when it is looked at again: the folder is
// swapped for a decoy just for the pin and swapped back right after it.
class SwapAroundPinFS : public fs::FSWrapper {
 public:
  SwapAroundPinFS(fs::FS& target, std::string path, std::string decoy)
      : FSWrapper(target), path_(std::move(path)), decoy_(std::move(decoy)) {}
  Result<std::unique_ptr<fs::RestoreParent>> OpenRestoreParent(const std::string& path) override {
    const std::string aside = path_ + "-aside";
    std::filesystem::rename(Native(path_), Native(aside));
    std::filesystem::rename(Native(decoy_), Native(path_));
    auto pinned = target().OpenRestoreParent(path);
    std::filesystem::rename(Native(path_), Native(decoy_));
    std::filesystem::rename(Native(aside), Native(path_));
    return pinned;
  }

 private:
  std::string path_, decoy_;
};

class VerifyTest : public WatchFixture {
 protected:
  preparedBurial Prepared(const std::string& file) {
    preparedBurial p;
    p.burial.Path = file;
    auto parent = s_.FS->Identify(folder_);
    EXPECT_TRUE(parent) << Text(parent);
    p.burial.Parents.push_back(ledger::BurialParent{folder_, *parent});
    return p;
  }
};

TEST_F(VerifyTest, TheSourceFolderIsIdentifiedByThePinnedHandleItself) {
  std::string file = File("dl/a.bin");
  Dir("decoy");
  preparedBurial p = Prepared(file);
  EXPECT_FALSE(pinWatchSource(s_, p));
  EXPECT_FALSE(checkWatchOriginalDownload(s_, p));

  preparedBurial swapped = Prepared(file);
  wrap<SwapAroundPinFS>(folder_, P("decoy"));
  EXPECT_EQ(Text(pinWatchSource(s_, swapped)), "original download parent changed");
}

TEST_F(VerifyTest, ASourceWithoutAParentChainOrReplacedIsRefused) {
  std::string file = File("dl/a.bin");
  preparedBurial none;
  none.burial.Path = file;
  EXPECT_EQ(Text(pinWatchSource(s_, none)), "original download parent is unknown");

  preparedBurial p = Prepared(file);
  std::filesystem::rename(Native(folder_), Native(P("old")));
  Dir("dl");
  EXPECT_EQ(Text(pinWatchSource(s_, p)), "original download parent changed");
}

TEST_F(VerifyTest, ASidecarInThePinnedSourceIsFound) {
  std::string file = File("dl/video.mp4");
  preparedBurial p = Prepared(file);
  ASSERT_FALSE(pinWatchSource(s_, p));
  File("dl/VIDEO.mp4.ARIA2");
  EXPECT_EQ(Text(checkWatchOriginalDownload(s_, p)),
            "download resume sidecar is still present: " + P("dl/VIDEO.mp4.ARIA2"));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
