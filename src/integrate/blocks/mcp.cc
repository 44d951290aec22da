/*
 * Plans how the member "velmoria" is added to, refreshed in or removed from a host's JSON-family
 * configuration. PlanMCPConfig edits the text along a configurable path and takes the entry's
 * shape from a codec, while PlanMCPJSON works on a top-level mcpServers and prints the whole
 * document anew. Both look up the current entry first, and ownership rests on IsYeldMCP accepting
 * its command and arguments. An entry that is not owned stops an install with an error and is left
 * alone by an uninstall.
 */
#include "integrate/blocks/mcp.h"

#include <fmt/format.h>

#include "integrate/blocks/jsonraw.h"
#include "integrate/configedit/configedit.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
const std::string kServer(kServerName);

std::optional<std::string> member(const Object& o, std::string_view name) {
  if (const std::string* v = o.get(name)) return *v;
  return std::nullopt;
}

}  // namespace

// The argument list must be exactly "mcp", so {"mcp", "--x"} and {} both fail. The command's last
// element must then be a name YeldName accepts. When that element is the whole command it passes
// at once; otherwise the path must be absolute under rules, so "/opt/c/yeld" passes with POSIX
// rules and "bin/yeld" does not.
bool IsYeldMCP(std::string_view command, std::span<const std::string> args, PathRules rules) {
  if (args.size() != 1 || args[0] != "mcp") return false;
  std::string_view leaf = LastElement(command);
  if (!YeldName(leaf)) return false;
  if (leaf.size() == command.size()) return true;  // the bare name, found on the search path
  return AbsoluteProgram(command, rules);
}

MCPEntryCodec CommandArgsMCP(std::string type) {
  MCPEntryCodec codec;
  codec.Owned = [](std::string_view entry) {
    auto obj = ParseObject(entry);
    if (!obj || JSONKind(entry) != '{') return false;
    auto command = member(*obj, "command");
    auto args = member(*obj, "args");
    if (!command || !args) return false;
    auto cmd = StringValue(*command);
    auto argv = StringArray(*args);
    if (!cmd || !argv || !IsYeldMCP(*cmd, *argv)) return false;
    // Either key may be absent, but if present it must be the string "stdio". A number or null
    // decodes to nullopt, which also differs from "stdio" and makes the entry unowned.
    for (std::string_view key : {"type", "transport"}) {
      if (auto v = member(*obj, key); v && StringValue(*v) != "stdio") return false;
    }
    return true;
  };
  // Owned is captured by value because the lambda outlives the local codec.
  codec.Encode = [type, owned = codec.Owned](std::string_view exe,
                                             const std::optional<std::string>& current) -> Result<std::string> {
    if (!type.empty() && type != "stdio") return Fail(Error("command/args MCP type must be stdio"));
    const std::vector<std::string> mcp{"mcp"};
    if (!IsYeldMCP(exe, mcp) || (current && !owned(*current))) {
      return Fail(Error("unowned MCP command/args entry"));
    }
    Object entry;
    // An owned entry is the starting object, so members such as env survive and a missing type is
    // not added; type is written only into a new entry.
    if (current) {
      auto parsed = ParseObject(*current);
      if (!parsed) return Fail(parsed.error());
      entry = std::move(*parsed);
    } else if (!type.empty()) {
      entry.set("type", EncodeString(type));
    }
    entry.set("command", EncodeString(exe));
    entry.set("args", StringsJSON(mcp));
    return entry.MarshalJSON();
  };
  return codec;
}

MCPEntryCodec CommandArrayMCP() {
  MCPEntryCodec codec;
  codec.Owned = [](std::string_view entry) {
    auto obj = ParseObject(entry);
    if (!obj || JSONKind(entry) != '{') return false;
    auto type = member(*obj, "type");
    auto command = member(*obj, "command");
    if (!type || StringValue(*type) != "local" || !command) return false;
    auto argv = StringArray(*command);
    // Program and argument share one array here, so exactly two elements are needed: the first is
    // judged as the command, the rest as the argument list.
    if (!argv || argv->size() != 2) return false;
    return IsYeldMCP((*argv)[0], std::span<const std::string>(*argv).subspan(1));
  };
  codec.Encode = [owned = codec.Owned](std::string_view exe,
                                       const std::optional<std::string>& current) -> Result<std::string> {
    const std::vector<std::string> mcp{"mcp"};
    if (!IsYeldMCP(exe, mcp) || (current && !owned(*current))) {
      return Fail(Error("unowned MCP command-array entry"));
    }
    Object entry;
    if (current) {
      auto parsed = ParseObject(*current);
      if (!parsed) return Fail(parsed.error());
      entry = std::move(*parsed);
    }
    entry.set("type", EncodeString("local"));
    entry.set("command", StringsJSON({std::string(exe), "mcp"}));
    return entry.MarshalJSON();
  };
  return codec;
}

// Walks down one name at a time, replacing current with the member's raw text. A missing name
// gives nullopt, not an error, while a value that must be entered but is no object fails. With
// {"mcpServers":[]} and the path mcpServers, velmoria, the second step meets the array and names
// mcpServers as the parent. The last value may be of any kind.
Result<std::optional<std::string>> ConfigMember(std::string_view document,
                                                std::span<const std::string> path) {
  std::string current(document);
  std::string parent;
  for (const auto& name : path) {
    auto obj = ParseObject(current);
    if (!obj || JSONKind(current) != '{') {
      Error cause = obj ? Error("not a JSON object") : obj.error();
      return Fail(Error(fmt::format("{}: parent is not an object: {}", parent, cause.Message()), {cause}));
    }
    parent = name;
    const std::string* next = obj->get(name);
    if (!next) return std::optional<std::string>();
    current = *next;
  }
  return std::optional<std::string>(current);
}

Read PlanMCPConfig(const Scope& scope, const std::string& path, const MCPConfigTarget& target,
                   const std::string& executable, bool uninstall) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  Change& c = r.change;
  auto fail = [&](Error err) { return Read{c, std::move(err)}; };
  if (target.ServerPath.empty() || !target.Codec.Encode || !target.Codec.Owned) {
    return fail(Error("MCP configuration needs a server path and entry codec"));
  }
  std::string format = target.Format.empty() ? "json" : target.Format;
  std::vector<std::string> memberPath = target.ServerPath;
  memberPath.push_back(kServer);
  c.preservePath = memberPath;
  ConfigEdit edit;
  edit.Path = memberPath;
  edit.Remove = uninstall;
  edit.CheckExpected = true;
  // JSON5 ends in an error for install and uninstall alike. Encode and EditConfig still run first,
  // so that an unusable executable or an edit error is reported ahead of the general refusal.
  if (format == "json5") {
    if (!uninstall) {
      auto value = target.Codec.Encode(executable, std::nullopt);
      if (!value) return fail(value.error());
      edit.Value = *value;
    }
    auto edited = EditConfig(c.orig, "json5", std::span<const ConfigEdit>(&edit, 1));
    Error cause = edited ? Error("JSON5 automatic editing is unsupported") : edited.error();
    return fail(Error(fmt::format("{}: {}", path, cause.Message()), {cause}));
  }
  auto plain = ConfigJSON(c.orig, format);
  if (!plain) return fail(Error(fmt::format("{}: {}", path, plain.error().Message()), {plain.error()}));
  auto current = ConfigMember(*plain, memberPath);
  if (!current) return fail(current.error());
  if (*current && !target.Codec.Owned(**current)) {
    if (uninstall) {
      c.Action = "preserve";
      c.Detail = "unowned MCP entry preserved";
      return r;
    }
    return fail(Errorf("{}: velmoria is not an owned stdio registration; left untouched", path));
  }
  if (!*current && uninstall) return r;
  // Expected holds exactly the entry text that the ownership test saw, or nullopt when there was
  // none.
  edit.Expected = *current;
  if (!uninstall) {
    auto value = target.Codec.Encode(executable, *current);
    if (!value) return fail(value.error());
    edit.Value = *value;
  }
  auto edited = EditConfig(c.orig, format, std::span<const ConfigEdit>(&edit, 1));
  if (!edited) return fail(edited.error());
  c.Detail = "MCP stdio registration";
  SetIntegrationData(c, std::move(*edited));
  return r;
}

// Differs from the Owned test of CommandArgsMCP in two ways: an empty type string is accepted, and
// transport is not looked at.
bool OwnedMCPJSONEntry(std::string_view entry) {
  auto obj = ParseObject(entry);
  if (!obj || JSONKind(entry) != '{') return false;
  auto command = member(*obj, "command");
  auto args = member(*obj, "args");
  if (!command || !args) return false;
  auto cmd = StringValue(*command);
  auto argv = StringArray(*args);
  if (!cmd || !argv || !IsYeldMCP(*cmd, *argv)) return false;
  if (auto type = member(*obj, "type")) {
    auto t = StringValue(*type);
    if (!t || !(t->empty() || *t == "stdio")) return false;
  }
  return true;
}

Read PlanMCPJSON(const std::string& executable, bool uninstall, Change read) {
  Read r{std::move(read), Error()};
  Change& c = r.change;
  const std::string& path = c.Path;
  auto root = ParseObject(c.orig);
  if (!root) return {c, Error(fmt::format("{}: {}", path, root.error().Message()), {root.error()})};
  Object servers;
  if (const std::string* s = root->get("mcpServers")) {
    auto parsed = ParseObject(*s);
    if (!parsed || JSONKind(*s) != '{') {
      Error cause = parsed ? Error("not a JSON object") : parsed.error();
      return {c, Error(fmt::format("{}: mcpServers: {}", path, cause.Message()), {cause})};
    }
    servers = std::move(*parsed);
  }
  const std::string* existing = servers.get(kServer);
  if (existing && !OwnedMCPJSONEntry(*existing)) {
    if (!uninstall) {
      return {c, Errorf("{}: mcpServers.velmoria is not an Velmoria stdio registration; left untouched", path)};
    }
    c.Detail = "unowned MCP entry preserved";
    return r;
  }
  if (!existing && uninstall) return r;
  if (uninstall) {
    servers.remove(kServer);
  } else {
    Object entry;
    if (existing) {
      auto parsed = ParseObject(*existing);
      if (parsed) entry = std::move(*parsed);
    }
    entry.set("type", EncodeString("stdio"));
    entry.set("command", EncodeString(executable));
    entry.set("args", StringsJSON({"mcp"}));
    servers.set(kServer, entry.MarshalJSON());
  }
  // Only an uninstall can get here with no servers, since an install has just set one; the empty
  // mcpServers is then dropped rather than left as {}.
  if (servers.empty()) {
    root->remove("mcpServers");
  } else {
    root->set("mcpServers", servers.MarshalJSON());
  }
  std::string text = root->pretty();
  std::string_view body = c.orig;
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  // pretty() lays out the whole file afresh, so content that compares equal returns the read as it
  // was, with no Detail and the user's layout kept. A byte order mark is left out of the
  // comparison and put back before the text is stored.
  if (SameJSON(text, body)) return r;
  if (c.orig.starts_with(kBOM)) text = std::string(kBOM) + text;
  c.Detail = "MCP stdio registration";
  SetIntegrationData(c, std::move(text));
  return r;
}

}  // namespace yeld::integrate::blocks
