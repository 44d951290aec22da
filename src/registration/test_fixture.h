// Tests only: a Git project, a data directory and an engine over the platform's file system,
// with git kept away from the machine's own configuration and a fixed clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle/testing/graves_test_support.h"
#include "core/lifecycle/tracking/register.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "project/git_fixture.h"
#include "registration/engine.h"

namespace yeld::registration::testing {

// 2026-12-25T10:00:00Z.
inline constexpr int64_t kFixedUnix = 1798192800;

// A Docker container candidate with a valid pinned identity (digit repeated 64 times as its ID).
inline ledger::Candidate ContainerCandidate(char digit, const std::string& shown,
                                            const std::string& reason = "created in this session") {
  ledger::Candidate c;
  c.Kind = "container";
  c.Container = ledger::docker::Identity{};
  c.Container->ID = std::string(64, digit);
  c.Container->Created = FromUnix(kFixedUnix - 60);
  c.Path = shown;
  c.Lifespan = "1d";
  c.Reason = reason;
  return c;
}

// A candidate of another engine, identified by its credential.
inline ledger::Candidate ExternalCandidate(const std::string& kind, const std::string& key,
                                           const std::string& shown) {
  ledger::Candidate c;
  c.Kind = kind;
  c.External = ledger::extres::Credential{kind, key, shown, jsonio::Raw{"{}"}};
  c.Path = shown;
  c.Lifespan = "1d";
  c.Reason = "created in this session";
  return c;
}

// The real runner, counting the processes a call starts.
class CountingRunner : public procrun::Runner {
 public:
  procrun::Output Run(const Context& ctx, const procrun::Command& cmd) const override {
    ++runs;
    return procrun::RealRunner().Run(ctx, cmd);
  }
  mutable std::atomic<int> runs{0};
};

class ProjectTest : public project::GitHome {
 protected:
  void SetUp() override {
    GitHome::SetUp();
    if (IsSkipped()) return;
    data = pathutil::Join({base, "data"});
    repo = pathutil::Join({base, "repo"});
    outside = pathutil::Join({base, "outside"});
    for (const auto& d : {data, repo, outside}) std::filesystem::create_directories(Path(d));
    RunGit(repo, {"init", "-q"});
    clock = FromUnix(kFixedUnix);
    svc = lifecycle::testing::MakeService(data, *native);
    svc.Guard.System = {data};
    svc.Now = [this] { return clock; };
    svc.options.ProposalMode = "ask";
    engine = Fresh();
  }

  // A new engine over the current service, as each command builds its own.
  Engine Fresh() {
    Engine e = Engine::For(svc);
    e.Tools = tools;
    e.Trust.env = &env;
    return e;
  }

  static std::filesystem::path Path(const std::string& utf8) {
    return lifecycle::testing::Native(utf8);
  }
  std::string In(const std::string& rel) const { return pathutil::Join({repo, rel}); }
  std::string File(const std::string& rel, const std::string& text = "x") {
    return Write(In(rel), text);
  }
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(Path(In(rel)));
    return In(rel);
  }
  std::string RulesFile() const { return In(".yeldrules"); }
  void TrustRules(const std::string& text) {
    Write(RulesFile(), text);
    rules::Checked trusted = engine.Trust.Trust(RulesFile(), "");
    ASSERT_FALSE(trusted.err) << trusted.err.Message();
  }
  static bool Exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Path(p), ec));
  }

  ledger::State State() {
    auto s = svc.Store.ReadHot();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : ledger::State{};
  }
  void SetConsent(const std::string& consent) {
    Error err = svc.Store.UpdateHot([&](ledger::State& st) {
      st.Projects[ledger::ProjectKey(repo)] = ledger::ProjectState{consent, clock};
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }
  // An item tracking the object at path, as a registration by hand makes it.
  ledger::Item Track(const std::string& path) {
    lifecycle::AddOptions add;
    add.ExpiresAt = clock + std::chrono::hours(24);
    auto added = lifecycle::Add(svc, {path}, add);
    EXPECT_EQ(added.results.size(), 1u);
    EXPECT_TRUE(added.results.empty() || added.results[0].Error.empty())
        << (added.results.empty() ? added.err.Message() : added.results[0].Error);
    return added.results.empty() || !added.results[0].Item ? ledger::Item{}
                                                           : *added.results[0].Item;
  }

  std::unique_ptr<fs::FS> native = lifecycle::testing::NativeFS();
  std::string data;
  std::string repo;
  std::string outside;
  Time clock;
  lifecycle::Service svc;
  Engine engine;
};

}  // namespace yeld::registration::testing
