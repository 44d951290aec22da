/*
 * Checks ParseRemove and the two segment helpers against tables of arguments and paths. The first
 * two tests use the Windows rules, which refuse more operand shapes; the third runs the same
 * parser under POSIX rules and then under Windows rules to show the difference. The rules are
 * passed explicitly in each call, so the results do not depend on the system the tests run on.
 * Environment variables come from a MapEnv, not from the real process.
 */
#include "guardrm/remove.h"

#include <gtest/gtest.h>

namespace yeld::guardrm {
namespace {

using Strings = std::vector<std::string>;

// The expected options in the order in which the rows list them: recursive, force, dir, verbose,
// help, then the operands.
struct Parsed {
  bool recursive = false, force = false, dir = false, verbose = false, help = false;
  Strings paths;
};

// Options may follow operands unless POSIXLY_CORRECT is set: {"a", "-r"} gives recursive with one
// operand, or with the variable two operands and no flag. The rmdir rows expect dir to be true
// although no option asks for it, and "-f" alone succeeds with no operands.
TEST(ParseRemove, ReadsTheRmAndRmdirGrammars) {
  const struct {
    Strings args;
    bool rmdir;
    bool posixly_correct;
    Parsed want;
  } cases[] = {
      {{"-rf", "a", "b"}, false, false, {true, true, false, false, false, {"a", "b"}}},
      {{"a", "-r"}, false, false, {true, false, false, false, false, {"a"}}},
      {{"a", "-r"}, false, true, {false, false, false, false, false, {"a", "-r"}}},
      {{"--", "-x"}, false, false, {false, false, false, false, false, {"-x"}}},
      {{"--", "a", "--"}, false, false, {false, false, false, false, false, {"a", "--"}}},
      {{"-"}, false, false, {false, false, false, false, false, {"-"}}},
      {{"-f"}, false, false, {false, true, false, false, false, {}}},
      {{"--recursive", "--force", "--dir", "--verbose", "--preserve-root", "x"}, false, false,
       {true, true, true, true, false, {"x"}}},
      {{"-Rdv", "x"}, false, false, {true, false, true, true, false, {"x"}}},
      {{"-v", "x"}, true, false, {false, false, true, true, false, {"x"}}},
      {{"--verbose", "x"}, true, false, {false, false, true, true, false, {"x"}}},
      // --help ends parsing: what follows is not read and no operand is checked.
      {{"/abs", "--help", "-i", "x"}, false, false, {false, false, false, false, true, {"/abs"}}},
      {{"--help"}, true, false, {false, false, true, false, true, {}}},
      {{"C:\\dir", "C:/dir", "./b", "x/.y"}, false, false,
       {false, false, false, false, false, {"C:\\dir", "C:/dir", "./b", "x/.y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.rmdir ? " rmdir" : " rm") +
                 (c.posixly_correct ? " POSIXLY_CORRECT" : ""));
    procrun::MapEnv env;
    // An empty value is enough, since the parser asks only whether the variable is present.
    if (c.posixly_correct) env.Set("POSIXLY_CORRECT", "");
    auto got = ParseRemove(c.args, c.rmdir, env, kWindowsPathRules);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Recursive, c.want.recursive);
    EXPECT_EQ(got->Force, c.want.force);
    EXPECT_EQ(got->Dir, c.want.dir);
    EXPECT_EQ(got->Verbose, c.want.verbose);
    EXPECT_EQ(got->Help, c.want.help);
    EXPECT_EQ(got->Paths, c.want.paths);
  }
}

// The "-r" row followed by a two-byte character shows that a cluster is read by character: the
// message holds the whole character, and the invalid byte FF appears as U+FFFD. For rmdir, an
// option that belongs to rm gets the rmdir wording, while "--parents", known to neither grammar,
// gets the general one. In {"ok", "C:dir"} the first operand passes and the second still fails the
// whole call.
TEST(ParseRemove, RefusesWithTheArgumentInTheMessage) {
  const struct {
    Strings args;
    bool rmdir;
    const char* message;
  } cases[] = {
      {{}, false, "missing operand"},
      {{"-v"}, true, "missing operand"},
      {{"-r"}, false, "missing operand"},
      {{"-i", "x"}, false, "unsupported option -- 'i'"},
      {{"-h"}, false, "unsupported option -- 'h'"},
      {{"-r\xc3\xa9", "x"}, false, "unsupported option -- '\xc3\xa9'"},
      {{"-\xff", "x"}, false, "unsupported option -- '\xef\xbf\xbd'"},
      {{"--interactive", "x"}, false, "unsupported option '--interactive'"},
      {{"--force=yes", "x"}, false, "unsupported option '--force=yes'"},
      {{"-p", "x"}, true, "unsupported rmdir option -- 'p'"},
      {{"-r", "x"}, true, "unsupported rmdir option -- 'r'"},
      {{"--parents", "x"}, true, "unsupported option '--parents'"},
      {{"--force", "x"}, true, "unsupported rmdir option '--force'"},
      {{"--preserve-root", "x"}, true, "unsupported rmdir option '--preserve-root'"},
      {{"/tmp/x"}, false,
       "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: /tmp/x"},
      {{"C:"}, false,
       "drive-relative path is unsupported; use an absolute or ordinary relative path: C:"},
      {{"ok", "C:dir"}, false,
       "drive-relative path is unsupported; use an absolute or ordinary relative path: C:dir"},
      {{"."}, false, "refusing to remove '.' or '..' directory: ."},
      {{".."}, true, "refusing to remove '.' or '..' directory: .."},
      {{"a/.."}, false, "refusing to remove '.' or '..' directory: a/.."},
      {{"x\\.\\"}, false, "refusing to remove '.' or '..' directory: x\\.\\"},
      {{"a./b"}, false, "path has a trailing dot or space: a./b"},
      {{"b "}, false, "path has a trailing dot or space: b "},
  };
  // Left empty, so POSIXLY_CORRECT is unset and options are read in any position.
  const procrun::MapEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.rmdir ? " rmdir" : " rm"));
    auto got = ParseRemove(c.args, c.rmdir, env, kWindowsPathRules);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// The operand shapes the Windows rules refuse are ordinary names under POSIX rules; "." and ".."
// are still refused, but "\\" is a name byte there, not a separator.
TEST(ParseRemove, PosixRulesReadWindowsShapesAsOrdinaryNames) {
  // "x\.\" and "x\.." pass because the backslash is part of the name, so their last segment is the
  // whole operand. "a/.//" loses its trailing slashes first and is then refused as ".".
  const struct {
    std::string operand;
    const char* message;  // empty when the operand is accepted
  } cases[] = {
      {"/tmp/x", ""},
      {"/", ""},
      {"C:", ""},
      {"C:dir", ""},
      {"a./b", ""},
      {"b ", ""},
      {"...", ""},
      {"x\\.\\", ""},
      {"x\\..", ""},
      {".", "refusing to remove '.' or '..' directory: ."},
      {"/tmp/..", "refusing to remove '.' or '..' directory: /tmp/.."},
      {"a/.//", "refusing to remove '.' or '..' directory: a/.//"},
  };
  const procrun::MapEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    // "-r" comes first so that each row also goes through option parsing; the operand is the only
    // path.
    const Strings args = {"-r", c.operand};
    auto got = ParseRemove(args, false, env, kPosixPathRules);
    // An empty message marks a row that has to be accepted, with the operand kept byte for byte.
    if (*c.message == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Paths, Strings{c.operand});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.message);
    }
    // The same operand under Windows rules is refused: the shapes above are Windows shapes.
    EXPECT_FALSE(ParseRemove(args, false, env, kWindowsPathRules).has_value());
  }
}

// Both helpers take no rules and split at either separator, so "a\..\b" has a parent segment on
// any system. "a..b/c" has dots only inside a name and triggers neither helper. "..." is
// ambiguous, since just "." and ".." are excepted, and "x//y /" is caught by the space that ends
// "y ".
TEST(PathSegments, TrailingDotsAndParentSegments) {
  const struct {
    const char* path;
    bool ambiguous;
    bool parent;
  } cases[] = {
      {"a/b", false, false},     {"./b", false, false},  {"../b", false, true},
      {"a\\..\\b", false, true}, {"a..b/c", false, false}, {"a../b", true, false},
      {"x/y.", true, false},     {"x//y /", true, false}, {"...", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AmbiguousWindowsPath(c.path), c.ambiguous);
    EXPECT_EQ(HasParentSegment(c.path), c.parent);
  }
}

}  // namespace
}  // namespace yeld::guardrm
