// Fixtures shared by the graveyard's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/fs/fs.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/service.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
// The tests reach the libraries' internal operations by their plain names.
using namespace internal;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::testing {

// The file system of the platform the tests run on.
std::unique_ptr<fs::FS> NativeFS();

// A folder on another volume than `near` where graves of a test may be made, or "" when the
// machine offers none (the tests that need one skip).
std::string OtherVolume(const std::string& near);

inline Service MakeService(const std::string& home, fs::FS& fs) {
  Service s;
  s.Store.Home = home;
  s.FS = &fs;
  s.op.confirmedOwners = std::make_shared<std::set<std::string>>();
  return s;
}

inline std::filesystem::path Native(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::string Text(const Error& err) { return err.Message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// A data directory in a temporary folder, its service over the platform's file system, and
// helpers that lay out graves the way a burial does.
class GraveFixture : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp_;
  std::string base_ = Utf8(std::filesystem::canonical(tmp_.path()));
  std::string home_ = pathutil::Join({base_, "data"});
  std::unique_ptr<fs::FS> native_ = NativeFS();
  Service s_ = MakeService(home_, *native_);
  std::string dataRoot_ = pathutil::Join({home_, "graveyard"});
  Time buried_ = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) -
                 std::chrono::hours(1);

  void SetUp() override { std::filesystem::create_directories(Native(home_)); }

  fs::FS& fs() { return *s_.FS; }
  std::string P(const std::string& rel) const { return pathutil::Join({base_, rel}); }
  void File(const std::string& path, const std::string& content = "x") {
    std::filesystem::create_directories(Native(pathutil::Dir(path)));
    yeld::testing::WriteFileBytes(Native(path), content);
  }
  bool Exists(const std::string& path) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Native(path), ec));
  }

  // A grave prepared for the object at `original` (made a file unless it exists), with its
  // version-1 manifest written; the object is moved in when `move`.
  struct Laid {
    ledger::Burial burial;
    std::string manifest;
  };
  Laid Lay(const std::string& original, int64_t id, bool move = true) {
    if (!Exists(original)) File(original);
    Laid laid;
    ledger::Burial& b = laid.burial;
    b.ID = id;
    b.Path = original;
    b.Identity = *fs().Identify(original);
    b.IsDir = (fs().Inspect(original)->Mode & fs::ModeDir) != 0;
    b.BuriedAt = buried_;
    b.PurgeAt = buried_ + std::chrono::hours(24 * 7);
    b.Reason = "bury";
    auto grave = prepareGrave(s_, original, id, buried_);
    EXPECT_TRUE(grave) << Text(grave);
    if (!grave) return laid;
    b.Grave = grave->object;
    b.GraveID = grave->graveID;
    laid.manifest = manifestPath(b);
    EXPECT_FALSE(writeGraveManifest(laid.manifest, makeManifest(kManifestBurial, b)));
    if (move) {
      EXPECT_FALSE(fs().MovePinned(original, *b.Identity, b.Grave));
    }
    return laid;
  }
};

}  // namespace yeld::lifecycle::testing
