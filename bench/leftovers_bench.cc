// A session that leaves many files: all of them proposed in one update of a ledger that tracks
// 10k items, for 1k and 4k files. The time per file should stay the same as the batch grows; an
// answer per file that copies the growing proposal, or indexes rebuilt per file, make it grow
// with the batch instead.
//
//   yeld_leftovers_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/ledger/store.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/proposals/proposals.h"
#include "posixfs/posixfs.h"
#include "items.h"

namespace {

using namespace yeld;
namespace stdfs = std::filesystem;

constexpr int kItems = 10000;

class Setup {
 public:
  Setup() {
    base_ = stdfs::temp_directory_path() / fmt::format("yeld-leftovers-bench-{}", ::getpid());
    data_ = (base_ / "data").string();
    repo_ = (base_ / "repo").string();
    stdfs::create_directories(data_);
    stdfs::create_directories(repo_);
    svc_.Store.Home = data_;
    svc_.FS = &fs_;
    (void)svc_.Store.UpdateHot([](ledger::State& s) {
      bench::AddItems(s, kItems);
      return Error();
    });
  }
  ~Setup() {
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  const lifecycle::Service& svc() const { return svc_; }
  // One request per left file, as a session's end hands them over.
  std::vector<lifecycle::ProposalRequest> requests(int files) const {
    std::vector<lifecycle::ProposalRequest> out;
    for (int i = 0; i < files; ++i) {
      ledger::Candidate c;
      c.Path = fmt::format("{}/left-{:06}.log", repo_, i);
      c.Lifespan = "3d";
      c.Size = 1;
      out.push_back({"leftovers", repo_, "bench", {c}, nullptr});
    }
    return out;
  }
  void clear() const {
    (void)svc_.Store.UpdateHot([](ledger::State& s) {
      s.Proposals.clear();
      return Error();
    });
  }

 private:
  stdfs::path base_;
  std::string data_, repo_;
  posixfs::FS fs_;
  lifecycle::Service svc_;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_LeftoversProposedInOneUpdate(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const auto requests = setup().requests(files);
  for (auto _ : state) {
    auto each = lifecycle::ProposeEach(setup().svc(), requests);
    if (!each) {
      state.SkipWithError(each.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(each->size());
    state.PauseTiming();
    setup().clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_LeftoversProposedInOneUpdate)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
