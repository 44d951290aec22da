/*
 * Plans, carries out and checks a change to the user-level velmoria entry by running the claude
 * program and never editing its configuration. PlanClaudeMCP records the entry as read and as
 * wanted and lists the commands; ApplyClaudeMCP later finds an admitted program, checks its
 * version and the unchanged original, then runs those commands in order. Success is judged by
 * reading the entry back through observe, not by exit status alone. When a replacement leaves no
 * entry, restore tries to put the earlier one back. Failures before the first command carry text
 * the user can paste into a shell, built by CommandText.
 */
#include "integrate/blocks/claude.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/claude_platform.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/json/json.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "project/hostfs.h"

namespace yeld::integrate::blocks {
namespace {

namespace hostfs = project::hostfs;

// Decides more than the shell's name: quoting, the PATH separator and the program file names
// looked for all follow from it.
bool posix() { return HostPathRules() == PathRules::kPOSIX; }
std::string_view shellName() { return posix() ? "a shell" : "PowerShell"; }

std::vector<std::string> removeCommand() {
  return {"claude", "mcp", "remove", "--scope", "user", "velmoria"};
}
// The position of each word matters: CommandText recognises this form by its seven words with
// "add-json" at index 2, and manualAdd takes the entry from index 6.
std::vector<std::string> addJSON(const std::string& entry) {
  return {"claude", "mcp", "add-json", "--scope", "user", "velmoria", entry};
}

// The version number is also written out in PlanClaudeMCP's description, in kClaudeMinimumVersion
// and as numbers in ClaudeHasConfigLock, so a new minimum has to be changed in all of them.
constexpr std::string_view kStableChannel =
    "the stable channel may lag below 2.1.318; choose latest in /config > Auto-update channel (or set "
    "\"autoUpdatesChannel\": \"latest\" in Claude settings.json), then run claude update";

// Two errors as one: their texts on two lines, both kept as causes.
Error both(const Error& a, const Error& b) { return Error(fmt::format("{}\n{}", a.Message(), b.Message()), {a, b}); }

std::string nilOr(const Error& e) { return e ? e.Message() : "<nil>"; }

// Puts the run's failure and the read-back's failure side by side, since either can occur without
// the other. Both appear in the text, "<nil>" marking an absent one, but only real errors become
// causes.
Error registrationError(const std::string& message, const ClaudeRun& run, const Error& readErr) {
  std::vector<Error> causes;
  if (run.err) causes.push_back(run.err);
  if (readErr) causes.push_back(readErr);
  return Error(fmt::format("{} (process error: {}; read error: {})\n{}", message, nilOr(run.err), nilOr(readErr),
                           run.output),
               std::move(causes));
}

// The manual form of an add-json command: "mcp add" with the entry spelled out, which needs no
// JSON argument; nothing when the entry holds anything that form cannot carry.
std::optional<std::vector<std::string>> manualAdd(const std::vector<std::string>& command) {
  auto entry = ParseObject(command[6]);
  if (!entry || JSONKind(command[6]) != '{') return std::nullopt;
  std::string type, program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Each key must be one this loop knows. An unknown key gives up the whole conversion, because
  // dropping it would register an entry that differs from the planned one.
  for (const auto& name : entry->keys()) {
    const std::string& raw = *entry->get(name);
    if (name == "type" || name == "command") {
      auto s = DecodeString(raw);
      if (!s) return std::nullopt;
      (name == "type" ? type : program) = *s;
    } else if (name == "args") {
      auto list = StringArray(raw);
      if (!list) return std::nullopt;
      args = *list;
    } else if (name == "env") {
      auto obj = ParseObject(raw);
      if (!obj || JSONKind(raw) != '{') return std::nullopt;
      for (const auto& k : obj->keys()) {
        auto s = DecodeString(*obj->get(k));
        if (!s) return std::nullopt;
        env.emplace_back(k, *s);
      }
    } else {
      return std::nullopt;
    }
  }
  // A missing type is accepted as stdio, the transport written out below; a different type or a
  // missing program has no equivalent here.
  if (program.empty() || (!type.empty() && type != "stdio")) return std::nullopt;
  // Sorting makes the printed command independent of the order of the env keys in the entry.
  std::sort(env.begin(), env.end());
  std::vector<std::string> out{command[0], "mcp", "add", "--scope", "user"};
  for (const auto& [k, v] : env) {
    out.push_back("-e");
    out.push_back(fmt::format("{}={}", k, v));
  }
  // The "--" ends claude's own options, so server arguments that begin with a dash reach the
  // server program instead of being read by claude.
  for (const char* s : {"--transport", "stdio", "velmoria", "--"}) out.emplace_back(s);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  // Empty words and embedded double quotes are what PowerShell before 7.3 fails to pass intact to
  // native programs. One such word makes CommandText fall back to the JSON form, on POSIX as well.
  for (const auto& e : out) {
    if (e.empty() || e.find('"') != std::string::npos) return std::nullopt;
  }
  return out;
}

std::string quote(std::string_view s) {
  return posix() ? procrun::QuotePOSIX(s) : procrun::QuotePowerShell(s);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// What a read-back found, relative to one change: the wanted entry, the earlier one, none, a
// different one, or a read or parse that failed.
enum class State { New, Old, Missing, Other, Unknown };
std::string_view stateName(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Old: return "old";
    case State::Missing: return "missing";
    case State::Other: return "other";
    case State::Unknown: return "unknown";
  }
  return "unknown";
}

// Equal text settles it at once; otherwise the values are compared as JSON, so an entry written
// back with different spacing is still recognised.
bool same(const std::string& a, const std::string& b) { return a == b || SameJSON(a, b); }

// Reads the file afresh on each call, so the answer reflects what the last command did.
std::pair<State, Error> observe(const Change& change) {
  Read r = ReadIntegrationChange(Scope{}, change.Path);
  if (r.err) return {State::Unknown, r.err};
  auto entry = ClaudeEntry(r.change.orig);
  if (!entry) return {State::Unknown, entry.error()};
  if (entry->empty()) return {State::Missing, Error()};
  // The wanted entry is compared before the earlier one, so an entry matching both counts as New.
  // An uninstall has an empty want and therefore never yields New; its success shows as Missing.
  if (!change.claude->want.empty() && same(*entry, change.claude->want)) return {State::New, Error()};
  if (!change.claude->before.empty() && same(*entry, change.claude->before)) return {State::Old, Error()};
  return {State::Other, Error()};
}

// Offers the earlier entry for pasting when there was one, and otherwise the wanted one, so a
// failed first install still ends with a usable command.
Error recoveryAdvice(const Change& change, const std::string& message, const Error& cause = Error()) {
  const std::string& entry = change.claude->before.empty() ? change.claude->want : change.claude->before;
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error(fmt::format("{}; close all Claude Code sessions, check the registration, then restore in {}:\n{}",
                           message, shellName(), CommandText(addJSON(entry))),
               std::move(causes));
}

// Called after a replacement was seen to have left no entry. A null error means the wanted entry
// is in place; putting the old entry back still returns an error, because the requested change did
// not happen.
std::pair<std::vector<std::string>, Error> restore(const std::string& exe, const Change& change,
                                                   const procrun::Env& env) {
  // Looks again before writing, as the entry may have appeared since the caller's check. Only a
  // confirmed absence goes on to the add; a present or unreadable entry is left alone.
  auto [state, readErr] = observe(change);
  switch (state) {
    case State::New: return {{"target state confirmed"}, Error()};
    case State::Unknown:
      return {{}, both(readErr, recoveryAdvice(change, "cannot confirm registration for recovery"))};
    case State::Old: return {{}, Error("old registration restored")};
    case State::Other: return {{}, Error("registration is present after failure; preserved without recovery")};
    case State::Missing: break;
  }
  const auto command = addJSON(change.claude->before);
  // The leading "claude" word is dropped because RunClaude takes the program's path separately.
  ClaudeRun run = RunClaude(exe, {command.begin() + 1, command.end()}, env);
  // The read-back decides the outcome here too: if the old entry is present again, an error from
  // the run itself is not reported.
  auto [after, afterErr] = observe(change);
  if (after == State::New) return {{"target state confirmed"}, Error()};
  if (after == State::Old) return {{"restore " + CommandText(command)}, Error("old registration restored")};
  const std::string message = after == State::Unknown
                                  ? "cannot confirm registration after automatic recovery"
                                  : fmt::format("automatic recovery failed; registration {}", stateName(after));
  return {{}, both(registrationError(message, run, afterErr), recoveryAdvice(change, message))};
}

// The nearest folder at or above dir that holds a .git entry.
std::optional<std::string> gitRoot(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    // Any kind of entry counts, not just a folder, since Git worktrees and submodules have a .git
    // file.
    auto kind = hostfs::Lstat(pathutil::Join({d, ".git"}));
    if (kind && *kind != hostfs::Kind::Missing) return d;
    std::string parent = pathutil::Parent(d);
    // The top folder is its own parent, which ends the walk.
    if (parent == d) return std::nullopt;
    d = parent;
  }
}

// A folder whose contents must not supply the program. The identity is what gets compared and the
// path is kept for messages; cwd marks the working directory, under either of its two paths, as
// opposed to a Git root.
struct ProtectedRoot {
  std::string path;
  hostfs::FileKey id;
  bool cwd = false;
};

// Collects the working directory, its final path when that differs, and the Git root above each.
// Both paths are walked because a working directory reached through a link can lie in one project
// by name and in another by its real place.
Result<std::vector<ProtectedRoot>> protectedRoots() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("working directory: {}", ec.message()));
  const std::u8string u8 = here.u8string();
  const std::string cwd(u8.begin(), u8.end());
  std::vector<std::string> dirs{cwd};
  std::vector<std::string> cwds{cwd};
  auto final = hostfs::Resolve(cwd);
  if (!final) return Fail(final.error());
  if (*final != cwd) {
    dirs.push_back(*final);
    cwds.push_back(*final);
  }
  // Iterates over a copy because the body appends to dirs, which could invalidate the loop's
  // iterators.
  for (const auto& d : std::vector<std::string>(dirs)) {
    if (auto root = gitRoot(d); root && std::find(dirs.begin(), dirs.end(), *root) == dirs.end()) {
      dirs.push_back(*root);
    }
  }
  std::vector<ProtectedRoot> out;
  for (const auto& d : dirs) {
    auto id = hostfs::IdentifyFollowing(d);
    if (!id) {
      return Fail(Error(fmt::format("identify protected directory {}: {}", Quote(d), id.error().Message()),
                        {id.error()}));
    }
    out.push_back({d, *id, std::find(cwds.begin(), cwds.end(), d) != cwds.end()});
  }
  return out;
}

// Compares file identities from the parent folder up to the top, so another spelling or a link to
// a protected folder still matches. With /home/u as working directory, /home/u/.local/bin/claude
// is refused at /home/u, with the hint to start elsewhere. A folder that cannot be identified is a
// refusal too.
Error checkAncestors(const std::string& path, const std::vector<ProtectedRoot>& roots) {
  std::string d = pathutil::Parent(path);
  for (;;) {
    auto id = hostfs::IdentifyFollowing(d);
    if (!id) {
      return Error(fmt::format("identify executable ancestor {}: {}", Quote(d), id.error().Message()), {id.error()});
    }
    for (const auto& r : roots) {
      if (r.id == *id) {
        return Errorf("inside the current directory or Git project {} via {}{}", Quote(r.path), Quote(d),
                      r.cwd ? "; run yeld init from a directory that does not contain your Claude installation" : "");
      }
    }
    std::string parent = pathutil::Parent(d);
    if (parent == d) return Error();
    d = parent;
  }
}

bool regularFile(const std::string& path) {
  auto kind = hostfs::Stat(path);
  return kind && *kind == hostfs::Kind::File;
}

}  // namespace

// Fills the head first, then keeps the latest kHalf bytes (32768) as the tail. One write of 70000
// bytes puts 32768 in the head, skips 4464 and puts the last 32768 in the tail.
void ClaudeOutput::Write(std::string_view bytes) {
  const size_t head = std::min(bytes.size(), kHalf - prefix_.size());
  prefix_.append(bytes.substr(0, head));
  bytes.remove_prefix(head);
  // Only the last kHalf bytes of this piece can survive in the tail, so the excess is counted and
  // dropped without being copied.
  if (bytes.size() > kHalf) {
    skipped_ += static_cast<std::int64_t>(bytes.size() - kHalf);
    bytes.remove_prefix(bytes.size() - kHalf);
  }
  const size_t fill = std::min(bytes.size(), kHalf - suffix_.size());
  suffix_.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  // Bytes are left here only once suffix_ is full. From then on it is a ring with offset_ at its
  // oldest byte, and each byte overwritten counts as skipped.
  for (char c : bytes) {
    suffix_[offset_] = c;
    offset_ = (offset_ + 1) % kHalf;
    ++skipped_;
  }
}

std::string ClaudeOutput::Bytes() const {
  std::string out = prefix_;
  if (skipped_ > 0) out += fmt::format("\n... omitting {} bytes ...\n", skipped_);
  // The oldest part of the ring comes first, then the part that wrapped round. Until the ring is
  // in use offset_ is 0, so the first append takes the whole tail and the second nothing.
  out.append(suffix_, offset_, std::string::npos);
  out.append(suffix_, 0, offset_);
  return out;
}

bool ClaudeHasConfigLock(std::string_view output) {
  const auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f'; };
  while (!output.empty() && !notSpace(output.front())) output.remove_prefix(1);
  while (!output.empty() && !notSpace(output.back())) output.remove_suffix(1);
  if (output.ends_with(" (Claude Code)")) output.remove_suffix(std::string_view(" (Claude Code)").size());
  long long parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < output.size() && output[n] >= '0' && output[n] <= '9') ++n;
    if (n == 0) return false;
    // A number too large for long long fails to parse and counts as an unsupported version.
    auto [end, ec] = std::from_chars(output.data(), output.data() + n, parts[i]);
    if (ec != std::errc() || end != output.data() + n) return false;
    output.remove_prefix(n);
    if (i < 2) {
      if (!output.starts_with('.')) return false;
      output.remove_prefix(1);
    }
  }
  // Anything left after the third number rejects the text, so "2.1.318-beta" fails although its
  // numbers would pass.
  if (!output.empty()) return false;
  const auto [major, minor, patch] = parts;
  // Compared part by part as numbers: 2.1.318 and 2.2.0 pass, 2.1.99 does not.
  return major > 2 || (major == 2 && minor > 1) || (major == 2 && minor == 1 && patch >= 318);
}

// Hands out a reference to one process-wide value, so an assignment through it changes what later
// calls return.
std::chrono::milliseconds& ClaudeTimeout() {
  static std::chrono::milliseconds timeout{30000};
  return timeout;
}

// Admits a candidate only if no name it goes by lies below a protected folder. A failure at any
// step is a refusal, and the resolved path is returned so that callers run the file that was
// checked.
Result<std::string> CheckedClaudeExecutable(const std::string& candidate) {
  auto refuse = [&](const Error& cause) {
    return Fail(Error(fmt::format("refusing Claude executable {}: {}", Quote(candidate), cause.Message()), {cause}));
  };
  if (!pathutil::IsAbs(candidate)) return refuse(Error("path is not absolute"));
  auto final = hostfs::Resolve(candidate);
  if (!final) return refuse(final.error());
  auto roots = protectedRoots();
  if (!roots) return refuse(roots.error());
  std::vector<std::string> names{candidate, *final};
  // Resolving links does not reveal a file's other hard-link names, so these are gathered
  // separately and checked like the first two.
  auto links = ClaudeHardlinkNames(*final);
  if (!links) return refuse(links.error());
  names.insert(names.end(), links->begin(), links->end());
  for (const auto& n : names) {
    if (Error err = checkAncestors(n, *roots)) return refuse(err);
  }
  return *final;
}

// The first program found on PATH decides: if it is refused, that refusal is returned and later
// entries are not tried.
Result<std::string> ResolveClaudeExecutable(const procrun::Env& env) {
  const char separator = posix() ? ':' : ';';
  const std::string path = env.Get("PATH");
  std::vector<std::string> notes;
  size_t start = 0;
  // The comparison includes the end of the string so that a trailing empty entry is seen: "/a:"
  // yields "/a" and then "". POSIX shells read an empty entry as the current directory; here it is
  // refused as non-absolute.
  while (start <= path.size()) {
    size_t end = path.find(separator, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Windows PATH entries may be wrapped in double quotes, which are not part of the folder name.
    // The length test keeps a lone quote from counting as a pair.
    if (!posix() && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!pathutil::IsAbs(dir)) {
      notes.push_back(fmt::format("refusing non-absolute PATH entry {}", Quote(dir)));
      continue;
    }
    if (posix()) {
      // Claude Code's own installer and npm both put a "claude" on PATH, a link to the program.
      const std::string candidate = pathutil::Join({dir, "claude"});
      if (regularFile(candidate)) return CheckedClaudeExecutable(candidate);
      continue;
    }
    const std::string native = pathutil::Join({dir, "claude.exe"});
    if (regularFile(native)) return CheckedClaudeExecutable(native);
    for (const char* shim : {"claude.cmd", "claude", "claude.ps1"}) {
      if (!regularFile(pathutil::Join({dir, shim}))) continue;
      // Only the native program below an npm shim is run, never the shim.
      const std::string npm = pathutil::Join({dir, "node_modules", "@anthropic-ai", "claude-code", "bin", "claude.exe"});
      if (regularFile(npm)) return CheckedClaudeExecutable(npm);
    }
  }
  // Refused entries are reported only when no entry supplied a program; they then replace the
  // plain not-found message.
  if (!notes.empty()) {
    std::string text;
    for (const auto& n : notes) text += (text.empty() ? "" : "; ") + n;
    return Fail(Error(text));
  }
  return Fail(Error(posix() ? "could not find a claude program on PATH"
                            : "could not find a native claude.exe (including npm layout)"));
}

std::string CommandText(const std::vector<std::string>& command) {
  std::vector<std::string> words = command;
  std::string comment;
  if (command.size() == 7 && command[2] == "add-json") {
    // Preferred on both platforms because it needs no JSON argument with embedded quotes.
    if (auto manual = manualAdd(command)) {
      words = *manual;
    } else if (!posix()) {
      // The JSON has to remain one argument here, so the command must name the native program
      // rather than a script shim, and the requirements follow as a PowerShell comment that is
      // harmless when pasted.
      std::string first = words[0];
      std::string lower = first;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!lower.ends_with(".exe")) words[0] = "claude.exe";
      comment =
          " # Requires PowerShell 7.3 or newer, $PSNativeCommandArgumentPassing = 'Standard' or 'Windows'; use the "
          "native claude.exe (npm: node_modules/@anthropic-ai/claude-code/bin/claude.exe)";
    }
  }
  // PowerShell treats a quoted first word as a plain string; the call operator makes it run as a
  // command.
  std::string out = posix() ? "" : "& ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += quote(words[i]);
  }
  return out + comment;
}

Read PlanClaudeMCP(const std::string& executable, bool uninstall, Change current,
                   std::function<std::pair<std::vector<std::string>, Error>(const Change&)> run) {
  if (!uninstall && !pathutil::IsAbs(executable)) {
    return {current, Errorf("user MCP for Claude requires an absolute {} path: {}", posix() ? "yeld" : "yeld.exe",
                            Quote(executable))};
  }
  // Has to be read before current is moved into PlanMCPJSON. Its error is held back so that an
  // error from the planner is reported first.
  auto before = ClaudeEntry(current.orig);
  Read planned = PlanMCPJSON(executable, uninstall, std::move(current));
  if (planned.err) return planned;
  if (!before) return {planned.change, before.error()};
  Change& c = planned.change;
  auto reg = std::make_shared<ClaudeMCPChange>();
  reg->before = *before;
  reg->run = std::move(run);
  c.claude = reg;
  // An unchanged plan keeps the earlier entry but has an empty want and no commands from here.
  if (c.Action == "unchanged") return planned;
  if (!uninstall) {
    // The wanted entry is extracted from the file contents the planner produced, so this must come
    // before c.data is cleared below.
    auto want = ClaudeEntry(c.data);
    if (!want) return {c, want.error()};
    auto compact = Standardize(*want, Syntax{});
    reg->want = compact ? *compact : *want;
  }
  // A first install gets only the add, an uninstall only the removal, and a replacement both in
  // this order, with a moment in between when no entry exists.
  if (!reg->before.empty()) c.Commands.push_back(removeCommand());
  if (!uninstall) c.Commands.push_back(addJSON(reg->want));
  c.data.clear();
  c.Described(Describe("Claude user MCP via official CLI; requires >= 2.1.318 for configuration locking; %s",
                       {Describe(std::string(kStableChannel))}));
  if (!reg->before.empty() && !uninstall) c.Appended(Describe("; remove then add is not atomic"));
  return planned;
}

std::pair<std::vector<std::string>, Error> ApplyClaudeMCP(const Change& change, const procrun::Env& env) {
  std::vector<std::string> texts;
  // Built before anything can fail, so that the errors for a missing program and an old version
  // can include the commands to run by hand.
  for (const auto& command : change.Commands) texts.push_back(CommandText(command));
  const std::string manual = joinLines(texts);
  auto exe = ResolveClaudeExecutable(env);
  if (!exe) {
    return {{}, Error(fmt::format("{}; close all Claude Code sessions, then run in {}:\n{}", exe.error().Message(),
                                  shellName(), manual),
                      {exe.error()})};
  }
  // The version is checked before any command that changes something; a failed run or unreadable
  // output stops here as an old version does.
  ClaudeRun version = RunClaude(*exe, {"--version"}, env);
  if (version.err || !ClaudeHasConfigLock(version.output)) {
    std::string shown = version.output;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.front()))) shown.erase(0, 1);
    std::vector<Error> causes;
    if (version.err) causes.push_back(version.err);
    return {{}, Error(fmt::format("configuration locking requires Claude Code >= {} (version output {}, error {}); {}; "
                                  "or keep the current version, close all Claude Code sessions, then run in {}:\n{}",
                                  kClaudeMinimumVersion, Quote(shown), nilOr(version.err), kStableChannel,
                                  shellName(), manual),
                      std::move(causes))};
  }
  // Confirms the planned starting point just before the first command, since an entry changed
  // since planning would make the recorded commands and the recovery copy stale.
  if (Error err = CheckOriginal(change)) return {{}, err};
  std::vector<std::string> applied;
  for (size_t i = 0; i < change.Commands.size(); ++i) {
    const auto& command = change.Commands[i];
    ClaudeRun run = RunClaude(*exe, {command.begin() + 1, command.end()}, env);
    auto [state, readErr] = observe(change);
    // The wanted entry ends the work at once, whatever the run reported, and skips remaining
    // commands. A successful add always leaves through here, so the comparison with expected below
    // can only succeed for a removal.
    if (state == State::New) {
      applied.emplace_back("target state confirmed");
      return {applied, Error()};
    }
    const bool removal = command.size() > 2 && command[2] == "remove";
    const State expected = removal ? State::Missing : State::New;
    // A removal that took effect but reported an error stops a replacement before its add and
    // leads to recovery. In a plain uninstall the same error is ignored, because the entry is gone
    // as wanted.
    const bool replacementBroke = removal && !change.claude->want.empty() && run.err;
    if (state == expected && !replacementBroke) {
      applied.push_back(texts[i]);
      continue;
    }
    // The removal did happen despite its error, so it is listed among the steps done.
    if (state == expected) applied.push_back(texts[i]);
    Error failed = registrationError(fmt::format("{}: verification observed {} registration", texts[i], stateName(state)),
                                     run, readErr);
    // Only a replacement has both entries. If the removal worked and the add left nothing, restore
    // adds the old entry, and the caller gets both steps listed along with the error.
    if (state == State::Missing && !change.claude->before.empty() && !change.claude->want.empty()) {
      auto [restored, restoreErr] = restore(*exe, change, env);
      applied.insert(applied.end(), restored.begin(), restored.end());
      if (!restoreErr) return {applied, Error()};
      return {applied, both(failed, restoreErr)};
    }
    // With the entry unreadable, an automatic add could act on a registration that is still there,
    // so the user gets the command instead.
    if (state == State::Unknown) {
      return {applied, both(failed, recoveryAdvice(change, "cannot confirm registration; automatic recovery was not "
                                                           "attempted"))};
    }
    return {applied, failed};
  }
  return {applied, Error()};
}

}  // namespace yeld::integrate::blocks
