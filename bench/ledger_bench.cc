// One hot update (an item's note) against one update that appends a burial, in a ledger of
// 10k items and 0, 10k or 100k burials. The hot update rewrites store.json only, so its cost
// stays with the items; the burial update writes a new graveyard snapshot, so it grows with the
// burials. Then the reads: the items of a listing (store.json alone) and the whole ledger (its
// snapshot too), each against reading the files' bytes. A process decodes a snapshot once: the
// whole ledger is read as a new process reads it, and again as the same process reads it once
// more (a burial reads it before each of its transactions).
//
//   yeld_ledger_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/ledger/internal.h"
#include "core/ledger/store.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

constexpr int kItems = 10000;

ledger::Item makeItem(int64_t id) {
  ledger::Item item;
  item.ID = id;
  item.Path = fmt::format("/work/project/item-{:06}", id);
  item.CreatedAt = FromUnix(1700000000);
  item.ExpiresAt = FromUnix(2000000000);
  item.Source = "cli";
  return item;
}

ledger::Burial makeBurial(int64_t id) {
  ledger::Burial b;
  b.ID = id;
  b.Path = fmt::format("/work/project/buried-{:06}", id);
  b.Grave = fmt::format("/data/graveyard/{}-20260101T000000Z-abcdef/obj", id);
  b.Identity = fs::Identity{"/", 42, fmt::format("{:032x}", id)};
  b.Size = 100;
  b.BuriedAt = FromUnix(1700000000 + id);
  b.PurgeAt = FromUnix(1800000000 + id);
  b.Reason = "bury";
  return b;
}

// One data directory per burial count, seeded once and kept for the whole run.
class Ledgers {
 public:
  ~Ledgers() {
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }
  const ledger::Store& For(int burials) {
    auto it = stores_.find(burials);
    if (it != stores_.end()) return it->second;
    ledger::Store s{.Home = (base_ / fmt::format("data-{}", burials)).string()};
    Error err = s.UpdateGraveyard([&](ledger::State& state) {
      for (int i = 1; i <= kItems; ++i) state.Items.push_back(makeItem(i));
      for (int i = 1; i <= burials; ++i) state.Burials.push_back(makeBurial(kItems + i));
      state.NextID = kItems + burials + 1;
      return Error();
    });
    if (err) throw std::runtime_error(err.Message());
    return stores_.emplace(burials, s).first->second;
  }
  // A data directory with n items and no burials.
  const ledger::Store& Items(int n) {
    auto it = items_.find(n);
    if (it != items_.end()) return it->second;
    ledger::Store s{.Home = (base_ / fmt::format("items-{}", n)).string()};
    Error err = s.UpdateGraveyard([&](ledger::State& state) {
      for (int i = 1; i <= n; ++i) state.Items.push_back(makeItem(i));
      state.NextID = n + 1;
      return Error();
    });
    if (err) throw std::runtime_error(err.Message());
    return items_.emplace(n, s).first->second;
  }

 private:
  stdfs::path base_ = stdfs::temp_directory_path() / fmt::format("yeld-ledger-bench-{}", ::getpid());
  std::map<int, ledger::Store> stores_;
  std::map<int, ledger::Store> items_;
};

Ledgers& ledgers() {
  static Ledgers l;
  return l;
}

void BM_HotUpdate(benchmark::State& state) {
  const ledger::Store& s = ledgers().For(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    Error err = s.UpdateHot([&](ledger::State& st) {
      st.Items[0].Note = fmt::format("round {}", round++);
      return Error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["burials"] = static_cast<double>(state.range(0));
}

void BM_BurialUpdate(benchmark::State& state) {
  const ledger::Store& s = ledgers().For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Error err = s.UpdateGraveyard([&](ledger::State& st) {
      st.Burials.push_back(makeBurial(st.NextID++));
      return Error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["burials"] = static_cast<double>(state.range(0));
}

std::string fileBytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void BM_ReadItems(benchmark::State& state) {
  const ledger::Store& s = ledgers().Items(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = s.ReadActive();
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(read->Items.data());
  }
}

void BM_ReadWhole(benchmark::State& state) {
  const ledger::Store& s = ledgers().For(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    ledger::forgetCold();
    state.ResumeTiming();
    auto read = s.Read();
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(read->Burials.data());
  }
}

void BM_ReadWholeAgain(benchmark::State& state) {
  const ledger::Store& s = ledgers().For(static_cast<int>(state.range(0)));
  if (auto first = s.Read(); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = s.Read();
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(read->Burials.data());
  }
}

// The peer of both reads: the bytes of store.json and of every snapshot beside it.
void BM_ReadBytes(benchmark::State& state) {
  const ledger::Store& s = state.range(1) ? ledgers().For(static_cast<int>(state.range(0)))
                                          : ledgers().Items(static_cast<int>(state.range(0)));
  std::vector<std::string> files;
  for (const auto& e : stdfs::directory_iterator(s.Home)) {
    const std::string name = e.path().filename().string();
    if (name == "store.json" || name.starts_with("graveyard.")) files.push_back(e.path().string());
  }
  for (auto _ : state) {
    for (const std::string& f : files) benchmark::DoNotOptimize(fileBytes(f).size());
  }
}

BENCHMARK(BM_HotUpdate)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhole)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWholeAgain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// {items or burials, whether of the burial ledgers}
BENCHMARK(BM_ReadBytes)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurialUpdate)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
