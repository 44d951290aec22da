// Runs the built program in a temporary home: data, configuration and user folders of its own,
// the language English unless a test says otherwise, local time in UTC.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }

  std::string data() const { return data_; }
  std::string work() const { return work_; }

 private:
  yeld::testing::TempDir tmp_;
  std::string root_;
  std::string data_, config_, user_, work_;
  procrun::MapEnv env_;
};

// "2026-12-01 18:00" in UTC, as the program prints local times in these tests.
std::string Minute(std::chrono::system_clock::time_point t);

}  // namespace yeld::e2e
