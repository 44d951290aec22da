// Crash trials: the built program killed with SIGKILL at a random moment of a burial or a
// resurrection, then the commands a user runs next. Whatever the moment, every file's bytes must
// stay at their place or in a grave the graveyard lists, the next commands must succeed and
// settle the graveyard, and the final resurrection must bring every file back.
//
// Settings, from the environment:
//   YELD_TRIALS          killed trials per scenario (defaults keep the program short for CI)
//   YELD_TRIAL_SEED      the first trial's seed; trial i uses seed + i (printed on failure)
//   YELD_TRIAL_JOBS      trials run at the same time (default 4)
//   YELD_TRIAL_DELAY_US  a fixed kill delay, to replay a trial where the program runs at
//                        another speed; without it the delay is the seed's fraction of the
//                        longest unkilled run measured first
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHang = 300s;
constexpr int kFolderFiles = 2000;
constexpr int kLooseFiles = 200;

std::optional<uint64_t> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return n;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// One run of the program, started in its own process group.
struct Exit {
  int code = -1;          // the exit status when it ended by itself
  bool killed = false;    // ended by our SIGKILL
  bool hung = false;      // still running after kHang
  Steady::duration took{};
  std::string out, err;
};

Exit Launch(const Home& h, const std::vector<std::string>& args, const std::string& name,
            std::optional<Steady::duration> kill_after) {
  std::vector<std::string> argv_text{YELD_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = h.Environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = h.root() + "/" + name + ".out";
  const std::string err = h.root() + "/" + name + ".err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, h.work().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const auto start = Steady::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  Exit e;
  if (rc != 0) {
    e.err = fmt::format("posix_spawn: error {}", rc);
    return e;
  }

  int status = 0;
  if (kill_after) {
    std::this_thread::sleep_until(start + *kill_after);
    // Until it is waited for, the pid stays ours even when the program has already ended.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Steady::now() - start > kHang) {
        e.hung = true;
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  e.took = Steady::now() - start;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  e.killed = !e.hung && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  e.out = h.Read(out);
  e.err = h.Read(err);
  return e;
}

enum class Action { kBury, kResurrect };

struct Scenario {
  const char* name;
  Action action;
  bool folder;  // one folder of kFolderFiles files, else kLooseFiles files named one by one
  int default_trials;
};

// What one trial found.
struct Result {
  uint64_t seed = 0;
  std::string flow;
  Steady::duration delay{};
  bool timed = false;  // an unkilled run that only measured the command
  bool killed = false;
  Steady::duration took{};
  std::vector<std::string> failures;
  std::string log;
  std::string disk;
};

// The graveyard as `yeld graveyard --json` lists it: original path -> grave, for burials and
// pending graves that carry their burial.
struct Listing {
  bool ok = false;
  std::map<std::string, std::string> graves;
  std::map<std::string, std::string> how;  // "burial #3" or "pending (status) #3"
  int64_t pending = 0;
  std::vector<std::string> statuses;
};

class Trial {
 public:
  Trial(const Scenario& sc, uint64_t seed) : sc_(sc) {
    r_.seed = seed;
    // Half the trials undo at once (resurrect next); the others let a recovering command run
    // first (a second bury, or a reap).
    direct_ = seed % 2 == 0;
    if (sc.folder) {
      targets_.push_back(h_.Dir("big"));
      for (int i = 0; i < kFolderFiles; ++i) rels_.push_back(fmt::format("f{:04d}", i));
      for (const auto& rel : rels_) h_.File("big/" + rel, Content("big/" + rel));
    } else {
      rels_.push_back("");
      for (int i = 0; i < kLooseFiles; ++i) {
        const std::string name = fmt::format("l{:03d}", i);
        targets_.push_back(h_.File(name, Content(name)));
      }
    }
  }

  Result Run(std::optional<Steady::duration> delay) {
    r_.timed = !delay;
    r_.delay = delay.value_or(Steady::duration{});
    r_.flow = direct_ ? "direct" : "recover first";
    const bool bury = sc_.action == Action::kBury;
    if (!bury && !Command({"bury"}, targets_, "setup")) return Finish();

    const std::vector<std::string> args{bury ? "bury" : "resurrect"};
    std::vector<std::string> all = args;
    all.insert(all.end(), targets_.begin(), targets_.end());
    Exit e = Launch(h_, all, "killed", delay);
    r_.took = e.took;
    r_.killed = e.killed;
    r_.log += fmt::format("{} -> {} after {:.3f} s\n", Show(all),
                          e.killed ? std::string("killed") : fmt::format("exit {}", e.code),
                          Seconds(e.took));
    if (!e.killed && e.code != 0) {
      Fail("exit", fmt::format("the {} that was not killed exited {}: {}", args[0], e.code,
                               First(e.err)));
    }
    // A run that only measures the command ends here; the other end-to-end tests check
    // what an uninterrupted command leaves.
    if (r_.timed) return Finish();

    Listing after_kill = List("after the kill");
    if (after_kill.ok) CheckKept(after_kill);

    // A command that fails does not end the trial: what the later ones leave is reported too.
    if (bury) {
      if (!direct_) {
        const std::vector<std::string> here = Here();
        if (Command({here.empty() ? "reap" : "bury"}, here, "retry")) {
          CheckSettled("after the second command");
        }
      }
      Command({"resurrect"}, Away(), "undo");
    } else {
      if (!direct_ && Command({"reap"}, {}, "recover")) CheckSettled("after yeld reap");
      Listing now = List("before the second resurrect");
      std::vector<std::string> listed;
      for (const auto& t : targets_) {
        if (now.graves.contains(t)) listed.push_back(t);
      }
      Command({"resurrect"}, listed, "resurrect again");
    }

    CheckBack();
    if (Command({"reap"}, {}, "final")) CheckSettled("after the final yeld reap", true);
    // The ledger and the records beside it still load.
    Command({"list"}, {}, "final");
    Command({"stats"}, {}, "final");
    return Finish();
  }

 private:
  std::string Content(const std::string& rel) const {
    return fmt::format("{} of trial {}\n", rel, r_.seed);
  }

  std::string Show(const std::vector<std::string>& args) const {
    std::string s = "yeld";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i == 3 && args.size() > 4) {
        s += fmt::format(" ... ({} paths in all)", args.size() - 1);
        break;
      }
      s += " " + args[i];
    }
    return s;
  }

  static std::string First(const std::string& text) {
    std::string t = text.substr(0, 600);
    if (t.size() < text.size()) t += "...";
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  void Fail(const std::string& kind, const std::string& what) {
    r_.failures.push_back("[" + kind + "] " + what);
  }

  // Runs a command to its end; false (and a failure) when it did not exit 0.
  bool Command(std::vector<std::string> args, const std::vector<std::string>& more,
               const std::string& step) {
    if (args[0] == "resurrect" && more.empty()) return true;
    args.insert(args.end(), more.begin(), more.end());
    Exit e = Launch(h_, args, fmt::format("step{}", ++steps_), std::nullopt);
    r_.log += fmt::format("{} -> {} after {:.3f} s\n", Show(args),
                          e.hung ? std::string("hung") : fmt::format("exit {}", e.code),
                          Seconds(e.took));
    if (e.hung) {
      Fail("hang", fmt::format("{} ({}) ran for more than {} s", Show(args), step, kHang.count()));
      return false;
    }
    if (e.code != 0) {
      Fail("exit", fmt::format("{} ({}) exited {}: {}", Show(args), step, e.code, First(e.err)));
      return false;
    }
    return true;
  }

  Listing List(const std::string& when) {
    Listing l;
    Exit e = Launch(h_, {"graveyard", "--json"}, fmt::format("step{}", ++steps_), std::nullopt);
    r_.log += fmt::format("yeld graveyard --json -> exit {}\n", e.code);
    if (e.code != 0) {
      Fail("exit", fmt::format("yeld graveyard --json {} exited {}: {}", when, e.code, First(e.err)));
      return l;
    }
    Json j = Json::parse(e.out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("burials")) {
      Fail("listing", fmt::format("yeld graveyard --json {} printed no listing: {}", when,
                                  First(e.out)));
      return l;
    }
    for (const auto& b : j["burials"]) {
      const std::string path = b.value("path", "");
      l.graves[path] = b.value("grave", "");
      l.how[path] = fmt::format("burial #{}", b.value("id", int64_t{0}));
    }
    l.pending = j.value("pendingCount", int64_t{0});
    if (j.contains("pending") && j["pending"].is_array()) {
      for (const auto& p : j["pending"]) {
        const std::string status = p.value("status", "");
        l.statuses.push_back(status + " " + p.value("manifest", ""));
        if (!p.contains("burial") || status == "empty") continue;
        const auto& b = p["burial"];
        const std::string path = b.value("path", "");
        if (l.graves.contains(path)) continue;
        l.graves[path] = b.value("grave", "");
        l.how[path] = fmt::format("pending ({}) #{}", status, b.value("id", int64_t{0}));
      }
    }
    l.ok = true;
    return l;
  }

  std::string Join(const std::string& base, const std::string& rel) const {
    return rel.empty() ? base : base + "/" + rel;
  }

  // How many of the target's files are missing under `base`, and how many differ.
  std::pair<int, int> Compare(const std::string& target, const std::string& base) const {
    int missing = 0, changed = 0;
    const std::string name = stdfs::path(target).filename().string();
    for (const auto& rel : rels_) {
      const std::string p = Join(base, rel);
      std::error_code ec;
      if (!stdfs::is_regular_file(stdfs::symlink_status(p, ec))) {
        ++missing;
      } else if (h_.Read(p) != Content(rel.empty() ? name : name + "/" + rel)) {
        ++changed;
      }
    }
    return {missing, changed};
  }

  bool Present(const std::string& path) const { return h_.Exists(path); }

  std::vector<std::string> Here() const {
    std::vector<std::string> v;
    for (const auto& t : targets_) {
      if (Present(t)) v.push_back(t);
    }
    return v;
  }
  std::vector<std::string> Away() const {
    std::vector<std::string> v;
    for (const auto& t : targets_) {
      if (!Present(t)) v.push_back(t);
    }
    return v;
  }

  // The graves (depth one in the graveyard) that hold an object of this name.
  std::string Find(const std::string& target) const {
    const std::string name = stdfs::path(target).filename().string();
    std::string found;
    std::error_code ec;
    for (const auto& grave : stdfs::directory_iterator(h_.data() + "/graveyard", ec)) {
      if (Present((grave.path() / name).string())) found += " " + grave.path().filename().string();
    }
    return found.empty() ? "found in no grave" : "found in" + found;
  }

  // Every file is at its place or inside a grave that the listing names.
  void CheckKept(const Listing& l) {
    int unlisted = 0;
    std::string example;
    for (const auto& t : targets_) {
      if (Present(t)) {
        auto [missing, changed] = Compare(t, t);
        if (missing + changed > 0) {
          Fail("lost", fmt::format("{} is at its place after the kill, but {} of its files are "
                                   "missing and {} differ",
                                   t, missing, changed));
        }
        continue;
      }
      auto it = l.graves.find(t);
      if (it == l.graves.end()) {
        if (unlisted++ == 0) example = fmt::format("{} ({})", t, Find(t));
        continue;
      }
      auto [missing, changed] = Compare(t, it->second);
      if (missing + changed > 0) {
        Fail("lost", fmt::format("{} is listed as {} in {}, but {} of its files are missing there "
                                 "and {} differ",
                                 t, l.how.at(t), it->second, missing, changed));
      }
    }
    if (unlisted > 0) {
      Fail("unlisted", fmt::format("after the kill {} of {} paths are neither at their place nor "
                                   "in a grave that yeld graveyard --json lists; first: {}",
                                   unlisted, targets_.size(), example));
    }
  }

  // Every file is back at its place with its bytes, nothing else came back, nothing is listed.
  void CheckBack() {
    int lost = 0;
    std::string example;
    for (const auto& t : targets_) {
      auto [missing, changed] = Compare(t, t);
      if (missing + changed > 0 && lost++ == 0) {
        example = fmt::format("{} ({} files missing, {} differ; {})", t, missing, changed, Find(t));
      }
    }
    if (lost > 0) {
      Fail("lost", fmt::format("after the final resurrection {} of {} paths are not back whole; "
                               "first: {}",
                               lost, targets_.size(), example));
    }
    std::set<std::string> expected(targets_.begin(), targets_.end());
    std::vector<std::string> extra;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(h_.work(), ec)) {
      if (!expected.contains(e.path().string())) extra.push_back(e.path().filename().string());
    }
    if (sc_.folder && Present(targets_[0])) {
      size_t n = 0;
      for (auto it = stdfs::directory_iterator(targets_[0], ec); it != stdfs::directory_iterator();
           ++it) {
        ++n;
      }
      if (n != rels_.size()) extra.push_back(fmt::format("big/ holds {} entries", n));
    }
    if (!extra.empty()) {
      Fail("extra", fmt::format("the work folder holds what was not there before: {}",
                                fmt::join(extra.begin(),
                                          extra.begin() + std::min<size_t>(extra.size(), 5), ", ")));
    }
    // Empty graves of an interrupted burial wait for the next recovering command; anything
    // else listed now was not resurrected.
    Listing l = List("after the final resurrection");
    if (l.ok && !l.graves.empty()) {
      Fail("still-listed", fmt::format("after the final resurrection the graveyard still lists {} "
                                       "graves; first: {} as {}",
                                       l.graves.size(), l.graves.begin()->first,
                                       l.how.at(l.graves.begin()->first)));
    }
  }

  // The graveyard holds no temporary manifest, no empty grave folder, no leftover manifest and
  // shows nothing pending; at the end it holds nothing at all.
  void CheckSettled(const std::string& when, bool final = false) {
    std::map<std::string, std::vector<std::string>> found;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(h_.data() + "/graveyard", ec)) {
      const std::string name = e.path().filename().string();
      const bool dir = e.is_directory(ec) && !e.is_symlink(ec);
      if (name.ends_with(".json.tmp")) {
        found["tmp-manifest"].push_back(name);
      } else if (name.ends_with(".json")) {
        found["manifest-left"].push_back(name);
      } else if (dir && stdfs::is_empty(e.path(), ec)) {
        found["empty-grave"].push_back(name);
      } else if (final) {
        found["grave-left"].push_back(name);
      }
    }
    for (const auto& [kind, names] : found) {
      Fail(kind, fmt::format("{}: {} in the graveyard ({}{})", when, names.size(), names.front(),
                             names.size() > 1 ? ", ..." : ""));
    }
    Listing l = List(when);
    if (l.ok && l.pending > 0) {
      Fail("pending", fmt::format("{}: the graveyard shows {} pending graves ({})", when, l.pending,
                                  l.statuses.empty() ? "" : l.statuses.front()));
    }
  }

  // What is left on disk, for the report of a failed trial.
  std::string Disk() const {
    std::string s;
    std::error_code ec;
    size_t here = 0;
    for (auto it = stdfs::directory_iterator(h_.work(), ec); it != stdfs::directory_iterator();
         ++it) {
      ++here;
    }
    s += fmt::format("  work: {} entries\n", here);
    std::vector<std::string> lines;
    for (const auto& e : stdfs::directory_iterator(h_.data() + "/graveyard", ec)) {
      std::string line = e.path().filename().string();
      if (e.is_directory(ec)) {
        size_t n = 0;
        std::string names;
        for (const auto& c : stdfs::directory_iterator(e.path(), ec)) {
          if (n++ < 2) names += " " + c.path().filename().string();
        }
        line += fmt::format("/ ({} entries:{})", n, names);
      } else {
        line += fmt::format(" ({} bytes)", e.file_size(ec));
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    s += fmt::format("  graveyard: {} entries\n", lines.size());
    for (size_t i = 0; i < lines.size() && i < 12; ++i) s += "    " + lines[i] + "\n";
    if (lines.size() > 12) s += "    ...\n";
    for (const auto& e : stdfs::directory_iterator(h_.data(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) s += "  data: " + name + "\n";
    }
    return s;
  }

  Result Finish() {
    if (!r_.failures.empty()) r_.disk = Disk();
    return r_;
  }

  const Scenario& sc_;
  Home h_;
  bool direct_ = true;
  std::vector<std::string> targets_;
  std::vector<std::string> rels_;  // each target's files: "" for a file, names for the folder
  int steps_ = 0;
  Result r_;
};

template <class F>
void Parallel(int n, int jobs, F f) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < std::min(n, jobs); ++j) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < n;) f(i);
    });
  }
  for (auto& w : workers) w.join();
}

std::string Kinds(const Result& r) {
  std::set<std::string> kinds;
  for (const auto& f : r.failures) kinds.insert(f.substr(0, f.find(']') + 1));
  return fmt::format("{}", fmt::join(kinds, " "));
}

void RunScenario(const Scenario& sc) {
  const int trials = static_cast<int>(EnvNumber("YELD_TRIALS").value_or(sc.default_trials));
  const int jobs = static_cast<int>(std::max<uint64_t>(1, EnvNumber("YELD_TRIAL_JOBS").value_or(4)));
  const uint64_t base = EnvNumber("YELD_TRIAL_SEED").value_or(std::random_device{}());
  const std::optional<uint64_t> fixed_us = EnvNumber("YELD_TRIAL_DELAY_US");

  std::vector<Result> results;
  // The kill moments cover the whole run: first time unkilled runs, one after the other so
  // that they do not slow each other down, and take the longest.
  Steady::duration longest{};
  if (!fixed_us) {
    for (int i = 0; i < std::max(1, std::min(2, trials)); ++i) {
      Result r = Trial(sc, base + 1000000 + static_cast<uint64_t>(i)).Run(std::nullopt);
      longest = std::max(longest, r.took);
      results.push_back(std::move(r));
    }
  }

  std::vector<Result> killed(trials);
  Parallel(trials, jobs, [&](int i) {
    const uint64_t seed = base + static_cast<uint64_t>(i);
    std::mt19937_64 rng(seed);
    const double fraction = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    const Steady::duration delay =
        fixed_us ? Steady::duration(std::chrono::microseconds(*fixed_us))
                 : std::chrono::duration_cast<Steady::duration>(longest * fraction);
    killed[i] = Trial(sc, seed).Run(delay);
  });
  int were_killed = 0;
  for (auto& r : killed) {
    were_killed += r.killed ? 1 : 0;
    results.push_back(std::move(r));
  }

  std::map<std::string, std::vector<const Result*>> by_kinds;
  for (const auto& r : results) {
    if (!r.failures.empty()) by_kinds[Kinds(r)].push_back(&r);
  }
  std::string summary = fmt::format(
      "{}: {} trials from seed {}, {} killed, {} ended before the kill; longest unkilled run "
      "{:.3f} s; {} failed\n",
      sc.name, trials, base, were_killed, trials - were_killed, Seconds(longest),
      std::count_if(results.begin(), results.end(), [](const Result& r) {
        return !r.failures.empty();
      }));
  for (const auto& [kinds, rs] : by_kinds) {
    std::vector<std::string> seeds;
    for (const Result* r : rs) seeds.push_back(fmt::format("{}", r->seed));
    summary += fmt::format("  {} trials {}: seeds {}\n", rs.size(), kinds, fmt::join(seeds, " "));
  }
  std::printf("%s", summary.c_str());
  std::fflush(stdout);

  for (const auto& [kinds, rs] : by_kinds) {
    const Result& r = *rs.front();
    std::string details;
    for (const auto& f : r.failures) details += "  " + f + "\n";
    ADD_FAILURE() << sc.name << ": " << rs.size() << " trials failed with " << kinds << "\n"
                  << "first: seed " << r.seed << " (" << r.flow << ")"
                  << (r.timed ? std::string(", unkilled run")
                              : fmt::format(", kill after {:.3f} s", Seconds(r.delay)))
                  << "\n"
                  << "replay: "
                  << (r.timed ? fmt::format("YELD_TRIAL_SEED={} YELD_TRIALS=0", base)
                              : fmt::format("YELD_TRIAL_SEED={} YELD_TRIALS=1 YELD_TRIAL_DELAY_US={}",
                                            r.seed,
                                            std::chrono::duration_cast<std::chrono::microseconds>(
                                                r.delay)
                                                .count()))
                  << " yeld_trials_test --gtest_filter=*" << sc.name << "\n"
                  << details << "commands:\n"
                  << r.log << "left on disk:\n"
                  << r.disk;
  }
}

TEST(CrashTrials, BuryFolder) { RunScenario({"BuryFolder", Action::kBury, true, 8}); }
TEST(CrashTrials, BuryFiles) { RunScenario({"BuryFiles", Action::kBury, false, 2}); }
TEST(CrashTrials, ResurrectFolder) { RunScenario({"ResurrectFolder", Action::kResurrect, true, 8}); }
TEST(CrashTrials, ResurrectFiles) { RunScenario({"ResurrectFiles", Action::kResurrect, false, 1}); }

}  // namespace
}  // namespace yeld::e2e
