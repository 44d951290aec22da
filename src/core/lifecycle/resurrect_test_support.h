// The fixture of the resurrection tests: a data directory and a work folder on one volume.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle/engine.h"
#include "core/lifecycle/graves_test_support.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle::testing {

// A data directory and a work folder on one volume, the platform's file system, a fixed clock
// and a guard that protects the data directory.
class ResurrectTest : public ::testing::Test {
 protected:
  ResurrectTest() : native_(NativeFS()) {
    // canonical resolves symbolic links and dot parts in the temporary folder's path, so home and
    // work have one spelling and can be compared as plain strings. The folder has to exist for
    // this, and it does, because tmp is constructed before this body runs.
    std::string base = Utf8(std::filesystem::canonical(tmp.path()));
    home = pathutil::Join({base, "data"});
    work = pathutil::Join({base, "work"});
    std::filesystem::create_directories(Native(home));
    std::filesystem::create_directories(Native(work));
    svc = MakeService(home, *native_);
    svc.Guard.System = {home};
    // The service reads clock through this at each call, so a test moves time by assigning to
    // clock. No copy of the function may outlive the fixture.
    svc.Now = [this] { return clock; };
  }

  fs::FS& native() { return *native_; }
  std::string file(const std::string& rel, const std::string& content = "x") {
    std::string p = pathutil::Join({work, rel});
    // Missing parent folders are created first, so rel may be nested, such as "a/b.txt".
    std::filesystem::create_directories(Native(p).parent_path());
    yeld::testing::WriteFileBytes(Native(p), content);
    return p;
  }
  std::string dir(const std::string& rel) {
    std::string p = pathutil::Join({work, rel});
    std::filesystem::create_directories(Native(p));
    return p;
  }
  static bool exists(const std::string& p) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // present. A failed lookup gives false instead of throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(Native(p), ec));
  }
  std::string graveyard() const { return pathutil::Join({home, "graveyard"}); }
  std::vector<std::string> graveyardNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a graveyard that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(Native(graveyard()), ec)) {
      names.push_back(Utf8(e.path().filename()));
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  ledger::State state() {
    auto s = svc.Store.Read();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : ledger::State{};
  }
  std::vector<ledger::Event> audit() { return svc.Store.History(100000).first; }

  // Buries the path and returns its burial.
  ledger::Burial buried(const std::string& path) {
    auto r = svc.Bury({path}, false, "");
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results.size(), 1u);
    // The EXPECT macros let the function run on after a failure, so this check keeps the next
    // lines from indexing an empty list or reading an absent burial.
    if (r.results.empty() || !r.results[0].Burial) return {};
    EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
    return *r.results[0].Burial;
  }
  std::string read(const std::string& path) {
    return yeld::testing::ReadFileBytes(Native(path));
  }
  int64_t events(std::string_view action, int64_t id) {
    int64_t n = 0;
    for (const auto& e : audit()) n += e.Action == action && e.ID == id;
    return n;
  }

  yeld::testing::TempDir tmp;
  std::string home;
  std::string work;
  // 2026-12-25 10:00:00 UTC.
  Time clock = FromUnix(1798192800);
  Service svc;

 private:
  std::unique_ptr<fs::FS> native_;
};

}  // namespace yeld::lifecycle::testing
