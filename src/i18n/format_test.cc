#include "i18n/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace yeld::i18n {
namespace {

struct FormatCase {
  const char* format;
  std::vector<FormatArg> args;
  const char* want;
};

TEST(SprintfTest, Verbs) {
  const Error err("disk full");
  const std::vector<FormatCase> cases = {
      {"#%d canceled %s (kept on disk)\n", {7, "/tmp/a"}, "#7 canceled /tmp/a (kept on disk)\n"},
      {"%q", {"C:\\Users\\a \"b\""}, "\"C:\\\\Users\\\\a \\\"b\\\"\""},
      {"%t/%t", {true, false}, "true/false"},
      {"%v|%w|%s", {err, err, err}, "disk full|disk full|disk full"},
      {"%v %v %v", {-3, uint64_t{18446744073709551615u}, 1.5}, "-3 18446744073709551615 1.5"},
      {"100%% %s", {"done"}, "100% done"},
      {"%x %X %#x", {255, 255, 255}, "ff FF 0xff"},
      {"%c", {0x5893}, "墓"},
      {"%q", {0x5893}, "'墓'"},
  };
  for (const auto& c : cases) EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << c.format;
}

TEST(SprintfTest, WidthsCountCharacters) {
  const std::vector<FormatCase> cases = {
      {"[%-9s]", {"create"}, "[create   ]"},
      {"[%-9s]", {"已下葬"}, "[已下葬      ]"},
      {"[%9s]", {"set"}, "[      set]"},
      {"[%-5d]", {42}, "[42   ]"},
      {"[%5d]", {-42}, "[  -42]"},
      {"[%05d]", {-42}, "[-0042]"},
      {"[%+d]", {3}, "[+3]"},
      {"[%.2s]", {"墓地里"}, "[墓地]"},
      {"[%-4s]", {"toolong"}, "[toolong]"},
  };
  for (const auto& c : cases) EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << c.format;
}

TEST(SprintfTest, MismatchesAreWrittenNotFatal) {
  const std::vector<FormatCase> cases = {
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%t", {1}, "%!t(int=1)"},
      {"%d and %s", {1}, "1 and %!s(MISSING)"},
      {"%d", {1, "extra", true}, "1%!(EXTRA string=extra, bool=true)"},
      {"ends with %", {}, "ends with %!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << c.format;
}

TEST(SprintfTest, VariadicForm) {
  EXPECT_EQ(Sprintf("%d items", 3), "3 items");
  EXPECT_EQ(Sprintf("plain"), "plain");
  std::string path = "/srv/x";
  EXPECT_EQ(Sprintf("%s (%s)", path, std::string_view("ok")), "/srv/x (ok)");
}

}  // namespace
}  // namespace yeld::i18n
