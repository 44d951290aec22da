// The graveyard size limit: the eviction of 1,000 graves to fit a lowered limit (each grave
// purged as one grave of an ordinary purge, oldest first), beside rm -rf of the same files, and
// the usage figure over 10,000 graves, which reads the ledger without a lock and measures no
// grave whose size is recorded.
//
//   yeld_quota_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/lifecycle/quota/quota.h"
#include "posixfs/posixfs.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

// Writes n files of ten bytes each and returns their paths in creation order, the form Bury takes.
// Numbers are padded to five digits, so n = 1000 gives f00000 to f00999.
std::vector<std::string> makeFiles(const stdfs::path& root, int n) {
  stdfs::create_directories(root);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back((root / fmt::format("f{:05}", i)).string());
    std::FILE* f = std::fopen(paths.back().c_str(), "w");
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  return paths;
}

// A service over a private folder, with data and work side by side so that the buried files never
// lie inside the store. The service holds only a raw pointer to the file system, so `native` is
// declared before `svc` and is destroyed after it.
struct Scratch {
  stdfs::path base;
  std::unique_ptr<posixfs::FS> native = std::make_unique<posixfs::FS>();
  lifecycle::Service svc;

  Scratch() {
    base = stdfs::temp_directory_path() / fmt::format("yeld-quota-bench-{}", ::getpid());
    // Folders are told apart by process ID alone, and IDs are reused: a ledger left by a killed
    // run would add its graves to the counts checked below.
    stdfs::remove_all(base);
    stdfs::create_directories(base / "data");
    stdfs::create_directories(base / "work");
    svc.Store.Home = (base / "data").string();
    svc.FS = native.get();
    svc.Guard.System = {svc.Store.Home};
    svc.Quota = lifecycle::GraveyardQuota();
  }
  ~Scratch() {
    std::error_code ec;
    // The overload with an error code reports a failed removal instead of throwing, which from a
    // destructor would end the program.
    stdfs::remove_all(base, ec);
  }
};

// `yeld config --max-size` lowered below what 1,000 graves hold: every one is evicted.
void BM_EvictToLoweredLimit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scratch s;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous round left the limit at one byte; without this reset the next burial would run
    // under it.
    s.svc.options.GraveyardMaxBytes = 0;
    // The round number gives every burial fresh paths, so no round meets the files or the original
    // paths of an earlier one.
    auto buried = s.svc.Bury(makeFiles(s.base / "work" / fmt::format("r{}", round++), n), true, "");
    if (buried.err || buried.results.size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("burial failed");
      break;
    }
    // One byte is less than a single ten-byte grave, so with n = 1000 none of the 10,000 bytes may
    // stay.
    s.svc.options.GraveyardMaxBytes = 1;
    state.ResumeTiming();
    lifecycle::EvictionRun run = lifecycle::EnforceGraveyardQuota(s.svc, false);
    // A run that evicted only some of the graves would yield a time for less work, so a short
    // count fails the benchmark.
    if (run.err || run.eviction.PurgedCount != n) {
      state.SkipWithError(run.err ? run.err.Message().c_str() : "not every grave was evicted");
      break;
    }
  }
  state.counters["graves"] = n;
}

void BM_RmRfFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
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
    makeFiles(root, n);
    state.ResumeTiming();
    // The timed part includes starting the rm process, while the search for rm on the PATH is done
    // once before the loop.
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

// The `graveyard` usage line over a ledger of 10,000 recorded graves.
void BM_GraveyardDiskUsage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scratch s;
  s.svc.options.GraveyardMaxBytes = 1;
  const Time at = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  // Seeds the ledger directly: the paths below are only text, with no file or grave folder made
  // for them. Each record carries a size of 10, so the graves count as measured already.
  Error seeded = s.svc.Store.UpdateGraveyard([&](ledger::State& st) {
    for (int i = 1; i <= n; ++i) {
      ledger::Burial b;
      b.ID = i;
      b.Path = (s.base / "work" / fmt::format("f{:05}", i)).string();
      b.Grave = (s.base / "data" / "graveyard" / fmt::format("{}-g", i) / "f").string();
      b.Size = 10;
      b.BuriedAt = at;
      b.PurgeAt = at + std::chrono::hours(24 * 7);
      st.Burials.push_back(std::move(b));
    }
    // IDs 1 to n are taken, so the next one handed out must lie past them: 10,001 for n = 10,000.
    st.NextID = n + 1;
    return Error();
  });
  if (seeded) {
    state.SkipWithError(seeded.Message().c_str());
    return;
  }
  for (auto _ : state) {
    lifecycle::DiskUsage usage = lifecycle::GraveyardDiskUsage(s.svc);
    if (usage.err || usage.graves != n) {
      state.SkipWithError(usage.err ? usage.err.Message().c_str() : "wrong count");
      break;
    }
    // Uses the sum, so that the compiler cannot treat the result as dead.
    benchmark::DoNotOptimize(usage.bytes);
  }
  state.counters["graves"] = n;
}

// A fixed iteration count stops the library from repeating the benchmark to fill its minimum time,
// which would repeat the untimed burials too.
BENCHMARK(BM_EvictToLoweredLimit)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RmRfFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GraveyardDiskUsage)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
