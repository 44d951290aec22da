// The receiver of file-manager actions as a file manager runs it: yeldd --context-menu and
// --context-menu-stdin against a yeld that records its arguments, answering with one
// notification on a private session bus.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "procrun/procrun.h"
#include "tray/testbus.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

class ContextMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a bus the skip leaves SetUp here and the test body does not run, so the server is
    // not used while still null.
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.error();
    server = std::make_unique<tray::testing::NotificationServer>(bus.address());
    h.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // A yeld that writes each argument, ended by a NUL, into calls; a path named "fails" fails.
    stdfs::create_directories(h.root() + "/bin");
    yeld = h.root() + "/bin/yeld";
    // A newline closes each run, so calls() tells both how many runs there were and where each
    // argument ends, even when one holds spaces or quotes. The path stands in single quotes in the
    // script, so the home's root must not contain one.
    std::ofstream(yeld) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << calls()
                        << "'\nprintf '\\n' >> '" << calls() << "'\n"
                        << "case \"$*\" in *fails*) echo \"cannot bury fails\"; exit 3;; esac\necho done \"$1\"\n";
    stdfs::permissions(yeld, stdfs::perms::owner_all);
  }
  // The file appears with the first run of the script; its absence therefore proves that yeld was
  // not started.
  std::string calls() const { return h.root() + "/calls"; }
  procrun::Output Yeldd(const std::vector<std::string>& args, const std::string& input = "") {
    procrun::Command cmd;
    cmd.path = YELDD_BINARY;
    cmd.args = args;
    cmd.env = h.Environment();
    cmd.input = input;
    cmd.timeout = 60s;
    return procrun::RealRunner().Run(Context::Background(), cmd);
  }

  // Members are destroyed in reverse order, so the server goes before the bus it is connected to.
  tray::testing::SessionBus bus;
  std::unique_ptr<tray::testing::NotificationServer> server;
  Home h;
  std::string yeld;
};

TEST_F(ContextMenuTest, StdinSelectionRunsYeldPerPathAndShowsOneNotification) {
  // A leading dash, a non-ASCII letter, a space and quotes: the name must arrive as one unchanged
  // argument, behind the "--" that keeps it from being read as a flag.
  const std::string odd = "-n\xC3\xA9 \"x\"";
  // The s suffix keeps the embedded NULs, which a plain literal would be cut at. The NUL after the
  // last path ends it and adds no empty fourth path: three runs are recorded.
  auto out = Yeldd({"--context-menu-stdin", yeld, "bury"}, "/w/a\0"s + odd + "\0/w/fails\0"s);
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_THAT(out.err, HasSubstr("/w/fails: exit status 3"));
  EXPECT_EQ(h.Read(calls()), "bury\0--\0/w/a\0\nbury\0--\0"s + odd + "\0\nbury\0--\0/w/fails\0\n"s);
  ASSERT_TRUE(server->WaitCount(1));
  const auto sent = server->Received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Cairnbox: operation not completed");
  const std::string result = h.data() + "/context-menu/last-result.txt";
  EXPECT_EQ(sent[0].body, "Buried 2 items; 1 failed.\nDetails: " + result);
  EXPECT_EQ(h.Read(result), "Buried 2 items; 1 failed.\n\n/w/a\ndone bury\n" + odd +
                                "\ndone bury\n/w/fails\ncannot bury fails\nexit status 3\n");
  struct stat st {};
  ASSERT_EQ(stat((h.data() + "/context-menu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ContextMenuTest, ResurrectRunsOnceAndShowsItsOutput) {
  auto out = Yeldd({"--context-menu", yeld, "resurrect", "/w/folder/."});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The length is given because of the NULs: 13 + 10 + 3 + 12 bytes for the four ended arguments
  // and 1 for the newline make 39.
  EXPECT_EQ(h.Read(calls()), std::string("context-menu\0resurrect\0--\0/w/folder/.\0\n", 39));
  ASSERT_TRUE(server->WaitCount(1));
  EXPECT_EQ(server->Received()[0].title, "Cairnbox: operation completed");
  EXPECT_EQ(server->Received()[0].body, "done context-menu");
}

TEST_F(ContextMenuTest, BadSelectionsRunNothingAndShowNothing) {
  // The first input is 64 << 20 = 67108864 bytes plus one, just over the limit. The second takes 9
  // bytes to include the NUL and the lone 0xff; its valid first path must not be run either.
  struct Case {
    std::vector<std::string> args;
    std::string input, want;
  } cases[] = {
      {{"--context-menu-stdin", yeld, "bury"}, std::string(64 << 20, 'a') + "b",
       "context menu stdin selection exceeds 67108864 bytes"},
      {{"--context-menu-stdin", yeld, "bury"}, std::string("/w/a\0/w/\xff", 9), "context menu stdin contains invalid UTF-8 path"},
      {{"--context-menu-stdin", yeld, "1h"}, "/w/a", "unknown context menu action \"1h\""},
      {{"--context-menu-stdin", yeld, "bury"}, "", "context menu selection is empty"},
      {{"--context-menu", "yeld", "bury", "/w/a"}, "", "context menu requires the absolute yeld path"},
      {{"--context-menu", yeld, "shred", "/w/a"}, "", "unknown context menu action \"shred\""},
  };
  for (const Case& c : cases) {
    auto out = Yeldd(c.args, c.input);
    EXPECT_EQ(out.exit_code, 1) << c.want;
    EXPECT_EQ(out.err, c.want + "\n");
  }
  EXPECT_FALSE(h.Exists(calls()));
  // An absent notification cannot be waited for, so the pause gives a late one time to arrive
  // before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->Received().empty());
}

}  // namespace
}  // namespace yeld::e2e
