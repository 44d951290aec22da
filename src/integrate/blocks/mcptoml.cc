/*
 * Plans marked blocks in TOML files by finding a block through its comment markers and replacing
 * or cutting only its bytes, so the user's comments and layout outside it stay. toml++ supplies
 * the parsed values for comparison and validation, while ReadTOMLExpressions supplies the byte
 * positions for edits to the MCP block. PlanMCPTOML handles that block and passes each new text
 * through render, which parses it before storing it. TOMLHookAdapter::plan builds hooks entries,
 * looks for unmarked copies in the rest of the file, and leaves the block edit to PlanTOMLBlock.
 */
#include "integrate/blocks/mcptoml.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/mcp.h"
#include "integrate/toml/toml.h"
#include "integrate/tomlblock/tomlblock.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::blocks {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("line {}: {}", e.source().begin.line, std::string(e.description())));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    // An undecodable byte comes back as U+FFFD with a length of 1. A U+FFFD really present in the
    // text takes three bytes and is accepted.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

bool lineStart(std::string_view text, size_t at) { return at == 0 || text[at - 1] == '\n'; }

std::string withoutCR(std::string s) {
  if (s.ends_with('\r')) s.pop_back();
  return s;
}

}  // namespace

// A TOML literal string has no escapes, so a single quote, a control character or DEL forces the
// basic form. C:\Tools\yeld becomes 'C:\Tools\yeld' with its backslashes untouched, while
// /o'b/yeld becomes "/o'b/yeld".
std::string TOMLString(std::string_view s) {
  bool literal = validUTF8(s);
  for (unsigned char c : s) {
    if (c < 32 || c == '\'' || c == 127) literal = false;
  }
  if (literal) return fmt::format("'{}'", s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 32 || c == 127) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only a comment that begins its line counts as a marker, and there must be one begin followed by
// one end, or neither. The range takes in the line break before the begin marker and the one after
// the end marker. After "a = 1\n" the appended block has its own newline at offset 6 and its
// marker at 7; start steps back to 6, so cutting the range gives back "a = 1\n".
Result<Range> MCPBlockRange(std::string_view text) {
  auto exprs = ReadTOMLExpressions(text);
  if (!exprs) return Fail(exprs.error());
  Range r;
  bool begun = false, ended = false;
  for (const auto& e : *exprs) {
    if (e.kind != TOMLExpression::kComment || !lineStart(text, e.start)) continue;
    std::string comment = withoutCR(e.comment);
    if (comment == kMCPBegin) {
      if (begun || ended) return Fail(Error("duplicate MCP ownership markers"));
      begun = true;
      size_t s = e.start;
      if (s > 0 && text[s - 1] == '\n') --s;
      if (s > 0 && text[s - 1] == '\r') --s;
      r.start = static_cast<long>(s);
    } else if (comment == kMCPEnd) {
      if (!begun || ended) return Fail(Error("unpaired MCP ownership markers"));
      ended = true;
      size_t s = e.start + kMCPEnd.size();
      if (s < text.size() && text[s] == '\r') ++s;
      if (s < text.size() && text[s] == '\n') ++s;
      r.end = static_cast<long>(s);
    }
  }
  if (!begun) return Range{};
  if (!ended) return Fail(Error("unclosed MCP ownership block"));
  return r;
}

namespace {

const toml::table* serversOf(const toml::table& t) {
  const toml::node* n = t.get("mcp_servers");
  return n ? n->as_table() : nullptr;
}

// The block must parse alone as mcp_servers holding just velmoria, with a command and arguments
// IsYeldMCP accepts. Extra keys inside the entry are allowed.
Error checkOwnership(const std::string& path, std::string_view block, const toml::table* servers) {
  auto parsed = parse(block);
  if (!parsed) return parsed.error();
  const toml::table* inner = serversOf(*parsed);
  const toml::table* entry = nullptr;
  if (inner) {
    if (const toml::node* v = inner->get("velmoria")) entry = v->as_table();
  }
  if (entry) {
    // This has to come before argv is built below, which dereferences each element's string value
    // without a check.
    if (const toml::node* a = entry->get("args"); a && a->is_array()) {
      for (auto&& e : *a->as_array()) {
        if (!e.is_string()) return Errorf("{}: non-string MCP argument", path);
      }
    }
  }
  Error edited = Errorf("{}: edited MCP ownership block; left untouched", path);
  if (parsed->size() != 1 || !inner || inner->size() != 1 || !entry) return edited;
  const toml::node* command = entry->get("command");
  const toml::node* args = entry->get("args");
  if (!command || !command->is_string() || !args || !args->is_array()) return edited;
  std::vector<std::string> argv;
  for (auto&& e : *args->as_array()) argv.push_back(std::string(*e.value<std::string>()));
  if (!IsYeldMCP(*command->value<std::string>(), argv)) return edited;
  const toml::node* whole = servers ? servers->get("velmoria") : nullptr;
  // The entry in the whole document must equal the one in the block. A line x = 1 right after the
  // end marker still belongs to the velmoria table in TOML, so the two differ and the block counts
  // as edited.
  if (!whole || !whole->is_table() || *whole->as_table() != *entry) return edited;
  return Error();
}

// Replaces only the bytes of the command value, so comments and other keys in the block stay. The
// key must be written as command under [mcp_servers.velmoria]: a dotted velmoria.command under
// [mcp_servers] can pass checkOwnership but matches nothing here and gives the error.
Result<std::string> refreshCommand(std::string_view block, const std::string& exe) {
  auto exprs = ReadTOMLExpressions(block);
  if (!exprs) return Fail(exprs.error());
  std::vector<std::string> header;
  for (const auto& e : *exprs) {
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) {
      header = e.keys;
      continue;
    }
    if (e.kind != TOMLExpression::kKeyValue) continue;
    if (header == std::vector<std::string>{"mcp_servers", "velmoria"} &&
        e.kv.keys == std::vector<std::string>{"command"}) {
      std::string out(block.substr(0, e.kv.value_start));
      out += TOMLString(exe);
      out += block.substr(e.kv.value_end);
      return out;
    }
  }
  return Fail(Error("owned MCP block has no directly editable command"));
}

// Takes the text without a byte order mark and adds the mark only after the parse has succeeded. A
// text that fails to parse leaves the change as it was.
Read render(Change& c, std::string bytes, bool bom) {
  auto parsed = parse(bytes);
  if (!parsed) {
    return {c, Error(fmt::format("{}: proposed MCP configuration is invalid: {}", c.Path, parsed.error().Message()),
                     {parsed.error()})};
  }
  if (bom) bytes = std::string(kBOM) + bytes;
  c.Detail = "owned MCP TOML block";
  SetIntegrationData(c, std::move(bytes));
  return {c, Error()};
}

// Whether the root table defines mcp_servers as an inline table.
bool inlineParent(std::string_view text) {
  auto exprs = ReadTOMLExpressions(text);
  if (!exprs) return false;
  for (const auto& e : *exprs) {
    // Root keys come before the first header in TOML, so reaching a header ends the search.
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) return false;
    if (e.kind == TOMLExpression::kKeyValue && e.kv.keys == std::vector<std::string>{"mcp_servers"} &&
        e.kv.kind == '{') {
      return true;
    }
  }
  return false;
}

}  // namespace

Read PlanMCPTOML(const std::string& executable, bool uninstall, Change read) {
  Change c = std::move(read);
  const std::string path = c.Path;
  bool bom = std::string_view(c.orig).starts_with(kBOM);
  std::string text = bom ? c.orig.substr(kBOM.size()) : c.orig;
  auto doc = parse(text);
  if (!doc) return {c, Error(fmt::format("{}: invalid TOML: {}", path, doc.error().Message()), {doc.error()})};
  auto range = MCPBlockRange(text);
  if (!range) return {c, Error(fmt::format("{}: {}", path, range.error().Message()), {range.error()})};
  const toml::table* servers = serversOf(*doc);
  if (range->start < 0) {
    bool userEntry = servers && servers->get("velmoria");
    if (uninstall) {
      if (userEntry) c.Detail = "unowned MCP entry preserved";
      return {c, Error()};
    }
    if (userEntry) return {c, Errorf("{}: unmarked mcp_servers.velmoria belongs to the user", path)};
    if (inlineParent(text)) {
      return {c, Errorf("{}: mcp_servers is an inline table; it cannot be extended with an velmoria subtable", path)};
    }
    std::string block = fmt::format("\n{}\n[mcp_servers.velmoria]\nargs = ['mcp']\ncommand = {}\n{}\n", kMCPBegin,
                                    TOMLString(executable), kMCPEnd);
    return render(c, text + block, bom);
  }
  auto start = static_cast<size_t>(range->start);
  auto end = static_cast<size_t>(range->end);
  std::string_view block = std::string_view(text).substr(start, end - start);
  if (Error err = checkOwnership(path, block, servers)) return {c, err};
  std::string before = text.substr(0, start), after = text.substr(end);
  if (uninstall) {
    std::string rest = before + after;
    // The remaining text must parse to the document minus velmoria, and minus mcp_servers once
    // that is empty. This catches lines joined by the cut: if "# note" without a newline of its
    // own preceded the block and [x] follows it, the rest reads "# note[x]" and the table x is
    // lost.
    toml::table expected = *doc;
    if (toml::node* s = expected.get("mcp_servers"); s && s->is_table()) {
      s->as_table()->erase("velmoria");
      if (s->as_table()->empty()) expected.erase("mcp_servers");
    }
    auto got = parse(rest);
    if (!got) return {c, got.error()};
    // An empty mcp_servers is dropped on this side too, so that it does not count as a difference.
    if (toml::node* s = got->get("mcp_servers"); s && s->is_table() && s->as_table()->empty()) {
      got->erase("mcp_servers");
    }
    if (*got != expected) return {c, Errorf("{}: removing the MCP block would change user TOML", path)};
    return render(c, std::move(rest), bom);
  }
  auto refreshed = refreshCommand(block, executable);
  if (!refreshed) return {c, refreshed.error()};
  return render(c, before + *refreshed + after, bom);
}

Scope NativeSpecialScope(const Scope& scope, const std::string& path) {
  if (!scope.Global) return scope;
  Scope out = scope;
  out.Global = false;
  out.Project = pathutil::VolumeRoot(path);
  return out;
}

Error NativeSpecialOriginal(const Change& planned, const Change& earlier) {
  if (planned.existed != earlier.existed || planned.orig != earlier.orig) {
    return Errorf("{} changed during planning; retry", earlier.Path);
  }
  return Error();
}

// Cuts the block of id out before parsing, so the result shows only what stands outside the
// markers. A parse error therefore counts lines in the shortened text.
Result<TOMLBase> NativeSpecialTOMLBase(const Scope& scope, const std::string& path, const std::string& id) {
  Read first = ReadIntegrationChange(scope, path);
  if (first.err) return Fail(first.err);
  std::string_view text = first.change.orig;
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  auto range = TOMLMarkedRange(text, fmt::format("# yeld:{}:begin", id), fmt::format("# yeld:{}:end", id));
  if (!range) return Fail(Error(fmt::format("{}: {}", path, range.error().Message()), {range.error()}));
  std::string outside(text);
  if (range->start >= 0) {
    outside = fmt::format("{}{}", text.substr(0, static_cast<size_t>(range->start)),
                          text.substr(static_cast<size_t>(range->end)));
  }
  auto rest = parse(outside);
  if (!rest) return Fail(Error(fmt::format("{}: {}", path, rest.error().Message()), {rest.error()}));
  return TOMLBase{std::move(*rest), std::move(first.change)};
}

// A hook outside the block that matches by name or by command stops the plan with the adapter's
// unmarked message, on uninstall as well.
Read TOMLHookAdapter::plan(const Scope& scope, const std::string& path, const std::string& command,
                           bool uninstall) const {
  auto base = NativeSpecialTOMLBase(scope, path, block);
  if (!base) return {Change{}, base.error()};
  const toml::table* rest = &base->rest;
  if (const toml::node* hooks = rest->get("hooks")) {
    if (!hooks->is_array()) return {Change{}, Errorf("{}: hooks must be an array", path)};
    for (auto&& e : *hooks->as_array()) {
      // An element that is not a table has no name or command to compare, so it counts as ours and
      // stops the plan.
      bool ours = !e.is_table();
      if (!ours) {
        const toml::table& t = *e.as_table();
        if (auto name = t.get_as<std::string>("name")) {
          ours = std::find(names.begin(), names.end(), name->get()) != names.end();
        }
        if (auto cmd = t.get_as<std::string>("command"); !ours && cmd) {
          ours = OwnedHookCommandArgs(cmd->get(), agent, {}).has_value();
        }
      }
      if (ours) return {Change{}, Errorf("{}: {}", path, unmarked)};
    }
  }
  std::string body;
  for (const auto& entry : entries) {
    std::vector<std::pair<std::string, std::string>> keys = entry;
    keys.emplace_back("command", TOMLString(command));
    // Sorting places command among the other keys by name, so the output does not depend on the
    // order in entries: name, event and command come out as command, event, name.
    std::sort(keys.begin(), keys.end());
    if (!body.empty()) body += "\n";
    body += "[[hooks]]\n";
    for (const auto& [k, v] : keys) body += fmt::format("{} = {}\n", k, v);
  }
  TOMLBlock spec;
  spec.ID = block;
  spec.Body = body;
  spec.Owned = owns;
  spec.Refresh = [command](std::string_view existing) {
    return RefreshTOMLString(existing, {"hooks"}, "command", command);
  };
  spec.Remove = uninstall;
  Read planned = PlanTOMLBlock(scope, path, spec);
  if (planned.err) return {Change{}, planned.err};
  // PlanTOMLBlock gets the path and not the earlier read, so the two are compared; if the file
  // changed in between, the search for unmarked hooks was made on other contents.
  if (Error err = NativeSpecialOriginal(planned.change, base->read)) return {Change{}, err};
  planned.change.Detail = detail;
  return planned;
}

}  // namespace yeld::integrate::blocks
