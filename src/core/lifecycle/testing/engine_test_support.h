// The fixture of the lifecycle's tests: a data directory and a work folder in one temporary
// folder (one volume), the platform's file system, a settable fixed clock, a guard that protects
// the data directory, and items, graves and burials made the way the engine makes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ledger/records.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/service.h"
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
    base = Utf8(std::filesystem::canonical(tmp.path()));
    home = pathutil::Join({base, "data"});
    work = pathutil::Join({base, "work"});
    std::filesystem::create_directories(Native(home));
    std::filesystem::create_directories(Native(work));
    clock = FromUnix(kFixedUnix);
    buriedAt = clock - std::chrono::hours(1);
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

  // The clock set to the system's time, for tests whose files' own times or deadlines must agree
  // with it; graves laid from then on are an hour old.
  void clockAtSystemTime() {
    clock = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    buriedAt = clock - std::chrono::hours(1);
  }

  // The path of `rel` under the work folder; nothing is made.
  std::string workPath(const std::string& rel) const { return pathutil::Join({work, rel}); }
  // A file with the content at `path`; its parents are made.
  static std::string fileAt(const std::string& path, const std::string& content = "x") {
    std::filesystem::create_directories(Native(path).parent_path());
    yeld::testing::WriteFileBytes(Native(path), content);
    return path;
  }
  // A file with the content under the work folder; its parents are made.
  std::string file(const std::string& rel, const std::string& content = "x") {
    return fileAt(workPath(rel), content);
  }
  std::string dir(const std::string& rel) {
    std::string p = workPath(rel);
    std::filesystem::create_directories(Native(p));
    return p;
  }
  static bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Native(p), ec));
  }
  static std::string read(const std::string& path) {
    return yeld::testing::ReadFileBytes(Native(path));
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
  std::optional<ledger::Item> itemOf(int64_t id) {
    ledger::State st = state();
    int index = st.Index(id);
    if (index < 0) return std::nullopt;
    return st.Items[index];
  }
  // The audit log's events, oldest first.
  std::vector<ledger::Event> audit() { return svc.Store.History(100000).first; }
  std::vector<ledger::Event> events(std::string_view action) {
    std::vector<ledger::Event> out;
    for (auto& e : audit()) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  int64_t eventCount(std::string_view action, int64_t id) {
    int64_t n = 0;
    for (const auto& e : audit()) n += e.Action == action && e.ID == id;
    return n;
  }

  // Registers a tracked item for the object at `path`, made now and expiring at `expires`.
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
  // Registers a tracked item for the object at `path`, made an hour ago and expiring `lifespan`
  // from now (negative: already due).
  ledger::Item trackFor(const std::string& path, Duration lifespan,
                        const std::string& source = "cli") {
    ledger::Item item;
    auto id = svc.FS->Identify(path);
    EXPECT_TRUE(id) << Text(id);
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      item.ID = st.NextID++;
      if (item.ID == 0) item.ID = st.NextID++;
      item.Rev = 1;
      item.Path = path;
      item.IsDir = std::filesystem::is_directory(Native(path));
      if (id) item.Identity = *id;
      item.CreatedAt = clock - std::chrono::hours(1);
      item.ExpiresAt = clock + lifespan;
      item.Source = source;
      st.Items.push_back(item);
      return Error();
    });
    EXPECT_FALSE(err) << Text(err);
    return item;
  }

  // Buries the path and returns its burial.
  ledger::Burial buried(const std::string& path) {
    auto r = svc.Bury({path}, false, "");
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.results.size(), 1u);
    if (r.results.empty() || !r.results[0].Burial) return {};
    EXPECT_EQ(r.results[0].Action, "buried") << r.results[0].Error;
    return *r.results[0].Burial;
  }

  // Three files "<prefix>-<i>.txt" holding "content <i>", buried one by one.
  struct BuriedFiles {
    std::vector<std::string> paths;
    std::vector<ledger::Burial> burials;
    std::vector<std::string> refs;  // the burials' IDs
  };
  BuriedFiles buryThree(std::string_view prefix) {
    BuriedFiles out;
    for (int i = 0; i < 3; ++i) {
      out.paths.push_back(file(fmt::format("{}-{}.txt", prefix, i), fmt::format("content {}", i)));
      out.burials.push_back(buried(out.paths.back()));
      out.refs.push_back(std::to_string(out.burials.back().ID));
    }
    return out;
  }

  // A grave prepared for the object at `original` (made a file unless it exists), buried at
  // `buriedAt`, with its version-1 manifest written; the object is moved in when `move`.
  struct Laid {
    ledger::Burial burial;
    std::string manifest;
  };
  Laid lay(const std::string& original, int64_t id, bool move = true) {
    if (!exists(original)) fileAt(original);
    Laid laid;
    ledger::Burial& b = laid.burial;
    b.ID = id;
    b.Path = original;
    b.Identity = *svc.FS->Identify(original);
    b.IsDir = (svc.FS->Inspect(original)->Mode & fs::ModeDir) != 0;
    b.BuriedAt = buriedAt;
    b.PurgeAt = buriedAt + std::chrono::hours(24 * 7);
    b.Reason = "bury";
    auto grave = prepareGrave(svc, original, id, buriedAt);
    EXPECT_TRUE(grave) << Text(grave);
    if (!grave) return laid;
    b.Grave = grave->object;
    b.GraveID = grave->graveID;
    laid.manifest = manifestPath(b);
    EXPECT_FALSE(writeGraveManifest(laid.manifest, makeManifest(kManifestBurial, b)));
    if (move) {
      EXPECT_FALSE(svc.FS->MovePinned(original, *b.Identity, b.Grave));
    }
    return laid;
  }

  // Whether looking a deleted object up by its identity reports it as missing, as the vanished
  // answers need; under Wine, OpenFileById of a deleted file fails otherwise.
  bool deletedIsMissing(const fs::Identity& id) {
    auto found = svc.FS->Locate(id);
    return !found && (Is(found.error(), fs::ErrNotFound) || Is(found.error(), fs::ErrUnsupported));
  }

  yeld::testing::TempDir tmp;
  // The temporary folder, canonical: it holds the data directory and the work folder.
  std::string base;
  std::string home;
  std::string work;
  Time clock;
  // When the graves `lay` makes were buried.
  Time buriedAt;
  Service svc;

 private:
  std::unique_ptr<fs::FS> native_;
  std::vector<std::unique_ptr<fs::FS>> wrappers_;
};

// The service of a child process that is to be killed in the middle of an operation: at the
// operation's step `step` it touches `signal` and then waits for good.
// Lists a folder as it stood, then removes `gone` from it, as another process does that ends a
// burial between the listing of the graveyard and the reading of its manifest.
class VanishingListing : public fs::OpenDirectory {
 public:
  VanishingListing(std::unique_ptr<fs::OpenDirectory> inner, std::string gone)
      : inner_(std::move(inner)), gone_(std::move(gone)) {}
  std::string Path() const override { return inner_->Path(); }
  Error ReadNames(std::size_t max, std::vector<std::string>& names) override {
    Error err = inner_->ReadNames(max, names);
    if (!gone_.empty()) std::filesystem::remove(Native(std::exchange(gone_, "")));
    return err;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<fs::OpenDirectory> inner_;
  std::string gone_;
};

// Removes the manifest `gone` once the listing of its graveyard folder has begun.
class VanishingManifestFS : public fs::FSWrapper {
 public:
  using FSWrapper::FSWrapper;
  std::string gone;
  Result<std::unique_ptr<fs::OpenDirectory>> OpenBurialDirectory(const std::string& path,
                                                                 const fs::Identity& id) override {
    auto dir = target().OpenBurialDirectory(path, id);
    if (!dir || gone.empty() || pathutil::Dir(gone) != path) return dir;
    return std::unique_ptr<fs::OpenDirectory>(
        std::make_unique<VanishingListing>(std::move(*dir), std::exchange(gone, "")));
  }
};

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
