/*
 * Runs the real runner against child programs that live in this same test binary, and checks path
 * lookup and the quoting helpers on tables of cases. ChildCommand builds a command that starts the
 * binary again with a child's name; the child reports through its output and exit status, and the
 * test compares that with what was sent. Children get a nearly empty environment, so whatever a
 * test wants them to see has to be added to cmd.env.
 */
#include "procrun/procrun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::procrun {
namespace {

using namespace std::chrono_literals;

// Writes each argument followed by a NUL to standard output, a note to standard error, and
// exits with the status named by the variable CHILD_EXIT.
YELD_CHILD(echo_args) {
  // A NUL cannot occur inside a program argument, so it separates them without doubt: empty
  // arguments and ones with spaces or tabs survive the trip back through SplitNul.
  for (const auto& a : args) {
    std::fwrite(a.data(), 1, a.size(), stdout);
    std::fputc('\0', stdout);
  }
  std::fputs("to stderr\n", stderr);
  const char* code = std::getenv("CHILD_EXIT");
  return code ? std::atoi(code) : 0;
}

YELD_CHILD(print_env) {
  for (const auto& name : args) {
    const char* v = std::getenv(name.c_str());
    std::printf("%s=%s\n", name.c_str(), v ? v : "<unset>");
  }
  return 0;
}

// Reads to end of file before writing a byte, so it hangs unless the runner closes the pipe after
// the last input byte.
YELD_CHILD(copy_stdin) {
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, n);
  std::fwrite(all.data(), 1, all.size(), stdout);
  return 0;
}

YELD_CHILD(sleep_long) {
  std::fputs("started\n", stdout);
  // Standard output is fully buffered on a pipe; without the flush the text would be lost with the
  // killed child.
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  return 0;
}

Command ChildCommand(const std::string& name, std::vector<std::string> args) {
  auto self = SelfExecutable();
  EXPECT_TRUE(self.has_value());
  Command cmd;
  cmd.path = self.value_or("");
  cmd.args = {"--yeld-test-child", name};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // Windows programs need SystemRoot to start; everything else stays out.
  MapEnv env;
  if (auto root = ProcessEnv().Lookup("SystemRoot")) env.Set("SystemRoot", *root);
  cmd.env = env.Entries();
  return cmd;
}

// Undoes echo_args: "x", NUL, NUL gives "x" and an empty string. Text after the last NUL is
// dropped.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(Runner, ArgumentsArriveExactlyAsGiven) {
  std::vector<std::string> args = {"plain",  "two words", "",          "quote\"inside",
                                   "tail\\", "a\\\\\"b",  "trail \\\\", "\t",
                                   "%PATH%",  "$HOME;|&<>", "\\\\server\\x y\\"};
  Output out = RealRunner().Run(Context(), ChildCommand("echo_args", args));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(SplitNul(out.out), args);
  EXPECT_EQ(out.err.substr(0, 9), "to stderr");
}

TEST(Runner, ChildSeesOnlyTheGivenEnvironment) {
  Command cmd = ChildCommand("print_env", {"YELD_PROCRUN_GIVEN", "YELD_PROCRUN_HIDDEN"});
  MapEnv env = MapEnv::From(MapEnv());
  for (const auto& e : cmd.env) {
    auto eq = e.find('=');
    env.Set(e.substr(0, eq), e.substr(eq + 1));
  }
  env.Set("YELD_PROCRUN_GIVEN", "given value");
  cmd.env = env.Entries();
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_FALSE(out.error) << out.error.Message();
  std::string text = out.out;
  std::erase(text, '\r');
  EXPECT_EQ(text, "YELD_PROCRUN_GIVEN=given value\nYELD_PROCRUN_HIDDEN=<unset>\n");
}

TEST(Runner, NonZeroExitIsAnExitErrorCarryingStandardError) {
  Command cmd = ChildCommand("echo_args", {"x"});
  // echo_args turns this into its exit status and still writes x first: a failing program's output
  // must be kept next to the error.
  cmd.env.push_back("CHILD_EXIT=3");
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.Message(), "exit status 3");
  const ExitError* exit = As<ExitError>(out.error);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->stderr_text.substr(0, 9), "to stderr");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(SplitNul(out.out), std::vector<std::string>{"x"});
}

TEST(Runner, StandardInputIsWrittenAndClosed) {
  Command cmd = ChildCommand("copy_stdin", {});
  // At 200003 bytes the input outgrows a usual 64 KiB pipe buffer, so it takes several writes, and
  // the echoed copy several reads while the child is still writing.
  cmd.input = std::string(200000, 'z') + "end";
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.out, cmd.input);
}

// A bound on the output keeps the first bytes of a stream and says that it cut the rest; output
// within the bound is kept whole and not called cut.
TEST(Runner, OutputBeyondItsBoundIsDroppedAndSaidToBeCut) {
  const std::string input = std::string(200000, 'z') + "end";
  // A bound of 0 means no limit. One equal to the 200003 bytes of input cuts nothing; 1000 keeps
  // 1000 bytes, and the run still succeeds.
  const struct {
    std::size_t bound;
    std::size_t kept;
    bool cut;
  } cases[] = {{0, input.size(), false}, {input.size(), input.size(), false}, {1000, 1000, true}};
  for (const auto& c : cases) {
    Command cmd = ChildCommand("copy_stdin", {});
    cmd.input = input;
    cmd.max_output = c.bound;
    Output out = RealRunner().Run(Context(), cmd);
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(out.out, input.substr(0, c.kept)) << c.bound;
    EXPECT_EQ(out.out_cut, c.cut) << c.bound;
    EXPECT_FALSE(out.err_cut) << c.bound;
  }
}

TEST(Runner, TimeLimitStopsTheChild) {
  Command cmd = ChildCommand("sleep_long", {});
  // Long enough for the child to have started and spoken on a loaded machine (or under Wine),
  // far short of its minute of sleep.
  cmd.timeout = 5s;
  auto start = std::chrono::steady_clock::now();
  Output out = RealRunner().Run(Context(), cmd);
  EXPECT_TRUE(Is(out.error, ErrDeadlineExceeded)) << out.error.Message();
  // Lies between the 5s timeout and the child's 60s sleep, so passing shows that the child did not
  // run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(out.out.substr(0, 7), "started");
}

TEST(Runner, CancelledContextStopsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The delay lets Run get under way; had the cancel come earlier, Run would return the same error
  // from its check at the start. Destroying the thread unjoined would terminate the program.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  Output out = RealRunner().Run(ctx, ChildCommand("sleep_long", {}));
  canceller.join();
  EXPECT_TRUE(Is(out.error, ErrCanceled)) << out.error.Message();
}

TEST(Runner, MissingProgramFailsToStart) {
  Command cmd = ChildCommand("echo_args", {});
  cmd.path = (yeld::testing::TempDir() / "no-such-program").string();
  Output out = RealRunner().Run(Context(), cmd);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(As<ExitError>(out.error), nullptr);
}

TEST(LookPath, SearchesOnlyAbsoluteEntriesOfPath) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self.has_value());
  std::filesystem::path exe(*self);
  std::string dir = exe.parent_path().string();
  std::string sep = EnvNamesIgnoreCase() ? ";" : ":";
  std::string name = exe.stem().string();

  // The relative and the empty entry come first and must be passed over before dir is reached. The
  // name is the stem, so on Windows the lookup has to add .exe itself.
  MapEnv env{{"PATH", std::string("relative") + sep + sep + dir}};
  auto found = LookPath(name, env);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(std::filesystem::path(*found), exe);

  MapEnv relative_only{{"PATH", "."}};
  std::filesystem::path old = std::filesystem::current_path();
  // From inside dir the entry "." would lead to the program, so a miss proves that relative
  // entries are skipped. The old directory is restored before the ASSERT, which may return early.
  std::filesystem::current_path(dir);
  auto not_found = LookPath(name, relative_only);
  std::filesystem::current_path(old);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_TRUE(Is(not_found.error(), ErrNotFound));
  EXPECT_EQ(not_found.error().Message(),
            "exec: \"" + name + "\": " + ErrNotFound.Message());
}

// PowerShell ends a single-quoted string at any of its four typographic single quotes as at the
// ASCII one; each is doubled, and nothing else is touched.
TEST(QuotePowerShell, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\yeld.exe", "'C:\\Program Files\\yeld.exe'"},
      {"it's", "'it''s'"},
      {"O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"\u2018a\u201A\u201B", "'\u2018\u2018a\u201A\u201A\u201B\u201B'"},
      // Neighbours of the quotes in UTF-8 (U+2017, U+201C) and a cut-off sequence stay as they are.
      {"\u2017\u201C", "'\u2017\u201C'"},
      {"x\xE2\x80", "'x\xE2\x80'"},
      {"$env:x `n", "'$env:x `n'"},
      {"a $(x) it's \u2019q", "'a $(x) it''s \u2019\u2019q'"},
  };
  // The four quotes U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B, so the third byte
  // decides: 97 and 9C are left alone, and E2 80 without a third byte is no quote.
  for (const auto& c : cases) EXPECT_EQ(QuotePowerShell(c.in), c.want) << c.in;
}

// Between single quotes a POSIX shell expands nothing; a quote inside ends the word, so it is
// given escaped between two quoted parts.
TEST(QuotePOSIX, ExpandsNothingAndEscapesOnlyTheQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"a $(rm -rf ~) `x` it's", "'a $(rm -rf ~) `x` it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"back\\slash\nline", "'back\\slash\nline'"},
  };
  // Each inner quote becomes four characters: close, backslash, quote, reopen. Two quotes alone
  // thus give the outer pair with two such groups between.
  for (const auto& c : cases) EXPECT_EQ(QuotePOSIX(c.in), c.want) << c.in;
}

TEST(WSLExecutable, MountsTheDriveAndQuotesThePath) {
  // The drive letter is lowered and becomes a directory under /mnt, and backslashes turn into
  // slashes. A network share, a bare name or a digit before the colon gives an empty string.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\it's\\yeld.exe", "'/mnt/c/it'\\''s/yeld.exe'"},
      {"C:\\Program Files\\yeld\\yeld.exe", "'/mnt/c/Program Files/yeld/yeld.exe'"},
      {"d:/tools/yeld.exe", "'/mnt/d/tools/yeld.exe'"},
      {"\\\\server\\share\\yeld.exe", ""},
      {"yeld.exe", ""},
      {"1:\\yeld.exe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WSLExecutable(c.path), c.want) << c.path;
}

TEST(QuoteWindowsArg, FollowsTheStandardRules) {
  // Backslashes are doubled only before a quote, the closing one included: a\"b becomes a\\\"b,
  // while a\b stays. An argument that needs no surrounding quotes keeps its trailing backslash
  // single.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"no space\\\\", "\"no space\\\\\\\\\""},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.in;
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\Git\\git.exe", {"-C", "x y", ""}),
            "\"C:\\Program Files\\Git\\git.exe\" -C \"x y\" \"\"");
}

}  // namespace
}  // namespace yeld::procrun
