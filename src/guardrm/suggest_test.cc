/*
 * Checks the translation by exact text: the tables for SuggestWithSummary pair a command and a
 * context with the full replaced command or the full refusal, so a row also pins which check
 * answers first. The Context builders feed Case rows, and Check runs them. The glob tests use a
 * real temporary folder for the whole path, and FakeNames with a made-up clock for the entry and
 * time limits. WSLMountedPath and ReferencedPaths are tested directly with small tables of their
 * own.
 */
#include "guardrm/suggest.h"

#include <fmt/format.h>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::guardrm {
namespace {

// The tables are read under Windows rules on every system, unless a case says otherwise.
Context Bash() {
  // Executable and Cwd stay empty: expected commands therefore start with the fallback yeld, and a
  // leading glob before -- has no folder to be checked against.
  Context c;
  c.Shell = "bash";
  c.Rules = kWindowsPathRules;
  return c;
}
Context PowerShell() {
  Context c;
  c.Shell = "powershell";
  c.Rules = kWindowsPathRules;
  return c;
}
Context Wsl() {
  // Built on Bash because SuggestWithSummary refuses WSL with any other shell before it reads the
  // command.
  Context c = Bash();
  c.WSL = true;
  return c;
}
Context Declared(std::string shell) {
  Context c;
  c.Shell = std::move(shell);
  c.DeclaredShell = true;
  c.Rules = kWindowsPathRules;
  return c;
}
Context Under(PathRules rules, Context c) {
  // Works on a copy, so one context from a table can be run under both rule sets.
  c.Rules = rules;
  return c;
}

struct Case {
  std::string command;
  Context ctx;
  std::string want;  // the equivalent, or the refusal when refused is set
  bool refused = false;
};

Case Ok(std::string cmd, Context ctx, std::string want) { return {std::move(cmd), std::move(ctx), std::move(want), false}; }
Case No(std::string cmd, Context ctx, std::string why) { return {std::move(cmd), std::move(ctx), std::move(why), true}; }

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The rows share the assertions below, so without the trace a failure would not say which
    // command and context it came from.
    SCOPED_TRACE(c.ctx.Shell + (c.ctx.WSL ? " wsl" : "") + (c.ctx.DeclaredShell ? " declared" : "") +
                 (c.ctx.Rules.windows ? " windows" : " posix") + ": " + c.command);
    const Suggestion s = SuggestWithSummary(c.command, c.ctx);
    if (c.refused) {
      EXPECT_EQ(s.Reason, c.want);
    } else {
      // Testing for an empty reason first puts the text of an unexpected refusal into the failure
      // output.
      EXPECT_EQ(s.Reason, "");
      EXPECT_EQ(s.Command, c.want);
    }
  }
}

TEST(SuggestWithSummary, TranslatesBashDeletions) {
  Check({
      Ok("rm -rf build", Bash(), "yeld rm -rf build"),
      Ok("cd src && rm -r out", Bash(), "cd src && yeld rm -r out"),
      Ok("cd 'my src' && rm -r out  # tidy", Bash(), "cd 'my src' && yeld rm -r out  # tidy"),
      Ok("rm -- -f", Bash(), "yeld rm -- -f"),
      Ok("rm 'a b' \"c\"", Bash(), "yeld rm 'a b' \"c\""),
      Ok("rmdir -v empty", Bash(), "yeld rmdir -v empty"),
      Ok("rm -- $X", Bash(), "yeld rm -- $X"),
      Ok("git clean -fdx", Bash(), "yeld git-clean -fdx"),
      Ok("git   clean -f -- a", Bash(), "yeld git-clean -f -- a"),
      Ok("rm sub/*.log", Bash(), "yeld rm sub/*.log"),
      Ok("rm -- *.log", Bash(), "yeld rm -- *.log"),
      Ok("docker volume rm data cache", Bash(), "yeld bury --docker-volume data cache"),
      Ok("docker volume rm -- data", Bash(), "yeld bury --docker-volume -- data"),
  });
}

// The reasons show the order of the checks. sudo podman volume rm data is refused for sudo, as the
// command structure is judged before podman; rm a; rm b fails at the first rm, since another
// statement follows it. In rm a -- b the -- comes after an operand and so counts as a late option.
TEST(SuggestWithSummary, RefusesBashCommandsWithoutOneMeaning) {
  // Rows that expect no supported deletion command were read without a refusal but gave no
  // replacement: help, a dry run, git status, docker volume prune. The Docker name a is refused
  // for having one character, and 'x y' for its space although the quotes make it one word.
  Check({
      No("rm a; rm b", Bash(), "deletion must be the final command segment"),
      No("echo x && rm a", Bash(), "only literal cd statements may precede deletion"),
      No("cd -P x && rm a", Bash(), "only literal cd statements may precede deletion"),
      No("cd a b && rm a", Bash(), "only literal cd statements may precede deletion"),
      No("/bin/rm x", Bash(), "path-qualified rm is unsupported"),
      No("sudo rm x", Bash(), "unsupported command structure: sudo"),
      No("/usr/bin/env rm x", Bash(), "unsupported command structure: /usr/bin/env"),
      No("xargs rm", Bash(), "unsupported command structure: xargs"),
      No("\"rm\" x", Bash(), "dynamic or quoted command word"),
      No("$RM x", Bash(), "dynamic or quoted command word"),
      No("rm a -f", Bash(), "options after operands depend on POSIXLY_CORRECT"),
      No("rm a -- b", Bash(), "options after operands depend on POSIXLY_CORRECT"),
      No("rm $X", Bash(), "dynamic argument before -- may expand into options"),
      No("rm ~/x", Bash(), "dynamic argument before -- may expand into options"),
      No("rm --help", Bash(), "no supported deletion command"),
      No("git clean -n", Bash(), "no supported deletion command"),
      No("git status", Bash(), "no supported deletion command"),
      No("git", Bash(), "no supported deletion command"),
      No("ls", Bash(), "no supported deletion command"),
      No("git -C repo clean -fd", Bash(), "git prefix options or dynamic subcommand"),
      No("git \"$C\" clean", Bash(), "git prefix options or dynamic subcommand"),
      No("git clean -i", Bash(), "unsupported option -- 'i'"),
      No("rm -i x", Bash(), "unsupported option -- 'i'"),
      No("rm", Bash(), "missing operand"),
      No("rmdir -p a", Bash(), "unsupported rmdir option -- 'p'"),
      No("rm /tmp/x", Bash(),
         "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: /tmp/x"),
      No("git clean -f 'a. '", Bash(), "path has a trailing dot or space"),
      No("rm \xe2\x80\x93rf x", Bash(), "Unicode dash parameter prefixes are unsupported"),
      No("rm a\r", Bash(), "carriage returns are unsupported in bash"),
      No("rm a || true", Bash(), "only &&, ; and newline may precede deletion"),
      No("podman volume rm data", Bash(), "Podman volumes and data have no yeld equivalent"),
      No("podman system reset", Bash(), "Podman volumes and data have no yeld equivalent"),
      No("podman-compose down -v", Bash(), "Podman volumes and data have no yeld equivalent"),
      No("sudo podman volume rm data", Bash(), "unsupported command structure: sudo"),
      No("docker volume rm $V", Bash(), "Docker volume names must be explicit"),
      No("docker volume rm a", Bash(), "Docker volume names must be explicit"),
      No("docker volume rm 'x y'", Bash(), "Docker volume names must be explicit"),
      No("docker volume rm v*", Bash(), "Docker volume names must be explicit"),
      No("docker volume rm", Bash(), "no explicit volume names"),
      No("docker volume rm --", Bash(), "no explicit volume names"),
      No("docker volume rm data; ls", Bash(), "deletion must be the final command segment"),
      No("docker volume rm data", Wsl(), "Docker client or shell cannot be verified"),
      No("docker volume rm data", Declared("bash"), "Docker client or shell cannot be verified"),
      No("docker volume prune", Bash(), "no supported deletion command"),
      No("rm x", Context{.Shell = "cmd"}, "unknown shell"),
      No("rm x", Context{.Shell = ""}, "unknown shell"),
  });
}

// RM and del both become remove-item, as PowerShell names are matched without case. cd x;
// Remove-Item y is stopped by the single-statement rule before its cd is judged, while a lone
// Set-Location reaches the location check. 'a[1]' is refused even after -LiteralPath because the
// path test looks at the characters and not at the parameter.
TEST(SuggestWithSummary, TranslatesPowerShellRemoveItem) {
  Check({
      Ok("del 'a b.txt'", PowerShell(), "yeld remove-item 'a b.txt'"),
      Ok("ri -r -fo .\\build", PowerShell(), "yeld remove-item -r -fo .\\build"),
      Ok("Remove-Item -LiteralPath 'C:\\x\\a.txt' -Force", PowerShell(),
         "yeld remove-item -LiteralPath 'C:\\x\\a.txt' -Force"),
      Ok("RM x", PowerShell(), "yeld remove-item x"),
      Ok("git clean -fd", PowerShell(), "yeld git-clean -fd"),
      Ok("docker volume rm data", PowerShell(), "yeld bury --docker-volume data"),
      No("Remove-Item '-x'", PowerShell(), "quoted PowerShell parameter-like path"),
      No("Remove-Item 'it''s'", PowerShell(), "doubled PowerShell quotes are unsupported"),
      No("cd x; Remove-Item y", PowerShell(), "PowerShell requires a single statement"),
      No("Set-Location x", PowerShell(), "PowerShell location or drive changes are unsupported"),
      No("Remove-Item -f x", PowerShell(), "unknown or ambiguous Remove-Item parameter '-f'"),
      No("Remove-Item a,b", PowerShell(), "PowerShell requires one literal filesystem path"),
      No("Remove-Item -LiteralPath 'a[1]'", PowerShell(), "PowerShell requires one literal filesystem path"),
      No("git clean -f '~x'", PowerShell(), "unsupported PowerShell native argument"),
      No("git clean -f a,b", PowerShell(), "unsupported PowerShell native argument"),
      No("git clean -e ''", PowerShell(), "unsupported PowerShell native argument"),
      No("rm x", Context{.Shell = "powershell", .WSL = true},
         "only bash deletion is supported through WSL interop"),
  });
}

// The quoted 'a b' passes for a declared shell, where both dialects read one word, but fails under
// WSL, which wants unquoted arguments. 'it''s' is its in bash and it's in PowerShell. The last row
// is refused by the PowerShell reading itself, before the two dialects are compared, hence its
// different reason.
TEST(SuggestWithSummary, WslAndDeclaredShells) {
  Check({
      Ok("rm -r build", Wsl(), "yeld rm -r build"),
      No("rm \"a b\"", Wsl(), "WSL requires unquoted literal arguments"),
      No("rm ../x", Wsl(), "WSL requires safe relative paths"),
      No("rm ab:c", Wsl(), "WSL requires safe relative paths"),
      No("cd x && rm y", Wsl(), "PowerShell location or drive changes are unsupported"),
      No("git clean -f", Wsl(), "git clean is unsupported through WSL interop"),
      Ok("rm -r build", Declared("bash"), "yeld rm -r build"),
      Ok("rm 'a b'", Declared("bash"), "yeld rm 'a b'"),
      Ok("rm 'a b'", Declared("powershell"), "yeld remove-item 'a b'"),
      No("rm 'it''s'", Declared("bash"), "declared shell command contains ambiguous arguments"),
      No("rm a\\b", Declared("bash"), "declared shell command contains ambiguous arguments"),
      No("rm a,b", Declared("bash"), "declared shell command contains ambiguous arguments"),
      No("rm *.log", Declared("bash"), "declared shell command contains ambiguous arguments"),
      No("rm $x", Declared("powershell"), "dynamic PowerShell argument or literal comma"),
  });
}

TEST(SuggestWithSummary, SummaryAndExecutable) {
  Context ctx = PowerShell();
  // Must not show up in the command: a resolver, when present, wins over this field.
  ctx.Executable = "ignored";
  int calls = 0;
  ctx.ResolveExecutable = [&] {
    ++calls;
    // The call operator and the quotes are part of the answer because the text is inserted without
    // further quoting.
    return std::string("& 'C:\\Program Files\\yeld.exe'");
  };
  Suggestion s = SuggestWithSummary("del 'a b.txt'", ctx);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Command, "& 'C:\\Program Files\\yeld.exe' remove-item 'a b.txt'");
  EXPECT_EQ(s.Summary,
            "the same command with `Remove-Item` replaced by `yeld remove-item` via the installed "
            "executable (all other arguments unchanged)");
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_NE(SuggestWithSummary("ls", ctx).Reason, "");
  EXPECT_EQ(calls, 0) << "the executable is resolved only for a formed replacement";

  // Without a resolver the Executable field goes into the command, while the summary still says
  // yeld.
  Context plain = Bash();
  plain.Executable = "/opt/yeld/bin/yeld";
  s = SuggestWithSummary("git clean -f", plain);
  EXPECT_EQ(s.Command, "/opt/yeld/bin/yeld git-clean -f");
  EXPECT_EQ(s.Summary,
            "the same command with `git clean` replaced by `yeld git-clean` via the installed "
            "executable (all other arguments unchanged)");
  // The replacement's name carries an option here, and the summary must map it back to the three
  // words it replaced.
  s = SuggestWithSummary("docker volume rm data", Bash());
  EXPECT_EQ(s.Summary,
            "the same command with `docker volume rm` replaced by `yeld bury --docker-volume` via "
            "the installed executable (all other arguments unchanged)");
}

// The same commands read under each dialect: what Windows finds ambiguous in a path is ordinary
// under POSIX, and what PowerShell reads in its own way stays refused for a POSIX program.
TEST(SuggestWithSummary, PathShapesFollowTheRules) {
  struct Answer {
    std::string want;
    bool refused;
  };
  const auto Cmd = [](std::string c) { return Answer{std::move(c), false}; };
  const auto Why = [](std::string r) { return Answer{std::move(r), true}; };
  const std::string posix_absolute =
      "POSIX absolute path is ambiguous on Windows; use a drive-qualified or relative path: ";
  const struct {
    std::string command;
    Context ctx;
    // The order matters, as the rows fill these by position: the POSIX answer first, the Windows
    // one second.
    Answer posix, windows;
  } cases[] = {
      {"rm /tmp/x", Bash(), Cmd("yeld rm /tmp/x"), Why(posix_absolute + "/tmp/x")},
      {"cd /work && rm -rf /work/build", Bash(), Cmd("cd /work && yeld rm -rf /work/build"),
       Why(posix_absolute + "/work/build")},
      {"rm -r -- \"$PWD/dir\"", Bash(), Cmd("yeld rm -r -- \"$PWD/dir\""),
       Cmd("yeld rm -r -- \"$PWD/dir\"")},
      {"rmdir /tmp/empty", Bash(), Cmd("yeld rmdir /tmp/empty"), Why(posix_absolute + "/tmp/empty")},
      {"rm C:dir", Bash(), Cmd("yeld rm C:dir"),
       Why("drive-relative path is unsupported; use an absolute or ordinary relative path: C:dir")},
      {"rm 'name.' 'b '", Bash(), Cmd("yeld rm 'name.' 'b '"),
       Why("path has a trailing dot or space: name.")},
      {"rm 'x\\.\\'", Bash(), Cmd("yeld rm 'x\\.\\'"),
       Why("refusing to remove '.' or '..' directory: x\\.\\")},
      {"git clean -f 'a. '", Bash(), Cmd("yeld git-clean -f 'a. '"),
       Why("path has a trailing dot or space")},
      {"git clean -fd /repo/build", Bash(), Cmd("yeld git-clean -fd /repo/build"),
       Why(posix_absolute + "/repo/build")},
      {"Remove-Item -Recurse /tmp/x", PowerShell(), Cmd("yeld remove-item -Recurse /tmp/x"),
       Why(posix_absolute + "/tmp/x")},
      {"del 'a.'", PowerShell(), Cmd("yeld remove-item 'a.'"),
       Why("path has a trailing dot or space: a.")},
      {"ri .\\build", PowerShell(), Why("PowerShell requires one literal filesystem path"),
       Cmd("yeld remove-item .\\build")},
      {"ri 'a\"b'", PowerShell(), Why("PowerShell requires one literal filesystem path"),
       Why("double quote is invalid in a Windows path: a\"b")},
      {"Remove-Item 'C:\\x\\a.txt'", PowerShell(),
       Why("Only filesystem paths are supported: C:\\x\\a.txt"), Cmd("yeld remove-item 'C:\\x\\a.txt'")},
      // Refusals that are not about Windows path shapes hold under both.
      {"rm -r /tmp/..", Bash(), Why("refusing to remove '.' or '..' directory: /tmp/.."),
       Why(posix_absolute + "/tmp/..")},
      {"/bin/rm /tmp/x", Bash(), Why("path-qualified rm is unsupported"),
       Why("path-qualified rm is unsupported")},
      {"rm /tmp/x -f", Bash(), Why("options after operands depend on POSIXLY_CORRECT"),
       Why("options after operands depend on POSIXLY_CORRECT")},
      {"rm -r \"$PWD/dir\"", Bash(), Why("dynamic argument before -- may expand into options"),
       Why("dynamic argument before -- may expand into options")},
      {"rm /tmp/x", Wsl(), Why("WSL requires safe relative paths"),
       Why(posix_absolute + "/tmp/x")},
  };
  for (const auto& c : cases) {
    Check({Case{c.command, Under(kPosixPathRules, c.ctx), c.posix.want, c.posix.refused},
           Case{c.command, Under(kWindowsPathRules, c.ctx), c.windows.want, c.windows.refused}});
  }
}

// The temporary stream closes at the end of the statement, so the file exists before the next
// folder scan.
void Touch(const std::filesystem::path& p) { std::ofstream(p).put('x'); }

TEST(SuggestWithSummary, LeadingGlobsLookAtTheWorkingFolder) {
  yeld::testing::TempDir dir;
  Touch(dir / "a.log");
  Context ctx = Bash();
  ctx.Cwd = dir.str();
  // Each ambiguous row meets one condition: an earlier cd may have left the folder, a slash
  // follows the glob, or no Cwd is known.
  Check({
      Ok("rm *.log", ctx, "yeld rm *.log"),
      No("cd x && rm *.log", ctx, "leading glob location is ambiguous"),
      No("rm */cache", ctx, "leading glob location is ambiguous"),
      No("rm *.log", Bash(), "leading glob location is ambiguous"),
  });
  // The new name does not match *.log, yet rm *.log is now refused: the scan looks at the names it
  // reads, not at what the glob would match.
  Touch(dir / "-rf");
  Check({
      No("rm *.log", ctx, "leading glob before -- may expand into options"),
      Ok("rm -- *.log", ctx, "yeld rm -- *.log"),
      Ok("rm sub/*.log", ctx, "yeld rm sub/*.log"),
  });
  // A folder that cannot be opened gives no names, so the glob passes instead of being refused.
  ctx.Cwd = (dir / "missing").string();
  Check({Ok("rm *.log", ctx, "yeld rm *.log")});
}

// Names handed out in batches, with a clock that moves as the test says.
class FakeNames : public internal::NameBatches {
 public:
  // dash_at counts from zero, so 5000 stands for the 5001st name; a value at or past total means
  // no dash at all.
  FakeNames(std::size_t total, std::size_t dash_at) : total_(total), dash_at_(dash_at) {}
  bool Next(std::size_t max, std::vector<std::string>& names) override {
    asked.push_back(max);
    for (std::size_t n = 0; n < max && next_ < total_; ++n, ++next_) {
      names.push_back(next_ == dash_at_ ? "-rf" : fmt::format("f{}", next_));
    }
    // False comes together with the last names, so the caller must use the batch before it acts on
    // the answer.
    return next_ < total_;
  }
  std::vector<std::size_t> asked;

 private:
  std::size_t total_, dash_at_, next_ = 0;
};

TEST(CheckLeadingGlob, StopsAfterItsEntryAndTimeBounds) {
  using Clock = std::chrono::steady_clock;
  // A clock that stands still rules out the time budget, leaving the entry limit as the one bound
  // that can end these scans early.
  const auto fixed = [] { return Clock::time_point{}; };
  FakeNames early(10000, 5000);  // the 5001st entry is still read
  EXPECT_EQ(internal::ScanLeadingGlob(early, fixed), "leading glob before -- may expand into options");
  FakeNames late(10000, 5001);   // the 5002nd is not
  EXPECT_EQ(internal::ScanLeadingGlob(late, fixed), "");
  // The late folder has names enough to fill every request, so the sizes asked for add up to the
  // names read: 39 batches of 128 make 4992, and a last one of 9 makes 5001.
  std::size_t read = 0;
  for (std::size_t n : late.asked) {
    EXPECT_LE(n, 128u);
    read += n;
  }
  EXPECT_EQ(read, 5001u);

  Clock::time_point t{};
  // The dash at index 300 lies in the third batch of 128, so a scan that ignored the clock would
  // report it.
  FakeNames slow(10000, 300);
  // Each reading adds 20 ms: the start is 20, the check before the first batch sees 20 elapsed,
  // the one after it 40, and the next one 60, which is past the budget of 50.
  const auto ticking = [&] { return t += std::chrono::milliseconds(20); };
  EXPECT_EQ(internal::ScanLeadingGlob(slow, ticking), "");
  EXPECT_EQ(slow.asked.size(), 1u) << "the budget ran out after the first batch";
}

TEST(WSLMountedPath, DriveMountsOnly) {
  // Paths are cleaned before the test: /x/../mnt/./e/y becomes /mnt/e/y, and /mnt/c/../.. becomes
  // the root and fails. The name below mnt must be a single letter, which rules out cd and 1.
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/mnt/c", true},     {"/mnt/d/work", true}, {"//mnt//c/", true}, {"/x/../mnt/./e/y", true},
      {"/mnt", false},      {"/mnt/cd", false},    {"/mnt/1", false},   {"mnt/c", false},
      {"/mnt/c/../..", false}, {"/home/mnt/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WSLMountedPath(c.path), c.want) << c.path;
}

TEST(ReferencedPaths, PlainOperandsOfReadingCommands) {
  using Strings = std::vector<std::string>;
  // One doubtful operand empties the whole answer: Get-Content a.txt -Raw loses a.txt because of
  // -Raw, and head -n 5 a fails at -n. '~x' is refused although quoted, as the value is searched
  // without its quotes. Cat a gives none because bash names are matched with case, while GCI
  // matches in PowerShell.
  const struct {
    const char* command;
    const char* shell;
    Strings want;
  } cases[] = {
      {"cat src/a.txt b.txt", "bash", {"src/a.txt", "b.txt"}},
      {"cat -- a", "bash", {"a"}},
      {"tail 'a b'", "bash", {"a b"}},
      {"cat -- -x", "bash", {}},
      {"head -n 5 a", "bash", {}},
      {"cat $F", "bash", {}},
      {"cat *.go", "bash", {}},
      {"cat '~x'", "bash", {}},
      {"cat a; cat b", "bash", {}},
      {"cat", "bash", {}},
      {"Cat a", "bash", {}},
      {"less a", "bash", {}},
      {"cat a > b", "bash", {}},
      {"Get-Content -Path 'C:\\x y\\a.txt'", "powershell", {"C:\\x y\\a.txt"}},
      {"GCI -LiteralPath C:\\dir", "powershell", {"C:\\dir"}},
      {"Get-Content a.txt -Raw", "powershell", {}},
      {"type a.txt", "powershell", {}},
      {"gc ''", "powershell", {}},
      {"cat a", "cmd", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReferencedPaths(c.command, c.shell), c.want) << c.shell << ": " << c.command;
  }
}

}  // namespace
}  // namespace yeld::guardrm
