// GitHub Copilot: hooks in hooks/velmoria.json through the native-hook adapter, rules in
// copilot-instructions.md, and the MCP entry in its own shape, shared with other hosts' entries
// of the same file.
#include <fmt/format.h>

#include "integrate/blocks/adapter.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {
namespace {

// Hooks, rules and one of the MCP files hang off this folder. A project path must be absolute, so
// the result can't depend on the current directory.
Result<std::string> copilotRoot(const Scope& scope) {
  if (scope.Global) return UserDir("copilot");
  if (!pathutil::IsAbs(scope.Project)) return Fail(Error("copilot requires an absolute project directory"));
  return Join(scope.Project, ".github");
}

// Copilot's own handler. On Linux the host runs the bash member, so it carries the sh command
// line; on Windows powershell carries the call form and bash the WSL form, where there is one.
Result<std::string> copilotHandler(const blocks::HookCommands& c, const std::string& event) {
  // Each command carries its event name, because the same program serves all the events:
  // sessionStart yields "<command> --event sessionStart".
  Object h;
  h.set("type", EncodeString("command"));
  h.set("timeoutSec", "5");
  if (blocks::HostPathRules() == blocks::PathRules::kPOSIX) {
    h.set("bash", EncodeString(fmt::format("{} --event {}", c.Native, event)));
  } else {
    h.set("powershell", EncodeString(fmt::format("{} --event {}", blocks::PowershellHookCommand(c.Native), event)));
    // The bash member is left out when there is no POSIX form, rather than written empty.
    if (!c.POSIX.empty()) h.set("bash", EncodeString(fmt::format("{} --event {}", c.POSIX, event)));
  }
  // The matchers sit inside the handler, since the adapter's registrations leave theirs blank.
  // Events other than these two get no matcher at all.
  if (event == "preToolUse") h.set("matcher", EncodeString("bash|powershell"));
  if (event == "postToolUse") h.set("matcher", EncodeString("create|edit|Write|Edit"));
  // Sorting makes the bytes independent of the order of the set calls above, which differs between
  // platforms.
  return blocks::SortedObject(h);
}

blocks::HookAdapter copilotAdapter() {
  blocks::HookAdapter a;
  a.directory = copilotRoot;
  a.file = "hooks/velmoria.json";
  a.config.Host = "copilot";
  a.config.Shape = "flat";
  a.config.Format = "json";
  a.config.Defaults = R"({"version":1})";
  // Ownership is looked for in "command" too, although the handler above doesn't write that
  // member.
  a.config.CommandFields = {"powershell", "bash", "command"};
  for (const char* e : {"sessionStart", "postToolUse", "agentStop", "sessionEnd", "preToolUse"}) {
    a.config.Registrations.push_back({e, "", ""});
  }
  a.eventsAccepted = true;
  // These capitalised spellings are listed for removal alone; an install registers the lower-case
  // names above.
  for (const char* e : {"SessionStart", "PostToolUse", "Stop", "SessionEnd", "PreToolUse"}) {
    a.uninstallRegistrations.push_back({e, "", ""});
  }
  // Has to equal the spelling in the registrations, and the one copilotHandler compares with to
  // add the matcher.
  a.guardEvent = "preToolUse";
  a.handler = copilotHandler;
  a.check = [](const Change& c) { return blocks::HookVersion("Copilot", c); };
  a.rules = "copilot-instructions.md";
  a.text = InstructionText;
  return a;
}

// The entry with a "local" type read as "stdio"; nullopt for an entry that is not an object.
std::optional<std::pair<std::string, bool>> normalised(std::string_view entry) {
  // The kind is tested as well as the parse, so only text that starts as an object gets through.
  // The flag records that "local" was replaced, so that Encode can put it back.
  auto obj = ParseObject(entry);
  if (!obj || blocks::JSONKind(entry) != '{') return std::nullopt;
  bool local = false;
  if (const std::string* t = obj->get("type"); t && blocks::StringValue(*t) == "local") {
    obj->set("type", EncodeString("stdio"));
    local = true;
  }
  return std::pair{obj->MarshalJSON(), local};
}

}  // namespace

// Wraps the common command-and-args codec, which is handed "stdio" in place of Copilot's "local".
// An owned entry of type "local" goes in as "stdio", is updated and comes out as "local" again, so
// the user's spelling survives a refresh.
blocks::MCPEntryCodec CopilotMCP() {
  blocks::MCPEntryCodec codec;
  codec.Owned = [](std::string_view entry) {
    auto n = normalised(entry);
    return n && blocks::CommandArgsMCP().Owned(n->first);
  };
  // The ownership test is captured by copy, so Encode keeps working after codec has been returned
  // or copied.
  codec.Encode = [owned = codec.Owned](std::string_view exe,
                                       const std::optional<std::string>& old) -> Result<std::string> {
    // Also what makes the dereference of n below valid: an entry that normalised() rejects is
    // never owned and doesn't get that far.
    if (old && !owned(*old)) return Fail(Error("unowned Copilot MCP entry"));
    std::optional<std::string> current;
    bool local = false;
    if (old) {
      auto n = normalised(*old);
      current = n->first;
      local = n->second;
    }
    auto encoded = blocks::CommandArgsMCP("stdio").Encode(exe, current);
    if (!encoded) return encoded;
    auto obj = ParseObject(*encoded);
    if (!obj) return Fail(obj.error());
    // Only a new entry is given all tools. An existing one keeps whatever choice the user made,
    // including none.
    if (!old) obj->set("tools", blocks::StringsJSON({"*"}));
    if (local) obj->set("type", EncodeString("local"));
    return obj->MarshalJSON();
  };
  return codec;
}

Planned PlanCopilot(const Scope& scope, const Commands& commands, bool uninstall) {
  auto plan = copilotAdapter().plan(scope, {commands.Native, commands.POSIX, commands.Executable}, uninstall);
  if (!plan) return {{}, plan.error()};
  return {std::move(*plan), Error()};
}

Planned PlanCopilotMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto root = copilotRoot(scope);
  if (!root) return {{}, root.error()};
  std::vector<std::string> files;
  if (scope.Global) {
    files = {Join(*root, "mcp-config.json")};
  } else {
    // The project's .mcp.json is the main file and receives a new entry. The one under .github is
    // edited only if it already has ours by name.
    files = {Join(scope.Project, ".mcp.json"), Join(*root, "mcp.json")};
  }
  Plan out;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    // This first read is kept for the whole pass, because later planning reads the file again and
    // is compared with it.
    Read first = ReadIntegrationChange(scope, file);
    if (first.err) return {{}, first.err};
    if (Error err = blocks::NonemptyConfig(first.change)) return {{}, err};
    auto plain = ConfigJSON(first.change.orig, "json");
    if (!plain) return {{}, Error(fmt::format("{}: {}", file, plain.error().Message()), {plain.error()})};
    auto doc = ParseObject(*plain);
    if (!doc) return {{}, doc.error()};
    // A file with content but no mcpServers is taken as a map with the servers at its root.
    // {"other": {...}} is bare; {} is not, and gets a container.
    bool bare = !doc->get("mcpServers") && !doc->empty();
    if (bare && scope.Global) {
      return {{}, Errorf("{} requires a mcpServers container; manually wrap the existing server entries under "
                         "mcpServers without dropping entries, then retry",
                         file)};
    }
    const std::string* entry = nullptr;
    // Declared out here because entry may point into it and is used long after the branch ends.
    std::optional<Object> servers;
    if (bare) {
      entry = doc->get("velmoria");
    } else if (const std::string* s = doc->get("mcpServers")) {
      // If mcpServers isn't an object, servers stays unset and entry null; the later planning call
      // then deals with the file.
      if (auto parsed = ParseObject(*s)) servers = std::move(*parsed);
      if (servers) entry = servers->get("velmoria");
    }
    if (i > 0 && !entry) {
      // The change goes in as read, so the plan still covers a file that it looked at and left
      // alone.
      out.push_back(first.change);
      continue;
    }
    auto codec = CopilotMCP();
    if (bare) {
      // A foreign entry under our name is kept on removal, and the loop moves on to the next file;
      // on install it stops the whole plan, including changes already gathered.
      if (entry && !codec.Owned(*entry)) {
        if (uninstall) {
          first.change.Action = "preserve";
          first.change.Detail = "unowned MCP entry preserved";
          out.push_back(first.change);
          continue;
        }
        return {{}, Errorf("{}: velmoria is not an owned stdio registration; left untouched", file)};
      }
      if (!entry && uninstall) {
        out.push_back(first.change);
        continue;
      }
      ConfigEdit edit;
      edit.Path = {"velmoria"};
      edit.Remove = uninstall;
      // Ties the edit to the entry seen above. Expected stays unset when there was none, so the
      // edit is planned against an absent member.
      edit.CheckExpected = true;
      if (entry) edit.Expected = *entry;
      if (!uninstall) {
        auto value = codec.Encode(executable, entry ? std::optional<std::string>(*entry) : std::nullopt);
        if (!value) return {{}, value.error()};
        edit.Value = *value;
      }
      Read planned = PlanConfigEdits(scope, file, "json", {edit});
      if (planned.err) return {{}, planned.err};
      // PlanConfigEdits reads the file by itself. If its bytes or existence differ from the first
      // read, the ownership decision was made on other content, so planning stops.
      if (planned.change.existed != first.change.existed || planned.change.orig != first.change.orig) {
        return {{}, Errorf("{} changed while planning Copilot MCP; retry", file)};
      }
      planned.change.Detail = "Copilot project MCP root server map";
      out.push_back(planned.change);
      continue;
    }
    Read entryPlan = blocks::PlanMCPConfig(scope, file, {"json", {"mcpServers"}, codec}, executable, uninstall);
    if (entryPlan.err) return {{}, entryPlan.err};
    // A preserved entry isn't ours, so it must not reach PlanSharedMCP, which would deal with it
    // under copilot as an owner.
    if (entryPlan.change.Action == "preserve") {
      out.push_back(entryPlan.change);
      continue;
    }
    auto shared = PlanSharedMCP(scope, entryPlan.change, "copilot", "json", uninstall);
    if (!shared) return {{}, shared.error()};
    // The same guard as in the bare branch, here for the shared plan: it has to start from the
    // content that was examined first.
    if (Error err = blocks::CheckPlannedOriginal(*shared, first.change)) return {{}, err};
    out.insert(out.end(), shared->begin(), shared->end());
  }
  return {out, Error()};
}

void RegisterCopilot() {
  Agent a;
  a.Name = "copilot";
  a.Method = kNativeHook;
  // The gateway's capabilities are copied first, as the MCP and skill values set below would be
  // overwritten by a later copy.
  if (auto gateway = hook::Lookup("copilot")) a.Capabilities = gateway->Capabilities;
  a.Capabilities.MCP = hook::Support{
      hook::SupportLevel::kLimited,
      "Portable mcpServers for CLI/current VS Code Copilot harness; legacy Local harness profile configuration remains "
      "manual",
      {},
      {}};
  a.Capabilities.Skill = hook::Support{
      hook::SupportLevel::kSupported,
      "Shared .agents/skills at user and project scope; owned previous host-specific copies migrate", {}, {}};
  a.Plan = PlanCopilot;
  a.PlanMCP = PlanCopilotMCP;
  // Reads a.Name, so it has to come after the name is set and before the agent is moved into the
  // registry.
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
