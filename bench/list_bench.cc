// Listing a large ledger from the command line against reading the same store.json with cat:
// `yeld list` with 100k tracked items and `yeld graveyard --json` with 100k graves. Each run is a
// whole process, as a user or an agent meets it: start-up, the locked read, the rendering.
//
//   yeld_list_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

// Used for items and burials alike, so the ledger holds 200000 records in total.
constexpr int kRecords = 100000;

// One data directory for the whole run, filled once through the ledger itself.
struct Ledger {
  stdfs::path base;
  std::vector<std::string> env;
  // Kept from the constructor so that Run can report a failed fill as a skipped benchmark.
  Error err;

  Ledger() {
    base = stdfs::temp_directory_path() / fmt::format("yeld-list-bench-{}", ::getpid());
    const stdfs::path data = base / "data";
    for (const char* d : {"config", "user", "work"}) stdfs::create_directories(base / d);
    // Data, configuration and home all point below `base`, and language and time zone are fixed so
    // the output does not vary with the machine's settings.
    env = {"YELD_HOME=" + data.string(), "YELD_CONFIG_DIR=" + (base / "config").string(),
           "YELD_USER_HOME=" + (base / "user").string(), "HOME=" + (base / "user").string(),
           "XDG_RUNTIME_DIR=" + base.string(), "YELD_LANG=en", "TZ=UTC"};
    if (auto path = procrun::ProcessEnv().Lookup("PATH")) env.push_back("PATH=" + *path);
    ledger::Store store;
    store.Home = data.string();
    // One instant serves all records, so their times differ only by the offsets below. Item 1
    // expires after 1 h 1 s and item 100000 after about 28.8 h; none is due in the first hour.
    const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    err = store.UpdateGraveyard([&](ledger::State& s) {
      for (int i = 1; i <= kRecords; ++i) {
        ledger::Item item;
        item.ID = i;
        item.Rev = 1;
        // Spreads the paths over 1000 folders of 100 items each: item 1234 becomes
        // d234/f001234.log. Only the path is recorded; no such file is created.
        item.Path = (base / "work" / fmt::format("d{:03}", i % 1000) / fmt::format("f{:06}.log", i)).string();
        item.Identity = fs::Identity{"/", 64768, fmt::format("{:032x}", i)};
        item.CreatedAt = now;
        item.ExpiresAt = now + std::chrono::hours(1) + std::chrono::seconds(i);
        item.Source = "cli";
        s.Items.push_back(item);
      }
      for (int i = 1; i <= kRecords; ++i) {
        ledger::Burial b;
        // Burials continue the items' numbering, from 100001 to 200000, so IDs and the identities
        // derived from them stay distinct. NextID must then be 200001.
        b.ID = kRecords + i;
        b.Path = (base / "work" / fmt::format("old{:06}.txt", i)).string();
        b.Grave = (data / "graveyard" / fmt::format("{}-20260101T000000Z-abcdef", b.ID) /
                   fmt::format("old{:06}.txt", i)).string();
        b.GraveID = fs::Identity{"/", 64768, fmt::format("{:032x}", kRecords + i)};
        b.Identity = b.GraveID;
        b.Size = 1000 + i;
        b.BuriedAt = now - std::chrono::hours(1);
        b.PurgeAt = now + std::chrono::hours(24 * 7) + std::chrono::seconds(i);
        b.Reason = "bury";
        b.Source = "cli";
        s.Burials.push_back(b);
      }
      s.NextID = 2 * kRecords + 1;
      return Error();
    });
  }
  // Runs at process exit, as the only instance is a function's static; setting the variable to any
  // value keeps the directory.
  ~Ledger() {
    if (std::getenv("YELD_BENCH_KEEP") != nullptr) return;  // for profiling the program by hand
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  std::string store() const { return (base / "data" / "store.json").string(); }
};

// The ledger is built on the first call, which comes before that benchmark's timed loop, so
// filling it is not measured.
Ledger& shared() {
  static Ledger ledger;
  return ledger;
}

// The command is prepared once, outside the loop; each iteration then times a whole process,
// including the capture of its output.
void Run(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  Ledger& l = shared();
  if (l.err) {
    state.SkipWithError(l.err.Message().c_str());
    return;
  }
  procrun::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = l.env;
  cmd.dir = (l.base / "work").string();
  cmd.timeout = std::chrono::minutes(5);
  int64_t bytes = 0;
  for (auto _ : state) {
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    // A runner error takes precedence; otherwise a nonzero exit is reported with what the program
    // wrote to stderr.
    if (out.error || out.exit_code != 0) {
      state.SkipWithError((out.error ? out.error.Message() : out.err).c_str());
      break;
    }
    // Overwritten on each pass, so the counter shows the size of the last successful output, not a
    // sum.
    bytes = static_cast<int64_t>(out.out.size());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_YeldList(benchmark::State& state) { Run(state, YELD_BINARY, {"list"}); }

void BM_YeldGraveyardJSON(benchmark::State& state) {
  Run(state, YELD_BINARY, {"graveyard", "--json"});
}

// Looks cat up on this process's own PATH, and skips the benchmark if it is not there.
void BM_CatStore(benchmark::State& state) {
  auto cat = procrun::LookPath("cat", procrun::ProcessEnv());
  if (!cat) {
    state.SkipWithError("cat is not on the PATH");
    return;
  }
  Run(state, *cat, {shared().store()});
}

// Five iterations are fixed because each one is a full process over a large ledger. In an
// unfiltered run this benchmark comes first, so its call is the one that fills the ledger.
BENCHMARK(BM_CatStore)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_YeldList)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_YeldGraveyardJSON)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
