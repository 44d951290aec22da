#include "guardrm/item.h"

#include <gtest/gtest.h>

namespace yeld::guardrm {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseRemoveItem, BindsParametersAsPowerShellDoes) {
  const struct {
    Strings args;
    bool recursive, force, literal;
    std::string path;
  } cases[] = {
      {{"-Recurse", "-Force", "x"}, true, true, false, "x"},
      {{"-r", "-fo", "build"}, true, true, false, "build"},
      {{"-LiteralPath", "a[1].txt"}, false, false, true, "a[1].txt"},
      {{"-li", "it`s*"}, false, false, true, "it`s*"},
      {{"-PA", "C:\\a\\b"}, false, false, false, "C:\\a\\b"},
      {{"C:/a", "-RECURSE"}, true, false, false, "C:/a"},
      {{"a,b"}, false, false, false, "a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseRemoveItem(c.args, kWindowsPathRules);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Recursive, c.recursive);
    EXPECT_EQ(got->Force, c.force);
    EXPECT_EQ(got->Literal, c.literal);
    EXPECT_EQ(got->Paths, Strings{c.path});
  }
}

TEST(ParseRemoveItem, RefusesWhatItCannotBindOrBury) {
  const struct {
    Strings args;
    const char* message;
  } cases[] = {
      {{"-Force", "-force", "x"}, "Parameter '-force' was specified more than once"},
      {{"x", "-Path", "y"}, "Path and LiteralPath cannot be bound more than once"},
      {{"-Path", "x", "-LiteralPath", "y"}, "Path and LiteralPath cannot be bound more than once"},
      {{"-Path", "x", "y"}, "Remove-Item accepts exactly one path"},
      {{"-Path"}, "Missing an argument for parameter 'Path'"},
      {{"-LiteralPath", "-Force"}, "Missing an argument for parameter 'LiteralPath'"},
      {{"-WhatIf", "x"}, "unsupported Remove-Item parameter '-WhatIf'"},
      {{"-inc", "x"}, "unsupported Remove-Item parameter '-inc'"},
      {{"-f", "x"}, "unknown or ambiguous Remove-Item parameter '-f'"},
      {{"-p", "x"}, "unknown or ambiguous Remove-Item parameter '-p'"},
      {{"-", "x"}, "unknown or ambiguous Remove-Item parameter '-'"},
      {{"-Path:x"}, "unknown or ambiguous Remove-Item parameter '-Path:x'"},
      {{}, "Missing mandatory parameter: Path"},
      {{"-Recurse"}, "Missing mandatory parameter: Path"},
      {{"a\"b"}, "double quote is invalid in a Windows path: a\"b"},
      {{"/a"}, "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: /a"},
      {{"C:a"}, "drive-relative path is unsupported; use an absolute or ordinary relative path: C:a"},
      {{""}, "Cannot bind argument to parameter 'Path' because it is an empty string"},
      {{"a."}, "path has a trailing dot or space: a."},
      {{"a b "}, "path has a trailing dot or space: a b "},
      {{"~\\a"}, "PowerShell tilde expansion is unsupported: ~\\a"},
      {{"a`b"}, "PowerShell wildcard backtick escapes are unsupported: a`b"},
      {{"a[1].txt"},
       "wildcards are unsupported; use yeld rm in bash for shell expansion, or -LiteralPath for "
       "literal names (including [ and ]): a[1].txt"},
      {{"-Path", "*.log"},
       "wildcards are unsupported; use yeld rm in bash for shell expansion, or -LiteralPath for "
       "literal names (including [ and ]): *.log"},
      {{"HKCU:\\Software"}, "Only filesystem paths are supported: HKCU:\\Software"},
      {{"C:\\a:stream"}, "Only filesystem paths are supported: C:\\a:stream"},
      {{"-LiteralPath", "ab:c"}, "Only filesystem paths are supported: ab:c"},
      // PowerShell would read an en dash as a parameter, even as the value of -Path.
      {{"-Path", "\u2013Recurse"},
       "Unicode dash parameter prefix is unsupported; use an explicit path such as .\\\u2013Recurse"},
      {{"-Bogus", "\u2014x"},
       "Unicode dash parameter prefix is unsupported; use an explicit path such as .\\\u2014x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseRemoveItem(c.args, kWindowsPathRules);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Under POSIX rules the Windows path shapes are ordinary names, and no drive letter may carry a
// colon: PowerShell still reads one as a drive or provider. What is about PowerShell itself (tilde,
// wildcards, backticks) is refused as under Windows rules.
TEST(ParseRemoveItem, PosixRulesReadWindowsShapesAsOrdinaryNames) {
  const struct {
    std::string path;
    const char* message;  // empty when the path is accepted
  } cases[] = {
      {"/a", ""},
      {"a.", ""},
      {"a b ", ""},
      {"a\"b", ""},
      {"C:a", "Only filesystem paths are supported: C:a"},
      {"C:\\a\\b", "Only filesystem paths are supported: C:\\a\\b"},
      {"C:/a", "Only filesystem paths are supported: C:/a"},
      {"/a:stream", "Only filesystem paths are supported: /a:stream"},
      {"~/a", "PowerShell tilde expansion is unsupported: ~/a"},
      {"/a`b", "PowerShell wildcard backtick escapes are unsupported: /a`b"},
      {"", "Cannot bind argument to parameter 'Path' because it is an empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ParseRemoveItem(Strings{"-Path", c.path}, kPosixPathRules);
    if (*c.message == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Paths, Strings{c.path});
      EXPECT_FALSE(ParseRemoveItem(Strings{"-Path", c.path}, kWindowsPathRules).has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace yeld::guardrm
