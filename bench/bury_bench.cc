// Burying a folder tree against moving it with mv. A burial moves the folder with one rename;
// what grows with the tree is the walk that inventories the grave before the burial is
// recorded, and the measuring of its size afterwards.
//
//   yeld_bury_bench --benchmark_filter=.       (both sizes, both ways)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/lifecycle/model/service.h"
#include "posixfs/posixfs.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

// A tree of `files` small files, 100 per folder.
void makeTree(const stdfs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    stdfs::path folder = root / fmt::format("d{:04}", i / 100);
    if (i % 100 == 0) stdfs::create_directories(folder);
    std::FILE* f = std::fopen((folder / fmt::format("f{:03}", i % 100)).c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
}

struct Scratch {
  stdfs::path base;
  Scratch() {
    base = stdfs::temp_directory_path() / fmt::format("yeld-bench-{}", ::getpid());
    stdfs::create_directories(base / "data");
    stdfs::create_directories(base / "work");
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
};

void BM_Bury(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Scratch scratch;
  auto native = std::make_unique<posixfs::FS>();
  lifecycle::Service svc;
  svc.Store.Home = (scratch.base / "data").string();
  svc.FS = native.get();
  svc.Guard.System = {svc.Store.Home};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::path tree = scratch.base / "work" / fmt::format("tree{}", round++);
    makeTree(tree, files);
    state.ResumeTiming();
    auto r = svc.Bury({tree.string()}, true, "");
    if (r.results.size() != 1 || r.results[0].Action != "buried") {
      state.SkipWithError(r.results.empty() ? r.err.Message().c_str()
                                            : r.results[0].Error.c_str());
      break;
    }
  }
  state.counters["files"] = files;
}

void BM_Mv(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Scratch scratch;
  auto mv = procrun::LookPath("mv", procrun::ProcessEnv());
  if (!mv) {
    state.SkipWithError("mv is not on the PATH");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::path tree = scratch.base / "work" / fmt::format("tree{}", round);
    stdfs::path moved = scratch.base / "data" / fmt::format("moved{}", round++);
    makeTree(tree, files);
    state.ResumeTiming();
    procrun::Command cmd;
    cmd.path = *mv;
    cmd.args = {"-n", "--", tree.string(), moved.string()};
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    if (out.error) {
      state.SkipWithError(out.error.Message().c_str());
      break;
    }
  }
  state.counters["files"] = files;
}

BENCHMARK(BM_Bury)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mv)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
