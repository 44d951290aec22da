// The resident daemon at rest and on time: its CPU use while idle over a ledger of 10k tracked
// items (none due), and the delay from an item's due time to its burial. The peer at rest is
// `sleep`, which uses no CPU; the figures are absolute.
//
//   yeld_daemon_bench [idle seconds, default 60] [burials, default 5]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "posixfs/posixfs.h"
#include "procrun/procrun.h"

// Fills a scratch ledger with real files that fall due two hours or more ahead, then starts the
// daemon on it as a child process. CPU ticks read before and after a long sleep give the cost of
// idling. After that, short-lived files are added one by one through the command line program, and
// each is watched until it leaves its path. The ledger must be complete before the daemon starts,
// and the daemon must have exited before the scratch folder is removed. Parent, daemon and
// commands meet only through that folder and the environment set here.
extern char** environ;

namespace {

using namespace yeld;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int kItems = 10000;

// utime + stime of a process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so parsing starts after the last ')' and the space behind it. For "12 (a b) S 1 ..." the rest
  // begins at "S", which is field 3; hence the loop counts from 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime + stime;
}

Error Fill(const std::string& home, const std::string& work) {
  if (Error err = ledger::createDataDir(home)) return err;
  posixfs::FS native;
  // Real files: an item whose object is gone would leave the ledger at the first round.
  std::vector<fs::Identity> ids;
  // Item i lives at the same path in both loops: item 1234 is d234/f001234.log, ten files to a
  // folder. The two format strings must stay alike, or the ledger would name files that were never
  // made.
  for (int i = 1; i <= kItems; ++i) {
    const std::string dir = fmt::format("{}/d{:03}", work, i % 1000);
    const std::string file = fmt::format("{}/f{:06}.log", dir, i);
    stdfs::create_directories(dir);
    std::ofstream(file) << "x";
    auto id = native.Identify(file);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  ledger::Store store;
  store.Home = home;
  return store.UpdateGraveyard([&](ledger::State& s) {
    for (int i = 1; i <= kItems; ++i) {
      ledger::Item item;
      item.ID = i;
      item.Rev = 1;
      item.Path = fmt::format("{}/d{:03}/f{:06}.log", work, i % 1000, i);
      // Identities were collected in order from item 1, so item i finds its own at index i - 1.
      item.Identity = ids[static_cast<size_t>(i - 1)];
      item.CreatedAt = now;
      // Due times start two hours ahead and lie one second apart, so none comes due during a run
      // shorter than that, and the idle figure holds no burial.
      item.ExpiresAt = now + std::chrono::hours(2) + std::chrono::seconds(i);
      item.Source = "cli";
      s.Items.push_back(std::move(item));
    }
    // IDs 1 to kItems are taken, so the next one handed out must lie above them.
    s.NextID = kItems + 1;
    return Error();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int burials = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("yeld-daemon-bench-{}", getpid());
  const std::string home = (root / "data").string(), config = (root / "config").string();
  const std::string work = (root / "work").string();
  stdfs::create_directories(config);
  if (Error err = Fill(home, work)) {
    std::fprintf(stderr, "fill: %s\n", err.Message().c_str());
    return 1;
  }
  // Set before the spawn because the daemon inherits environ; the add commands below take their
  // environment from this process too.
  setenv("YELD_HOME", home.c_str(), 1);
  setenv("YELD_CONFIG_DIR", config.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  setenv("YELD_TEST_NO_UPDATE", "1", 1);
  setenv("YELD_LANG", "en", 1);

  std::vector<std::string> args = {YELDD_BINARY, "--tray=false", "--home", home, "--config-dir", config};
  std::vector<char*> argv_c;
  // The pointers lead into the strings of args, so args must not change until the spawn has
  // returned. The list ends with a null pointer, as exec requires.
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, YELDD_BINARY, nullptr, nullptr, argv_c.data(), environ) != 0) return 1;
  while (!stdfs::exists(stdfs::path(home) / "yeldd.process.json")) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3s);  // the first round over the ledger

  const long long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long long after = CpuTicks(pid);
  // Ticks become seconds through the system's tick rate: at 100 ticks a second, 6 ticks are 0.06
  // s, which over 60 s is 0.1% of one core.
  const double cpu = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle: %d tracked items, %d s: %.3f s CPU (%.4f%% of one core); sleep: 0.000 s\n",
              kItems, idle_seconds, cpu, 100.0 * cpu / idle_seconds);

  std::vector<double> delays;
  for (int i = 0; i < burials; ++i) {
    const std::string file = fmt::format("{}/due{}.log", work, i);
    std::ofstream(file) << "x";
    procrun::Command cmd;
    cmd.path = YELD_BINARY;
    cmd.args = {"add", file, "2s", "--no-daemon"};
    cmd.env = procrun::ProcessEnv().Entries();
    if (procrun::RealRunner().Run(Context(), cmd).error) return 1;
    ledger::Store store;
    store.Home = home;
    // The due time is read back from the ledger because the add command sets it in its own
    // process; counting two seconds from here would mix that process's start into the delay.
    auto state = store.ReadHot();
    if (!state) return 1;
    Time due{};
    for (const auto& item : state->Items) {
      if (item.Path == file) due = item.ExpiresAt;
    }
    while (stdfs::exists(file)) std::this_thread::sleep_for(5ms);
    // The wall clock is needed here, since the due time is a wall clock time. Polling every 5 ms
    // can add about that much to a delay.
    const auto gone = std::chrono::system_clock::now();
    delays.push_back(std::chrono::duration<double, std::milli>(gone - due).count());
  }
  // Sorted, the middle element is the median and the last the maximum: of 5 delays, index 2 and
  // index 4. An even count takes the upper of the two middle ones.
  std::sort(delays.begin(), delays.end());
  std::printf("due to buried: %d burials over %d tracked items: median %.0f ms, max %.0f ms\n",
              burials, kItems, delays[delays.size() / 2], delays.back());

  stdfs::path stop = stdfs::path(home) / "yeldd.stop";
  std::ofstream(stop.string()).flush();
  int status = 0;
  // Blocks until the daemon has exited, so that its data directory is not removed while it still
  // runs.
  waitpid(pid, &status, 0);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
