// The Windows pieces of the hand-off against real processes: the receipt read through the pipe
// up to its first JSON value, the end of a silent copy and of one that says too much, the copy of
// the program that never replaces a file, and the wait for a launcher that has already ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "errors/utf16.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"
#include "update/handoff.h"

namespace yeld::update {
namespace {

using namespace std::chrono_literals;

std::string cmdExe() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return utf16::Narrow(std::wstring(dir, n)) + "\\cmd.exe";
}

struct child {
  yeld::testing::TempDir tmp;
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = tmp.str() + "\\" + name;
    std::ofstream(std::filesystem::path(utf16::Widen(path)), std::ios::binary) << bytes;
    return path;
  }
  // cmd /c type of a file holding `bytes`: a copy that writes them and ends.
  Result<Started> typing(const std::string& bytes) {
    return spawnWithPipe(cmdExe(), {"/c", "type", file("out.txt", bytes)}, procrun::ProcessEnv().Entries(), tmp.str());
  }
};

TEST(HandoffWinTest, TheReceiptIsReadUpToItsFirstValue) {
  child c;
  auto started = c.typing("{\"targetVersion\":\"2.5.0\",\"logPath\":\"C:\\\\log\"}\r\nupdate: a later line\r\n");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_GT(started->pid, 0);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto text = readPipe(ctx, started->read_end, 8192);
  cancel();
  closePipe(started->read_end);
  ASSERT_TRUE(text) << text.error().Message();
  auto receipt = decodeReceipt(*text);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_EQ(receipt->TargetVersion, "2.5.0");
  EXPECT_EQ(receipt->LogPath, "C:\\log");
  EXPECT_FALSE(waitProcess(started->pid, 20s)) << "the copy ends";
  EXPECT_FALSE(processRunning(started->pid));
  // A launcher that has ended, whose process can no longer be opened, is waited for at once.
  EXPECT_FALSE(waitProcess(started->pid, 1s));
}

TEST(HandoffWinTest, ACopyThatSaysNothingOrTooMuchEndsTheRead) {
  const struct {
    std::string what, bytes, error;
  } cases[] = {
      {"nothing", "", "EOF"},
      {"half a receipt", "{\"targetVersion\":", "unexpected EOF"},
      {"too much", std::string(20000, 'x'), "update handoff receipt exceeds 8192 bytes"},
  };
  for (const auto& k : cases) {
    child c;
    auto started = c.typing(k.bytes);
    ASSERT_TRUE(started) << k.what << ": " << started.error().Message();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto text = readPipe(ctx, started->read_end, 8192);
    cancel();
    closePipe(started->read_end);
    ASSERT_FALSE(text) << k.what;
    EXPECT_EQ(text.error().Message(), k.error) << k.what;
  }
}

// Run by the next test as a copy that starts, says nothing that is a receipt, and stays.
TEST(HandoffWinTest, DISABLED_StaysWithoutAReceipt) { std::this_thread::sleep_for(60s); }

TEST(HandoffWinTest, ACopyThatStaysSilentIsGivenUpAndEnded) {
  child c;
  auto self = procrun::SelfExecutable();
  ASSERT_TRUE(self) << self.error().Message();
  auto started = spawnWithPipe(*self, {"--gtest_filter=HandoffWinTest.DISABLED_StaysWithoutAReceipt",
                                       "--gtest_also_run_disabled_tests"},
                               procrun::ProcessEnv().Entries(), c.tmp.str());
  ASSERT_TRUE(started) << started.error().Message();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  auto text = readPipe(ctx, started->read_end, 8192);
  cancel();
  ASSERT_FALSE(text);
  EXPECT_TRUE(processRunning(started->pid));
  killProcess(started->pid);
  closePipe(started->read_end);
  EXPECT_FALSE(waitProcess(started->pid, 20s));
}

TEST(HandoffWinTest, TheProgramIsCopiedToANewFileOnly) {
  child c;
  const std::string from = c.file("yeld.exe", "program bytes");
  const std::string to = c.tmp.str() + "\\copy.exe";
  ASSERT_FALSE(copyProgram(from, to));
  std::ifstream in(std::filesystem::path(utf16::Widen(to)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "program bytes");
  in.close();
  const std::string other = c.file("other.exe", "kept");
  EXPECT_TRUE(copyProgram(from, other)) << "an existing file is never replaced";
  std::ifstream kept(std::filesystem::path(utf16::Widen(other)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_FALSE(spawnWithPipe(c.tmp.str() + "\\missing.exe", {}, {}, c.tmp.str()));
}

}  // namespace
}  // namespace yeld::update
