// The starter's side of the hand-off: the receipt the copy writes, read from a pipe that the
// copy's error line shares, within the starter's deadline.
#include "update/handoff.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/pipe_end.h"

namespace yeld::update {
namespace {

using namespace std::chrono_literals;

TEST(HandoffTest, TheReceiptIsTheFirstJSONValue) {
  const struct {
    std::string text, want;
  } cases[] = {
      {R"({"targetVersion":"2.5.0","logPath":"/d/update-1.log"})"
       "\n",
       "2.5.0 /d/update-1.log"},
      // The copy's own error line follows its receipt on the same pipe.
      {R"({"Error":"an update is already in progress"})"
       "\nyeld: an update is already in progress\n",
       "error: an update is already in progress"},
      {R"({"targetVersion":"2.5.0","logPath":"/d/a \"}\" b.log"} trailing)", "2.5.0 /d/a \"}\" b.log"},
      {R"({"targetVersion":"2.5.0","logPath":""})", "error: missing update handoff receipt"},
      {R"({"logPath":"/d/update-1.log"})", "error: missing update handoff receipt"},
      {R"({"targetVersion":2,"logPath":"/d/update-1.log"})", "error: missing update handoff receipt"},
      {"{\"Error\":\"" + std::string(8200, 'x') + "\"}", "error: update handoff receipt exceeds 8192 bytes"},
  };
  for (const auto& c : cases) {
    auto got = decodeReceipt(c.text);
    EXPECT_EQ(got ? got->TargetVersion + " " + got->LogPath : "error: " + got.error().Message(), c.want) << c.text;
  }
  EXPECT_FALSE(decodeReceipt("yeld: boom\n"));
  EXPECT_FALSE(firstJSONValue(R"({"a":"}")"));
  EXPECT_EQ(firstJSONValue(" [1,{\"b\":[2]}] x").value_or(""), " [1,{\"b\":[2]}]");
}

struct pipeEnds {
  int fds[2];
  pipeEnds() { EXPECT_EQ(pipe(fds), 0); }
  ~pipeEnds() {
    if (fds[1] >= 0) close(fds[1]);
    close(fds[0]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
};

TEST(HandoffTest, ThePipeIsReadUntilAValueOrItsEnd) {
  {
    pipeEnds p;
    p.write(R"({"targetVersion":"2.5.0","logPath":"/d/l"})");
    p.write("\nmore that is never waited for");
    auto got = readPipe(Context(), p.fds[0], 8192);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, R"({"targetVersion":"2.5.0","logPath":"/d/l"})");
  }
  {
    // A copy that exits without a word fails at once, not at the deadline.
    pipeEnds p;
    p.closeWriter();
    const auto start = std::chrono::steady_clock::now();
    auto got = readPipe(Context(), p.fds[0], 8192);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "EOF");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    pipeEnds p;
    p.write(R"({"targetVersion":"2.5)");
    p.closeWriter();
    auto got = readPipe(Context(), p.fds[0], 8192);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "unexpected EOF");
  }
  {
    pipeEnds p;
    p.write("{\"Error\":\"" + std::string(9000, 'x'));
    auto got = readPipe(Context(), p.fds[0], 8192);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "update handoff receipt exceeds 8192 bytes");
  }
  {
    // A copy that stays silent is given up on at the caller's deadline.
    pipeEnds p;
    auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto got = readPipe(ctx, p.fds[0], 8192);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(HandoffTest, SiblingsComeFromTheInstalledFolderWhenThere) {
  const std::string dir = ::testing::TempDir() + "/handoff-siblings";
  std::filesystem::create_directories(dir + "/new");
  std::filesystem::create_directories(dir + "/old");
  std::FILE* f = std::fopen((dir + "/new/yeldd").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(installedSibling(dir + "/new/yeld", dir + "/old/yeld", "yeldd"), dir + "/new/yeldd");
  EXPECT_EQ(installedSibling(dir + "/new/yeld", dir + "/old/yeld", "yeld-gui"), dir + "/old/yeld-gui");
  std::filesystem::remove_all(dir);
}

// The process an update waits for is named by a number that must fit the system's process IDs:
// one beyond them is refused (by the starter too, which would otherwise wait 30 seconds for the
// process that the number names once cut down, such as PID 1), and is never taken for a running
// one.
TEST(HandoffTest, AWaitPIDBeyondTheProcessIDsIsRefusedAndNeverRunning) {
  const long long self = selfPid();
  for (const long long pid : {0LL, -5LL, self, (1LL << 32) + 1, 1LL << 40}) {
    EXPECT_EQ(checkWaitPID(pid).Message(), "invalid update wait PID " + std::to_string(pid));
  }
  EXPECT_FALSE(checkWaitPID(1));

  for (const long long pid : {self, (1LL << 32) + 1}) {
    SCOPED_TRACE(pid);
    procrun::MapEnv env;
    std::string written;
    const auto started = std::chrono::steady_clock::now();
    const Error err = ApplyUpdate(Context::Background(), ::testing::TempDir(), "/nonexistent/yeld", "1.0.0", pid,
                                  false, [&](const std::string& text) {
                                    written += text;
                                    return Error();
                                  },
                                  env);
    EXPECT_EQ(err.Message(), "invalid update wait PID " + std::to_string(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "refused before any wait";
    EXPECT_EQ(written, "");
  }

  EXPECT_TRUE(processRunning(self));
  // Cut down to pid_t, 2^32 + 1 is PID 1 and 2^32 - 1 is -1, which reaches every process.
  for (const long long pid : {(1LL << 32) + 1, (1LL << 32) - 1, 1LL << 31}) {
    EXPECT_FALSE(processRunning(pid)) << pid;
  }
}

// The copy gets the receipt pipe and the null device and nothing else of the starter's: a pipe
// that the starter's caller waits on ends when the starter exits, not when the update is done.
TEST(HandoffTest, TheCopyHoldsNoneOfTheStartersOtherDescriptors) {
  std::optional<decltype(spawnWithPipe("", {}, {}, ""))> started;
  EXPECT_TRUE(yeld::testing::PipeReachesItsEnd(
      [&] { started = spawnWithPipe("/bin/sleep", {"30"}, {}, ""); }))
      << "the pipe stayed open in the copy";
  ASSERT_TRUE(started && *started) << (started ? started->error().Message() : "not started");
  auto& copy = **started;
  closePipe(copy.read_end);
  killProcess(copy.pid);
}

}  // namespace
}  // namespace yeld::update
