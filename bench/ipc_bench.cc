// One `yeld hook claude` PostToolUse, run as a host runs it, in a Git project whose ledger tracks
// 10k items: with yeldd running, the hook hands its write to the daemon's socket; without it, the
// hook registers the write in its own process. Wall time per hook call, median of the runs, and
// the ratio of the two.
//
//   yeld_ipc_bench [runs, default 30] [pause between calls in ms, default 1000]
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "daemonipc/frames.h"
#include "procrun/procrun.h"

extern char** environ;

namespace {

using namespace yeld;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int kItems = 10000;

Error Fill(const std::string& home) {
  if (Error err = ledger::createDataDir(home)) return err;
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  ledger::Store store;
  store.Home = home;
  return store.UpdateGraveyard([&](ledger::State& s) {
    for (int i = 1; i <= kItems; ++i) {
      ledger::Item item;
      item.ID = i;
      item.Rev = 1;
      item.Path = fmt::format("/work/elsewhere/item-{:06}", i);
      item.CreatedAt = now;
      item.ExpiresAt = now + std::chrono::hours(24 * 30);
      item.Source = "cli";
      s.Items.push_back(std::move(item));
    }
    s.NextID = kItems + 1;
    return Error();
  });
}

// Median wall time, in milliseconds, of one hook call per written file.
double Median(const std::string& repo, const std::string& tag, int runs,
              std::chrono::milliseconds settle) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::string file = fmt::format("{}/{}-{:03}.log", repo, tag, i);
    std::ofstream(file) << "x";
    procrun::Command c;
    c.path = YELD_BINARY;
    c.args = {"hook", "claude"};
    c.dir = repo;
    for (char** e = environ; *e != nullptr; ++e) c.env.emplace_back(*e);
    c.input = R"({"session_id":"bench","transcript_path":"/t.jsonl","cwd":")" + repo +
                   R"(","hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":")" +
                   file + R"("},"tool_response":{}})";
    c.timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    procrun::Output o = procrun::RealRunner().Run(Context(), c);
    const auto took = std::chrono::steady_clock::now() - start;
    if (o.exit_code != 0) std::fprintf(stderr, "hook: exit %d: %s\n", o.exit_code, o.err.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    // The daemon's replay of the write is not part of the hook's time.
    std::this_thread::sleep_for(settle);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 30);
  const std::chrono::milliseconds settle(argc > 2 ? std::atoi(argv[2]) : 1000);
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("yeld-ipc-bench-{}", getpid());
  const std::string home = (root / "data").string(), config = (root / "config").string();
  const std::string repo = (root / "repo").string();
  stdfs::create_directories(config);
  stdfs::create_directories(repo);
  std::ofstream(repo + "/.yeldrules") << "*.log 2d\n";
  if (Error err = Fill(home)) {
    std::fprintf(stderr, "fill: %s\n", err.Message().c_str());
    return 1;
  }
  setenv("YELD_HOME", home.c_str(), 1);
  setenv("YELD_CONFIG_DIR", config.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  setenv("GIT_CEILING_DIRECTORIES", root.c_str(), 1);
  setenv("YELD_TEST_NO_UPDATE", "1", 1);
  setenv("YELD_LANG", "en", 1);
  {
    procrun::Command git;
    git.path = procrun::LookPath("git", procrun::ProcessEnv()).value_or("git");
    git.args = {"init", "-q"};
    git.dir = repo;
    (void)procrun::RealRunner().Run(Context(), git);
  }

  const double alone = Median(repo, "alone", runs, settle);

  std::vector<std::string> args = {YELDD_BINARY, "--tray=false", "--home", home, "--config-dir", config};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, YELDD_BINARY, nullptr, nullptr, argv_c.data(), environ) != 0) return 1;
  const stdfs::path socket = stdfs::path(home) / daemonipc::PipeName(home);
  for (int i = 0; i < 1000 && !stdfs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3s);  // the first round over the ledger
  const double piped = Median(repo, "piped", runs, settle);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  std::error_code ec;
  stdfs::remove_all(root, ec);
  std::printf("hook PostToolUse over %d tracked items, median of %d: without the daemon %.1f ms, "
              "through its socket %.1f ms; ratio %.2f\n",
              kItems, runs, alone, piped, alone / piped);
  return 0;
}
