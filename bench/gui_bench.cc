// The window's first answers over a large ledger beside `yeld list --json` of the same ledger:
// the summary and the graveyard's first page as the page calls them (in the window's process),
// and `yeld-gui --smoke` as a whole run. bench/gui_bench makes the ledger and runs this.
//
//   yeld_gui_bench <data dir> <config dir> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/open.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;
using Clock = std::chrono::steady_clock;

// Times four ways of reading one ledger and prints each median, the last three also as a multiple
// of the command line listing. Two are whole program runs and two are calls on an API object
// opened once in this process, so the cost of opening it is in neither of those figures. The API
// and the child programs get the same environment, which points them at the same data and config
// directories. Any failed run ends the benchmark without a table.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the median in milliseconds, or -1 as soon as one call of f reports failure; a steady
// clock never yields a negative duration, so the two cannot be confused.
template <class F>
double timed(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!f()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: yeld_gui_bench <data dir> <config dir> <runs>\n");
    return 2;
  }
  // Text that is not a number reads as 0 and is raised to 1, so median is never given an empty
  // list.
  const int runs = std::max(1, std::atoi(argv[3]));
  // The settings go into a copy of the environment; this process's own stays unchanged.
  procrun::MapEnv env = procrun::MapEnv::From(procrun::ProcessEnv());
  env.Set("YELD_HOME", argv[1]);
  env.Set("YELD_CONFIG_DIR", argv[2]);
  env.Set("YELD_TEST_NO_DAEMON", "1");
  env.Set("YELD_TELEMETRY", "0");
  env.Set("YELD_TEST_NO_UPDATE", "1");

  auto self = procrun::SelfExecutable();
  if (!self) return 1;
  const std::string bin = *self;
  const auto run = [&](const std::string& program, std::vector<std::string> args) {
    procrun::Command cmd;
    cmd.path = program;
    cmd.args = std::move(args);
    cmd.env = env.Entries();
    cmd.timeout = std::chrono::minutes(5);
    procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
    if (o.exit_code != 0) std::fprintf(stderr, "%s: %s\n", program.c_str(), o.err.c_str());
    return o.exit_code == 0;
  };
  // The programs are found relative to this binary: from /b/bench/yeld_gui_bench the listing runs
  // /b/bench/../bin/yeld.
  const std::string dir = bin.substr(0, bin.rfind('/'));
  const std::string yeld = fmt::format("{}/../bin/yeld", dir);
  const std::string gui_program = fmt::format("{}/../bin/yeld-gui", dir);

  auto api = gui::Open(env);
  if (!api) {
    std::fprintf(stderr, "open: %s\n", api.error().Message().c_str());
    return 1;
  }
  const double list = timed(runs, [&] { return run(yeld, {"list", "--json"}); });
  const double summary = timed(runs, [&] { return (*api)->Summary().has_value(); });
  const double page = timed(runs, [&] {
    auto p = (*api)->Graveyard(gui::GraveyardQuery{});
    // The first page must hold exactly 200 rows, so a ledger with fewer burials fails here instead
    // of giving a flattering time.
    return p.has_value() && p->Rows.size() == 200;
  });
  const double smoke = timed(runs, [&] { return run(gui_program, {"--smoke"}); });
  // Checked before printing, since list is the divisor of every ratio: 50 ms for the listing and 5
  // ms for the summary print as 0.10x.
  if (list < 0 || summary < 0 || page < 0 || smoke < 0) return 1;
  std::printf("yeld list --json        %8.1f ms\n", list);
  std::printf("Summary                 %8.1f ms  %.2fx\n", summary, summary / list);
  std::printf("Graveyard, first page   %8.1f ms  %.2fx\n", page, page / list);
  std::printf("yeld-gui --smoke        %8.1f ms  %.2fx\n", smoke, smoke / list);
  return 0;
}
