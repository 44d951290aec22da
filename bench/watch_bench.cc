// Reconciling a watched folder: the first pass registers every child, a second pass over the
// unchanged folder only observes them and writes nothing. The peer is find listing and
// stat-ing the same children.
//
//   yeld_watch_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/lifecycle/model/service.h"
#include "core/lifecycle/watch/watch.h"
#include "posixfs/posixfs.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "watch/reconcile.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

// The ledger's folder and the watched folder are siblings, so writes to the ledger do not change
// the folder being watched. The round in the name gives each first pass its own folder and its own
// empty ledger.
struct Scratch {
  stdfs::path base;
  explicit Scratch(int round) {
    base = stdfs::temp_directory_path() / fmt::format("yeld-watch-bench-{}-{}", ::getpid(), round);
    stdfs::create_directories(base / "data");
    stdfs::create_directories(base / "work" / "dl");
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  stdfs::path folder() const { return base / "work" / "dl"; }
};

// Puts n one-byte files directly in the folder, which must exist already; the Scratch constructor
// creates it.
void makeChildren(const stdfs::path& folder, int n) {
  for (int i = 0; i < n; ++i) {
    std::FILE* f = std::fopen((folder / fmt::format("f{:05}.bin", i)).c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
}

// Builds a service over the scratch folder. The file system is borrowed, so the caller keeps it
// alive as long as the service; the home path is copied as a string.
lifecycle::Service service(const Scratch& scratch, fs::FS* fs) {
  lifecycle::Service svc;
  svc.Store.Home = (scratch.base / "data").string();
  svc.FS = fs;
  svc.Guard.System = {svc.Store.Home};
  // Every path gets the same default answer, so the timings contain no real owner lookup.
  svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
  return svc;
}

// Sets an approved policy on the folder; false with the error on the state when it fails.
bool approve(benchmark::State& state, const lifecycle::Service& svc, const Scratch& scratch) {
  // Both reconcile benchmarks call this before their first pass, which needs the policy in the
  // ledger to have a folder to work on.
  auto [policy, err] = lifecycle::SetWatchApproved(svc, scratch.folder().string(), "30d",
                                                   "first-seen");
  if (err) state.SkipWithError(err.Message().c_str());
  return !err;
}

// Each iteration needs a new folder and ledger: a second pass over the same ones would be the
// unchanged case measured by BM_ReconcileUnchanged.
void BM_ReconcileFirstPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto native = std::make_unique<posixfs::FS>();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>(round++);
    makeChildren(scratch->folder(), n);
    lifecycle::Service svc = service(*scratch, native.get());
    if (!approve(state, svc, *scratch)) break;
    state.ResumeTiming();
    if (Error err = watch::Reconcile(svc)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    // The scratch folder is held by pointer so that it can be deleted here, with the timer
    // stopped. As a plain local it would be deleted at the end of the loop body, and removing up
    // to 10,000 files would count as reconciling.
    scratch.reset();
    state.ResumeTiming();
  }
  state.counters["children"] = n;
}

void BM_ReconcileUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto native = std::make_unique<posixfs::FS>();
  Scratch scratch(0);
  makeChildren(scratch.folder(), n);
  lifecycle::Service svc = service(scratch, native.get());
  if (!approve(state, svc, scratch)) return;
  // This untimed pass registers the children, so that the first timed pass already finds them
  // known. The loop needs no setup of its own because nothing touches the folder between passes.
  if (Error err = watch::Reconcile(svc)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = watch::Reconcile(svc)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["children"] = n;
}

void BM_FindStat(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto find = procrun::LookPath("find", procrun::ProcessEnv());
  if (!find) {
    state.SkipWithError("find is not on the PATH");
    return;
  }
  Scratch scratch(0);
  makeChildren(scratch.folder(), n);
  for (auto _ : state) {
    procrun::Command cmd;
    cmd.path = *find;
    // The depth limits list the direct children without the folder itself. Printing inode, size
    // and modification time makes find stat each child instead of just reading names.
    cmd.args = {scratch.folder().string(), "-mindepth", "1", "-maxdepth", "1", "-printf",
                "%i %s %T@\n"};
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    if (out.error) {
      state.SkipWithError(out.error.Message().c_str());
      break;
    }
  }
  state.counters["children"] = n;
}

// The two sizes show how the cost grows with the number of children. A first pass runs once per
// size, the repeatable ones three times.
BENCHMARK(BM_ReconcileFirstPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReconcileUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindStat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
