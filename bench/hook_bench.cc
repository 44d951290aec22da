// One PostToolUse of 20 written paths through the gateway, in a Git project whose ledger tracks
// 10k items: handed to a resident daemon over its pipe (the test server answers at once), and
// decided in the hook's own process when no daemon runs, once where no rule covers the paths and
// once where a trusted rule gives each a lifespan (each then goes into the project's onboarding
// proposal). The hook sits on the agent's critical path; the pipe bounds its wait at 250 ms.
//
//   yeld_hook_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/ledger/store.h"
#include "core/lifecycle/model/service.h"
#include "daemonipc/testserver.h"
#include "hook/hook.h"
#include "hook/pipeline.h"
#include "posixfs/posixfs.h"
#include "procrun/procrun.h"
#include "rules/trust.h"
#include "items.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

constexpr int kItems = 10000;
constexpr int kWritten = 20;

class Setup {
 public:
  Setup() {
    base_ = stdfs::temp_directory_path() / fmt::format("yeld-hook-bench-{}", ::getpid());
    data_ = (base_ / "data").string();
    repo_ = (base_ / "repo").string();
    ruled_ = (base_ / "ruled").string();
    stdfs::create_directories(data_);
    for (const std::string& repo : {repo_, ruled_}) {
      stdfs::create_directories(repo);
      procrun::Command git;
      git.path = procrun::LookPath("git", procrun::ProcessEnv()).value_or("git");
      git.args = {"init", "-q"};
      git.dir = repo;
      (void)procrun::RealRunner().Run(Context(), git);
      for (int i = 0; i < kWritten; ++i) {
        const std::string p = fmt::format("{}/out-{:02}.txt", repo, i);
        FILE* f = std::fopen(p.c_str(), "w");
        std::fputs("x", f);
        std::fclose(f);
        (repo == repo_ ? paths_ : ruled_paths_).push_back(p);
      }
    }
    const std::string rules = ruled_ + "/.yeldrules";
    FILE* f = std::fopen(rules.c_str(), "w");
    std::fputs("*.txt 1d\n", f);
    std::fclose(f);
    rules::TrustStore trust;
    trust.Path = data_ + "/trusted_rules.json";
    trusted_ = trust.Trust(rules, "").err;
    svc_.Store.Home = data_;
    svc_.FS = &fs_;
    svc_.options.ProposalMode = "tiered";
    (void)svc_.Store.UpdateHot([](ledger::State& s) {
      bench::AddItems(s, kItems);
      return Error();
    });
    hook::RegisterDialects();
  }
  ~Setup() {
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  hook::Engine engine() const {
    return hook::Engine{data_, data_ + "/trusted_rules.json", nullptr, &svc_};
  }
  hook::Event post(bool ruled = false) const {
    hook::Event e;
    e.Name = "PostToolUse";
    e.Host = "claude";
    e.Session = "bench";
    e.Cwd = ruled ? ruled_ : repo_;
    e.Paths = ruled ? ruled_paths_ : paths_;
    e.References = e.Paths;
    e.Writing = true;
    return e;
  }
  const std::string& data() const { return data_; }
  const Error& trusted() const { return trusted_; }

 private:
  stdfs::path base_;
  std::string data_, repo_, ruled_;
  std::vector<std::string> paths_, ruled_paths_;
  Error trusted_;
  posixfs::FS fs_;
  lifecycle::Service svc_;
};

Setup& setup() {
  static Setup s;
  return s;
}

void runPost(benchmark::State& state, bool ruled = false) {
  const hook::Engine engine = setup().engine();
  const hook::Event event = setup().post(ruled);
  for (auto _ : state) {
    hook::Prepared p = hook::prepareEvent(engine, nullptr, event);
    p.d.close();
    benchmark::DoNotOptimize(p.err);
  }
  state.SetItemsProcessed(state.iterations() * kWritten);
}

void BM_PostToolUseToTheDaemon(benchmark::State& state) {
  auto server = daemonipc::TestServer::Start(setup().data(), daemonipc::TestServer::AcceptAll(true));
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  runPost(state);
}
BENCHMARK(BM_PostToolUseToTheDaemon)->Unit(benchmark::kMillisecond);

void BM_PostToolUseDecidedHere(benchmark::State& state) { runPost(state); }
BENCHMARK(BM_PostToolUseDecidedHere)->Unit(benchmark::kMillisecond);

void BM_PostToolUseProposedHere(benchmark::State& state) {
  if (setup().trusted()) {
    state.SkipWithError(setup().trusted().Message().c_str());
    return;
  }
  runPost(state, true);
}
BENCHMARK(BM_PostToolUseProposedHere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
