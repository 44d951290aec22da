#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/hook/hook_command.h"
#include "support/temp_dir.h"

namespace yeld::cli::hook {
namespace {

// Windows names ignore case: one project spelled two ways shares its finish stamp.
TEST(RunnerWinTest, ProjectsDifferingInCaseShareTheStamp) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str() + "\\data";
  ASSERT_TRUE(finishDue(home, "C:\\Work\\P", "s1"));
  EXPECT_FALSE(finishDue(home, "c:\\work\\p", "s1"));
  EXPECT_TRUE(finishDue(home, "c:\\work\\p", "S1")) << "the session keeps its case";
}

// Standard input read from the console of the test's own process, put back afterwards.
class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    console_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (console_ == INVALID_HANDLE_VALUE && AllocConsole()) {
      console_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    DWORD mode = 0;
    if (console_ == INVALID_HANDLE_VALUE || !GetConsoleMode(console_, &mode)) {
      GTEST_SKIP() << "no console to read from";
    }
    FlushConsoleInputBuffer(console_);
    SetConsoleMode(console_, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    SetStdHandle(STD_INPUT_HANDLE, console_);
  }
  void TearDown() override {
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    if (console_ != INVALID_HANDLE_VALUE) CloseHandle(console_);
  }
  void Type(std::wstring_view text) {
    for (wchar_t c : text) {
      INPUT_RECORD key[2] = {};
      for (int i = 0; i < 2; ++i) {
        key[i].EventType = KEY_EVENT;
        key[i].Event.KeyEvent.bKeyDown = i == 0;
        key[i].Event.KeyEvent.wRepeatCount = 1;
        key[i].Event.KeyEvent.uChar.UnicodeChar = c;
        key[i].Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
      }
      DWORD written = 0;
      ASSERT_TRUE(WriteConsoleInputW(console_, key, 2, &written));
    }
  }
  HANDLE saved_ = nullptr;
  HANDLE console_ = INVALID_HANDLE_VALUE;
};

// A hook started with a console for its input, where nobody types, ends as one whose host never
// closes its pipe, instead of holding the agent for as long as the console stays open.
TEST_F(ConsoleInput, NobodyTypingEndsWithTheInputWait) {
  char buffer[64];
  const auto start = std::chrono::steady_clock::now();
  auto got = ProcessStreams().in(buffer, sizeof buffer);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().Message(), inputWaitError().Message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kInputWait + std::chrono::seconds(20));
}

TEST_F(ConsoleInput, ALineTypedInTimeIsRead) {
  Type(L"{}\r");
  char buffer[64];
  auto got = ProcessStreams().in(buffer, sizeof buffer);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(buffer, *got), "{}\r\n");
}

}  // namespace
}  // namespace yeld::cli::hook
