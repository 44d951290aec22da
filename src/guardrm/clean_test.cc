/*
 * Checks the clean argument parser through tables of argument lists, comparing the flags, the
 * rewritten list and the operands, or the exact refusal message. Path rules are passed explicitly,
 * so the results do not depend on the default rules. The last test runs its accepted rows under
 * both rule sets to show where they part.
 */
#include "guardrm/clean.h"

#include <gtest/gtest.h>

namespace yeld::guardrm {
namespace {

using Strings = std::vector<std::string>;

// "-fe" followed by "-n" takes "-n" as the pattern, so dry_run is false, while "--exclude=" keeps
// its empty value and the "-" after it is a path. After "--", "-f" is a path too and force stays
// 0.
TEST(ParseClean, ReadsGitCleanOptions) {
  const struct {
    Strings args;
    bool dry_run;
    bool quiet;
    int force;
    Strings canonical;
    Strings paths;
  } cases[] = {
      {{"-fdx"}, false, false, 1, {"-f", "-d", "-x"}, {}},
      {{"-ffq"}, false, true, 2, {"-f", "-f"}, {}},
      {{"-epat"}, false, false, 0, {"-e", "pat"}, {}},
      {{"-e", "pat"}, false, false, 0, {"-e", "pat"}, {}},
      {{"-fe", "-n"}, false, false, 1, {"-f", "-e", "-n"}, {}},
      {{"--dry-run", "--quiet", "--force", "-X"}, true, true, 1, {"--dry-run", "--force", "-X"}, {}},
      {{"--exclude", "*.o", "--exclude=", "-"}, false, false, 0, {"--exclude", "*.o", "--exclude=", "-"}, {"-"}},
      {{"build", "-n", "C:\\x", "C:/y"}, true, false, 0, {"build", "-n", "C:\\x", "C:/y"}, {"build", "C:\\x", "C:/y"}},
      {{"--", "-f"}, false, false, 0, {"--", "-f"}, {"-f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseClean(c.args, kWindowsPathRules);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->DryRun, c.dry_run);
    EXPECT_EQ(got->Quiet, c.quiet);
    EXPECT_EQ(got->Force, c.force);
    EXPECT_EQ(got->Args, c.canonical);
    EXPECT_EQ(got->Paths, c.paths);
  }
}

// Git ends its options at the first "--" only; a later one is a pathspec the preview sees, so the
// burial must see it too.
TEST(ParseClean, OnlyTheFirstDoubleDashEndsTheOptions) {
  // In the second row the second "--" is itself the first path, and "-d" after it is a path
  // instead of an option.
  const struct {
    Strings args;
    Strings canonical;
    Strings paths;
  } cases[] = {
      {{"-n", "--", "a", "--", "b"}, {"-n", "--", "a", "--", "b"}, {"a", "--", "b"}},
      {{"-f", "--", "--", "-d"}, {"-f", "--", "--", "-d"}, {"--", "-d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseClean(c.args, kWindowsPathRules);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Args, c.canonical);
    EXPECT_EQ(got->Paths, c.paths);
  }
}

// Operands are refused after "--" as well as before it, and a lower-case drive letter is refused
// like "C:". In "-fz" the accepted "f" does not save the cluster; the message names "z" alone.
TEST(ParseClean, NamesTheArgumentItRefuses) {
  const struct {
    Strings args;
    const char* message;
  } cases[] = {
      {{"-e"}, "option '-e' requires a value"},
      {{"--exclude"}, "option '--exclude' requires a value"},
      {{"-i"}, "unsupported option -- 'i'"},
      {{"-fz"}, "unsupported option -- 'z'"},
      // The character, not one byte of it, and never an invalid byte in the message.
      {{"-f\xc3\xa9"}, "unsupported option -- '\xc3\xa9'"},
      {{"-\xff"}, "unsupported option -- '\xef\xbf\xbd'"},
      {{"--interactive"}, "unsupported option '--interactive'"},
      {{"/tmp/x"}, "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: /tmp/x"},
      {{"--", "/x"}, "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: /x"},
      {{"C:"}, "drive-relative path is unsupported; use an absolute or ordinary relative path: C:"},
      {{"-n", "c:dir"}, "drive-relative path is unsupported; use an absolute or ordinary relative path: c:dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseClean(c.args, kWindowsPathRules);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Under POSIX rules a "/"-rooted pathspec is an ordinary absolute path and "C:dir" an ordinary
// name; the options are read as under Windows rules.
TEST(ParseClean, PosixRulesTakeAbsoluteAndColonPathspecs) {
  const struct {
    Strings args;
    Strings paths;
  } cases[] = {
      {{"-f", "/tmp/x"}, {"/tmp/x"}},
      {{"-f", "--", "/x"}, {"/x"}},
      {{"-n", "C:", "c:dir", "a. "}, {"C:", "c:dir", "a. "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseClean(c.args, kPosixPathRules);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Paths, c.paths);
    // The options are already single letters, so the canonical list equals the input.
    EXPECT_EQ(got->Args, c.args);
    // Each row holds a path that Windows rules refuse; in the last one "C:" already ends the
    // parse.
    EXPECT_FALSE(ParseClean(c.args, kWindowsPathRules).has_value());
  }
  // The cluster fails before "/x" is looked at, and the invalid byte is shown as U+FFFD, whose
  // UTF-8 bytes are EF BF BD.
  auto bad = ParseClean(Strings{"-f\xff", "/x"}, kPosixPathRules);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported option -- '\xef\xbf\xbd'");
}

}  // namespace
}  // namespace yeld::guardrm
