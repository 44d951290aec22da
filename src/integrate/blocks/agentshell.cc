/*
 * Plans and reports the declaration of the shell a host runs its commands in. A plan reads
 * config.toml through readConfig, keeps a declaration that is already there, and otherwise looks
 * for evidence in the environment, the host's settings files or PATH. With evidence it edits the
 * text and puts it into the Change; without it the Change keeps its content and carries a warning.
 * Codex has its own planner and its own key. Applying the Change is left to the caller.
 */
#include "integrate/blocks/agentshell.h"

#include <map>

#include <fmt/format.h>

#include "config/config.h"
#include "errors/quote.h"
#include "i18n/localizer.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/configedit/configedit.h"
#include "integrate/json/json.h"
#include "integrate/toml/toml.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool posix() { return HostPathRules() == PathRules::kPOSIX; }

using Reason = std::shared_ptr<const Description>;

// With a shell, reason says where it was found; with an empty shell, it says why none could be
// inferred. Both end up in the change's description.
struct Inferred {
  std::string shell;  // "bash", "powershell" or empty
  Reason reason;
};

// The text is passed as an argument and not as the format, so a percent sign in a path or error
// message is not taken for a verb.
Reason plain(std::string text) { return Describe("%s", {std::move(text)}); }

// The step is a Description of its own, so it can be nested as an argument in a longer message and
// still be translated with it.
std::shared_ptr<const Description> manualStep(const std::string& path, std::string_view host) {
  return Describe(posix() ? "in %s, add or update %s = \"bash\" or \"powershell\" under [agent_shells] after confirming "
                            "local execution in that shell; undeclared commands pass through"
                          : "in %s, add or update %s = \"bash\" or \"powershell\" under [agent_shells] after confirming "
                            "local Windows execution; undeclared commands pass through",
                  {path, std::string(host)});
}

// The first of pwsh.exe and powershell.exe on PATH.
std::string powerShellOnPath(const procrun::Env& env) {
  for (const char* name : {"pwsh.exe", "powershell.exe"}) {
    if (procrun::LookPath(name, env)) return name;
  }
  return "";
}

// text and change.orig differ by the mark: edits work on text, and setText puts the mark back when
// bom is set.
struct Read2 {
  std::string text;  // without a byte-order mark
  bool bom = false;
  Change change;
  config::Loaded loaded;
};

// A config.toml that does not exist yet is not an error: it reads as empty text, and the insertion
// then becomes a create.
Result<Read2> readConfig(const procrun::Env& env) {
  auto path = config::Path(env);
  if (!path) return Fail(path.error());
  Read r = ReadIntegrationChange(Scope{}, *path);
  if (r.err) return Fail(r.err);
  Read2 out;
  out.change = r.change;
  // Parsed before any edit is planned, so a file with an invalid declaration fails here and is not
  // added to.
  out.loaded = config::Parse(r.change.orig, *path);
  if (out.loaded.err) return Fail(out.loaded.err);
  std::string_view text = r.change.orig;
  out.bom = text.starts_with(kBOM);
  if (out.bom) text.remove_prefix(kBOM.size());
  out.text = std::string(text);
  return out;
}

void setText(Change& c, const std::string& text, bool bom) {
  SetIntegrationData(c, bom ? fmt::format("{}{}", kBOM, text) : text);
}

// CODEBUDDY_CODE_SHELL as a settings file gives it; an error when the file selects a sandbox or
// a wrapper, or cannot be read.
Result<std::string> codeBuddyConfiguredShell(const std::string& path) {
  Read r = ReadIntegrationChange(Scope{}, path);
  if (r.err) return Fail(r.err);
  // Read as jsonc, so settings with comments or a trailing comma are accepted.
  auto plainJSON = ConfigJSON(r.change.orig, "jsonc");
  if (!plainJSON) {
    return Fail(Error(fmt::format("cannot parse CodeBuddy settings {}: {}", path, plainJSON.error().Message()),
                      {plainJSON.error()}));
  }
  auto unreadable = [&](const std::string& why) {
    return Fail(Errorf("cannot read CodeBuddy shell settings {}: {}", path, why));
  };
  auto root = ParseObject(*plainJSON);
  if (!root) return unreadable(root.error().Message());
  std::map<std::string, std::string> vars;
  if (const std::string* e = root->get("env")) {
    auto obj = ParseObject(*e);
    if (!obj || JSONKind(*e) != '{') {
      return unreadable("env is not an object");
    }
    for (const auto& k : obj->keys()) {
      auto v = DecodeString(*obj->get(k));
      // One env member that is not a string fails the whole file, even if it has nothing to do
      // with the shell.
      if (!v) return unreadable(fmt::format("env.{} is not a string", k));
      vars[k] = *v;
    }
  }
  bool sandbox = false;
  if (const std::string* s = root->get("sandbox")) {
    auto obj = ParseObject(*s);
    if (!obj) return unreadable("sandbox is not an object");
    if (const std::string* enabled = obj->get("enabled")) {
      // The value is raw JSON text, so a quoted "true" is refused. Without a sandbox object or its
      // enabled member, sandbox stays false.
      if (*enabled != "true" && *enabled != "false") return unreadable("sandbox.enabled is not a boolean");
      sandbox = *enabled == "true";
    }
  }
  // Looking up an absent name yields an empty string, so an unset variable and one set to "" count
  // the same.
  if (sandbox || !vars["CODEBUDDY_CODE_SHELL_PREFIX"].empty() || !vars["CODEBUDDY_SANDBOX_IMAGE"].empty()) {
    return Fail(Errorf("CodeBuddy settings {} select a sandbox or shell wrapper", path));
  }
  return vars["CODEBUDDY_CODE_SHELL"];
}

// Gathers the value from the environment, the user's settings and, for a project scope, two
// project files. No source outranks another: the non-empty values must agree, so bash in the
// environment and powershell in settings.local.json give no shell at all.
Inferred inferCodeBuddyShell(const Scope& scope, const procrun::Env& env) {
  userdirs::Dir dir = userdirs::CodeBuddyDir(env);
  if (dir.err) return {"", plain(dir.err.Message())};
  std::vector<std::string> files{pathutil::Join({dir.path, "settings.json"})};
  if (!scope.Global) {
    files.push_back(pathutil::Join({scope.Project, ".codebuddy", "settings.json"}));
    files.push_back(pathutil::Join({scope.Project, ".codebuddy", "settings.local.json"}));
  }
  std::vector<std::string> candidates{env.Get("CODEBUDDY_CODE_SHELL")};
  // A wrapper or sandbox image could run the command somewhere else, so either one rules out an
  // inference whatever shell is named.
  for (const char* wrapper : {"CODEBUDDY_CODE_SHELL_PREFIX", "CODEBUDDY_SANDBOX_IMAGE"}) {
    if (!env.Get(wrapper).empty()) return {"", Describe("%s may select a wrapper or nonlocal backend", {wrapper})};
  }
  for (const auto& f : files) {
    auto v = codeBuddyConfiguredShell(f);
    if (!v) return {"", plain(v.error().Message())};
    candidates.push_back(*v);
  }
  std::string found;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    // found holds the first accepted value; a later one must equal it. A value such as zsh is
    // refused even when it is the only one.
    if ((c != "bash" && c != "powershell") || (!found.empty() && c != found)) {
      return {"", Describe("CODEBUDDY_CODE_SHELL is unsupported or conflicts across launch settings")};
    }
    found = c;
  }
  if (found.empty()) return {"", Describe("CODEBUDDY_CODE_SHELL is not configured")};
  return {found, Describe("CODEBUDDY_CODE_SHELL in the current environment or host settings")};
}

// codebuddy-ide reaches the last return and so never gets an inferred shell. Codex does not come
// through here, since PlanAgentWindowsShell hands it over first.
Inferred inferAgentWindowsShell(const Scope& scope, std::string_view host, const procrun::Env& env) {
  if (host == "codebuddy") return inferCodeBuddyShell(scope, env);
  if (host == "minimax-code") {
    if (posix()) return {"", Describe("MiniMax Code's local shell cannot be inferred on Linux")};
    const std::string found = powerShellOnPath(env);
    if (!found.empty()) return {"powershell", Describe("MiniMax 3c21163c local Windows default (%s on PATH)", {found})};
    return {"", Describe("MiniMax's local Windows PowerShell default is unavailable on PATH")};
  }
  return {"", Describe("the CodeBuddy IDE execution shell is not exposed by its documented settings")};
}

// Whether the TOML text has a top-level table named desktop with at least one member.
bool hasDesktopSettings(const std::vector<TOMLExpression>& exprs) {
  // root holds until the first table header, and inDesktop follows the latest header. [desktop]
  // alone gives false, while [desktop] with a key below it, or a header like [desktop.x], gives
  // true.
  bool inDesktop = false, root = true;
  for (const auto& e : exprs) {
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) {
      root = false;
      inDesktop = !e.keys.empty() && e.keys[0] == "desktop";
      if (inDesktop && e.keys.size() > 1) return true;
      continue;
    }
    if (e.kind != TOMLExpression::kKeyValue) continue;
    if (inDesktop) return true;
    // Counts only at the root, because desktop.x under [ui] means ui.desktop.x. desktop.x = 1 and
    // desktop = {x = 1} match here; desktop = {} does not.
    if (root && !e.kv.keys.empty() && e.kv.keys[0] == "desktop" &&
        (e.kv.keys.size() > 1 || (e.kv.kind == '{' && !e.kv.members.empty()))) {
      return true;
    }
  }
  return false;
}

// Null is the success result: it means PowerShell may be declared. A returned reason says why it
// may not.
Reason inferCodexWindowsShell(const Scope& scope, const procrun::Env& env) {
  userdirs::Dir dir = userdirs::CodexDir(env);
  if (dir.err) return plain(dir.err.Message());
  std::vector<std::string> files{pathutil::Join({dir.path, "config.toml"})};
  if (!scope.Global) files.push_back(pathutil::Join({scope.Project, ".codex", "config.toml"}));
  // The files are examined before the platform, so desktop settings are the reported reason on
  // Linux too. A file that cannot be read or parsed also becomes a reason, and the plan does not
  // fail over it.
  for (const auto& f : files) {
    Read r = ReadIntegrationChange(Scope{}, f);
    if (r.err) return Describe("cannot read Codex config: %s", {r.err.Message()});
    std::string_view text = r.change.orig;
    if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
    auto exprs = ReadTOMLExpressions(text);
    if (!exprs) return Describe("cannot parse Codex config %s: %s", {f, exprs.error().Message()});
    if (hasDesktopSettings(*exprs)) {
      return Describe("Codex desktop shell cannot be inferred from opaque desktop settings in %s", {f});
    }
  }
  if (posix()) return Describe("Codex's local shell cannot be inferred on Linux");
  if (!powerShellOnPath(env).empty()) return nullptr;
  return Describe("Codex's PowerShell default cannot be verified on PATH (its cmd fallback is unsupported)");
}

}  // namespace

bool NeedsShellDeclaration(std::string_view host) {
  return host == "codex" || host == "codebuddy" || host == "codebuddy-ide" || host == "minimax-code";
}

Result<std::string> InsertAgentShell(std::string_view text, std::string_view host, std::string_view shell,
                                     size_t count) {
  // The offsets in the parsed expressions count from the text without the mark, so it is cut off
  // first and written back in front of the result.
  std::string_view bom;
  if (text.starts_with(kBOM)) {
    bom = kBOM;
    text.remove_prefix(kBOM.size());
  }
  const std::string entry = fmt::format("{} = {}", host, Quote(shell));
  auto exprs = ReadTOMLExpressions(text);
  if (!exprs) return Fail(exprs.error());
  bool root = true;
  for (const auto& e : *exprs) {
    if (e.kind == TOMLExpression::kTable && e.keys == std::vector<std::string>{"agent_shells"}) {
      // Searching from the end of the header skips a comment on the same line. For
      // "[agent_shells]\n" the line feed is at 14 and at is 15. If the header is the last line
      // without a line feed, at is the text size and the "\n" before the entry ends the header
      // line; otherwise that "\n" leaves a blank line.
      const size_t nl = text.find('\n', e.end);
      const size_t at = nl == std::string_view::npos ? text.size() : nl + 1;
      return fmt::format("{}{}\n{}\n{}", bom, text.substr(0, at), entry, text.substr(at));
    }
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) {
      root = false;
      continue;
    }
    // Under another header the same key belongs to that table: agent_shells below [ui] is
    // ui.agent_shells.
    if (root && e.kind == TOMLExpression::kKeyValue && e.kv.keys == std::vector<std::string>{"agent_shells"} &&
        e.kv.kind == '{') {
      // The entry goes right after the opening brace. The comma depends on count: with {} there is
      // nothing to separate, and a comma would be left dangling before the closing brace.
      const size_t at = e.kv.value_start + 1;
      return fmt::format("{}{}{}{}{}", bom, text.substr(0, at), entry, count > 0 ? ", " : "", text.substr(at));
    }
  }
  // The dotted key has to come before any header, or it would become a member of that table. It
  // can stand next to other dotted agent_shells keys.
  return fmt::format("{}agent_shells.{}\n{}", bom, entry, text);
}

Read PlanAgentWindowsShell(const Scope& scope, std::string_view host, const procrun::Env& env) {
  if (host == "codex") return PlanCodexWindowsShell(scope, env);
  auto read = readConfig(env);
  if (!read) return {Change{}, read.error()};
  Change c = read->change;
  const auto& shells = read->loaded.Config.AgentShells;
  // An empty value counts as undeclared and does not stop the inference.
  if (auto it = shells.find(std::string(host)); it != shells.end() && !it->second.empty()) {
    c.Described(Describe("preserved agent_shells.%s = %q", {std::string(host), it->second}));
    return {c, Error()};
  }
  Inferred inferred = inferAgentWindowsShell(scope, host, env);
  if (inferred.shell.empty()) {
    // setText is not called on this path, so the file's content stays as it was read and only the
    // flags and the description change.
    c.Manual = true;
    c.Implicit = true;
    c.Described(Describe("warning: %s; %s", {inferred.reason, manualStep(c.Path, host)}));
    return {c, Error()};
  }
  auto text = InsertAgentShell(read->text, host, inferred.shell, shells.size());
  if (!text) return {c, text.error()};
  // The edited text must parse as a configuration before it goes into the change; otherwise the
  // error is returned and c still holds the content as read.
  config::Loaded again = config::Parse(*text, c.Path);
  if (again.err) return {c, again.err};
  setText(c, *text, read->bom);
  c.Described(Describe(
      "agent_shells.%s = %q inferred from %s; change this declaration if the host uses another shell or backend",
      {std::string(host), inferred.shell, inferred.reason}));
  return {c, Error()};
}

Read PlanCodexWindowsShell(const Scope& scope, const procrun::Env& env) {
  auto read = readConfig(env);
  if (!read) return {Change{}, read.error()};
  Change c = read->change;
  const auto& shells = read->loaded.Config.AgentShells;
  // Two declarations count for Codex: agent_shells.codex is looked at first, then the root key
  // codex_windows_shell.
  if (auto it = shells.find("codex"); it != shells.end() && !it->second.empty()) {
    c.Described(Describe("preserved agent_shells.codex = %q", {it->second}));
    return {c, Error()};
  }
  auto exprs = ReadTOMLExpressions(read->text);
  if (!exprs) return {c, exprs.error()};
  bool root = true;
  for (const auto& e : *exprs) {
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) root = false;
    if (root && e.kind == TOMLExpression::kKeyValue && e.kv.keys == std::vector<std::string>{"codex_windows_shell"}) {
      // The value is cut from the file as written, quotes included, which is why the format uses
      // %s here and %q above.
      c.Described(Describe("preserved codex_windows_shell = %s",
                           {std::string(read->text.substr(e.kv.value_start, e.kv.value_end - e.kv.value_start))}));
      return {c, Error()};
    }
  }
  // A reason means no inference. Unlike in PlanAgentWindowsShell, Manual and Implicit are not set
  // here.
  if (Reason reason = inferCodexWindowsShell(scope, env)) {
    c.Described(Describe("warning: %s; set codex_windows_shell = \"bash\" or \"powershell\" manually in this file; "
                         "undeclared Windows shell commands pass through",
                         {reason}));
    return {c, Error()};
  }
  // Written as the first line so that it stays a root key, whatever tables follow.
  setText(c, fmt::format("codex_windows_shell = \"powershell\"\n{}", read->text), read->bom);
  c.Described(Describe("codex_windows_shell = \"powershell\" inferred from Codex 0.167 native Windows default; change "
                       "this declaration if your client overrides the shell (per-call shell is absent from hooks)"));
  return {c, Error()};
}

// Codex and unknown hosts get an empty status without config.toml being read. For the other three,
// a missing declaration sets warn and names the same step as the plan does.
ShellStatus AgentWindowsShellStatus(const i18n::Localizer* localizer, std::string_view host, const procrun::Env& env) {
  if (host != "codebuddy" && host != "codebuddy-ide" && host != "minimax-code") return {};
  auto path = config::Path(env);
  if (!path) return {"", false, path.error()};
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return {"", false, loaded.err};
  const auto& shells = loaded.Config.AgentShells;
  if (auto it = shells.find(std::string(host)); it != shells.end() && !it->second.empty()) {
    auto d = Describe(posix() ? "agent_shells.%s = %q; declared local shell; remote payloads pass through"
                              : "agent_shells.%s = %q; declared local Windows shell; remote payloads pass through",
                      {std::string(host), it->second});
    return {d->Text(localizer), false, Error()};
  }
  auto d = Describe("agent_shells.%s is unset; %s", {std::string(host), manualStep(*path, host)});
  return {d->Text(localizer), true, Error()};
}

}  // namespace yeld::integrate::blocks
