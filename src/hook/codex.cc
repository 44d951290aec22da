// The Codex dialect, registered as "codex".
#include "hook/codex.h"

#include "core/lifecycle/tracking/register.h"
#include "guardrm/codex.h"
#include "hook/notices.h"
#include "pathutil/posix.h"
#include "pathutil/win.h"

namespace yeld::hook {

namespace {

// 4,194,304 bytes, counted without the newline but with any carriage return before it. A line of
// exactly this size is still read.
constexpr std::size_t kMaxPatchLine = 4u << 20;
constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEnvironmentID = "*** Environment ID:";
constexpr std::string_view kDeleteFile = "*** Delete File:";

// Plain range tests, so the locale has no say in what counts as a drive letter.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool separator(char c) { return c == '\\' || c == '/'; }

// "C:\x" and "C:/x" qualify; "C:" and "C:x" do not, since they depend on the drive's current
// directory.
bool driveAbsolute(std::string_view path) {
  return path.size() >= 3 && asciiLetter(path[0]) && path[1] == ':' && separator(path[2]);
}

// A volume followed by a separator, or two separators at the start.
bool windowsAbsolute(std::string_view path) {
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const std::string_view volume = pathutil::win::VolumeName(path);
  // The size test comes before the index, so a bare volume such as "C:" is not read past its end.
  return !volume.empty() && path.size() > volume.size() && separator(path[volume.size()]);
}

// The result is a view into the caller's text and must not outlive it. Text made only of blanks
// gives an empty view.
std::string_view trimSpace(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of the first key whose value is a non-empty string.
std::string firstString(const jsonio::Value& input, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = NonEmptyString(input, key);
    if (!value.empty()) return value;
  }
  return {};
}

// The order of the keys is their precedence: a non-empty "command" hides a "patch" beside it. Both
// the write and the delete handling get their text here, so they judge the same patch.
std::string patchText(const jsonio::Value& input) {
  return firstString(input, {"command", "patch", "input"});
}

Support supported(std::string detail = {}) {
  Support s;
  s.Level = SupportLevel::kSupported;
  s.Detail = std::move(detail);
  return s;
}

}  // namespace

std::optional<std::string> WindowsNativePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path[0] != '/') return std::string(path);
  // Cleaning comes before the mount test, so ".." is resolved by POSIX rules first.
  // "/mnt/c/../../etc" becomes "/etc" and has no Windows form, while "/mnt/c/a/../../x" becomes
  // "/mnt/x" and is read as drive X.
  const std::string cleaned = pathutil::posix::Clean(path);
  // "/mnt/c" with its six characters is the shortest match; the size test must stay first because
  // it guards the index 5.
  if (cleaned.size() < 6 || !cleaned.starts_with("/mnt/") || !asciiLetter(cleaned[5])) {
    return std::nullopt;
  }
  std::string out{upper(cleaned[5]), ':', '\\'};
  if (cleaned.size() == 6) return out;
  // Rejects a longer name that merely starts with a letter, such as "/mnt/cd/x".
  if (cleaned[6] != '/') return std::nullopt;
  // Skips the seven characters of "/mnt/c/", whose last slash is already in out: "/mnt/d/x/z"
  // gives "D:\x\z".
  for (char c : std::string_view(cleaned).substr(7)) out.push_back(c == '/' ? '\\' : c);
  return out;
}

std::optional<std::string> PosixNativePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path[0] == '/') return pathutil::posix::Clean(path);
  return std::string(path);
}

std::optional<std::string> NativePath(std::string_view path, bool windows_paths) {
  return windows_paths ? WindowsNativePath(path) : PosixNativePath(path);
}

std::optional<std::string> NativePath(std::string_view path) {
  return NativePath(path, platform::WindowsPaths());
}

// The form of cwd picks the path rules, not the platform this runs on, so a WSL directory is
// joined as POSIX on a Windows target too.
std::string codexWorkdir(std::string_view cwd, std::string_view workdir) {
  if (workdir.empty()) return std::string(cwd);
  if (cwd.starts_with('/')) {
    if (workdir.starts_with('/')) return pathutil::posix::Clean(workdir);
    return pathutil::posix::Join({cwd, workdir});
  }
  // Nothing can be joined here, so workdir is returned untouched: cwd is no drive path, or workdir
  // names its own volume. "D:y" under "C:\p" stays "D:y".
  if (!driveAbsolute(cwd) || windowsAbsolute(workdir) ||
      !pathutil::win::VolumeName(workdir).empty()) {
    return std::string(workdir);
  }
  // A rooted path without a drive takes the drive of cwd: "/x/../y" under "C:\p" gives "C:\y". The
  // index is valid because an empty workdir returned at the top.
  if (separator(workdir[0])) {
    return pathutil::win::Clean(std::string(cwd.substr(0, 2)) + std::string(workdir));
  }
  return pathutil::win::Join({cwd, workdir});
}

namespace {

// The files an apply_patch text writes (added, updated, moved to) and deletes.
struct patchFiles {
  std::vector<std::string> written, deleted;
};

// One pass collects both lists, so writes and deletions are refused on the same grounds. A refusal
// discards the files already found.
yeld::Result<patchFiles> scanPatch(std::string_view patch) {
  patchFiles files;
  // While this holds, an indented environment line counts too. After a file header an indented
  // line may be file content, so only an unindented one is refused.
  bool before_first_file = true;
  for (std::size_t start = 0; start < patch.size();) {
    std::size_t end = patch.find('\n', start);
    // Taken before end is clamped, so a last line without a newline still moves start to the end
    // of the patch and stops the loop.
    const std::size_t next = end == std::string_view::npos ? patch.size() : end + 1;
    if (end == std::string_view::npos) end = patch.size();
    std::string_view raw = patch.substr(start, end - start);
    start = next;
    if (raw.size() > kMaxPatchLine) {
      return Fail(Wrap(Error("token too long"),
                       "apply_patch skipped: execution environment could not be verified"));
    }
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view trimmed = trimSpace(raw);
    if (raw.starts_with(kEnvironmentID) || (before_first_file && trimmed.starts_with(kEnvironmentID))) {
      return Fail(Error("apply_patch skipped: Environment ID cannot be verified as local"));
    }
    if (raw == kBeginPatch) {
      before_first_file = true;
    } else if (trimmed.starts_with("*** Add File:") || trimmed.starts_with("*** Update File:") ||
               trimmed.starts_with(kDeleteFile)) {
      // The test above uses the trimmed line, the collecting loop below the raw one. An indented
      // file header therefore ends the leading part but names no file.
      before_first_file = false;
    }
    for (std::string_view header : std::initializer_list<std::string_view>{
             "*** Add File:", "*** Update File:", "*** Move to:", kDeleteFile}) {
      if (!raw.starts_with(header)) continue;
      const std::string_view path = trimSpace(raw.substr(header.size()));
      if (!path.empty()) (header == kDeleteFile ? files.deleted : files.written).emplace_back(path);
      break;
    }
  }
  return files;
}

}  // namespace

yeld::Result<std::vector<std::string>> localPatchPaths(std::string_view patch) {
  auto files = scanPatch(patch);
  if (!files) return Fail(files.error());
  return std::move(files->written);
}

yeld::Result<std::vector<std::string>> localPatchDeletions(std::string_view patch) {
  auto files = scanPatch(patch);
  if (!files) return Fail(files.error());
  return std::move(files->deleted);
}

yeld::Result<std::vector<std::string>> codexWriteEvent(const jsonio::Value& tool_input,
                                                       bool windows_paths) {
  std::vector<std::string> written;
  if (std::string file = NonEmptyString(tool_input, "file_path"); !file.empty()) {
    written.push_back(std::move(file));
  }
  // The marker is searched for anywhere, so a patch inside a longer command is found as well.
  if (const std::string patch = patchText(tool_input); patch.find(kBeginPatch) != std::string::npos) {
    auto paths = localPatchPaths(patch);
    if (!paths) return Fail(Wrap(paths.error(), "codex PostToolUse"));
    written.insert(written.end(), paths->begin(), paths->end());
  }
  std::vector<std::string> native;
  for (const std::string& path : written) {
    // One path without a native form does not fail the event: with Windows paths "/home/u/x" is
    // left out and the others remain.
    if (auto converted = NativePath(path, windows_paths)) native.push_back(std::move(*converted));
  }
  return native;
}

// Taking the path form as an argument lets either one be exercised on any target.
codexAdapter::codexAdapter(bool windows_paths) : windows_(windows_paths) {}
codexAdapter::codexAdapter() : codexAdapter(platform::WindowsPaths()) {}

yeld::Result<Event> codexAdapter::Decode(std::string_view payload, const Invocation&) const {
  auto root = jsonio::Parse(payload);
  if (!root) return Fail(root.error());
  claudeInput in;
  if (Error err = decodeClaudeInput(*root, in)) return Fail(err);
  // A payload without tool input is read as an empty object, so the lookups below need no null
  // check.
  const jsonio::Value& tool = in.ToolInput != nullptr ? *in.ToolInput : emptyObject();
  Event e;
  // PreToolUse is exempt from the conversion and its failure, and sets its directory further down.
  if (in.Event != "PreToolUse") {
    auto cwd = NativePath(in.Cwd, windows_);
    if (!cwd) {
      // A patch in an unverifiable directory is reported by name; any other event there is skipped
      // quietly.
      if (in.Event == "PostToolUse" && patchText(tool).find(kBeginPatch) != std::string::npos) {
        return Fail(Error("codex PostToolUse: apply_patch skipped: cwd cannot be verified as local"));
      }
      return Fail(ErrEventSkipped);
    }
    e.Cwd = std::move(*cwd);
  }
  e.Name = in.Event;
  e.Tool = in.ToolName;
  e.Session = lifecycle::NormalizeSession(in.SessionID);
  e.Source = in.Source;
  e.CanContinue = in.Event == "Stop";
  e.StopActive = in.StopHook;
  // The references come from the tool input as sent, so they keep spellings that e.Paths converts
  // or drops.
  FileReferences refs = fileReferences(in.ToolName, tool);
  e.References = std::move(refs.paths);
  e.Writing = refs.writing;
  if (e.Name == "PreToolUse") {
    // Kept as sent: the guard judges the shell by the directory's form.
    e.Cwd = codexWorkdir(in.Cwd, firstString(tool, {"workdir", "cwd"}));
    // e.Cwd must be final before this call, as the shell is judged from it.
    guardrm::CodexShellCommand command = guardrm::CodexCommand(in.ToolName, tool, e.Cwd);
    e.Command = std::move(command.command);
    e.Shell = std::move(command.shell);
    e.SkipReason = std::move(command.skip_reason);
    if (in.ToolName == "apply_patch" || in.ToolName == "functions.apply_patch") {
      // The guard judges the files the patch deletes, in the shell the call's directory implies.
      e.Patch = patchText(tool);
      // A patch is no shell command, so a reason found while looking for one must not stop the
      // guard. The shell itself is kept.
      e.SkipReason.clear();
    }
  } else if (e.Name == "PostToolUse") {
    auto paths = codexWriteEvent(tool, windows_);
    if (!paths) return Fail(paths.error());
    e.Paths = std::move(*paths);
  }
  return e;
}

Agent CodexAgent() {
  Agent a;
  a.Name = "codex";
  // The default constructor fixes the path form by this target.
  a.Adapter = std::make_shared<codexAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = supported(
      "Bash/PowerShell envelopes or an owner-declared Windows shell; opt-in with --guard-rm");
  c.WriteObservation = supported();
  c.SessionStart = supported();
  c.Stop = supported();
  c.SessionEnd = supported();
  c.Context = supported(
      "SessionStart and PostToolUse; Stop asks once per session about files the agent created "
      "and left unsorted; SessionEnd stays silent");
  c.MCP = supported();
  c.Skill = supported();
  return a;
}

}  // namespace yeld::hook
