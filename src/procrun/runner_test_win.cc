#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "errors/utf16.h"
#include "procrun/procrun.h"
#include "support/child.h"

namespace yeld::procrun {
namespace {

using namespace std::chrono_literals;

// Leaves behind a process that holds this one's standard output and error open for seconds.
YELD_CHILD(leave_heir) {
  auto self = SelfExecutable();
  if (!self) return 2;
  std::wstring line = utf16::Widen(WindowsCommandLine(*self, {"--yeld-test-child", "sleep_long"}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(utf16::Widen(*self).c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return 3;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::fputs("answer", stdout);
  std::fflush(stdout);
  return 0;
}

// The answer is in once the program has ended, whoever else still holds its pipes.
TEST(RunnerWin, AnEndedProgramIsNotWaitedForThroughPipesOthersHold) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self) << self.error().Message();
  Command cmd;
  cmd.path = *self;
  cmd.args = {"--yeld-test-child", "leave_heir"};
  cmd.env = ProcessEnv().Entries();
  cmd.timeout = 60s;
  cmd.wait_delay = 200ms;
  const auto began = std::chrono::steady_clock::now();
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.out.find("answer"), std::string::npos) << out.out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
}

}  // namespace
}  // namespace yeld::procrun
