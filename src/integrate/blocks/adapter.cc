/*
 * Turns a HookAdapter into the planned changes of its hook file and instruction file, and holds
 * the checks that other planners share. HookAdapter::plan refuses an unsupported guard, resolves
 * the folder, completes the registrations through hooks, plans the hook file, checks it, and then
 * plans the rules. The first error ends the plan, so a caller gets either the whole set of changes
 * or none.
 */
#include "integrate/blocks/adapter.h"

#include <algorithm>

#include <fmt/format.h>

#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/configedit/configedit.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::blocks {
namespace {

// Stripped before trim, whose whitespace set does not contain these bytes.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

std::string SortedObject(const Object& object) {
  std::vector<std::string> keys = object.keys();
  std::sort(keys.begin(), keys.end());
  Object out;
  for (const auto& k : keys) out.set(k, *object.get(k));
  return out.MarshalJSON();
}

Error RejectUnsupportedGuard(const Scope& scope, bool uninstall, const std::string& refusal) {
  if (scope.GuardRM && !uninstall && !refusal.empty()) return Error(refusal);
  return Error();
}

// A missing file passes, but one that exists with nothing except a byte-order mark and whitespace
// is refused.
Error NonemptyConfig(const Change& read) {
  if (!read.existed) return Error();
  std::string_view body = read.orig;
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  if (trim(body).empty()) return Errorf("{} is empty; left untouched", read.Path);
  return Error();
}

// PowerShell treats a quoted path at the start of a line as a string, not a call: "C:\a b\x.exe"
// run becomes & "C:\a b\x.exe" run. A line that already starts with "& " is not prefixed twice.
std::string PowershellHookCommand(std::string_view command, PathRules rules) {
  std::string t = trim(command);
  if (rules == PathRules::kPOSIX || t.starts_with("& ")) return t;
  return "& " + t;
}

// The value is compared as raw JSON, so 1 passes while "1" in quotes does not. A file without a
// version member passes too.
Error HookVersion(const std::string& host, const Change& planned) {
  auto plain = ConfigJSON(planned.orig, "json");
  if (!plain) return plain.error();
  auto root = ParseObject(*plain);
  Error refused = Errorf("{}: only {} hook version 1 is supported", planned.Path, host);
  if (!root) return refused;
  const std::string* v = root->get("version");
  if (v && *v != "1") return refused;
  return Error();
}

Result<Plan> PlanHookRules(const Scope& scope, const std::string& path, std::string_view text, Plan hooks,
                           bool uninstall) {
  if (!scope.Global) {
    if (Error err = CheckInside(scope, scope.Project, {path, path + ".bak"})) return Fail(err);
  }
  Read rules = PlanBlock(scope, path, text, uninstall);
  if (rules.err) return Fail(rules.err);
  if (!scope.Global) rules.change.project = scope.Project;
  // Installing gives the rule block phase 0 and the hooks phase 1; uninstalling swaps them. The
  // rule change is last in the list either way.
  for (Change& h : hooks) h.phase = uninstall ? 0 : 1;
  rules.change.phase = uninstall ? 1 : 0;
  hooks.push_back(std::move(rules.change));
  return hooks;
}

Result<Plan> PlanNonemptyMCP(const Scope& scope, const std::string& path, const std::string& format,
                             const std::vector<std::string>& serverPath, const MCPEntryCodec& codec,
                             const std::string& executable, bool uninstall) {
  Read r = PlanMCPConfig(scope, path, {format, serverPath, codec}, executable, uninstall);
  if (r.err) return Fail(r.err);
  if (Error err = NonemptyConfig(r.change)) return Fail(err);
  return Plan{r.change};
}

Error CheckPlannedOriginal(const Plan& planned, const Change& first) {
  for (const Change& c : planned) {
    if (c.Path != first.Path) continue;
    if (Error err = NativeSpecialOriginal(c, first)) return err;
  }
  return Error();
}

HandlerRenderer NativeHookHandler(std::string templ, bool powershell) {
  // The template is captured by value and parsed on each render, so a malformed one shows up as an
  // error from the handler, not when the handler is made.
  return [templ, powershell](const HookCommands& commands, const std::string&) -> Result<std::string> {
    auto obj = ParseObject(templ);
    if (!obj) return Fail(obj.error());
    std::string cmd = powershell ? PowershellHookCommand(commands.Native) : commands.Native;
    obj->set("command", EncodeString(cmd));
    return SortedObject(*obj);
  };
}

Result<HookConfig> HookAdapter::hooks(const Scope& scope, const HookCommands& commands, bool uninstall) const {
  HookConfig c = config;
  if (uninstall) c.Registrations.insert(c.Registrations.end(), uninstallRegistrations.begin(), uninstallRegistrations.end());
  // Must follow the insertion above, so that the events of the uninstall registrations are
  // accepted as well.
  if (eventsAccepted) {
    c.Events.clear();
    for (const auto& r : c.Registrations) c.Events.push_back(r.Event);
  }
  for (auto& r : c.Registrations) {
    auto h = handler(commands, r.Event);
    if (!h) return Fail(h.error());
    r.Handler = std::move(*h);
    // Without GuardRM the registration of the guard event is only optional.
    if (!guardEvent.empty() && r.Event == guardEvent) r.Optional = !scope.GuardRM;
  }
  return c;
}

Result<Plan> HookAdapter::plan(const Scope& scope, const HookCommands& commands, bool uninstall) const {
  if (Error err = RejectUnsupportedGuard(scope, uninstall, unsupportedGuard)) return Fail(err);
  auto folder = directory(scope);
  if (!folder) return Fail(folder.error());
  auto c = hooks(scope, commands, uninstall);
  if (!c) return Fail(c.error());
  Read hooksFile = PlanHookConfig(scope, pathutil::Join({*folder, file}), *c, uninstall);
  if (hooksFile.err) return Fail(hooksFile.err);
  if (Error err = NonemptyConfig(hooksFile.change)) return Fail(err);
  if (check) {
    if (Error err = check(hooksFile.change)) return Fail(err);
  }
  if (planRules) return planRules(scope, *folder, hooksFile.change, uninstall);
  std::string base = rulesAtProjectRoot && !scope.Global ? scope.Project : *folder;
  std::string_view body = text ? text() : std::string_view();
  // Only an install needs the text; removing the block works with an empty body.
  if (!uninstall && body.empty()) return Fail(Error("the instruction text is not built into this program"));
  return PlanHookRules(scope, pathutil::Join({base, rules}), body, {hooksFile.change}, uninstall);
}

}  // namespace yeld::integrate::blocks
