// Purging graves against `rm -rf` of the same trees. A purge deletes entry by entry beneath the
// pinned grave folder, checking each entry's identity and the tracked items under the shared
// store lock, and records every grave in the ledger: the automatic run (the daemon's tick) in
// batches of 32 graves with two ledger writes each, an explicit run with two writes per grave.
//
//   yeld_purge_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/lifecycle/purge/purge.h"
#include "posixfs/posixfs.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs("x", f);
  std::fclose(f);
}

// A tree of `files` small files, 100 per folder.
void makeTree(const stdfs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    stdfs::path folder = root / fmt::format("d{:04}", i / 100);
    if (i % 100 == 0) stdfs::create_directories(folder);
    write(folder / fmt::format("f{:03}", i % 100));
  }
}

// `n` files in one folder.
std::vector<std::string> makeFiles(const stdfs::path& root, int n) {
  stdfs::create_directories(root);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back((root / fmt::format("f{:05}", i)).string());
    write(paths.back());
  }
  return paths;
}

struct Scratch {
  stdfs::path base;
  std::unique_ptr<posixfs::FS> native = std::make_unique<posixfs::FS>();
  lifecycle::Service svc;
  Time clock = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());

  Scratch() {
    base = stdfs::temp_directory_path() / fmt::format("yeld-purge-bench-{}", ::getpid());
    stdfs::remove_all(base);
    stdfs::create_directories(base / "data");
    stdfs::create_directories(base / "work");
    svc.Store.Home = (base / "data").string();
    svc.FS = native.get();
    svc.Guard.System = {svc.Store.Home};
    svc.Now = [this] { return clock; };
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  // Buries the paths and lets their retention pass.
  bool bury(const std::vector<std::string>& paths) {
    auto r = svc.Bury(paths, true, "");
    clock += std::chrono::hours(24 * 8);
    return !r.err && r.results.size() == paths.size();
  }
};

bool allPurged(benchmark::State& state, const lifecycle::PurgeResults& r, std::size_t n) {
  for (const auto& g : r.results) {
    if (g.Action != "purged") {
      state.SkipWithError((g.Ref + ": " + g.Error).c_str());
      return false;
    }
  }
  if (r.err || r.results.size() != n) {
    state.SkipWithError(r.err ? r.err.Message().c_str() : "not every grave was purged");
    return false;
  }
  return true;
}

// The daemon's tick: every expired grave, in batches.
void BM_PurgeExpiredGraves(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scratch s;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!s.bury(makeFiles(s.base / "work" / fmt::format("r{}", round++), n))) {
      state.SkipWithError("burial failed");
      break;
    }
    state.ResumeTiming();
    if (!allPurged(state, lifecycle::AutoPurge(s.svc), static_cast<std::size_t>(n))) break;
  }
  state.counters["graves"] = n;
}

// `yeld purge --all --yes`: one grave after the other.
void BM_PurgeAllGraves(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scratch s;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!s.bury(makeFiles(s.base / "work" / fmt::format("r{}", round++), n))) {
      state.SkipWithError("burial failed");
      break;
    }
    state.ResumeTiming();
    if (!allPurged(state, lifecycle::Purge(s.svc, true, false), static_cast<std::size_t>(n))) break;
  }
  state.counters["graves"] = n;
}

// One grave holding a folder of `n` files, named by its ID.
void BM_PurgeOneLargeGrave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scratch s;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::path tree = s.base / "work" / fmt::format("tree{}", round++);
    makeTree(tree, n);
    if (!s.bury({tree.string()})) {
      state.SkipWithError("burial failed");
      break;
    }
    auto st = s.svc.Store.Read();
    const std::string ref = st ? std::to_string(st->Burials.back().ID) : "";
    state.ResumeTiming();
    if (!allPurged(state, lifecycle::PurgeRefs(s.svc, {ref}, false), 1)) break;
  }
  state.counters["files"] = n;
}

// rm -rf of the same trees: 1,000 files in one folder, or the folder of n files.
void BM_RmRf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool tree = state.range(1) != 0;
  Scratch s;
  auto rm = procrun::LookPath("rm", procrun::ProcessEnv());
  if (!rm) {
    state.SkipWithError("rm is not on the PATH");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::path root = s.base / "work" / fmt::format("r{}", round++);
    if (tree) {
      makeTree(root, n);
    } else {
      makeFiles(root, n);
    }
    state.ResumeTiming();
    procrun::Command cmd;
    cmd.path = *rm;
    cmd.args = {"-rf", "--", root.string()};
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    if (out.error) {
      state.SkipWithError(out.error.Message().c_str());
      break;
    }
  }
  state.counters["files"] = n;
}

BENCHMARK(BM_PurgeExpiredGraves)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PurgeAllGraves)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PurgeOneLargeGrave)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RmRf)->Args({1000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
