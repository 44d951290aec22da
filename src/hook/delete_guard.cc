/*
 * Judges a pre-tool shell command or Codex patch and, where it deletes permanently, answers with a
 * denial that points to a restorable way or a backup step. guardDelete drives this: a skip reason
 * already on the event comes first, then a Codex patch, then a deletion embedded in a Codex
 * command, and last the general translation of the command. Each step fills an Outcome, whose skip
 * and guidance together decide between letting the call pass and denying it. The program named in
 * a text is looked up through deleteGuardProgram and written for the shell of the call.
 */
#include "hook/delete_guard.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "guardrm/detect.h"
#include "hook/codex.h"
#include "hook/guard_log.h"
#include "hook/log.h"
#include "hook/pipeline.h"
#include "pathutil/posix.h"
#include "pathutil/win.h"
#include "procrun/procrun.h"

namespace yeld::hook {

namespace {

// Counted in bytes, prefix included. A text built over this length is replaced by a shorter
// wording, not cut, so that no command is left half written.
constexpr std::size_t kMaxReason = 2000;

constexpr std::string_view kPrefix = "Cairnbox's delete guard is on: ";

// Needs the separator as well as the drive: C:\x and C:/ pass, while C: and C:x, which depend on
// the drive's current directory, do not.
bool driveAbsolute(std::string_view path) {
  if (path.size() < 3) return false;
  const char c = path[0];
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string trimSpace(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Going through u8string makes the path read its bytes as UTF-8; on Windows a plain narrow string
// would be read in the system's code page.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Follows symbolic links to the real file. A path that cannot be resolved, for example because it
// does not exist, comes back as it was given.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(fsPath(path), ec);
  if (ec) return path;
  const std::u8string text = real.u8string();
  return std::string(text.begin(), text.end());
}

std::string containerGuidance(std::string_view found) {
  // Has to come before the plain "podman" test, which would match this text too and speak of
  // single volumes.
  if (contains(found, "podman system reset")) {
    return std::string(kPrefix) +
           "`podman system reset` permanently deletes every Podman container, image, pod and "
           "volume on this machine, which Cairnbox cannot bury or resurrect. No yeld equivalent "
           "applies; before the user confirms it manually, the safe step is to export each "
           "important volume with `podman volume export <name> -o <backup.tar>` (`podman volume "
           "ls` lists them).";
  }
  if (contains(found, "podman")) {
    return fmt::format(
        "{}`{}` permanently destroys Podman volume data, which Cairnbox cannot bury or "
        "resurrect. No yeld equivalent applies; the safe backup step before manual user "
        "confirmation is `podman volume export <name> -o <backup.tar>` for each affected volume "
        "(`podman volume ls` lists them).",
        kPrefix, found);
  }
  // Covers only commands that remove volumes along with containers. Other docker findings return
  // empty and get the general Docker text in deletionGuidance.
  if (contains(found, "docker") &&
      (found.ends_with("rm --volumes") || found.ends_with("down --volumes"))) {
    return fmt::format(
        "{}`{}` permanently deletes Docker volume data together with the containers. No exact "
        "yeld equivalent applies; the same command without `-v`/`--volumes` keeps the volumes. "
        "To keep their data, back up each affected volume before manual user confirmation, for "
        "example `docker run --rm -v <volume>:/data -v <backup-dir>:/backup busybox tar cf "
        "/backup/<volume>.tar -C /data .`.",
        kPrefix, found);
  }
  return {};
}

// The program path as the context's shell writes it, asked for lazily: the translation asks only
// once it formed a replacement, the guidance only for its generic text.
class resolver {
 public:
  // The context is copied but the environment is held by reference, so env must outlive the
  // resolver.
  resolver(const guardrm::Context& ctx, const procrun::Env& env) : ctx_(ctx), env_(env) {}

  // A failure gives an empty string and leaves its message in error(), so the caller has to check
  // that after use. A later success clears the message.
  std::string operator()() {
    auto path = deleteGuardProgram()(ctx_, env_);
    if (!path) {
      error_ = path.error().Message();
      return {};
    }
    error_.clear();
    last_ = *path;
    return *path;
  }
  const std::string& error() const { return error_; }
  // The path last given, empty when none was asked for.
  const std::string& last() const { return last_; }

 private:
  guardrm::Context ctx_;
  const procrun::Env& env_;
  std::string error_;
  std::string last_;
};

// Words the denial for a command that has no replacement. An empty refusal means a replacement was
// formed, and an empty result means no deletion was found.
std::string deletionGuidance(std::string_view refusal, resolver& exe, const Event& event) {
  if (refusal.empty()) return {};
  std::string found = guardrm::Deletion(event.Command, event.Shell);
  // When the shell is only declared, the other readings are tried too, bash and then PowerShell,
  // so a deletion written for another shell is still found.
  if (event.ShellDeclared) {
    if (found.empty()) found = guardrm::Deletion(event.Command, "bash");
    if (found.empty()) found = guardrm::Deletion(event.Command, "powershell");
  }
  if (found.empty()) return {};
  constexpr std::string_view kUnregister = "wsl --unregister";
  if (const std::size_t at = found.find(kUnregister); at != std::string::npos) {
    // Takes what follows the marker: "wsl --unregister Ubuntu" leaves " Ubuntu", trimmed to Ubuntu
    // for the export command.
    std::string distro = trimSpace(std::string_view(found).substr(at + kUnregister.size()));
    if (distro.empty()) distro = "<distro>";
    return fmt::format(
        "{}`wsl --unregister` permanently deletes the entire WSL distribution and its virtual "
        "disk (`ext4.vhdx`), which Cairnbox cannot bury or resurrect. No yeld equivalent "
        "applies; the safe backup step before manual user confirmation is `wsl --export {} "
        "<backup.tar>`.",
        kPrefix, distro);
  }
  if (std::string text = containerGuidance(found); !text.empty()) return text;
  if (contains(found, "docker ")) {
    return std::string(kPrefix) +
           "this Docker command can delete volume data. No exact equivalent applies; review the "
           "explicit volume names on the intended Docker daemon.";
  }
  // Asked for only now, so the WSL and container texts above do not depend on finding the program.
  // On failure the name is empty, and suggestDeletion discards this text.
  const std::string program = exe();
  std::string text = fmt::format(
      "{}`{}` deletes permanently and no exact yeld equivalent applies to this command ({}). "
      "`{} bury <path>...` provides restorable deletion for literal paths, `{} git-clean` for git "
      "clean; `{} resurrect` restores graveyard entries. For targets selected at runtime, the "
      "safe alternative is to list and review the paths first, then give them as explicit "
      "operands to `{} rm -- <path>...`.",
      kPrefix, found, refusal, program, program, program, program);
  if (text.size() <= kMaxReason) return text;
  return fmt::format(
      "{}`{}` deletes permanently and no exact yeld equivalent applies to this command. `yeld "
      "bury <path>...` provides restorable deletion for literal paths, `yeld git-clean` for git "
      "clean, through the installed yeld executable. For targets selected at runtime, the safe "
      "alternative is to list and review the paths first, then give them as explicit operands "
      "to `{} rm -- <path>...`.",
      kPrefix, found, "yeld");
}

// A replacement fills equivalent and leaves skip empty. A skip without guidance lets the call
// pass; a skip with guidance denies it without offering an equivalent.
struct Outcome {
  std::string equivalent, summary, skip, guidance;
  // The program as the equivalent names it.
  std::string program;
};

// ---- Codex's apply_patch deletions.

constexpr std::string_view kBeginPatch = "*** Begin Patch";

// The patch text of a Codex call: the apply_patch tool's, or the text of a here-document given to
// apply_patch in a shell command, which Codex applies itself.
std::optional<std::string> codexPatch(const Event& event) {
  if (!event.Patch.empty()) return event.Patch;
  const std::size_t begin = event.Command.find(kBeginPatch);
  if (begin == std::string::npos) return std::nullopt;
  const std::string_view before = std::string_view(event.Command).substr(0, begin);
  // The marker alone is not enough: a command that merely prints or searches for "*** Begin Patch"
  // is no patch unless apply_patch is named before it.
  if (!contains(before, "apply_patch") && !contains(before, "applypatch")) return std::nullopt;
  return event.Command.substr(begin);
}

// A word for the shell: single quotes for a POSIX shell and PowerShell (which doubles a quote
// inside), double quotes for cmd, where a path cannot hold one.
std::string shellWord(std::string_view word, std::string_view shell) {
  if (shell == "cmd") return fmt::format("\"{}\"", word);
  if (shell == "powershell") return procrun::QuotePowerShell(word);
  return procrun::QuotePOSIX(word);
}

// The local files a patch deletes, each as an absolute path of this machine, or the reason the
// patch cannot be judged.
struct patchDeletions {
  // Filled in step with paths, entry for entry; patchReason takes its count from this list and its
  // operands from the other.
  std::vector<std::string> named;  // as the patch spells them
  std::vector<std::string> paths;  // absolute, native
  std::string skip;
};

patchDeletions localDeletions(std::string_view patch, const std::string& cwd, bool windows) {
  patchDeletions out;
  auto deleted = localPatchDeletions(patch);
  if (!deleted) {
    out.skip = deleted.error().Message();
    return out;
  }
  const bool posix_cwd = cwd.starts_with('/');
  // On Windows a directory is local as a drive path or as a WSL mount such as /mnt/c/work, but not
  // as a bare /home/u. Elsewhere a leading slash is enough.
  const bool local_cwd = windows ? driveAbsolute(cwd) || guardrm::WSLMountedPath(cwd) : posix_cwd;
  for (const std::string& path : *deleted) {
    const bool absolute = path.starts_with('/') || (windows && pathutil::win::IsAbs(path));
    std::string joined = path;
    if (!absolute) {
      // A relative path is the call's directory's: local only where that directory is.
      if (!local_cwd) continue;
      // The join follows the spelling of the directory, and only the joined path is made native
      // below: /mnt/c/work and a.txt first give /mnt/c/work/a.txt.
      joined = posix_cwd ? pathutil::posix::Join({cwd, path}) : pathutil::win::Join({cwd, path});
    }
    std::optional<std::string> native = NativePath(joined, windows);
    // A path with no absolute native form is left out and the others are still judged; the patch
    // is skipped only when none remain.
    if (!native || (windows ? !pathutil::win::IsAbs(*native) : !native->starts_with('/'))) continue;
    out.named.push_back(path);
    out.paths.push_back(std::move(*native));
  }
  if (out.paths.empty()) out.skip = "apply_patch deletes no local file";
  return out;
}

std::string patchReason(const patchDeletions& d, std::string_view exe, std::string_view shell) {
  const std::size_t n = d.named.size();
  std::string listed;
  // Names at most five files: seven give five names and " and 2 more". The operands below still
  // cover all seven.
  for (std::size_t i = 0; i < n && i < 5; ++i) {
    if (i > 0) listed += ", ";
    listed += d.named[i];
  }
  if (n > 5) listed += fmt::format(" and {} more", n - 5);
  std::string operands;
  for (const std::string& p : d.paths) {
    operands += ' ';
    operands += shellWord(p, shell);
  }
  const std::string files = n == 1 ? "1 file" : fmt::format("{} files", n);
  std::string text = fmt::format(
      "{}this patch deletes {} permanently ({}). Run `{} bury{}` to bury {} restorably instead "
      "(`{} resurrect` restores graveyard entries), then apply the rest of the patch without its "
      "Delete File sections.",
      kPrefix, files, listed, exe, operands, n == 1 ? "it" : "them", exe);
  // Many or long paths push the text over the limit, and the shorter one then drops both the names
  // and the operands.
  if (text.size() <= kMaxReason) return text;
  return fmt::format(
      "{}this patch deletes {} permanently. Bury {} with `{} bury <path>...` instead (`{} "
      "resurrect` restores graveyard entries), then apply the rest of the patch without its "
      "Delete File sections.",
      kPrefix, files, n == 1 ? "it" : "them", exe, exe);
}

Outcome suggestDeletion(const Event& event, guardrm::Context ctx, const procrun::Env& env) {
  // The resolver copies ctx before the callback is stored in it. In the other order the copy would
  // hold the callback and with it a shared pointer to the resolver itself, which would then never
  // be freed.
  auto exe = std::make_shared<resolver>(ctx, env);
  ctx.ResolveExecutable = [exe] { return (*exe)(); };
  guardrm::Suggestion s = guardrm::SuggestWithSummary(event.Command, ctx);
  std::string guidance = deletionGuidance(s.Reason, *exe, event);
  // Checked after both the translation and the guidance, since either may have asked for the
  // program. Without a program no runnable replacement can be named, so the command passes with
  // the error as its skip reason.
  if (!exe->error().empty()) return Outcome{event.Command, "", exe->error(), ""};
  return Outcome{std::move(s.Command), std::move(s.Summary), std::move(s.Reason),
                 std::move(guidance), exe->last()};
}

}  // namespace

// Translates the event into what the detector needs and names the combinations of shell and
// directory it cannot handle. The context is filled in even when skip is set.
GuardContext deleteGuardContext(const Event& event, bool windows) {
  GuardContext g;
  guardrm::Context& ctx = g.ctx;
  const std::string& cwd = event.Cwd;
  ctx.Shell = event.Shell;
  ctx.DeclaredShell = event.ShellDeclared;
  // Here a POSIX working directory is WSL's only on Windows; a native one has no other form.
  ctx.WSL = windows && (cwd.starts_with('/') || cwd.starts_with('~'));
  // Off Windows a result that does not start with a slash is not used, and ctx.Cwd stays unset.
  if (auto native = NativePath(cwd, windows)) {
    if (windows || native->starts_with('/')) ctx.Cwd = std::move(*native);
  }
  auto local = [&](std::string_view path) {
    return windows ? driveAbsolute(path) : path.starts_with('/');
  };
  // Tested first, so PowerShell in a WSL directory gets this reason and not the next one. Bash in
  // /mnt/c/work passes, bash in /home/u does not.
  if (ctx.WSL && (!guardrm::WSLMountedPath(cwd) || ctx.Shell != "bash")) {
    g.skip = "WSL requires bash in a mounted Windows directory";
  } else if (ctx.Shell == "powershell" && !local(cwd)) {
    g.skip = "PowerShell deletion requires a Windows working directory";
  } else if (ctx.Shell == "cmd" && !local(cwd)) {
    g.skip = "CMD deletion requires a Windows working directory";
  }
  return g;
}

std::string deleteGuardPath(std::string_view path, std::string_view shell, bool windows) {
  // PowerShell needs the call operator, as a quoted path by itself is just a string and runs
  // nothing.
  if (shell == "powershell") return "& " + procrun::QuotePowerShell(path);
  // cmd takes neither single quotes nor forward slashes in a program path.
  if (shell == "cmd") return fmt::format("\"{}\"", path);
  std::string slashed(path);
  // Turns C:\Tools\yeld.exe into C:/Tools/yeld.exe for bash on Windows. Elsewhere a backslash is
  // an ordinary character in a file name and must stay.
  if (windows) std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return procrun::QuotePOSIX(slashed);
}

// Tells whether the short name "yeld" would start this very program. Any failure counts as no, and
// the caller then writes the full path.
bool yeldOnPATHIsSelf(const std::string& path, const procrun::Env& env) {
  auto found = procrun::LookPath("yeld", env);
  if (!found || found->empty()) return false;
  const std::filesystem::path candidate = fsPath(*found);
  // A relative hit would depend on the directory the command runs in, so it does not count.
  if (!candidate.is_absolute()) return false;
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::canonical(candidate, ec);
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::canonical(fsPath(path), ec);
  if (ec) return false;
  // Compares the files themselves and not their names, so a hard link to the program counts as the
  // same.
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

yeld::Result<std::string> deleteGuardExecutableOf(const yeld::Result<std::string>& self,
                                                  const guardrm::Context& ctx,
                                                  const procrun::Env& env, bool windows) {
  if (!self) return Fail(Error("hook executable unavailable: " + self.error().Message()));
  const std::string path = resolved(*self);
  // Decided before the PATH test, because a name found on the PATH of Windows need not resolve
  // inside WSL.
  if (ctx.WSL) {
    std::string wsl = procrun::WSLExecutable(path);
    if (wsl.empty()) return Fail(Error("executable is not accessible through WSL interop"));
    return wsl;
  }
  if (yeldOnPATHIsSelf(path, env)) return std::string("yeld");
  return deleteGuardPath(path, ctx.Shell, windows);
}

yeld::Result<std::string> deleteGuardExecutable(const guardrm::Context& ctx,
                                                const procrun::Env& env) {
  return deleteGuardExecutableOf(procrun::SelfExecutable(), ctx, env, platform::WindowsPaths());
}

// Returns the stored function by reference, so assigning to it changes each later lookup in the
// process, for the patch road as well as for the resolver.
ProgramPath& deleteGuardProgram() {
  static ProgramPath fn = deleteGuardExecutable;
  return fn;
}

// Tries the exact command, then its summary, then a fixed sentence, taking the first that fits the
// limit. An empty program, when none was asked for, is written as "yeld".
std::string deleteReason(std::string_view equivalent, std::string_view summary,
                         std::string_view program) {
  std::string text = fmt::format(
      "{}`{}` provides restorable deletion; `{} resurrect` restores graveyard entries.", kPrefix,
      equivalent, program.empty() ? std::string_view("yeld") : program);
  if (text.size() <= kMaxReason) return text;
  text = fmt::format("{}{} provides restorable deletion.", kPrefix, summary);
  if (text.size() <= kMaxReason) return text;
  return std::string(kPrefix) +
         "a restorable deletion command is available through the installed yeld executable.";
}

std::pair<std::string, Error> guardDelete(const Engine& engine, const Event& event) {
  return guardDelete(engine, event, platform::WindowsPaths());
}

// Returns the denial text, empty when the call may go on. The Error reports a failed audit record
// of a skipped call; a denial comes back with an empty Error even when recording it failed.
std::pair<std::string, Error> guardDelete(const Engine& engine, const Event& event, bool windows) {
  const procrun::Env& env = EnvOf(engine);
  Outcome o;
  o.skip = event.SkipReason;
  // Replaces a skip reason the event brought along. Only exactly "0" turns the guard off through
  // this variable.
  if (Disabled(env) || env.Get("YELD_GUARD_RM") == "0") o.skip = "delete guard is disabled";
  std::optional<std::string> patch;
  if (o.skip.empty() && event.Host == "codex") patch = codexPatch(event);
  if (patch) {
    patchDeletions d = localDeletions(*patch, event.Cwd, windows);
    if (d.skip.empty()) {
      guardrm::Context ctx = deleteGuardContext(event, windows).ctx;
      // A shell the call does not name is Codex's own on Windows, PowerShell.
      if (windows && !ctx.WSL && ctx.Shell != "bash" && ctx.Shell != "cmd") ctx.Shell = "powershell";
      auto exe = deleteGuardProgram()(ctx, env);
      if (!exe) {
        d.skip = exe.error().Message();
      } else {
        // Setting both does two things: the skip keeps the later steps from running, and the
        // guidance makes the result a denial.
        o.skip = o.guidance = patchReason(d, *exe, ctx.WSL ? "bash" : ctx.Shell);
      }
    }
    // A call of the patch tool ends here with its reason. A here-document that gave no denial goes
    // on instead, so the rest of its shell command is still judged.
    if (o.guidance.empty() && !event.Patch.empty()) o.skip = d.skip;
  }
  if (o.skip.empty() && event.Host == "codex" && !guardrm::EmbeddedDeletion(event.Command).empty()) {
    o.skip = o.guidance = std::string(kCodexEmbeddedText);
  }
  if (o.skip.empty()) {
    GuardContext g = deleteGuardContext(event, windows);
    o.skip = std::move(g.skip);
    // Replaces the whole outcome, including the skip that was just found empty.
    if (o.skip.empty()) o = suggestDeletion(event, std::move(g.ctx), env);
  }
  // Nothing is denied here. The skip is recorded only while auditing is on, whereas a denial below
  // is recorded either way.
  if (!o.skip.empty() && o.guidance.empty()) {
    if (!Auditing(env)) return {};
    AuditEvent skipped;
    skipped.Kind = "skipped";
    // A patch tool call may have no command, and the patch text then stands in for it in the
    // record.
    skipped.Command = event.Command.empty() && patch ? *patch : event.Command;
    skipped.Reason = o.skip;
    return {std::string(), Record(engine.Home, std::move(skipped))};
  }
  AuditEvent denied;
  denied.Kind = "denied";
  denied.Command = event.Command.empty() && patch ? *patch : event.Command;
  if (o.skip.empty()) {
    denied.Equivalent = o.equivalent;
  } else {
    denied.Reason = o.skip;
  }
  // A failed record is only logged, so trouble with the audit does not let the deletion through.
  if (Error err = Record(engine.Home, std::move(denied))) {
    appendLog(engine.Home, kHookLog, "delete guard audit: " + err.Message());
  }
  if (!o.guidance.empty()) return {o.guidance, Error()};
  return {deleteReason(o.equivalent, o.summary, o.program), Error()};
}

}  // namespace yeld::hook
