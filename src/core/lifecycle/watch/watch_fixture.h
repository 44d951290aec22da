// Fixtures of the folder-watch tests: the lifecycle fixture's data directory, work folder and
// clock, with a watched folder "dl", an ownership answer of "no project", and short ways to set
// and approve its policy.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/lifecycle/testing/engine_test_support.h"
#include "core/lifecycle/watch/internal.h"
#include "core/lifecycle/watch/watch.h"

namespace yeld::lifecycle::testing {

using namespace internal::watches;

// Finds objects by identity under one folder, as Windows finds them by file ID; the platform's
// own Locate is used on no other path.
class LocatingFS : public fs::FSWrapper {
 public:
  LocatingFS(fs::FS& target, std::string under) : FSWrapper(target), under_(std::move(under)) {}
  Result<std::string> Locate(const fs::Identity& id) override {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Native(under_), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string path = Utf8(it->path());
      auto found = target().Identify(path);
      if (found && found->Serial == id.Serial && found->FileID == id.FileID) return path;
    }
    return Fail(fs::ErrNotFound);
  }

 private:
  std::string under_;
};

class WatchFixture : public EngineTest {
 protected:
  std::string watched;  // the watched folder, "dl" in the work folder

  void SetUp() override {
    watched = dir("dl");
    svc.Owner = [](const std::string&) { return OwnerAnswer{}; };
  }

  ledger::WatchPolicy setPolicy(const std::string& lifespan = "30d",
                                const std::string& age = "first-seen") {
    auto [policy, err] = SetWatch(svc, watched, lifespan, age);
    EXPECT_FALSE(err) << Text(err);
    return policy;
  }
  // The policy, approved at once.
  ledger::WatchPolicy approvePolicy(const std::string& lifespan = "30d",
                                    const std::string& age = "first-seen") {
    auto [policy, err] = SetWatchApproved(svc, watched, lifespan, age);
    EXPECT_FALSE(err) << Text(err);
    return policy;
  }
  ledger::WatchPolicy storedPolicy(int64_t id) {
    for (const auto& w : state().Watches) {
      if (w.ID == id) return w;
    }
    ADD_FAILURE() << "no policy #" << id;
    return {};
  }
  std::vector<ledger::Proposal> proposalsOf(int64_t watch) {
    std::vector<ledger::Proposal> out;
    for (const auto& p : state().Proposals) {
      if (p.WatchID == watch) out.push_back(p);
    }
    return out;
  }
  // Deletes the folder and makes a new one at the same path. False when the new folder has the
  // deleted one's file ID, which Wine hands out again at once; a test of a replaced folder then
  // skips.
  bool remake(const std::string& path) {
    auto before = svc.FS->Identify(path);
    std::filesystem::remove_all(Native(path));
    std::filesystem::create_directories(Native(path));
    auto after = svc.FS->Identify(path);
    return before && after && !sameObject(*before, *after);
  }
  static constexpr const char* kReusedID =
      "the file system gave the object made anew the deleted one's file ID (Wine does)";

  static std::string reasonOf(const Error& err) {
    const auto* refused = As<guard::RefusedError>(err);
    return refused ? refused->Reason : "not a refusal: " + err.Message();
  }
};

}  // namespace yeld::lifecycle::testing
