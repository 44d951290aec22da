// Fixtures of the sweep, vanished-item, lifespan-change and tracked-burial tests: a data
// directory and a work folder on one volume, the platform's file system, a settable clock, and
// items written straight into the ledger.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ledger/records.h"
#include "core/ledger/store.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/testing/graves_test_support.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::lifecycle {
// The tests reach the libraries' internal operations by their plain names.
using namespace internal;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::testing {

class LifespanFixture : public ::testing::Test {
 protected:
  yeld::testing::TempDir tmp_;
  std::string base_ = Utf8(std::filesystem::canonical(tmp_.path()));
  std::string home_ = pathutil::Join({base_, "data"});
  std::string work_ = pathutil::Join({base_, "work"});
  std::unique_ptr<fs::FS> native_ = NativeFS();
  Time clock_ = FromUnix(1798192800);  // 2026-12-21T10:00:00Z
  Service s_;

  void SetUp() override {
    std::filesystem::create_directories(Native(home_));
    std::filesystem::create_directories(Native(work_));
    s_ = MakeService(home_, *native_);
    s_.Guard.System = {home_};
    s_.Now = [this] { return clock_; };
  }

  std::string P(const std::string& rel) const { return pathutil::Join({work_, rel}); }
  std::string File(const std::string& rel, const std::string& content = "x") {
    std::string p = P(rel);
    std::filesystem::create_directories(Native(p).parent_path());
    yeld::testing::WriteFileBytes(Native(p), content);
    return p;
  }
  std::string Dir(const std::string& rel) {
    std::string p = P(rel);
    std::filesystem::create_directories(Native(p));
    return p;
  }
  bool Exists(const std::string& path) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Native(path), ec));
  }

  // Tracks the object at `path`, expiring `in` from now (negative: already due).
  ledger::Item Track(const std::string& path, Duration in, const std::string& source = "cli") {
    ledger::Item item;
    auto id = s_.FS->Identify(path);
    EXPECT_TRUE(id) << Text(id);
    Error err = s_.Store.UpdateHot([&](ledger::State& state) {
      item.ID = state.NextID++;
      if (item.ID == 0) item.ID = state.NextID++;
      item.Rev = 1;
      item.Path = path;
      item.IsDir = std::filesystem::is_directory(Native(path));
      if (id) item.Identity = *id;
      item.CreatedAt = clock_ - std::chrono::hours(1);
      item.ExpiresAt = clock_ + in;
      item.Source = source;
      state.Items.push_back(item);
      return Error();
    });
    EXPECT_FALSE(err) << Text(err);
    return item;
  }

  // Whether looking a deleted object up by its identity reports it as missing, as the vanished
  // answers need; under Wine, OpenFileById of a deleted file fails otherwise.
  bool DeletedIsMissing(const fs::Identity& id) {
    auto found = s_.FS->Locate(id);
    return !found && (Is(found.error(), fs::ErrNotFound) || Is(found.error(), fs::ErrUnsupported));
  }

  ledger::State Read() {
    auto state = s_.Store.Read();
    EXPECT_TRUE(state) << Text(state);
    return state ? *state : ledger::State{};
  }
  std::optional<ledger::Item> ItemOf(int64_t id) {
    ledger::State state = Read();
    int index = state.Index(id);
    if (index < 0) return std::nullopt;
    return state.Items[index];
  }

  // The audit log's events, oldest first.
  std::vector<ledger::Event> Audit() {
    std::vector<ledger::Event> events;
    std::string path = pathutil::Join({home_, "audit.jsonl"});
    if (!Exists(path)) return events;
    std::string text = yeld::testing::ReadFileBytes(Native(path));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ledger::Event e;
      if (!jsonio::Unmarshal(std::string_view(text).substr(start, end - start), e)) {
        events.push_back(e);
      }
      start = end + 1;
    }
    return events;
  }
  std::vector<ledger::Event> AuditOf(const std::string& action) {
    std::vector<ledger::Event> out;
    for (auto& e : Audit()) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
};

}  // namespace yeld::lifecycle::testing
