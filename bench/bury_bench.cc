// Burying a folder tree against moving it with mv. A burial moves the folder with one rename;
// what grows with the tree is the walk that inventories the grave before the burial is
// recorded, and the measuring of its size afterwards. And the daemon's settling of tracked items
// whose objects were deleted outside the system, with every object of the ledger gone.
//
//   yeld_bury_bench --benchmark_filter=.       (both sizes, both ways; 1k and 10k vanished,
//                                               beside an empty Trash and one of 1k entries)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "core/lifecycle/burial/vanished.h"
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

// A ledger of `items` files, none due, each recorded with an identity on the scratch volume and
// none of them on disk any more: every one is settled as vanished, beside a Trash that holds
// `trashed` entries of other files.
void BM_SettleVanished(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const int trashed = static_cast<int>(state.range(1));
  Scratch scratch;
  // The Recycle Bin looked into is the scratch home's, never the real one.
  ::setenv("HOME", scratch.base.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch.base / "share").c_str(), 1);
  auto native = std::make_unique<posixfs::FS>();
  lifecycle::Service svc;
  svc.Store.Home = (scratch.base / "data").string();
  svc.FS = native.get();
  const stdfs::path probe = scratch.base / "work" / "probe";
  std::fclose(std::fopen(probe.c_str(), "w"));
  auto volume = native->Identify(probe.string());
  if (!volume) {
    state.SkipWithError(volume.error().Message().c_str());
    return;
  }
  const stdfs::path trash = scratch.base / "share" / "Trash";
  stdfs::create_directories(trash / "info");
  stdfs::create_directories(trash / "files");
  for (int i = 0; i < trashed; ++i) {
    const std::string name = fmt::format("other-{:06}", i);
    std::fclose(std::fopen((trash / "files" / name).c_str(), "w"));
    std::FILE* info = std::fopen((trash / "info" / (name + ".trashinfo")).c_str(), "w");
    std::fprintf(info, "[Trash Info]\nPath=/elsewhere/%s\nDeletionDate=2026-01-01T00:00:00\n",
                 name.c_str());
    std::fclose(info);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Error err = svc.Store.UpdateHot([&](ledger::State& s) {
      s.Items.clear();
      for (int i = 1; i <= items; ++i) {
        ledger::Item item;
        item.ID = i;
        item.Path = (scratch.base / "work" / fmt::format("gone-{:06}", i)).string();
        item.Identity = *volume;
        item.Identity->FileID = fmt::format("{:032x}", 0xffff0000u + static_cast<unsigned>(i));
        item.CreatedAt = FromUnix(1700000000);
        item.ExpiresAt = FromUnix(4000000000);
        item.Source = "cli";
        item.Rev = 1;
        s.Items.push_back(item);
      }
      s.NextID = items + 1;
      return Error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.ResumeTiming();
    lifecycle::Outcomes r = lifecycle::SettleVanished(svc);
    if (r.err || r.outcomes.size() != static_cast<std::size_t>(items)) {
      state.SkipWithError(r.err ? r.err.Message().c_str() : "not every item was settled");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["trashed"] = trashed;
}

BENCHMARK(BM_SettleVanished)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1000})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Bury)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mv)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
