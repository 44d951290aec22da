// Runs the built program in a temporary home: data, configuration and user folders of its own,
// the language English unless a test says otherwise, local time in UTC.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ledger/state.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::e2e {

struct Ran {
  std::string out;
  std::string err;
  int code = -1;
};

class Home {
 public:
  Home();

  // Runs yeld with the arguments, from the work folder unless cwd is given.
  Ran Yeld(const std::vector<std::string>& args, const std::string& cwd = "") const;

  // A file or folder in the work folder; returns its absolute path.
  std::string File(const std::string& rel, const std::string& content = "content") const;
  std::string Dir(const std::string& rel) const;
  bool Exists(const std::string& path) const;
  std::string Read(const std::string& path) const;
  void Config(const std::string& toml) const;
  // Marks the daemon's one-time switch of automatic registration to off as done, so that a
  // test's own [proposals] mode stands as a user's would after it.
  void AutoOffMigrated() const;

  // Moves the programs' clock on by d, instead of waiting for it: every program run from now on
  // reads a time that much later, and a daemon already running wakes and does too.
  void Advance(std::chrono::nanoseconds d);

  // Changes the ledger of the data directory directly, as another program would.
  Error Edit(const std::function<Error(ledger::State&)>& change) const;
  // The ledger of the data directory as a reader sees it (the test fails when it cannot be read,
  // and gets an empty state).
  ledger::State Ledger() const;
  // Watches the folder with the arguments that follow it, approves the policy that proposes and
  // runs a sweep, so that the folder's children are tracked.
  void WatchApproved(const std::vector<std::string>& watch) const;

  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }
  void Unset(const std::string& name) { env_.Unset(name); }

  std::string data() const { return data_; }
  std::string work() const { return work_; }
  std::string user() const { return user_; }
  // The temporary folder that holds all of the above.
  std::string root() const { return root_; }
  // The environment the program runs with, as "NAME=value" entries.
  std::vector<std::string> Environment() const { return env_.Entries(); }

 private:
  yeld::testing::TempDir tmp_;
  std::string root_;
  std::string data_, config_, user_, work_;
  procrun::MapEnv env_;
  std::chrono::nanoseconds clock_{0};
};

using Clock = std::chrono::system_clock;

// "2026-12-01 18:00" in UTC, as the program prints local times in these tests.
std::string Minute(Clock::time_point t);

// A time the program printed after `before` and before `after`, each shifted by `offset`: the
// minutes it may show. Most calls give one; a call that crossed a minute gives two.
std::vector<std::string> Minutes(Clock::time_point before, Clock::time_point after,
                                 Clock::duration offset = {});

// Every text with each "{}" of the pattern replaced, in turn, by one of the minutes.
std::vector<std::string> Expand(const std::string& pattern, const std::vector<std::string>& minutes);

// The object's keys in the order the program wrote them.
std::vector<std::string> Keys(const nlohmann::ordered_json& object);

}  // namespace yeld::e2e
