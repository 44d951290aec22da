// How often one command reads config.toml, counted by the kernel: never for a command that needs
// nothing from it, once for any other, however many items it handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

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

// The MCP server notes a use of the system after each call that succeeded, as every everyday
// command does, and none for a call that failed.
TEST_F(ConfigReadsTest, EachSuccessfulMCPCallIsObservedAsAUse) {
  std::vector<std::string> observed;
  const UsageObserver saved = usageObserver();
  usageObserver() = [&](const std::string& command) { observed.push_back(command); };
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"yeld_list","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"yeld_mark","arguments":{"paths":["relative"],"lifespan":"1h"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"yeld_stats","arguments":{}}})"
      "\n";
  const std::string input = (tmp_ / "session.jsonl").string();
  yeld::testing::WriteFileBytes(input, session);
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(sink, 0);
  std::fflush(stdout);
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ::dup2(in, 0);
  ::dup2(sink, 1);
  StringOutput out, err;
  IO io;
  io.out = &out;
  io.err = &err;
  io.env = &env_;
  const int status = root::Run({"mcp"}, io);
  std::fflush(stdout);
  std::clearerr(stdin);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  for (int fd : {in, sink, saved_in, saved_out}) ::close(fd);
  usageObserver() = saved;
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(observed, (std::vector<std::string>{"mcp", "mcp"}));
}

}  // namespace
}  // namespace yeld::cli::root
