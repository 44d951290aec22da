// How often one command reads config.toml, counted by the kernel: never for a command that needs
// nothing from it, once for any other, however many items it handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cli/cmdutil/cmdutil.h"
#include "cli/root/root.h"
#include "support/file_opens.h"
#include "support/temp_dir.h"

namespace yeld::cli::root {
namespace {

namespace stdfs = std::filesystem;

class ConfigReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cmdutil::hooks();
    // As if a daemon served the data directory: no test starts one.
    cmdutil::hooks().running = [](const std::string&) { return true; };
    for (const char* dir : {"data", "config", "home", "work"}) stdfs::create_directories(tmp_ / dir);
    yeld::testing::WriteFileBytes(config(), "[ui]\nlanguage = \"en\"\n");
    env_.Set("YELD_HOME", (tmp_ / "data").string());
    env_.Set("YELD_CONFIG_DIR", (tmp_ / "config").string());
    env_.Set("YELD_USER_HOME", (tmp_ / "home").string());
    env_.Set("HOME", (tmp_ / "home").string());
    env_.Set("XDG_CONFIG_HOME", (tmp_ / "home" / ".config").string());
    env_.Set("XDG_DATA_HOME", (tmp_ / "home" / ".local" / "share").string());
    env_.Set("XDG_RUNTIME_DIR", tmp_.str());
    env_.Set("TZ", "UTC");
    // Whatever reads the process's own environment instead of the command's reads this file too.
    if (const char* v = std::getenv("YELD_CONFIG_DIR")) saved_config_dir_ = v;
    setenv("YELD_CONFIG_DIR", (tmp_ / "config").c_str(), 1);
  }
  void TearDown() override {
    cmdutil::hooks() = saved_;
    if (saved_config_dir_) {
      setenv("YELD_CONFIG_DIR", saved_config_dir_->c_str(), 1);
    } else {
      unsetenv("YELD_CONFIG_DIR");
    }
  }

  stdfs::path config() const { return tmp_ / "config" / "config.toml"; }
  std::string work(const std::string& name) const { return (tmp_ / "work" / name).string(); }

  // The opens of config.toml while args run; the command must succeed.
  int Opens(const std::vector<std::string>& args) {
    StringOutput out, err;
    IO io;
    io.out = &out;
    io.err = &err;
    io.env = &env_;
    yeld::testing::FileOpens opens(config().string());
    EXPECT_EQ(root::Run(args, io), 0) << ::testing::PrintToString(args) << ": " << err.str();
    return opens.Count();
  }

  yeld::testing::TempDir tmp_;
  procrun::MapEnv env_;
  cmdutil::Hooks saved_;
  std::optional<std::string> saved_config_dir_;
};

TEST_F(ConfigReadsTest, OneCommandReadsTheFileOnceOrNotAtAll) {
  for (const char* name : {"a", "b", "c", "d"}) yeld::testing::WriteFileBytes(work(name), name);
  struct Case {
    std::vector<std::string> args;
    int opens;
  };
  const Case cases[] = {
      {{"--version"}, 0},
      {{"completion", "bash"}, 0},
      {{"--help"}, 1},
      {{"resurrect", "--help"}, 1},
      {{"bury", work("a"), work("b"), work("c")}, 1},
      {{"add", work("d"), "1h"}, 1},
      {{"list"}, 1},
      {{"graveyard"}, 1},
      {{"resurrect", work("a"), work("b")}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Opens(c.args), c.opens) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace yeld::cli::root
