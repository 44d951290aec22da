/*
 * Plans the install, refresh or removal of one marked block in a TOML file. PlanTOMLBlock cuts the
 * block out by its markers and parses the text with and without it. merge then predicts what the
 * combined file means, and that prediction must equal a parse of the real text, both for the file
 * as found and for the proposed result. A failure after the read returns the change as read plus
 * an error. RefreshTOMLString is a helper that a Refresh callback can use.
 */
#include "integrate/tomlblock/tomlblock.h"

#include <sstream>

#include <fmt/format.h>

#include "integrate/toml/toml.h"

namespace yeld::integrate {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

Result<toml::table> decode(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line {}: {}", e.source().begin.line, std::string(e.description())));
  }
}

// The id goes unescaped into the marker comments, so it may hold no space or line break.
// "kimi-hooks" passes, while "Bad" fails on its first character.
bool validID(std::string_view id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Computes what user and block mean together, with before holding the user's settings above the
// block. Tables merge key by key, arrays are joined, and any other shared key is an error, so a
// block can't override a user's value.
Result<toml::table> merge(const toml::table& user, const toml::table& block, const toml::table* before) {
  toml::table out = user;
  for (auto&& [k, v] : block) {
    toml::node* mine = out.get(k);
    if (!mine) {
      out.insert(k, v);
      continue;
    }
    const toml::node* prior = before ? before->get(k) : nullptr;
    if (mine->is_table() && v.is_table()) {
      auto inner = merge(*mine->as_table(), *v.as_table(), prior ? prior->as_table() : nullptr);
      if (!inner) return inner;
      out.insert_or_assign(k, std::move(*inner));
      continue;
    }
    if (mine->is_array() && v.is_array()) {
      // n counts the user's elements above the block. With user [A, B], before [A] and block [X],
      // n is 1 and the result is [A, X, B].
      size_t n = prior && prior->is_array() ? prior->as_array()->size() : 0;
      const toml::array& u = *mine->as_array();
      if (u.size() < n) return Fail(Errorf("TOML array {} has inconsistent block scope", k.str()));
      toml::array joined;
      for (size_t i = 0; i < n; ++i) joined.push_back(*u.get(i));
      for (auto&& e : *v.as_array()) joined.push_back(e);
      for (size_t i = n; i < u.size(); ++i) joined.push_back(*u.get(i));
      out.insert_or_assign(k, std::move(joined));
      continue;
    }
    return Fail(Errorf("TOML member {} overlaps user configuration", k.str()));
  }
  return out;
}

std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

Read PlanTOMLBlock(const Scope& scope, const std::string& path, const TOMLBlock& block) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  const Change asRead = r.change;
  auto fail = [&](Error err) { return Read{asRead, std::move(err)}; };
  if (!validID(block.ID) || !block.Owned) {
    return fail(Error("TOML block requires an identifier and ownership assertion"));
  }
  const bool bom = std::string_view(r.change.orig).starts_with(kBOM);
  const std::string text = r.change.orig.substr(bom ? kBOM.size() : 0);
  auto whole = decode(text);
  if (!whole) return fail(Error(path + ": " + whole.error().Message(), {whole.error()}));
  const std::string begin = "# yeld:" + block.ID + ":begin", end = "# yeld:" + block.ID + ":end";
  auto range = TOMLMarkedRange(text, begin, end);
  if (!range) return fail(range.error());
  const bool has = range->start >= 0;
  const size_t s = has ? static_cast<size_t>(range->start) : text.size();
  const size_t e = has ? static_cast<size_t>(range->end) : text.size();
  const std::string without = text.substr(0, s) + text.substr(e);
  auto withoutTables = decode(without);
  if (!withoutTables) {
    return fail(Error("removing TOML block changes syntax: " + withoutTables.error().Message(),
                      {withoutTables.error()}));
  }
  // A new block goes to the end, so all user elements precede it and the full table serves as
  // before. An existing block needs a parse of the text above it instead.
  toml::table beforeTables = *withoutTables;
  std::string current;
  if (has) {
    auto before = decode(text.substr(0, s));
    if (!before) return fail(before.error());
    beforeTables = std::move(*before);
    current = text.substr(s, e - s);
    auto own = decode(current);
    if (!own || !block.Owned(*own)) return fail(Errorf("{}: edited TOML ownership block; left untouched", path));
    auto merged = merge(*withoutTables, *own, &beforeTables);
    // Catches user text that leans on the block. A line note = 1 after the end marker belongs to
    // the block's last [[hooks]] entry in whole, but to the root in withoutTables, so cutting the
    // block out would change its meaning.
    if (!merged || !(*merged == *whole)) {
      return fail(Error("TOML block shares scope with user configuration; left untouched"));
    }
  }
  // The last gate for an edit: the new text must parse to exactly want before it becomes the
  // change's data, with the byte order mark put back.
  auto finish = [&](std::string next, const toml::table& want) -> Read {
    auto got = decode(next);
    if (!got) {
      return fail(Error("proposed TOML block changes user semantics: " + got.error().Message(), {got.error()}));
    }
    if (!(*got == want)) return fail(Error("proposed TOML block changes user semantics"));
    if (bom) next.insert(0, kBOM);
    Read out{asRead, Error()};
    out.change.Detail = "owned TOML block: " + block.ID;
    SetIntegrationData(out.change, std::move(next));
    return out;
  };
  if (block.Remove) {
    if (!has) return r;
    return finish(without, *withoutTables);
  }
  std::string fresh;
  if (!has) {
    fresh = begin + "\n" + trimmed(block.Body) + "\n" + end + "\n";
  } else if (block.Refresh) {
    auto refreshed = block.Refresh(current);
    if (!refreshed) return fail(refreshed.error());
    auto own = TOMLMarkedRange(*refreshed, begin, end);
    // The refreshed text replaces the old range as it is, so text outside the markers would end up
    // in the user's part of the file.
    if (!own || own->start != 0 || own->end != static_cast<long>(refreshed->size())) {
      return fail(Error("TOML refresh must retain the complete marked block"));
    }
    fresh = std::move(*refreshed);
  } else {
    auto body = decode(block.Body);
    auto own = decode(current);
    // Parsed values are compared, so comments and spacing don't count as a difference. Without
    // Refresh an equal block stays as it is, and a differing one is refused.
    if (body && own && *body == *own) return r;
    return fail(Error("TOML update requires a comment-preserving Refresh function"));
  }
  auto proposed = decode(fresh);
  if (!proposed) {
    return fail(Error("proposed TOML block is invalid or unowned: " + proposed.error().Message(),
                      {proposed.error()}));
  }
  if (!block.Owned(*proposed)) return fail(Error("proposed TOML block is invalid or unowned"));
  auto want = merge(*withoutTables, *proposed, &beforeTables);
  if (!want) return fail(want.error());
  // The added line break ends a last line that has none, so a file holding just "a = 1" still gets
  // the marker on its own line.
  std::string next = has ? text.substr(0, s) + fresh + text.substr(e) : text + "\n" + fresh;
  return finish(std::move(next), *want);
}

Result<std::string> RefreshTOMLString(std::string_view block, const std::vector<std::string>& tablePath,
                                      std::string_view key, std::string_view value) {
  auto parsed = decode(block);
  if (!parsed) return Fail(parsed.error());
  std::ostringstream literal;
  literal << toml::table{{std::string(key), std::string(value)}};
  std::string written = literal.str();
  written = trimmed(written.substr(written.find('=') + 1));
  auto exprs = ReadTOMLExpressions(block);
  if (!exprs) return Fail(exprs.error());
  std::vector<std::pair<size_t, size_t>> ranges;
  // Stays empty until the first header, so an empty tablePath selects top-level keys. Repeated
  // [[hooks]] headers give the same path, and matches under each are collected.
  std::vector<std::string> path;
  for (const TOMLExpression& x : *exprs) {
    if (x.kind == TOMLExpression::kTable || x.kind == TOMLExpression::kArrayTable) {
      path = x.keys;
    } else if (x.kind == TOMLExpression::kKeyValue && path == tablePath && x.kv.keys.size() == 1 &&
               x.kv.keys[0] == key && x.kv.kind == 's') {
      ranges.emplace_back(x.kv.value_start, x.kv.value_end);
    }
  }
  if (ranges.empty()) return Fail(Errorf("TOML member {} has no directly editable string", key));
  std::string out(block);
  // Runs from the last range to the first, because a literal of another length shifts the offsets
  // behind it.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    out.replace(it->first, it->second - it->first, written);
  }
  return out;
}

}  // namespace yeld::integrate
