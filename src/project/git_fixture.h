// Tests only: git with a private home in a temporary folder, so the machine's own Git
// configuration stays out, and the few steps the tests' own set-up runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procrun/env.h"
#include "procrun/procrun.h"
#include "project/project.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::project {

struct GitHome : ::testing::Test {
  yeld::testing::TempDir tmp;
  std::string base = Resolve(tmp.str());
  std::string home = userdirs::JoinPath(base, "home");
  procrun::MapEnv env;
  Tools tools;

  // The real path in UTF-8, so that paths the code finds compare as written.
  static std::string Resolve(const std::string& p) {
    namespace fsys = std::filesystem;
    auto u8 = fsys::canonical(fsys::u8path(p)).u8string();
    return std::string(u8.begin(), u8.end());
  }

  void SetUp() override {
    for (const char* name : {"PATH", "SystemRoot"}) {
      if (auto v = procrun::ProcessEnv().Lookup(name)) env.Set(name, *v);
    }
    std::filesystem::create_directories(std::filesystem::u8path(home));
    env.Set("HOME", home);
    env.Set("USERPROFILE", home);
    env.Set("XDG_CONFIG_HOME", userdirs::JoinPath(home, ".config"));
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      env.Set(std::string("GIT_") + who + "_NAME", "t");
      env.Set(std::string("GIT_") + who + "_EMAIL", "t@example.invalid");
    }
    tools.env = &env;
    if (!procrun::LookPath("git", env)) GTEST_SKIP() << "git is missing under Wine";
  }

  // Runs git for the test's own set-up, outside the code under test; returns what it printed.
  std::string RunGit(const std::string& dir, std::vector<std::string> args) {
    procrun::Command cmd;
    cmd.path = *procrun::LookPath("git", env);
    cmd.args = {"-C", dir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = env.Entries();
    procrun::Output out = procrun::RealRunner().Run(Context(), cmd);
    EXPECT_FALSE(out.error) << out.err;
    return out.out;
  }

  std::string Write(const std::string& path, const std::string& text = "x") {
    std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
    yeld::testing::WriteFileBytes(std::filesystem::u8path(path), text);
    // A name the system refuses leaves no file, which would pass for an untracked one.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::u8path(path))) << path;
    return path;
  }
};

}  // namespace yeld::project
