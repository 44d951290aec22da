/*
 * Exercises pinning a source folder and finding download sidecars through the pin, on real
 * folders. The tests fill a preparedBurial with a file path and, except where its absence is the
 * point, the parent's identity, then call pinWatchSource. checkWatchOriginalDownload follows only
 * a successful pin, because it lists the pinned folder.
 */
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
    // By the time the pin is returned the right folder is back at the path, so only the handle's
    // own identity can reveal the decoy.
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
  // Records the parent's identity at the time of the call, so a later replacement shows up as a
  // change.
  preparedBurial Prepared(const std::string& file) {
    preparedBurial p;
    p.burial.Path = file;
    auto parent = svc.FS->Identify(watched);
    EXPECT_TRUE(parent) << Text(parent);
    p.burial.Parents.push_back(ledger::BurialParent{watched, *parent});
    return p;
  }
};

TEST_F(VerifyTest, TheSourceFolderIsIdentifiedByThePinnedHandleItself) {
  std::string f = file("dl/a.bin");
  dir("decoy");
  preparedBurial p = Prepared(f);
  // An Error is true when it holds a failure, so false here means success.
  EXPECT_FALSE(pinWatchSource(svc, p));
  EXPECT_FALSE(checkWatchOriginalDownload(svc, p));

  preparedBurial swapped = Prepared(f);
  // Wrapped only now, so the pin above ran without a swap.
  wrap<SwapAroundPinFS>(watched, workPath("decoy"));
  EXPECT_EQ(Text(pinWatchSource(svc, swapped)), "original download parent changed");
}

TEST_F(VerifyTest, ASourceWithoutAParentChainOrReplacedIsRefused) {
  std::string f = file("dl/a.bin");
  preparedBurial none;
  none.burial.Path = f;
  EXPECT_EQ(Text(pinWatchSource(svc, none)), "original download parent is unknown");

  preparedBurial p = Prepared(f);
  // The new folder has the same path but another identity.
  std::filesystem::rename(Native(watched), Native(workPath("old")));
  dir("dl");
  EXPECT_EQ(Text(pinWatchSource(svc, p)), "original download parent changed");
}

TEST_F(VerifyTest, ASidecarInThePinnedSourceIsFound) {
  std::string f = file("dl/video.mp4");
  preparedBurial p = Prepared(f);
  ASSERT_FALSE(pinWatchSource(svc, p));
  // Created after the pin and in other letter case: the check must list the folder anew and ignore
  // case.
  file("dl/VIDEO.mp4.ARIA2");
  EXPECT_EQ(Text(checkWatchOriginalDownload(svc, p)),
            "download resume sidecar is still present: " + workPath("dl/VIDEO.mp4.ARIA2"));
}

}  // namespace
}  // namespace yeld::lifecycle::testing
