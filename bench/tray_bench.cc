// The tray over 10k tracked items and 10k graves (buried files): one menu refresh from the resident's cache
// (right after the loop read a changed ledger, when the decisions badge is worked out, and again
// before the next change) against a whole `yeld list` of the same ledger; then the CPU a resident
// yeldd with its tray uses at rest on a private session bus. The ledger is filled and changed by
// other processes (the bench run again with "--fill" or "--change"), as a user's commands change
// it under a running yeldd.
//
//   yeld_tray_bench
//
// Besides its table it prints one line for scripts (bench/compare), in microseconds and
// milliseconds: "figures: list_us=N,N,... first_us=N,... cached_us=N,... idle_cpu_ms=N", every run's
// time (idle_cpu_ms=- when the daemon's CPU could not be measured).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/open.h"
#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "daemon/alerts.h"
#include "daemon/resident.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "tray/menu.h"
#include "tray/testbus.h"
#include "tray/views.h"

namespace {

using namespace yeld;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int kRecords = 10000;
// Runs of `yeld list` and of the refresh after a change: enough for a median on a loaded machine.
constexpr int kRuns = 9;

struct nullItem : tray::MenuItem {
  std::shared_ptr<tray::MenuItem> AddSubMenuItem(const std::string&, const std::string&) override {
    return std::make_shared<nullItem>();
  }
  void Disable() override {}
  void Hide() override {}
  void Remove() override {}
  void SetTitle(const std::string&) override {}
  void SetTooltip(const std::string&) override {}
  void Show() override {}
  void OnClick(std::function<void()>) override {}
};

// 10k files buried through the engine (real graves on disk), then 10k tracked items written
// into the ledger directly.
Error fill(const stdfs::path& base, const procrun::Env& env) {
  auto service = app::Open(env);
  if (!service) return service.error();
  const stdfs::path old = base / "work" / "old";
  stdfs::create_directories(old);
  std::vector<std::string> files;
  for (int i = 1; i <= kRecords; ++i) {
    files.push_back((old / fmt::format("old{:06}.txt", i)).string());
    std::ofstream(files.back()) << "x";
  }
  if (Error err = service->Bury(files, false, "").err) return err;
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  return service->Store.UpdateGraveyard([&](ledger::State& s) {
    for (int i = 0; i < kRecords; ++i) {
      ledger::Item item;
      item.ID = s.NextID++;
      item.Rev = 1;
      item.Path = (base / "work" / fmt::format("d{:03}", i % 1000) / fmt::format("f{:06}.log", i)).string();
      item.Identity = fs::Identity{"/", 64768, fmt::format("{:032x}", 1000000 + i)};
      item.CreatedAt = now;
      item.ExpiresAt = now + std::chrono::hours(1) + std::chrono::seconds(i);
      item.Source = "cli";
      s.Items.push_back(item);
    }
    return Error();
  });
}

template <typename F>
std::vector<double> times_ms(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = steady::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
  }
  return t;
}

double median(std::vector<double> t) {
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The times in whole microseconds, separated by commas.
std::string microseconds(const std::vector<double>& t) {
  std::string out;
  for (double ms : t) fmt::format_to(std::back_inserter(out), "{}{:.0f}", out.empty() ? "" : ",", ms * 1000);
  return out;
}

// User and system CPU of a process so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The environment of every process of the bench, over its folder.
procrun::MapEnv benchEnv(const stdfs::path& base) {
  procrun::MapEnv env;
  env.Set("YELD_HOME", (base / "data").string());
  env.Set("YELD_CONFIG_DIR", (base / "config").string());
  env.Set("YELD_USER_HOME", (base / "user").string());
  env.Set("HOME", (base / "user").string());
  env.Set("XDG_RUNTIME_DIR", base.string());
  env.Set("YELD_LANG", "en");
  env.Set("TZ", "UTC");
  env.Set("YELD_TEST_NO_UPDATE", "1");
  env.Set("YELD_TEST_NO_DAEMON", "1");
  if (auto path = procrun::ProcessEnv().Lookup("PATH")) env.Set("PATH", *path);
  return env;
}

// Another program's change to the ledger, which the daemon's loop then finds.
Error change(const procrun::MapEnv& env, int i) {
  auto service = app::Open(env);
  if (!service) return service.error();
  return service->Store.UpdateHot([i](ledger::State& s) {
    if (s.Items.empty()) return Errorf("no item to change");
    s.Items.front().Note = fmt::format("changed {}", i);
    return Error();
  });
}

// The bench itself, run again as the other program: "--fill BASE" or "--change BASE N".
Error inChild(const procrun::MapEnv& env, const stdfs::path& base, const std::string& what, int i) {
  procrun::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {what, base.string()};
  if (what == "--change") cmd.args.push_back(std::to_string(i));
  cmd.env = env.Entries();
  cmd.timeout = std::chrono::minutes(5);
  procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
  if (out.error) return Errorf("{}: {}: {}", what, out.error.Message(), out.err);
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  // The fill and every change are another program's, as a user's commands are: this process,
  // like yeldd, then holds nothing of the ledger they wrote.
  if (argc >= 3) {
    const std::string what = argv[1];
    const procrun::MapEnv env = benchEnv(argv[2]);
    Error err = what == "--fill"                   ? fill(argv[2], env)
                : what == "--change" && argc == 4 ? change(env, std::atoi(argv[3]))
                                                  : Errorf("unknown arguments");
    if (err) std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    return err ? 1 : 0;
  }
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("yeld-tray-bench-{}", ::getpid());
  for (const char* d : {"config", "user", "work"}) stdfs::create_directories(base / d);
  procrun::MapEnv env = benchEnv(base);
  for (const auto& e : env.Entries()) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  int status = 0;
  if (Error err = inChild(env, base, "--fill", 0)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    status = 1;
  }

  procrun::Command list;
  list.path = YELD_BINARY;
  list.args = {"list"};
  list.env = env.Entries();
  list.timeout = 5min;
  const std::vector<double> lists =
      times_ms(kRuns, [&] { (void)procrun::RealRunner().Run(Context::Background(), list); });
  const double list_ms = median(lists);

  std::vector<double> firsts, agains;
  {
    auto service = app::Open(env);
    if (!service) {
      std::fprintf(stderr, "open: %s\n", service.error().Message().c_str());
      return 1;
    }
    daemon::Log log((base / "data" / "yeldd.log").string());
    daemon::ResidentOptions options;
    options.tick.env = &env;
    auto made = daemon::Resident::New(*service, log, options);
    if (!made || !*made) return 1;
    daemon::Resident& resident = **made;
    tray::Views views(resident, daemon::NotificationSources(resident.service()));
    tray::MenuUI ui;
    ui.addItem = [](const std::string&, const std::string&) { return std::make_shared<nullItem>(); };
    ui.addSeparator = [] {};
    ui.tooltip = [](const std::string&) {};
    ui.notify = [](const std::string&, const std::string&) { return Error(); };
    tray::Source src;
    src.paused = [] { return Result<bool>(false); };
    src.recent = [&] { return views.RecentBurials(); };
    src.counts = [&](Time now) { return views.Counts(now); };
    src.upcoming = [&](Time now) { return views.Upcoming(now); };
    src.attention = [&] { return views.AttentionCounts(); };
    src.newer_version = [] { return std::optional<std::string>(); };
    src.now = [] { return SystemClock().Now(); };
    src.language = [] { return i18n::English; };
    tray::Menu menu(ui, src, tray::GuiAction{});
    for (int i = 0; i < kRuns; ++i) {
      if (Error err = inChild(env, base, "--change", i)) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
      }
      (void)resident.step();
      firsts.push_back(times_ms(1, [&] { menu.refresh(); }).front());
    }
    agains = times_ms(20, [&] { menu.refresh(); });
    resident.Close();
  }
  const double first_ms = median(firsts), again_ms = median(agains);
  std::printf("yeld list                       %8.2f ms\n", list_ms);
  std::printf("refresh after the ledger changed %8.2f ms  (%.2fx yeld list)\n", first_ms, first_ms / list_ms);
  std::printf("tray refresh from the cache      %8.2f ms  (%.2fx yeld list)\n", again_ms, again_ms / list_ms);

  // The resident with its tray at rest: a private bus, a panel, and 10 seconds of CPU.
  std::string idle = "-";
  {
    tray::testing::SessionBus bus;
    if (bus.address().empty()) {
      std::printf("idle CPU: skipped, %s\n", bus.error().c_str());
    } else {
      tray::testing::ItemWatcher panel(bus.address());
      env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
      procrun::Command yeldd;
      yeldd.path = YELDD_BINARY;
      yeldd.env = env.Entries();
      yeldd.timeout = 60s;
      std::thread run([&] { (void)procrun::RealRunner().Run(Context::Background(), yeldd); });
      panel.WaitCount(1, 20s);
      std::this_thread::sleep_for(10s);  // the first tick and refresh
      pid_t pid = 0;
      for (const auto& e : stdfs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream exe(e.path() / "cmdline");
        std::string cmd;
        std::getline(exe, cmd, '\0');
        if (cmd == YELDD_BINARY) {
          std::ifstream envf(e.path() / "environ");
          std::string all((std::istreambuf_iterator<char>(envf)), std::istreambuf_iterator<char>());
          if (all.find(base.string()) != std::string::npos) pid = static_cast<pid_t>(std::stol(name));
        }
      }
      const long before = pid > 0 ? cpuTicks(pid) : -1;
      std::this_thread::sleep_for(10s);
      const long after = pid > 0 ? cpuTicks(pid) : -1;
      std::ofstream((base / "data" / "yeldd.stop").string());
      run.join();
      if (before < 0 || after < 0) {
        std::printf("idle CPU: the daemon was not found\n");
        status = 1;
      } else {
        const double ms = 1000.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::printf("yeldd with its tray at rest      %8.2f ms of CPU in 10 s (%.3f%%)\n", ms, ms / 100.0);
        idle = fmt::format("{:.0f}", ms);
      }
    }
  }
  std::printf("figures: list_us=%s first_us=%s cached_us=%s idle_cpu_ms=%s\n", microseconds(lists).c_str(),
              microseconds(firsts).c_str(), microseconds(agains).c_str(), idle.c_str());
  std::error_code ec;
  if (std::getenv("YELD_BENCH_KEEP") == nullptr) stdfs::remove_all(base, ec);
  return status;
}
