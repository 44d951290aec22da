// Fixtures shared by the burial engine's tests: a data directory and a work folder in one
// temporary folder (one volume), the platform's file system, a fixed clock and a guard that
// protects the data directory.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "pathutil/pathutil.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
// The tests reach the libraries' internal operations by their plain names.
using namespace internal;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::testing {

// 2026-12-21T10:00:00Z.
inline constexpr int64_t kFixedUnix = 1798192800;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : native_(NativeFS()) {
    const std::string base = Utf8(std::filesystem::canonical(tmp.path()));
    home = pathutil::Join({base, "data"});
    work = pathutil::Join({base, "work"});
    std::filesystem::create_directories(Native(home));
    std::filesystem::create_directories(Native(work));
    clock = FromUnix(kFixedUnix);
    svc = MakeService(home, *native_);
    svc.Guard.System = {home};
    svc.Now = [this] { return clock; };
    // A loaded machine must not turn a small walk into one outside the lock; the bound on
    // entries still does.
    svc.LockedInventoryTime = std::chrono::seconds(10);
  }

  fs::FS& native() { return *native_; }

  // Installs a wrapper of the platform's file system as the service's, for this test.
  template <class T, class... Args>
  T& wrap(Args&&... args) {
    auto p = std::make_unique<T>(native(), std::forward<Args>(args)...);
    T& ref = *p;
    wrappers_.push_back(std::move(p));
    svc.FS = &ref;
    return ref;
  }

  // A file with the content under the work folder; its parents are made.
  std::string file(const std::string& rel, const std::string& content = "x") {
    std::string p = pathutil::Join({work, rel});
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
    return std::filesystem::exists(std::filesystem::symlink_status(Native(p), ec));
  }
  std::string graveyard() const { return pathutil::Join({home, "graveyard"}); }
  // The names in the data directory's graveyard (empty when it does not exist).
  std::vector<std::string> graveyardNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Native(graveyard()), ec)) {
      names.push_back(Utf8(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ledger::State state() {
    auto s = svc.Store.Read();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : ledger::State{};
  }
  std::vector<ledger::Event> audit() { return svc.Store.History(100000).first; }

  // Registers a tracked item for the object at `path`, expiring at `expires`.
  ledger::Item track(const std::string& path, Time expires, const std::string& note = "") {
    auto id = native().Identify(path);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
    ledger::Item item;
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      item.ID = st.NextID++;
      item.Rev = 1;
      item.Path = path;
      item.IsDir = std::filesystem::is_directory(Native(path));
      item.Identity = *id;
      item.CreatedAt = clock;
      item.ExpiresAt = expires;
      item.Note = note;
      item.Source = "cli";
      st.Items.push_back(item);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return item;
  }

  yeld::testing::TempDir tmp;
  std::string home;
  std::string work;
  Time clock;
  Service svc;

 private:
  std::unique_ptr<fs::FS> native_;
  std::vector<std::unique_ptr<fs::FS>> wrappers_;
};

// The service of a child process that is to be killed in the middle of an operation: at the
// operation's step `step` it touches `signal` and then waits for good.
inline Service ServiceStoppingAt(fs::FS& native, const std::string& home, std::string step,
                                 std::string signal) {
  Service s = MakeService(home, native);
  s.Guard.System = {home};
  s.hooks.afterBurialStep = [step = std::move(step),
                       signal = std::move(signal)](std::string_view reached) -> Error {
    if (reached == step) {
      yeld::testing::Touch(Native(signal));
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return Error();
  };
  return s;
}

}  // namespace yeld::lifecycle::testing
