/*
 * Checks the naming helpers with tables of inputs and expected texts, without an engine or a
 * ledger. The path cases are built with the platform's own separator, so the same tables serve
 * POSIX and Windows. The session cases compare stems with each other and by position, relying on
 * the 12-digit project key and the dash that start each stem.
 */
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pathutil/pathutil.h"
#include "registration/engine.h"

namespace yeld::registration {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Joins the parts under a fixed absolute root; an empty list gives the root itself. The paths need
// not exist, as the functions tested here work on text.
std::string P(std::initializer_list<std::string_view> parts) {
  std::string out = pathutil::Separator() == '/' ? "/p" : "C:\\p";
  for (auto part : parts) out = pathutil::Join({out, part});
  return out;
}

// "builds", "distribution" and "out.log" show that a table name must match the whole component,
// not its start. "Build" matches despite its capital and comes back with it.
TEST(NeverAutomatic, FindsTheShallowestRegenerableComponent) {
  const std::string root = P({});
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {P({"web", "node_modules", "left-pad"}), P({"web", "node_modules"})},
      {P({"Build", "Output", "x.txt"}), P({"Build"})},
      {P({"src", "app.tsbuildinfo"}), P({"src", "app.tsbuildinfo"})},
      {P({"src", "module.PYC"}), P({"src", "module.PYC"})},
      {P({"node_modules", "dist"}), P({"node_modules"})},
      {P({"a", "__pycache__", "m.pyc"}), P({"a", "__pycache__"})},
      {root, ""},
      {P({"builds", "x"}), ""},
      {P({"distribution"}), ""},
      {P({"out.log"}), ""},
      {P({"src", "main.cc"}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NeverAutomatic(root, c.path), c.want) << c.path;
}

TEST(NeverAutomatic, JudgesNothingOutsideTheRoot) {
  const std::string other = pathutil::Separator() == '/' ? "/q/dist" : "D:\\q\\dist";
  EXPECT_EQ(NeverAutomatic(P({}), other), "");
  // A sibling whose name starts with the root's is outside it too.
  EXPECT_EQ(NeverAutomatic(P({}), P({}) + "x" + pathutil::Separator() + "dist"), "");
}

// Eight days is not a whole number of weeks and stays "8d", and 90 minutes is not a whole number
// of hours and stays "90m".
TEST(FormatLifespan, TakesTheLargestUnitThatDividesExactly) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {hours(24 * 14), "2w"}, {hours(24 * 7), "1w"}, {hours(24 * 8), "8d"},
      {hours(36), "36h"},     {hours(25), "25h"},    {minutes(90), "90m"},
      {minutes(61), "61m"},   {seconds(90), "90s"},  {seconds(61), "61s"},
      {milliseconds(1500), "1s"}, {Duration::zero(), "0w"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLifespan(c.d), c.want) << c.d.count();
}

// The name of six non-ASCII bytes is a single run: it becomes one dash, which is trimmed away, and
// the fallback "tmp" is left.
TEST(CleanTempName, ReplacesRunsAndTrims) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"My Screens/2024", "My-Screens-2024"},
      {"tmp", "tmp"},
      {"../x", "x"},
      {"..", "tmp"},
      {"", "tmp"},
      {"-._-", "_"},
      {"-.-", "tmp"},
      {"\xe7\x9f\xb3\xe5\x86\xa2", "tmp"},
      {"a  b..c", "a-b..c"},
      {".hidden.", "hidden"},
      {"x/../../y", "x-..-..-y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanTempName(c.name), c.want) << c.name;
    // Checked for every input because MkTemp joins the result to a parent folder, where a
    // separator would add a level.
    EXPECT_EQ(CleanTempName(c.name).find_first_of("/\\"), std::string::npos);
  }
}

TEST(SessionStem, KeepsShortSafeSessionsAndDigestsTheRest) {
  const std::string project = P({});
  const std::string plain = SessionStem(project, "claude-42_a");
  ASSERT_EQ(plain.size(), 12 + 1 + std::string("claude-42_a").size());
  EXPECT_EQ(plain.substr(12), "-claude-42_a");
  // An empty session is valid and leaves just the key and its dash.
  EXPECT_EQ(SessionStem(project, "").substr(12), "-");

  // Sessions differing only in the characters cleaning replaces get files of their own.
  std::set<std::string> stems;
  // All five clean to "a_b", but only the literal "a_b" had nothing replaced and stays plain; the
  // other four carry digests of their raw text.
  for (const char* s : {"a:b", "a/b", "a_b", "a b", "a::b"}) stems.insert(SessionStem(project, s));
  EXPECT_EQ(stems.size(), 5u);
  // Skipping the 12-digit key, the 14 characters are the dash, the 12 of the cleaned session and
  // the dot before the digest.
  EXPECT_EQ(SessionStem(project, "agent:42/a b").substr(12, 14), "-agent_42_a_b.");

  // A session of the longest legal length still names a file that fits.
  const std::string longest(4096, 'a');
  const std::string stem = SessionStem(project, longest);
  // 255 bytes is a common limit for one file name. The stem has 94 characters here, 102 with the
  // suffix.
  EXPECT_LE(stem.size() + std::string(".cleanup").size(), 255u);
  // Both sessions shorten to the same 64 letters, so only the digest of the full text can tell
  // them apart.
  EXPECT_NE(stem, SessionStem(project, longest.substr(0, 4095)));
  // A 64-byte safe session is kept as it is; one byte more is digested.
  EXPECT_EQ(SessionStem(project, std::string(64, 'b')).substr(13), std::string(64, 'b'));
  EXPECT_NE(SessionStem(project, std::string(65, 'b')).substr(13), std::string(65, 'b'));
  // The same project under another spelling of its path has the same stem.
  EXPECT_EQ(SessionStem(project + pathutil::Separator(), "s"), SessionStem(project, "s"));
}

}  // namespace
}  // namespace yeld::registration
