// The hook delete guard: what it denies, with which text, what it lets through, and what it
// records in delete-guard.jsonl.
#include "hook/delete_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "hook/claude.h"
#include "hook/guard_log.h"
#include "hook/log.h"
#include "hook/pipeline.h"
#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

namespace stdfs = std::filesystem;

// The prefix that the helpers below and most expected denials start from. It ends in a space, so
// the rest of the sentence is appended directly. Being constexpr, it is ready before the
// non-constexpr kDocker is initialised from it.
constexpr std::string_view kOn = "Cairnbox's delete guard is on: ";

// Builds the expected denial for a command that has a translation. `equivalent` is the whole
// rewritten command, with the program path already in it, and `exe` is that path as the command's
// shell quotes it. Called with an empty equivalent, its size is the fixed overhead that the length
// test subtracts.
std::string equivalentReason(std::string_view equivalent, std::string_view exe = "yeld") {
  return std::string(kOn) + "`" + std::string(equivalent) + "` provides restorable deletion; `" +
         std::string(exe) + " resurrect` restores graveyard entries.";
}

// Builds the expected guidance for a deletion without a translation. `found` is the deleting word
// the guard names and `refusal` is the translator's reason. The program path appears four times in
// this text, so a long path makes it grow quickly; LongTextsFallBackToShortOnes relies on that.
std::string genericReason(std::string_view found, std::string_view refusal, std::string_view exe) {
  const std::string e(exe);
  return std::string(kOn) + "`" + std::string(found) +
         "` deletes permanently and no exact yeld equivalent applies to this command (" +
         std::string(refusal) + "). `" + e + " bury <path>...` provides restorable deletion for literal paths, `" +
         e + " git-clean` for git clean; `" + e + " resurrect` restores graveyard entries. For targets "
             "selected at runtime, the safe alternative is to list and review the paths first, then "
             "give them as explicit operands to `" +
         e + " rm -- <path>...`.";
}

// This text names no program path, so it is the same for every installation and can be a constant.
const std::string kDocker = std::string(kOn) +
    "this Docker command can delete volume data. No exact equivalent applies; review the explicit "
    "volume names on the intended Docker daemon.";

// The distribution name is carried into the suggested export command; a command that names none
// gets the placeholder `<distro>`.
std::string wslReason(std::string_view distro) {
  return std::string(kOn) +
         "`wsl --unregister` permanently deletes the entire WSL distribution and its virtual disk "
         "(`ext4.vhdx`), which Cairnbox cannot bury or resurrect. No yeld equivalent applies; the "
         "safe backup step before manual user confirmation is `wsl --export " +
         std::string(distro) + " <backup.tar>`.";
}

// The parts of an AuditEvent that tests can predict. The time is left out because it differs on
// each run; records() only checks that it is set. The defaulted comparison lets whole vectors be
// compared, so a missing or surplus record fails as well as a wrong one.
struct record {
  std::string kind, command, equivalent, reason;
  bool operator==(const record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `record`. Without it a failed comparison would print raw bytes instead of the fields.
void PrintTo(const record& r, std::ostream* os) {
  *os << "{" << r.kind << " | " << r.command << " | " << r.equivalent << " | " << r.reason << "}";
}

// Runs the guard against a temporary data directory and an in-memory environment. Tests may change
// `self`, `windows` and `env` between calls, because all three are read anew on each guard call.
struct guardFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  procrun::MapEnv env;
  Engine engine;
  // Copied while the fixture is constructed, before SetUp installs the replacement, so it holds
  // the function that was there before the test.
  ProgramPath saved = deleteGuardProgram();
  // The apostrophe makes every expected command exercise the quoting: a POSIX shell needs
  // '/opt/it'\''s/yeld', cmd needs "/opt/it's/yeld".
  std::string self = "/opt/it's/yeld";
  bool windows = false;

  void SetUp() override {
    engine.Home = (tmp / "data").string();
    // The engine keeps a pointer, not a copy. Later env.Set calls therefore take effect at once,
    // and a test that points it at another environment must point it back before that one is
    // destroyed.
    engine.Env = &env;
    // The program path as the guard builds it, for a program installed at `self`.
    deleteGuardProgram() = [this](const guardrm::Context& ctx, const procrun::Env& e) {
      return deleteGuardExecutableOf(self, ctx, e, windows);
    };
  }
  // The program-path function is shared by the whole process and the replacement captures `this`.
  // Left in place, it would refer to a destroyed fixture when the next test ran the guard.
  void TearDown() override { deleteGuardProgram() = saved; }

  // Builds a shell command event as the Claude host sends it. An empty `cwd` means the temporary
  // directory. Whether the shell was declared is not set here; tests that depend on it assign
  // ShellDeclared themselves.
  Event event(std::string command, std::string shell = "bash", std::string cwd = "") const {
    Event e;
    e.Name = "PreToolUse";
    e.Host = "claude";
    e.Command = std::move(command);
    e.Shell = std::move(shell);
    e.Cwd = cwd.empty() ? tmp.str() : std::move(cwd);
    return e;
  }

  // Passes `windows` explicitly, so the outcome does not depend on the platform running the tests.
  // It also fails on any returned error, so a test that expects one has to call guardDelete
  // directly.
  std::string guard(const Event& e) {
    auto [reason, err] = guardDelete(engine, e, windows);
    EXPECT_FALSE(err) << e.Command << ": " << err.Message();
    return reason;
  }

  // The records written since the last call.
  std::vector<record> records() {
    std::vector<record> out;
    const std::string path = engine.Home + "/delete-guard.jsonl";
    std::error_code ec;
    // The log exists only after something was recorded, so a missing file means no records and is
    // not a failure.
    if (!stdfs::is_regular_file(path, ec)) return out;
    const std::string text = yeld::testing::ReadFileBytes(path);
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      AuditEvent a;
      // Unmarshal returns an error that is false on success, so EXPECT_FALSE here means the line
      // parsed as an AuditEvent.
      EXPECT_FALSE(jsonio::Unmarshal(text.substr(start, nl - start), a));
      EXPECT_NE(a.At, Time{});
      out.push_back({a.Kind, a.Command, a.Equivalent, a.Reason});
      start = nl + 1;
    }
    // Removing the log is what limits the next call to new records. A test that skips a call
    // leaves its records to be counted by the following one.
    stdfs::remove(path);
    return out;
  }
};

TEST_F(guardFixture, DeletionsAreDeniedWithTheirEquivalentOrGuidance) {
  // The shell reads this as three joined pieces: '/opt/it', an escaped apostrophe, and 's/yeld'.
  // The backslash is doubled only for the C++ literal.
  const std::string exe = "'/opt/it'\\''s/yeld'";
  const struct {
    // `reason` is what the agent sees and `recorded_reason` is what goes into the log. They
    // differ: a translated command records its equivalent and an empty reason, while guidance
    // records the translator's short refusal and no equivalent.
    std::string command, reason, recorded_reason;
    std::string equivalent;  // recorded for a translated command
  } cases[] = {
      {"rm -rf build", equivalentReason(exe + " rm -rf build", exe), "", exe + " rm -rf build"},
      {"cd src && rm -r out", equivalentReason("cd src && " + exe + " rm -r out", exe), "",
       "cd src && " + exe + " rm -r out"},
      {"git clean -fdx", equivalentReason(exe + " git-clean -fdx", exe), "", exe + " git-clean -fdx"},
      {"docker volume rm cache", equivalentReason(exe + " bury --docker-volume cache", exe), "",
       exe + " bury --docker-volume cache"},
      {"sudo rm -rf build", genericReason("rm", "unsupported command structure: sudo", exe),
       "unsupported command structure: sudo", ""},
      {"bash -c 'rm -rf build'", genericReason("rm", "unsupported command structure: bash", exe),
       "unsupported command structure: bash", ""},
      {"rm a; rm b", genericReason("rm", "deletion must be the final command segment", exe),
       "deletion must be the final command segment", ""},
      {"docker volume rm $VOL", kDocker, "Docker volume names must be explicit", ""},
      {"podman volume rm data",
       std::string(kOn) + "`podman volume rm` permanently destroys Podman volume data, which "
       "Cairnbox cannot bury or resurrect. No yeld equivalent applies; the safe backup step before "
       "manual user confirmation is `podman volume export <name> -o <backup.tar>` for each "
       "affected volume (`podman volume ls` lists them).",
       "Podman volumes and data have no yeld equivalent", ""},
      {"podman system reset",
       std::string(kOn) + "`podman system reset` permanently deletes every Podman container, "
       "image, pod and volume on this machine, which Cairnbox cannot bury or resurrect. No yeld "
       "equivalent applies; before the user confirms it manually, the safe step is to export each "
       "important volume with `podman volume export <name> -o <backup.tar>` (`podman volume ls` "
       "lists them).",
       "Podman volumes and data have no yeld equivalent", ""},
      {"docker rm -v web",
       std::string(kOn) + "`docker rm --volumes` permanently deletes Docker volume data together "
       "with the containers. No exact yeld equivalent applies; the same command without "
       "`-v`/`--volumes` keeps the volumes. To keep their data, back up each affected volume "
       "before manual user confirmation, for example `docker run --rm -v <volume>:/data -v "
       "<backup-dir>:/backup busybox tar cf /backup/<volume>.tar -C /data .`.",
       "no supported deletion command", ""},
      {"wsl --unregister Ubuntu", wslReason("Ubuntu"), "unsupported command structure: wsl", ""},
      {"wsl --unregister", wslReason("<distro>"), "unsupported command structure: wsl", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard(event(c.command)), c.reason) << c.command;
    // Comparing with a one-element vector also shows that each denial writes exactly one record,
    // although auditing is off in this test.
    EXPECT_EQ(records(), (std::vector<record>{{"denied", c.command, c.equivalent, c.recorded_reason}}))
        << c.command;
  }
}

TEST_F(guardFixture, CommandsThatDeleteNothingPassUnrecorded) {
  // These include commands that carry a deleting word but delete nothing, such as `rm --help` and
  // the dry run `git clean -n`, and the empty command.
  for (const std::string command : {"ls -la", "rm --help", "git clean -n", "git status", ""}) {
    EXPECT_EQ(guard(event(command)), "") << command;
    EXPECT_EQ(records(), std::vector<record>{}) << command;
  }
  // With auditing on, the same harmless command is still let through but now leaves a "skipped"
  // record with the reason the translator gave.
  env.Set("YELD_HOOK_AUDIT", "1");
  EXPECT_EQ(guard(event("ls -la")), "");
  EXPECT_EQ(records(), (std::vector<record>{{"skipped", "ls -la", "", "no supported deletion command"}}));
}

TEST_F(guardFixture, SwitchesAndTheEventsOwnSkipReason) {
  env.Set("YELD_HOOK_AUDIT", "yes");
  // `skip` is the reason the event already carries and `reason` is the one expected in the log.
  // The second row has both a switch and an event reason, and the switch wins. The fourth shows
  // that YELD_GUARD_RM needs "0" to turn the guard off: "false" still denies.
  const struct {
    std::string what, name, value, skip;
    bool denied;
    std::string reason;
  } cases[] = {
      {"switched off", "YELD_GUARD_RM", "0", "", false, "delete guard is disabled"},
      {"switched off over the event's reason", "YELD_GUARD_RM", "0", "unsupported tool: Write", false,
       "delete guard is disabled"},
      {"hooks switched off", "YELD_DISABLED", "yes", "", false, "delete guard is disabled"},
      {"false leaves it on", "YELD_GUARD_RM", "false", "", true, ""},
      {"the event's reason", "YELD_GUARD_RM", "", "unsupported tool: Write", false,
       "unsupported tool: Write"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each row keeps one row's switch from leaking into the next. Auditing
    // is on in each of them, since otherwise the let-through rows would leave nothing to check.
    procrun::MapEnv switched;
    switched.Set("YELD_HOOK_AUDIT", "1");
    switched.Set(c.name, c.value);
    engine.Env = &switched;
    Event e = event("rm -rf build");
    e.SkipReason = c.skip;
    const std::string reason = guard(e);
    EXPECT_EQ(!reason.empty(), c.denied) << c.what << ": " << reason;
    const std::vector<record> got = records();
    // An ASSERT, because the lines below index got[0] and must not run on an empty vector.
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].kind, c.denied ? "denied" : "skipped") << c.what;
    if (!c.denied) {
      EXPECT_EQ(got[0].reason, c.reason) << c.what;
    }
  }
  // The engine still points at the last row's environment, which went out of scope with the loop,
  // so this must come before the next guard call.
  engine.Env = &env;
  env.Set("YELD_HOOK_AUDIT", "");
  env.Set("YELD_GUARD_RM", "0");
  EXPECT_EQ(guard(event("rm -rf build")), "");
  EXPECT_EQ(records(), std::vector<record>{}) << "a let-through is recorded only when auditing";
}

TEST_F(guardFixture, CodexSubstitutionsAreDeniedOutright) {
  // The deletion sits in a command substitution inside double quotes, so the outer command is only
  // an echo.
  const std::string command = "echo \"$( rm -rf x )\"";
  Event codex = event(command);
  codex.Host = "codex";
  EXPECT_EQ(guard(codex), std::string(kCodexEmbeddedText));
  // The comparison above uses the constant on both sides and would pass after any rewording; this
  // one fails when the length of the text changes.
  EXPECT_EQ(kCodexEmbeddedText.size(), 346u);
  EXPECT_EQ(records(), (std::vector<record>{{"denied", command, "", std::string(kCodexEmbeddedText)}}));

  // The same command from the other host goes to the ordinary judgement and gets the general
  // guidance. Only the start is compared, so the refusal wording is left open here.
  const std::string judged = guard(event(command));
  EXPECT_TRUE(judged.starts_with(std::string(kOn) + "`rm` deletes permanently")) << judged;
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(guardFixture, TheDeclaredShellIsReadEveryWay) {
  // In cmd's double quotes the apostrophe needs no escaping, unlike in the POSIX form used by the
  // other tests.
  const std::string exe = "\"/opt/it's/yeld\"";
  Event given = event("del x", "cmd", "/w");
  EXPECT_EQ(guard(given), "") << "the cmd reading knows only wrapped deletions";
  // The two events differ only in this flag. Undeclared, `del x` passes under the cmd reading;
  // declared, it is denied, and the guidance names it Remove-Item rather than `del`.
  Event declared = given;
  declared.ShellDeclared = true;
  EXPECT_EQ(guard(declared), genericReason("Remove-Item", "unknown shell", exe))
      << "cmd writes the program in double quotes";
  // Covers both calls above: the let-through left no record because auditing is off, so only the
  // denial appears.
  EXPECT_EQ(records(), (std::vector<record>{{"denied", "del x", "", "unknown shell"}}));
}

TEST_F(guardFixture, WindowsWorkingDirectoriesAndTheirProgramPaths) {
  // The fixture hands this to the guard and to the program-path function alike, so both read paths
  // as Windows paths.
  windows = true;
  self = "C:\\it's\\yeld.exe";
  env.Set("YELD_HOOK_AUDIT", "1");
  // The shell and the working directory together decide the outcome. For bash in /mnt/c/work the
  // program C:\it's\yeld.exe is written as /mnt/c/it's/yeld.exe, while for bash in C:\w it becomes
  // C:/it's/yeld.exe. PowerShell keeps the backslashes and doubles the apostrophe. Directories
  // without a drive, such as /home/u or \\server\share, let the command through with a recorded
  // reason.
  const struct {
    std::string what, shell, cwd, command;
    bool declared;
    std::string reason;  // empty: let through with `skip`
    std::string skip;
  } cases[] = {
      {"WSL bash in a mounted drive", "bash", "/mnt/c/work", "rm -r build", false,
       equivalentReason("'/mnt/c/it'\\''s/yeld.exe' rm -r build", "'/mnt/c/it'\\''s/yeld.exe'"), ""},
      {"WSL bash elsewhere", "bash", "/home/u", "rm -r build", false, "",
       "WSL requires bash in a mounted Windows directory"},
      {"WSL from the home folder", "bash", "~/w", "rm -r build", false, "",
       "WSL requires bash in a mounted Windows directory"},
      {"Git Bash", "bash", "C:\\w", "rm -r build", false,
       equivalentReason("'C:/it'\\''s/yeld.exe' rm -r build", "'C:/it'\\''s/yeld.exe'"), ""},
      {"PowerShell", "powershell", "C:\\w", "Remove-Item x", false,
       equivalentReason("& 'C:\\it''s\\yeld.exe' remove-item x", "& 'C:\\it''s\\yeld.exe'"), ""},
      {"PowerShell on a share", "powershell", "\\\\server\\share", "Remove-Item x", false, "",
       "PowerShell deletion requires a Windows working directory"},
      {"PowerShell in WSL", "powershell", "/mnt/c/x", "Remove-Item x", false, "",
       "WSL requires bash in a mounted Windows directory"},
      {"cmd on a share", "cmd", "\\\\server\\share", "del x", true, "",
       "CMD deletion requires a Windows working directory"},
      {"declared cmd", "cmd", "C:\\w", "del x", true,
       genericReason("Remove-Item", "unknown shell", "\"C:\\it's\\yeld.exe\""), ""},
  };
  for (const auto& c : cases) {
    Event e = event(c.command, c.shell, c.cwd);
    e.ShellDeclared = c.declared;
    EXPECT_EQ(guard(e), c.reason) << c.what;
    const std::vector<record> got = records();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].kind, c.reason.empty() ? "skipped" : "denied") << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(got[0].reason, c.skip) << c.what;
    }
  }

  // A program on a network share has no drive letter to turn into a /mnt path, so bash in WSL
  // could not run the suggested command. The guard lets the deletion through instead of denying it
  // with an unusable equivalent.
  self = "\\\\server\\share\\yeld.exe";
  EXPECT_EQ(guard(event("rm -r build", "bash", "/mnt/c/work")), "");
  EXPECT_EQ(records(), (std::vector<record>{{"skipped", "rm -r build", "", "executable is not accessible through WSL interop"}}));
}

TEST_F(guardFixture, CodexPatchesThatDeleteAreDeniedWithTheirBurial) {
  env.Set("YELD_HOOK_AUDIT", "1");
  // Expected denial for a patch. `listed` holds the names as the patch writes them, `operands` the
  // resolved and quoted paths for the burial command, and `n` the number of deleted files, which
  // picks "1 file" and "it" or "6 files" and "them".
  auto reason = [](std::string_view listed, std::string_view exe, std::string_view operands, int n) {
    const std::string e(exe);
    return std::string(kOn) + "this patch deletes " + (n == 1 ? std::string("1 file") : std::to_string(n) + " files") +
           " permanently (" + std::string(listed) + "). Run `" + e + " bury " + std::string(operands) + "` to bury " +
           (n == 1 ? "it" : "them") + " restorably instead (`" + e +
           " resurrect` restores graveyard entries), then apply the rest of the patch without its Delete File sections.";
  };
  // Each patch also adds a file, so patch({}) is still a patch with content, just one that deletes
  // nothing.
  auto patch = [](std::initializer_list<std::string> deleted) {
    std::string text = "*** Begin Patch\n*** Add File: new.c\n+x\n";
    for (const std::string& d : deleted) text += "*** Delete File: " + d + "\n";
    return text + "*** End Patch\n";
  };
  const std::string posix_exe = "'/opt/it'\\''s/yeld'";
  const std::string win_self = "C:\\Program Files\\yeld\\yeld.exe";
  // Relative names are joined to the working directory and dots are resolved: from /w/p,
  // `/w/q/../b.c` becomes /w/b.c. Six deletions list five names and "1 more", but the command
  // still takes all six paths. From a relative directory only absolute names can be resolved. In
  // WSL the operands become Windows paths, /mnt/d/b.c turning into D:\b.c, because the program
  // that receives them is a Windows executable.
  const struct {
    std::string what;
    bool windows;
    std::string cwd, shell, patch, reason, skip;
  } cases[] = {
      {"relative and absolute", false, "/w/p", "bash", patch({"src/a.c", "/w/q/../b.c"}),
       reason("src/a.c, /w/q/../b.c", posix_exe, "'/w/p/src/a.c' '/w/b.c'", 2), ""},
      {"a quote in a name", false, "/w/p", "bash", patch({"it's.c"}), reason("it's.c", posix_exe, "'/w/p/it'\\''s.c'", 1), ""},
      {"more than five", false, "/w", "bash", patch({"a", "b", "c", "d", "e", "f"}),
       reason("a, b, c, d, e and 1 more", posix_exe, "'/w/a' '/w/b' '/w/c' '/w/d' '/w/e' '/w/f'", 6), ""},
      {"a relative directory", false, "p", "", patch({"a.c"}), "", "apply_patch deletes no local file"},
      {"a relative directory, an absolute path", false, "p", "", patch({"/w/a.c"}), reason("/w/a.c", posix_exe, "'/w/a.c'", 1), ""},
      {"no deletion", false, "/w/p", "bash", patch({}), "", "apply_patch deletes no local file"},
      {"another environment", false, "/w/p", "bash", "*** Begin Patch\n*** Environment ID: e\n*** Delete File: a\n", "",
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"a Windows directory, its shell undeclared", true, "C:\\p", "uncertain", patch({"src/it's.c"}),
       reason("src/it's.c", "& '" + win_self + "'", "'C:\\p\\src\\it''s.c'", 1), ""},
      {"a Windows directory, cmd declared", true, "C:\\p", "cmd", patch({"a b.c", "D:\\x.c"}),
       reason("a b.c, D:\\x.c", "\"" + win_self + "\"", "\"C:\\p\\a b.c\" \"D:\\x.c\"", 2), ""},
      {"WSL in a mounted drive", true, "/mnt/c/p", "bash", patch({"a.c", "/mnt/d/b.c"}),
       reason("a.c, /mnt/d/b.c", "'/mnt/c/Program Files/yeld/yeld.exe'", "'C:\\p\\a.c' 'D:\\b.c'", 2), ""},
      {"WSL's own files", true, "/home/u/p", "bash", patch({"a.c", "/home/u/b.c"}), "", "apply_patch deletes no local file"},
  };
  for (const auto& c : cases) {
    windows = c.windows;
    self = c.windows ? win_self : "/opt/it's/yeld";
    // The command is empty because the patch arrives in its own field; the log then records the
    // patch text as the command.
    Event e = event("", c.shell, c.cwd);
    e.Host = "codex";
    e.Tool = "apply_patch";
    e.Patch = c.patch;
    EXPECT_EQ(guard(e), c.reason) << c.what;
    const std::vector<record> got = records();
    ASSERT_EQ(got.size(), 1u) << c.what;
    // Unlike a denied shell command, a denied patch records the full denial text as its reason and
    // leaves the equivalent empty, even though that text contains a burial command.
    EXPECT_EQ(got[0], (record{c.reason.empty() ? "skipped" : "denied", c.patch, "",
                              c.reason.empty() ? c.skip : c.reason}))
        << c.what;
  }
  // The last table row left Windows paths switched on, and the cases below expect the POSIX
  // program path again.
  windows = false;
  self = "/opt/it's/yeld";

  // A here-document to apply_patch in a shell command is the same patch; any other command that
  // holds one is judged as a command.
  const std::string deleting = patch({"a.c"});
  // No Tool or Patch is set here, so the guard has to find the patch inside the command text
  // itself.
  Event heredoc = event("apply_patch <<'EOF'\n" + deleting + "EOF\n", "bash", "/w");
  heredoc.Host = "codex";
  EXPECT_EQ(guard(heredoc), reason("a.c", posix_exe, "'/w/a.c'", 1));
  EXPECT_EQ(records().size(), 1u);
  heredoc.Host = "claude";
  EXPECT_EQ(guard(heredoc), "") << "only Codex applies patches itself";
  // Called only to empty the log, so that this let-through, recorded because auditing is on, does
  // not mix with later checks.
  records();
  // `cat` merely prints the patch, so its Delete File line deletes nothing, even for Codex.
  Event printed = event("cat <<'EOF'\n" + deleting + "EOF\n", "bash", "/w");
  printed.Host = "codex";
  EXPECT_EQ(guard(printed), "");
  records();

  // Switched off, the guard judges no patch either.
  env.Set("YELD_GUARD_RM", "0");
  Event off = event("", "bash", "/w");
  off.Host = "codex";
  off.Patch = deleting;
  EXPECT_EQ(guard(off), "");
}

TEST_F(guardFixture, AnUnavailableProgramLetsTheCommandThrough) {
  env.Set("YELD_HOOK_AUDIT", "1");
  // Hands the real path builder an error in place of a program path, as if the program could not
  // locate itself.
  deleteGuardProgram() = [](const guardrm::Context& ctx, const procrun::Env& e) {
    return deleteGuardExecutableOf(Fail(Error("no /proc")), ctx, e, false);
  };
  // One command has an equivalent and the other only guidance, but both texts need the program
  // path. Without it neither can be written, so both commands run and the log keeps the cause.
  for (const std::string command : {"rm -rf build", "sudo rm -rf build"}) {
    EXPECT_EQ(guard(event(command)), "") << command;
    EXPECT_EQ(records(), (std::vector<record>{{"skipped", command, "", "hook executable unavailable: no /proc"}}))
        << command;
  }
  // Guidance that names no program does not ask for it.
  EXPECT_EQ(guard(event("wsl --unregister Ubuntu")), wslReason("Ubuntu"));
}

TEST_F(guardFixture, LongTextsFallBackToShortOnes) {
  // The path is 610 bytes long and the guidance repeats it four times, which alone makes 2440
  // bytes and passes the 2000-byte limit. The guard then uses a shorter text that writes plain
  // `yeld` and leaves out the refusal.
  self = "/opt/" + std::string(600, 'p') + "/yeld";
  const std::string reason = guard(event("sudo rm -rf build"));
  EXPECT_EQ(reason, std::string(kOn) +
                        "`rm` deletes permanently and no exact yeld equivalent applies to this "
                        "command. `yeld bury <path>...` provides restorable deletion for literal "
                        "paths, `yeld git-clean` for git clean, through the installed yeld "
                        "executable. For targets selected at runtime, the safe alternative is to "
                        "list and review the paths first, then give them as explicit operands to "
                        "`yeld rm -- <path>...`.");

  const std::string summary = "the same command with `rm` replaced by `yeld rm`";
  // Sized so that the finished reason is exactly 2000 bytes: the limit minus the fixed wording
  // around an empty equivalent. This still fits, while one more byte drops the equivalent and
  // falls back to the summary.
  const std::string fits(2000 - equivalentReason("").size(), 'x');
  EXPECT_EQ(deleteReason(fits, summary, "yeld"), equivalentReason(fits));
  EXPECT_EQ(deleteReason(fits + "x", summary, "yeld"),
            std::string(kOn) + summary + " provides restorable deletion.");
  // Here the summary alone fills 2000 bytes, so with the prefix it is too long as well and the
  // fixed text remains.
  EXPECT_EQ(deleteReason(fits + "x", std::string(2000, 's'), "yeld"),
            std::string(kOn) +
                "a restorable deletion command is available through the installed yeld executable.");
}

TEST_F(guardFixture, AFailedRecord) {
  // A directory in place of the log file makes every attempt to write a record fail, without
  // depending on file permissions.
  stdfs::create_directories(engine.Home + "/delete-guard.jsonl");
  EXPECT_EQ(guard(event("rm -rf build")), equivalentReason("'/opt/it'\\''s/yeld' rm -rf build", "'/opt/it'\\''s/yeld'"))
      << "the denial stands";
  // The denial is returned without an error, so hook.log is where the failed record shows up.
  const std::string log = yeld::testing::ReadFileBytes(engine.Home + "/hook.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\S+ delete guard audit: .*delete-guard\.jsonl)"))) << log;

  env.Set("YELD_HOOK_AUDIT", "1");
  // Calls guardDelete directly because the fixture's guard() treats a returned error as a test
  // failure.
  auto [reason, err] = guardDelete(engine, event("ls"), false);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(err) << "a let-through that cannot be recorded is the gateway's error";
}

TEST(GuardPathTest, ProgramPathForEachShell) {
  // Apostrophes are doubled for PowerShell, closed and escaped for POSIX shells, and left alone
  // inside cmd's double quotes. An empty shell is written like bash. Backslashes turn into slashes
  // only for Windows paths: in /opt/a\b the backslash is part of a file name and has to survive.
  const struct {
    std::string path, shell;
    bool windows;
    std::string want;
  } cases[] = {
      {"C:\\it's\\yeld.exe", "powershell", true, "& 'C:\\it''s\\yeld.exe'"},
      // PowerShell reads a typographic apostrophe as a quote as well.
      {"C:\\Users\\O\u2019Brien\\yeld.exe", "powershell", true, "& 'C:\\Users\\O\u2019\u2019Brien\\yeld.exe'"},
      {"C:\\it's\\yeld.exe", "bash", true, "'C:/it'\\''s/yeld.exe'"},
      {"C:\\it's\\yeld.exe", "", true, "'C:/it'\\''s/yeld.exe'"},
      {"C:\\Program Files\\yeld\\yeld.exe", "cmd", true, "\"C:\\Program Files\\yeld\\yeld.exe\""},
      {"/opt/a\\b/it's/yeld", "bash", false, "'/opt/a\\b/it'\\''s/yeld'"},
      {"/opt/it's/yeld", "powershell", false, "& '/opt/it''s/yeld'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deleteGuardPath(c.path, c.shell, c.windows), c.want) << c.path << " for " << c.shell;
  }
}

// ---- The guard in the gateway.

TEST_F(guardFixture, TheGatewayAnswersInTheHostsDenyForm) {
  Agent agent;
  agent.Name = "claude";
  agent.Adapter = std::make_shared<claudeAdapter>();
  // Collects the reply in memory. Write reports the full length, so the caller sees each write as
  // complete.
  struct out : Output {
    std::string text;
    yeld::Result<std::size_t> Write(std::string_view b) override {
      text.append(b);
      return b.size();
    }
  };
  out denied;
  runEvent(engine, denied, nullptr, agent, event("rm -rf build"), prepareEvent);
  // The POSIX quoting contains one backslash, which JSON doubles and the C++ literal doubles
  // again, hence four here. The reply is a single line ending in a newline.
  EXPECT_EQ(denied.text,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
            "\"deny\",\"permissionDecisionReason\":\"Cairnbox's delete guard is on: `'/opt/it'\\\\''s/yeld' "
            "rm -rf build` provides restorable deletion; `'/opt/it'\\\\''s/yeld' resurrect` restores "
            "graveyard entries.\"}}\n");

  Event advisory = event("rm -rf build");
  advisory.NoticeOnly = true;
  // Calls the preparing step directly, so the decision can be inspected before it is rendered:
  // neither a denial nor any output lines, for the very command that was denied above.
  Prepared p = prepareEvent(engine, nullptr, advisory);
  EXPECT_FALSE(p.d.deny) << "a notice-only event is not guarded";
  EXPECT_TRUE(p.d.lines.empty());
}

}  // namespace
}  // namespace yeld::hook
