// The cost of the intent journal per container: a sweep that stops N due containers of an
// engine held in memory, so that what is timed is the ledger work (the begin, the evidence
// before the stop, the confirmation and the burial's commit: four ledger updates a container)
// and not the engine. bench/docker times the same sweep against a real engine beside
// `docker stop`.
//
//   yeld_container_bench --benchmark_filter=.     (10 and 100 due containers)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/tracking/sweep.h"
#include "docker/fake_client_test.h"
#include "docker/provider.h"
#include "posixfs/posixfs.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void BM_SweepDueContainers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto native = std::make_unique<posixfs::FS>();
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path base = stdfs::temp_directory_path() / fmt::format("yeld-cbench-{}", ::getpid());
    stdfs::remove_all(base);
    stdfs::create_directories(base / "data");
    auto engine = std::make_shared<docker::testing::FakeClient>();
    lifecycle::Service svc;
    svc.Store.Home = (base / "data").string();
    svc.FS = native.get();
    Time clock = SystemClock().Now();
    svc.Now = [&clock] { return clock; };
    svc.External = lifecycle::ContainerSteps(std::make_shared<docker::ContainerProvider>(engine));
    for (int i = 0; i < n; ++i) {
      engine->Add(fmt::format("c{}", i), true);
      lifecycle::AddOptions o;
      o.ExpiresAt = clock + 1s;
      auto [item, err] = lifecycle::AddContainer(svc, fmt::format("c{}", i), o);
      if (err) state.SkipWithError(err.Message().c_str());
    }
    clock += 2s;
    state.ResumeTiming();
    lifecycle::Outcomes r = lifecycle::Sweep(svc, false);
    state.PauseTiming();
    if (r.err || static_cast<int>(r.outcomes.size()) != n) state.SkipWithError("sweep failed");
    stdfs::remove_all(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SweepDueContainers)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
