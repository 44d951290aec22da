/*
 * Gives the end-to-end tests a private place to run the built program in, and helpers that spell
 * out what it may print. The constructor lays out folders under one temporary root and fills an
 * environment map; Yeld starts the program with that map, so a test steers it through variables,
 * the config file, the clock file or the ledger. State passes from one run to the next through
 * files under the root. The time helpers turn two clock readings taken around a run into the texts
 * its output may hold.
 */
#include "e2e_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ledger/store.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::e2e {

namespace stdfs = std::filesystem;

Home::Home() {
  // Symlinks in the temporary path are resolved first, so paths built from root_ match resolved
  // paths as plain text.
  root_ = stdfs::canonical(tmp_.path()).string();
  data_ = root_ + "/data";
  config_ = root_ + "/config";
  user_ = root_ + "/user";
  work_ = root_ + "/work";
  // data_ is not created here; Advance and AutoOffMigrated make it themselves, open to its owner
  // alone.
  for (const auto& d : {config_, user_, work_}) stdfs::create_directories(d);
  const procrun::Env& parent = procrun::ProcessEnv();
  // These are the sole variables taken from the parent process, and one that is missing there
  // stays unset instead of becoming empty.
  for (const char* name : {"PATH", "SYSTEMROOT", "WINDIR"}) {
    if (auto v = parent.Lookup(name)) env_.Set(name, *v);
  }
  env_.Set("YELD_HOME", data_);
  env_.Set("YELD_CONFIG_DIR", config_);
  env_.Set("YELD_USER_HOME", user_);
  env_.Set("HOME", user_);
  env_.Set("XDG_CONFIG_HOME", user_ + "/.config");
  env_.Set("XDG_DATA_HOME", user_ + "/.local/share");
  env_.Set("XDG_RUNTIME_DIR", root_);
  env_.Set("YELD_LANG", "en");
  env_.Set("TZ", "UTC");
  // The daemon's release checks stay off the network; a test that wants them points them at its
  // own server and turns them back on.
  env_.Set("YELD_TEST_NO_UPDATE", "1");
  // No usage report leaves a test.
  env_.Set("YELD_TELEMETRY", "0");
  // yeldd sits beside yeld in the build: no command starts it unless a test asks.
  env_.Set("YELD_TEST_NO_DAEMON", "1");
  // Keep the test's Git work tree out of the burial scope.
  env_.Set("GIT_CEILING_DIRECTORIES", root_);
  // The programs' clock runs with the machine's until a test moves it on.
  env_.Set("YELD_TEST_CLOCK", data_ + "/test-clock");
}

void Home::Advance(std::chrono::nanoseconds d) {
  // Steps add up: Advance(1h) and then Advance(30min) leave "5400000000000ns" in the file.
  clock_ += d;
  if (!stdfs::exists(data_)) {
    stdfs::create_directories(data_);
    stdfs::permissions(data_, stdfs::perms::owner_all, stdfs::perm_options::replace);
  }
  // Replaced whole, so that a program never reads half an offset.
  const std::string next = root_ + "/test-clock.next";
  yeld::testing::WriteFileBytes(next, fmt::format("{}ns\n", clock_.count()));
  // Both names lie under root_, so the rename stays on one file system and swaps the file in a
  // single step.
  stdfs::rename(next, data_ + "/test-clock");
}

Ran Home::Yeld(const std::vector<std::string>& args, const std::string& cwd) const {
  procrun::Command cmd;
  cmd.path = YELD_BINARY;
  cmd.args = args;
  cmd.env = env_.Entries();
  cmd.dir = cwd.empty() ? work_ : cwd;
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
  return Ran{o.out, o.err, o.exit_code};
}

std::string Home::File(const std::string& rel, const std::string& content) const {
  const stdfs::path p = stdfs::path(work_) / rel;
  stdfs::create_directories(p.parent_path());
  yeld::testing::WriteFileBytes(p, content);
  return p.string();
}

std::string Home::Dir(const std::string& rel) const {
  const stdfs::path p = stdfs::path(work_) / rel;
  stdfs::create_directories(p);
  return p.string();
}

bool Home::Exists(const std::string& path) const {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as present. A failed lookup gives
  // false instead of throwing.
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string Home::Read(const std::string& path) const { return yeld::testing::ReadFileBytes(path); }

void Home::Config(const std::string& toml) const {
  yeld::testing::WriteFileBytes(stdfs::path(config_) / "config.toml", toml);
}

void Home::AutoOffMigrated() const {
  stdfs::create_directories(data_);
  stdfs::permissions(data_, stdfs::perms::owner_all, stdfs::perm_options::replace);
  yeld::testing::WriteFileBytes(stdfs::path(data_) / "migrated-1.3-auto-off", "");
}

Error Home::Edit(const std::function<Error(ledger::State&)>& change) const {
  ledger::Store store;
  store.Home = data_;
  return store.UpdateGraveyard(change);
}

void Home::WatchApproved(const std::vector<std::string>& watch) const {
  std::vector<std::string> args = {"watch"};
  args.insert(args.end(), watch.begin(), watch.end());
  args.push_back("--no-daemon");
  ASSERT_EQ(Yeld(args).code, 0);
  int64_t policy = 0;
  (void)Edit([&](ledger::State& state) {
    // The last ID wins, so with several proposals the one at the end of the list is approved; with
    // none, policy stays 0.
    for (const auto& p : state.Proposals) policy = p.ID;
    return Error();
  });
  ASSERT_EQ(Yeld({"approve", std::to_string(policy)}).code, 0);
  ASSERT_EQ(Yeld({"sweep"}).code, 0);
}

ledger::State Home::Ledger() const {
  ledger::Store store;
  store.Home = data_;
  auto state = store.ReadSnapshot();
  // A fatal ASSERT needs a function returning void, hence EXPECT here and the empty state below.
  EXPECT_TRUE(state) << state.error().Message();
  return state ? *state : ledger::State{};
}

std::string Minute(Clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, never to the nearest: 18:00:59 reads 18:00.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count());
}

std::vector<std::string> Minutes(Clock::time_point before, Clock::time_point after,
                                 Clock::duration offset) {
  std::vector<std::string> out{Minute(before + offset)};
  const std::string last = Minute(after + offset);
  // A run from 18:00:59 to 18:01:01 gives both 18:00 and 18:01. Just the two ends are listed, so
  // the readings must lie close together.
  if (last != out.front()) out.push_back(last);
  return out;
}

std::vector<std::string> Expand(const std::string& pattern, const std::vector<std::string>& minutes) {
  std::vector<std::string> out;
  for (const auto& m : minutes) {
    std::string text = pattern;
    // The search resumes behind the inserted text. One text uses the same minute throughout, so
    // two placeholders and two minutes give two texts, not four.
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + m.size())) {
      text.replace(at, 2, m);
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps the order of the parsed text; the default json type would sort the keys and
  // hide a change of order.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace yeld::e2e
