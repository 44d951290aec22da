/*
 * Holds the Claude helpers to exact results: what is kept of long output, which versions pass,
 * what command text a user is shown, which program the PATH search accepts and how a run ends. The
 * search and run cases work on real files, links and a shell script in temporary directories. They
 * also change state that the whole process shares, the working directory and the value behind
 * ClaudeTimeout(), and put the old value back afterwards. Many error messages are compared in
 * full, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "integrate/blocks/claude.h"
#include "support/temp_dir.h"

namespace yeld::integrate::blocks {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The letters repeat every 26 bytes, so a cut that is off by one byte shows up as a mismatch.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(ClaudeOutput, KeepsTheHeadAndTailAndCountsWhatIsLeftOut) {
  const std::string big = pattern(100000);
  // The result must not depend on how the bytes arrive: in one write, in many of 7 bytes, or in
  // writes of 40000, where the first already runs past the 32768-byte head.
  for (size_t chunk : {size_t{100000}, size_t{7}, size_t{40000}}) {
    ClaudeOutput out;
    for (size_t at = 0; at < big.size(); at += chunk) out.Write(std::string_view(big).substr(at, chunk));
    // The first and last 32768 bytes stay, so 100000 - 65536 = 34464 are reported as left out.
    EXPECT_EQ(out.Bytes(), big.substr(0, 32768) + "\n... omitting 34464 bytes ...\n" + big.substr(100000 - 32768))
        << chunk;
  }
  ClaudeOutput exact;
  // 65536 is exactly head plus tail, so nothing is left out and no marker may appear.
  exact.Write(pattern(65536));
  EXPECT_EQ(exact.Bytes(), pattern(65536));
}

// The lowest version admitted is 2.1.318, and parts compare as numbers in order: 2.2.0 passes
// while 2.0.999 does not. Surrounding whitespace and the exact suffix "(Claude Code)" are
// accepted; a prefix, another suffix or a second line is not. The 20-digit major number does not
// fit in 64 bits and has to be refused, not wrapped.
TEST(ClaudeVersion, AdmitsOnlyAVersionWithConfigurationLocking) {
  const std::pair<std::string, bool> cases[] = {
      {"2.1.318", true},        {"2.1.318 (Claude Code)", true}, {"  2.1.318 (Claude Code)\n", true},
      {"2.2.0", true},          {"3.0.0", true},                 {"2.1.317", false},
      {"2.0.999", false},       {"1.9.999", false},              {"v2.1.318", false},
      {"2.1.318-beta", false},  {"2.1.318\n2.1.318", false},     {"2.1", false},
      {"2.1.318 (Claude)", false}, {"99999999999999999999.0.0", false}, {"", false},
  };
  for (const auto& [output, ok] : cases) EXPECT_EQ(ClaudeHasConfigLock(output), ok) << output;
}

TEST(ClaudeCommandText, IsWhatAUserPastesIntoAShell) {
  EXPECT_EQ(CommandText({"claude", "mcp", "remove", "--scope", "user", "velmoria"}),
            "'claude' 'mcp' 'remove' '--scope' 'user' 'velmoria'");
  // The environment comes out sorted by name, A before B, although the JSON has B first. The
  // single quote in the path closes the quoted word, adds an escaped quote and opens the word
  // again.
  EXPECT_EQ(CommandText({"claude", "mcp", "add-json", "--scope", "user", "velmoria",
                         R"({"type":"stdio","command":"/opt/it's/yeld","args":["mcp"],"env":{"B":"2","A":"1"}})"}),
            "'claude' 'mcp' 'add' '--scope' 'user' '-e' 'A=1' '-e' 'B=2' '--transport' 'stdio' 'velmoria' '--' "
            "'/opt/it'\\''s/yeld' 'mcp'");
  // What the "add" form cannot carry keeps the JSON argument.
  for (const std::string entry : {R"({"type":"stdio","command":"/y","args":["mcp"],"env":{"A":"say \"hi\""}})",
                                  R"({"type":"sse","command":"/y"})", R"({"command":"/y","cwd":"/"})", "[1]"}) {
    EXPECT_EQ(CommandText({"claude", "mcp", "add-json", "--scope", "user", "velmoria", entry}),
              "'claude' 'mcp' 'add-json' '--scope' 'user' 'velmoria' '" + entry + "'");
  }
}

// The working directory is the process's: each case moves into it and back.
class ClaudeSearch : public ::testing::Test {
 protected:
  void SetUp() override { start = fsys::current_path(); }
  // TearDown runs before the fixture's members are destroyed, so the process has already left dir
  // by the time dir goes away.
  void TearDown() override { fsys::current_path(start); }
  std::string program(const fsys::path& dir) {
    fsys::create_directories(dir);
    const fsys::path p = dir / "claude";
    WriteFileBytes(p, "#!/bin/sh\n");
    // owner_all replaces the whole mode with 0700, so the file is executable whatever mode it was
    // written with.
    fsys::permissions(p, fsys::perms::owner_all);
    return p.string();
  }
  Result<std::string> resolve(const std::string& path) { return ResolveClaudeExecutable(procrun::MapEnv{{"PATH", path}}); }
  fsys::path start;
  yeld::testing::TempDir dir;
};

TEST_F(ClaudeSearch, FindsTheProgramOnAbsolutePathEntriesOnly) {
  const std::string bin = program(dir / "bin");
  fsys::create_directories(dir / "elsewhere");
  fsys::current_path(dir / "elsewhere");
  // The "empty" directory is never created, so the search has to go on past an entry that does not
  // exist.
  EXPECT_EQ(*resolve((dir / "empty").string() + ":" + (dir / "bin").string()), bin);
  // Through a link, the program itself is what runs.
  fsys::create_directories(dir / "links");
  fsys::create_symlink(bin, dir / "links" / "claude");
  EXPECT_EQ(*resolve((dir / "links").string()), bin);
  // This PATH splits into four entries. The three that are not absolute are reported in order, the
  // empty one included; the absolute one merely lacks the program and adds nothing to the message.
  EXPECT_EQ(resolve(".:relative::" + (dir / "none").string()).error().Message(),
            "refusing non-absolute PATH entry \".\"; refusing non-absolute PATH entry \"relative\"; refusing "
            "non-absolute PATH entry \"\"");
  EXPECT_EQ(resolve((dir / "none").string()).error().Message(), "could not find a claude program on PATH");
}

TEST_F(ClaudeSearch, RefusesAProgramInsideTheWorkingDirectoryOrItsProject) {
  const fsys::path proj = dir / "proj";
  // The .git directory makes proj the project root, so the refused area is larger than the working
  // directory, proj/src.
  fsys::create_directories(proj / ".git");
  fsys::create_directories(proj / "src" / "deep");
  const std::string below = program(proj / "src" / "deep" / "bin");
  const std::string beside = program(proj / "tools");
  fsys::current_path(proj / "src");
  const std::string here = (proj / "src").string();
  // This program lies under the working directory itself, so the message names that directory and
  // adds the advice to run from elsewhere; the next one is only inside the project and gets no
  // advice.
  EXPECT_EQ(resolve((proj / "src" / "deep" / "bin").string()).error().Message(),
            fmt::format("refusing Claude executable \"{}\": inside the current directory or Git project \"{}\" via "
                        "\"{}\"; run yeld init from a directory that does not contain your Claude installation",
                        below, here, here));
  EXPECT_EQ(resolve((proj / "tools").string()).error().Message(),
            fmt::format("refusing Claude executable \"{}\": inside the current directory or Git project \"{}\" via "
                        "\"{}\"",
                        beside, proj.string(), proj.string()));
  // A link from outside to a program inside is refused by its final path.
  fsys::create_directories(dir / "out");
  fsys::create_symlink(beside, dir / "out" / "claude");
  EXPECT_NE(resolve((dir / "out").string()).error().Message().find("inside the current directory or Git project"),
            std::string::npos);
  // A second name of the program may lie inside; it cannot be listed on Linux, so it is refused.
  const std::string outside = program(dir / "other");
  // The link raises the file's link count to 2, which is what ClaudeHardlinkNames refuses.
  // Removing it brings the count back to 1, and the same path is accepted again.
  fsys::create_hard_link(outside, proj / "copy");
  EXPECT_NE(resolve((dir / "other").string()).error().Message().find("which cannot be listed"), std::string::npos);
  fsys::remove(proj / "copy");
  EXPECT_EQ(*resolve((dir / "other").string()), outside);
  // From the volume root every program on it is inside.
  fsys::current_path("/");
  EXPECT_NE(resolve((dir / "other").string()).error().Message().find("via \"/\""), std::string::npos);
  EXPECT_EQ(CheckedClaudeExecutable("relative/claude").error().Message(),
            "refusing Claude executable \"relative/claude\": path is not absolute");
}

TEST(ClaudeRun, CapturesBothStreamsAndEndsTheWholeGroupAtTheDeadline) {
  yeld::testing::TempDir dir;
  const fsys::path script = dir / "claude";
  const std::string pidFile = (dir / "child.pid").string();
  // Both streams are written first. A numeric argument then becomes the exit status, while "hang"
  // starts a background sleep, records its process id and waits for it.
  WriteFileBytes(script, "#!/bin/sh\necho out; echo err >&2\n[ \"$1\" = hang ] || exit \"$1\"\nsleep 60 &\necho $! > " +
                             pidFile + "\nwait\n");
  fsys::permissions(script, fsys::perms::owner_all);
  procrun::MapEnv env{{"PATH", "/usr/bin:/bin"}};
  ClaudeRun ok = RunClaude(script.string(), {"0"}, env);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.output, "out\nerr\n");
  ClaudeRun failed = RunClaude(script.string(), {"3"}, env);
  EXPECT_EQ(failed.err.Message(), "exit status 3");
  EXPECT_EQ(failed.output, "out\nerr\n");
  auto saved = ClaudeTimeout();
  // RunClaude reads the timeout when it sets its deadline, so the short value must be in place
  // before the call and is restored right after it.
  ClaudeTimeout() = std::chrono::milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  ClaudeRun hung = RunClaude(script.string(), {"hang"}, env);
  ClaudeTimeout() = saved;
  // Five seconds is far below the 60-second sleep, so passing shows that the run did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(hung.err.Message(), "context deadline exceeded");
  EXPECT_EQ(hung.output, "out\nerr\n");
  const std::string child = ReadFileBytes(pidFile);
  auto alive = [&] {
    // A zombie waiting for its new parent to reap it has ended too.
    const std::string stat = ReadFileBytes("/proc/" + child.substr(0, child.find('\n')) + "/stat");
    // In /proc/<pid>/stat the state letter follows the program name in parentheses, hence the
    // search for ") Z ". An empty read counts as a process that is gone.
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  // The killed sleep is not a child of this process and may take a moment to disappear, so the
  // check is repeated for up to 100 * 10 ms, one second.
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive()) << "the program's own child outlived the run";
  // Here the fork succeeds and exec fails, so the error arises from the child's exit status 127.
  EXPECT_TRUE(RunClaude((dir / "missing").string(), {}, env).err);
}

}  // namespace
}  // namespace yeld::integrate::blocks
