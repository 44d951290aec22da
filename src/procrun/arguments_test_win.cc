// A program's own reading of its Windows command line: one string, split by the system's rules,
// every argument turned into UTF-8 exactly or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "procrun/arguments_win.h"

namespace yeld::procrun {
namespace {

struct LineCase {
  const wchar_t* line;
  std::vector<std::string> args;
};

TEST(CommandLineArgumentsTest, SplitsTheLineAsWindowsProgramsDo) {
  const LineCase cases[] = {
      {L"yeld.exe bury C:\\work\\a.txt", {"bury", "C:\\work\\a.txt"}},
      {L"\"C:\\Program Files\\yeld.exe\" bury \"C:\\my dir\\\"", {"bury", "C:\\my dir\""}},
      {L"yeld bury \"C:\\my dir\\\\\" x", {"bury", "C:\\my dir\\", "x"}},
      {L"yeld rm a\\\\\\\"b %VAR% ^& \"\"", {"rm", "a\\\"b", "%VAR%", "^&", ""}},
      {L"yeld bury caf\u00e9.txt \U0001F600", {"bury", "caf\xc3\xa9.txt", "\xf0\x9f\x98\x80"}},
  };
  for (const LineCase& c : cases) {
    auto args = CommandLineArguments(c.line);
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(*args, c.args);
  }
}

// U+FFFD in its place would name another file, which exists as well as often as not.
TEST(CommandLineArgumentsTest, RefusesAnArgumentWithAnUnpairedSurrogate) {
  for (const std::wstring& arg : {std::wstring(L"a\xD800.txt"), std::wstring(L"\xDC00"),
                                 std::wstring(L"x\xDBFF")}) {
    const std::wstring line = L"yeld bury ok.txt " + arg;
    auto args = CommandLineArguments(line.c_str());
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().Message(),
              "argument 3 holds an unpaired UTF-16 surrogate and has no UTF-8 form; it is refused "
              "so that it cannot stand for another name");
  }
}

}  // namespace
}  // namespace yeld::procrun
