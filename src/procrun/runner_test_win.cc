#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "errors/utf16.h"
#include "procrun/parent_win.h"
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


// Prints the program of the process that started it.
YELD_CHILD(print_parent) {
  auto parent = OpenParent();
  if (!parent) {
    std::fputs(parent.error().Message().c_str(), stdout);
    return 2;
  }
  auto image = ImagePath(parent->handle.get());
  if (!image) return 3;
  std::fputs(image->c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

TEST(ParentWin, AChildFindsTheProgramThatStartedIt) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self) << self.error().Message();
  Command cmd;
  cmd.path = *self;
  cmd.args = {"--yeld-test-child", "print_parent"};
  cmd.env = ProcessEnv().Entries();
  cmd.timeout = 60s;
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_FALSE(out.error) << out.error.Message() << " " << out.out;
  EXPECT_EQ(out.out, *self);
}

// A process ID found under the parent's is the parent's only when that process is not younger
// than the child. Only real Windows hands a freed ID to the next process soon enough to show
// the reuse itself; the rule is checked here on the creation times.
TEST(ParentWin, AProcessCreatedAfterTheChildIsNotItsParent) {
  struct Case {
    std::uint64_t candidate, child;
    bool parent;
  };
  for (const Case& c : {Case{100, 200, true}, Case{200, 200, true}, Case{201, 200, false}}) {
    EXPECT_EQ(CanBeParent(c.candidate, c.child), c.parent) << c.candidate << " " << c.child;
  }
}

}  // namespace
}  // namespace yeld::procrun
