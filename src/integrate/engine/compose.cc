/*
 * Combines the changes that several agents plan for the same files into one plan. Changes that
 * carry an asset or shared registration are merged first, by uniting their owners and planning
 * again; the resulting list is then grouped by path. Markdown files are combined as text edits,
 * while JSON, YAML and TOML files are decoded, compared with the common original and edited member
 * by member. A combined configuration is decoded again and must equal the original with the
 * accepted edits applied, and it must keep its comments and byte order mark. Plans that started
 * from different bytes, or whose edits collide, yield an error instead of a guess.
 */
#include "integrate/engine/compose.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "errors/quote.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/json/json.h"
#include "integrate/toml/toml.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate {
namespace {

// The UTF-8 byte order mark. It is cut off before TOML is parsed and before YAML or TOML comments
// are read, but finish() checks that the combined text has it exactly when the original had it.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A decoded document: objects as maps, arrays in order, everything else as its canonical text
// (JSON numbers as their literal, strings re-encoded by content; TOML scalars tagged by type).
struct Value {
  enum Kind { kScalar, kObject, kArray } kind = kScalar;
  std::string scalar;
  std::map<std::string, Value> members;
  std::vector<Value> elements;
  // Equality goes all the way down. Members sit in a sorted map, so two objects that differ only
  // in key order are equal, while arrays with the same elements in another order are not.
  bool operator==(const Value&) const = default;
};

using KeyPath = std::vector<std::string>;

// Each key is quoted on its own and set apart by a blank, so a dot inside a key cannot be read as
// a step down.
std::string quotePath(const KeyPath& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(Quote(path[i]));
  }
  out.push_back(']');
  return out;
}

// Recursive descent over one value starting at pos. On success pos is just behind the value, which
// is what lets the container loop look for the separator there; after an error pos has no useful
// meaning.
Result<Value> parseJSON(std::string_view text, size_t& pos) {
  Value v;
  auto start = SkipSpace(text, pos, {});
  if (!start) return Fail(start.error());
  pos = *start;
  if (pos >= text.size()) return Fail(Error("unexpected end of JSON"));
  const char c = text[pos];
  if (c == '{' || c == '[') {
    v.kind = c == '{' ? Value::kObject : Value::kArray;
    const char close = c == '{' ? '}' : ']';
    ++pos;
    auto next = SkipSpace(text, pos, {});
    if (!next) return Fail(next.error());
    pos = *next;
    // Empty containers are settled here, because the loop below begins by demanding a member or an
    // element.
    if (pos < text.size() && text[pos] == close) {
      ++pos;
      return v;
    }
    for (;;) {
      std::string key;
      if (v.kind == Value::kObject) {
        auto s = SkipSpace(text, pos, {});
        if (!s) return Fail(s.error());
        pos = *s;
        auto end = ScanValue(text, pos, {});
        if (!end) return Fail(end.error());
        // The key is scanned like any value and must then decode as a string. Decoding makes an
        // escaped and a plain spelling of the same key one member.
        auto decoded = DecodeString(text.substr(pos, *end - pos));
        if (!decoded) return Fail(decoded.error());
        key = std::move(*decoded);
        auto colon = SkipSpace(text, *end, {});
        if (!colon || *colon >= text.size() || text[*colon] != ':') return Fail(Error("expected ':'"));
        pos = *colon + 1;
      }
      auto member = parseJSON(text, pos);
      if (!member) return member;
      if (v.kind == Value::kObject) {
        // When a key occurs twice, the later value replaces the earlier one.
        v.members[key] = std::move(*member);
      } else {
        v.elements.push_back(std::move(*member));
      }
      auto sep = SkipSpace(text, pos, {});
      if (!sep || *sep >= text.size()) return Fail(Error("unexpected end of JSON"));
      // Moves past the separator before looking at which one it is: after the closing bracket the
      // value is complete, and after a comma pos already stands at the next member.
      pos = *sep + 1;
      if (text[*sep] == close) return v;
      if (text[*sep] != ',') return Fail(Error("expected ',' or a closing bracket"));
    }
  }
  auto end = ScanValue(text, pos, {});
  if (!end) return Fail(end.error());
  std::string_view raw = text.substr(pos, *end - pos);
  if (c == '"') {
    auto decoded = DecodeString(raw);
    if (!decoded) return Fail(decoded.error());
    v.scalar = EncodeString(*decoded);
  } else {
    // Numbers keep their spelling: 1 and 1.0 count as different values, and a plan that turns one
    // into the other has made an edit.
    v.scalar = std::string(raw);
  }
  pos = *end;
  return v;
}

// Writes members in sorted key order, not in the order of the file they came from. Scalars go out
// as stored, which is JSON for values from parseJSON but not for the tagged ones from fromTOML;
// finish() therefore calls this for formats other than TOML.
std::string encode(const Value& v) {
  if (v.kind == Value::kScalar) return v.scalar;
  std::string out(1, v.kind == Value::kObject ? '{' : '[');
  bool first = true;
  if (v.kind == Value::kObject) {
    for (const auto& [k, m] : v.members) {
      if (!first) out.push_back(',');
      first = false;
      out.append(EncodeString(k)).push_back(':');
      out.append(encode(m));
    }
    out.push_back('}');
  } else {
    for (const auto& e : v.elements) {
      if (!first) out.push_back(',');
      first = false;
      out.append(encode(e));
    }
    out.push_back(']');
  }
  return out;
}

// The tags keep types apart that could print alike: the integer 1 becomes "i:1", a float starts
// with "f:" and a date or time with "d:". Strings are stored with their quotes, so the string i:1
// does not equal the integer.
Value fromTOML(const toml::node& node) {
  Value v;
  if (const auto* t = node.as_table()) {
    v.kind = Value::kObject;
    for (auto&& [k, n] : *t) v.members[std::string(k.str())] = fromTOML(n);
  } else if (const auto* a = node.as_array()) {
    v.kind = Value::kArray;
    for (const auto& n : *a) v.elements.push_back(fromTOML(n));
  } else if (const auto* s = node.as_string()) {
    v.scalar = EncodeString(s->get());
  } else if (const auto* i = node.as_integer()) {
    v.scalar = fmt::format("i:{}", i->get());
  } else if (const auto* f = node.as_floating_point()) {
    v.scalar = fmt::format("f:{}", f->get());
  } else if (const auto* b = node.as_boolean()) {
    v.scalar = b->get() ? "true" : "false";
  } else {
    std::ostringstream out;
    if (const auto* d = node.as_date()) {
      out << *d;
    } else if (const auto* tm = node.as_time()) {
      out << *tm;
    } else if (const auto* dt = node.as_date_time()) {
      out << *dt;
    }
    v.scalar = "d:" + out.str();
  }
  return v;
}

// Brings the three formats to one tree, so that plans can be compared by meaning. Parse exceptions
// from toml++ are caught here and become an ordinary error with the line number. For the other
// formats the top level must be an object, because edits are addressed by member names.
Result<Value> composeDecode(std::string_view text, const std::string& format) {
  if (format == "toml") {
    if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
    try {
      return fromTOML(toml::parse(text));
    } catch (const toml::parse_error& e) {
      return Fail(Errorf("toml: line {}: {}", e.source().begin.line, std::string(e.description())));
    }
  }
  auto plain = ConfigJSON(text, format == "yaml" ? "yaml" : "jsonc");
  if (!plain) return Fail(plain.error());
  size_t pos = 0;
  auto v = parseJSON(*plain, pos);
  if (!v) return v;
  if (v->kind != Value::kObject) return Fail(Error("not a JSON object"));
  return v;
}

Result<std::string> composeFormat(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot counts only behind the last slash of either kind. In "conf.d/settings" the dot belongs
  // to the directory, so the extension is empty and the format is refused.
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".json" || ext == ".jsonc") return std::string("jsonc");
  if (ext == ".toml") return std::string("toml");
  if (ext == ".yaml" || ext == ".yml") return std::string("yaml");
  return Fail(Error("multiple plans for an unsupported file format"));
}

// One edit of a decoded document. composeDiff leaves value empty exactly when remove is set, and
// composeSet relies on that when it dereferences value.
struct Planned {
  KeyPath path;
  std::optional<Value> value;
  bool remove = false;
};

// Lists the smallest edits that turn old_doc into new_doc. From {"a":{"x":1}} to
// {"a":{"x":1,"y":2}} it yields one edit at ["a" "y"]; from {"a":1} to {"a":{"y":2}} it replaces
// the whole of "a", since a scalar has no members to compare. Arrays are replaced whole. No path
// in the result is a prefix of another.
void composeDiff(const KeyPath& prefix, const Value& old_doc, const Value& new_doc, std::vector<Planned>& out) {
  std::set<std::string> keys;
  for (const auto& [k, v] : old_doc.members) keys.insert(k);
  for (const auto& [k, v] : new_doc.members) keys.insert(k);
  for (const std::string& key : keys) {
    auto o = old_doc.members.find(key);
    auto n = new_doc.members.find(key);
    const bool inOld = o != old_doc.members.end(), inNew = n != new_doc.members.end();
    if (inOld == inNew && (!inOld || o->second == n->second)) continue;
    KeyPath path = prefix;
    path.push_back(key);
    // An empty new object is not descended into: a walk through it would find no member to set,
    // and adding an empty object would go unnoticed.
    if (inNew && n->second.kind == Value::kObject && !n->second.members.empty() &&
        (!inOld || o->second.kind == Value::kObject)) {
      // An object missing from the original is compared with an empty one. Two plans that both
      // create "mcpServers", each with a server of its own, thus get separate paths below it and
      // do not collide.
      composeDiff(path, inOld ? o->second : Value{Value::kObject, {}, {}, {}}, n->second, out);
      continue;
    }
    Planned p{path, std::nullopt, !inNew};
    if (inNew) p.value = n->second;
    out.push_back(std::move(p));
  }
}

// True when one path is a prefix of the other or both are equal. ["a"] overlaps ["a" "b"], because
// setting the first would overwrite the second; ["a" "b"] and ["a" "c"] do not overlap.
bool overlaps(const KeyPath& a, const KeyPath& b) {
  const size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<long>(n), b.begin());
}

// Needs a path of at least one key, which composeDiff provides by appending the key before it
// records an edit.
void composeSet(Value& doc, const Planned& p) {
  Value* at = &doc;
  for (size_t i = 0; i + 1 < p.path.size(); ++i) {
    Value& next = at->members[p.path[i]];
    // A member just created by the lookup above is an empty scalar, so this line also turns
    // missing levels into objects.
    if (next.kind != Value::kObject) next = Value{Value::kObject, {}, {}, {}};
    at = &next;
  }
  if (p.remove) {
    at->members.erase(p.path.back());
  } else {
    at->members[p.path.back()] = *p.value;
  }
}

// The cast to unsigned char matters for non-ASCII text: passing a negative char to std::isspace is
// undefined behaviour.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "# yeld:<id>:begin" or ":end", the id a lower-case letter then letters, digits and hyphens,
// optionally followed by " (managed by yeld init)". Checked by hand: a regular expression
// recurses once per character of a comment, and a user's comment may be megabytes long.
bool blockMarker(std::string_view t) {
  constexpr std::string_view prefix = "# yeld:";
  if (!t.starts_with(prefix)) return false;
  t.remove_prefix(prefix.size());
  if (t.empty() || t[0] < 'a' || t[0] > 'z') return false;
  size_t i = 1;
  while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= '0' && t[i] <= '9') || t[i] == '-')) ++i;
  if (i == t.size() || t[i] != ':') return false;
  t.remove_prefix(i + 1);
  if (t.starts_with("begin")) {
    t.remove_prefix(5);
  } else if (t.starts_with("end")) {
    t.remove_prefix(3);
  } else {
    return false;
  }
  // Nothing else may follow the keyword. "# yeld:pi:end" is a marker, but "# yeld:pi:ending" is an
  // ordinary comment and counts as one.
  return t.empty() || t == " (managed by yeld init)";
}

// Trimming lets a comment move to another indentation without seeming lost. Block markers are left
// out, so a block may come or go with its markers without upsetting checkComments.
void countComment(std::map<std::string, int>& counts, std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty() || blockMarker(t)) return;
  ++counts[t];
}

// Comments of a JSONC text: every // line and /* block */ outside strings.
Error jsoncComments(std::string_view text, std::map<std::string, int>& counts) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find_first_of("\r\n", i);
      if (end == std::string_view::npos) end = text.size();
      countComment(counts, text.substr(i, end - i));
      // Stops one short of the line ending because the loop adds one. A comment that runs to the
      // end of the text ends the loop the same way.
      i = end - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return Error("unclosed block comment");
      countComment(counts, text.substr(i, end + 2 - i));
      i = end + 1;
    }
  }
  return Error();
}

// Comments of a YAML text: a # that begins the line's content or follows a blank, outside
// quoted scalars and block scalars.
void yamlComments(std::string_view text, std::map<std::string, int>& counts) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  size_t pos = 0;
  long blockIndent = -1;  // the indentation a block scalar's lines must exceed
  char quote = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const bool blank = trimSpace(line).empty();
    if (blockIndent >= 0) {
      // After "key: |" at indentation 2, blank lines and lines indented by 3 or more belong to the
      // scalar. The first other line at 2 or less ends it and is then examined as usual.
      if (blank || static_cast<long>(indent) > blockIndent) continue;
      blockIndent = -1;
    }
    bool afterSpace = true;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (quote == '\'' && c == '\'') {
          // Inside single quotes a doubled quote stands for one quote character, so both are
          // passed over and the scalar goes on.
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            quote = 0;
          }
        } else if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '#' && afterSpace) {
        countComment(counts, line.substr(i));
        break;
      }
      // A quote opens a scalar only at a place where a value can begin. The apostrophe in "don't"
      // follows a letter, and taking it for an opening quote would hide later comments.
      if ((c == '"' || c == '\'') && afterSpace) {
        quote = c;
      } else if ((c == '|' || c == '>') && afterSpace) {
        std::string rest = trimSpace(line.substr(i + 1));
        const size_t hash = rest.find(" #");
        if (hash != std::string::npos) {
          countComment(counts, rest.substr(hash + 1));
          rest = trimSpace(rest.substr(0, hash));
        } else if (rest.starts_with('#')) {
          countComment(counts, rest);
          rest.clear();
        }
        // A block scalar header has at most signs and digits behind the indicator, as in "|-" or
        // ">2". With other text there, as in "> 5 items", the character is part of a plain value
        // and scanning goes on.
        if (rest.find_first_not_of("+-0123456789") == std::string::npos) {
          blockIndent = static_cast<long>(indent);
          break;
        }
      }
      // Brackets, commas, colons and dashes count as well as blanks, so the quote in ["a"] is
      // seen. An opening quote sets this to false and it stays false through the scalar, so a "#"
      // right behind the closing quote starts no comment.
      afterSpace = c == ' ' || c == '\t' || c == '[' || c == '{' || c == ',' || c == ':' || c == '-';
    }
  }
}

Result<std::map<std::string, int>> comments(std::string_view text, const std::string& format) {
  std::map<std::string, int> counts;
  if (format == "jsonc") {
    if (Error err = jsoncComments(text, counts)) return Fail(err);
  } else if (format == "yaml") {
    yamlComments(text, counts);
  } else if (format == "toml") {
    if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
    auto exprs = ReadTOMLExpressions(text);
    if (!exprs) return Fail(exprs.error());
    // TOML comments come from the expression reader, not from a search for "#", which would also
    // hit strings.
    for (const TOMLExpression& e : *exprs) {
      if (e.kind == TOMLExpression::kComment) countComment(counts, e.comment);
    }
  }
  return counts;
}

// texts[0] must be the original and the rest the plans' texts. The combined text needs every
// original comment plus what each plan added: with one "# a" at first and two in each of two
// plans, 1 + 1 + 1 = 3 are required. A comment that a plan dropped is still demanded, so its loss
// is refused. Extra comments are not an error.
Error checkComments(const std::vector<std::string>& texts, const std::string& combined, const std::string& format) {
  auto original = comments(texts[0], format);
  if (!original) return original.error();
  std::map<std::string, int> allowed = *original;
  for (size_t i = 1; i < texts.size(); ++i) {
    auto counted = comments(texts[i], format);
    if (!counted) return counted.error();
    for (const auto& [text, n] : *counted) {
      auto o = original->find(text);
      const int before = o == original->end() ? 0 : o->second;
      if (n > before) allowed[text] += n - before;
    }
  }
  auto now = comments(combined, format);
  if (!now) return now.error();
  for (const auto& [text, n] : allowed) {
    auto it = now->find(text);
    if ((it == now->end() ? 0 : it->second) < n) return Errorf("combined plan would lose comment {}", Quote(text));
  }
  return Error();
}

// Extension survives only while all plans agree, and once cleared it stays empty. Implicit holds
// only if it holds for every plan. A negative phase wins over the others, so -1 and 2 give -1;
// otherwise the later phase wins, so 1 and 2 give 2.
void mergeChangeMetadata(Change& composite, const Change& c) {
  if (composite.Extension != c.Extension) composite.Extension.clear();
  composite.Implicit = composite.Implicit && c.Implicit;
  composite.phase = (composite.phase < 0 || c.phase < 0) ? std::min(composite.phase, c.phase)
                                                         : std::max(composite.phase, c.phase);
}

Error wrapped(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.Message()), {cause});
}

// Gathers the plans for one configuration file. It is built from the first plan, then add() is
// called for each plan of the group, the first included, and finish() produces the combined
// change. After an error from add() the group is given up.
class ComposedConfig {
 public:
  ComposedConfig(const Change& first, std::string format, Value original)
      : composite_(first), format_(std::move(format)), original_(std::move(original)) {
    // The original text has to be the first entry, since checkComments measures the others against
    // it.
    texts_.push_back(first.orig);
  }

  Error add(const std::vector<const Change*>& group, const Change& c) {
    // All edits are worked out against one original, so a plan based on other bytes or another
    // project boundary cannot be joined in.
    if (c.existed != composite_.existed || c.orig != composite_.orig || c.project != composite_.project) {
      return Error("plans have different original content or boundaries");
    }
    if (c.next || c.claude || !c.Commands.empty() || c.del || (c.Action == "preserve" && c.preservePath.empty())) {
      return Error("opaque, preserved or whole-file removal plans cannot be combined");
    }
    if (&c != group.front()) mergeChangeMetadata(composite_, c);
    // This return comes after the metadata merge, so a plan without edits still has a say in
    // Extension, Implicit and phase.
    if (c.Action == "unchanged" || c.Action == "preserve") return Error();
    if (c.Action != "create" && c.Action != "update") return Errorf("unsupported action {}", Quote(c.Action));
    auto decoded = composeDecode(c.data, format_);
    if (!decoded) return wrapped("invalid planned configuration", decoded.error());
    std::vector<Planned> values;
    // Compares with the original, not with what earlier plans made of it, so an edit looks the
    // same whatever the order of the plans.
    composeDiff({}, original_, *decoded, values);
    std::vector<Planned> fresh;
    for (Planned& v : values) {
      bool duplicate = false;
      for (const Planned& a : accepted_) {
        if (!overlaps(v.path, a.path)) continue;
        // Two agents may ask for the very same edit, which is then kept once. Accepted paths never
        // overlap each other, so after an exact match no further accepted edit can clash with this
        // one.
        if (v.path == a.path && v.remove == a.remove && v.value == a.value) {
          duplicate = true;
          break;
        }
        return Errorf("overlapping edits at {} and {}", quotePath(v.path), quotePath(a.path));
      }
      // Looks through the whole group, not just the plans added so far, so a preserved member is
      // honoured even when its plan comes later.
      for (const Change* other : group) {
        if (other->Action == "preserve" && overlaps(other->preservePath, v.path)) {
          return Errorf("edit overlaps preserved member {}", quotePath(other->preservePath));
        }
      }
      if (!duplicate) fresh.push_back(std::move(v));
    }
    // The bytes changed but the decoded document did not. Only edits of values are carried over,
    // so such a change would silently vanish from the result.
    if (values.empty() && c.data != c.orig) return Error("format-only edits require separate review");
    // Identical texts are kept once; otherwise checkComments would demand a comment added by both
    // twice.
    if (std::find(texts_.begin(), texts_.end(), c.data) == texts_.end()) texts_.push_back(c.data);
    // TOML is combined from text edits, not from values. A plan whose edits were all accepted
    // earlier adds none, or the same text would be put in twice.
    if (format_ == "toml" && !fresh.empty()) {
      edits_.push_back(c.textEdit ? *c.textEdit : ComposeTextDiff(c.orig, c.data));
    }
    accepted_.insert(accepted_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    return Error();
  }

  // Works out the result twice: as a tree, by setting the accepted edits on the decoded original,
  // and as text, by editing the original bytes. The text is used only if it decodes to that tree.
  Result<Change> finish() {
    Change out = composite_;
    out.data.clear();
    out.Action = "unchanged";
    // With no accepted edit the change stays "unchanged" with empty data, and no text is built or
    // checked.
    if (accepted_.empty()) return out;
    auto expected = composeDecode(out.orig, format_);
    if (!expected) return Fail(expected.error());
    for (const Planned& p : accepted_) composeSet(*expected, p);
    Result<std::string> combined = std::string();
    if (format_ == "toml") {
      combined = ComposeTOMLText(out.orig, edits_);
    } else {
      std::vector<ConfigEdit> edits;
      for (const Planned& p : accepted_) {
        ConfigEdit e;
        e.Path = p.path;
        e.Value = p.remove ? "null" : encode(*p.value);
        e.Remove = p.remove;
        edits.push_back(std::move(e));
      }
      combined = EditConfig(out.orig, format_, edits);
    }
    if (!combined) return Fail(combined.error());
    auto meaning = composeDecode(*combined, format_);
    if (!meaning) return Fail(wrapped("combined plan changes unrelated configuration semantics", meaning.error()));
    // Catches edits that fit together as text but not in meaning, such as a TOML key that lands
    // under another plan's table header.
    if (!(*meaning == *expected)) return Fail(Error("combined plan changes unrelated configuration semantics"));
    if (std::string_view(out.orig).starts_with(kBOM) != std::string_view(*combined).starts_with(kBOM)) {
      return Fail(Error("combined plan changes the BOM"));
    }
    // The decoded trees hold no comments, so equality above says nothing about them and they need
    // a check of their own.
    if (Error err = checkComments(texts_, *combined, format_)) return Fail(err);
    if (*combined != out.orig) {
      out.data = std::move(*combined);
      out.Action = out.existed ? "update" : "create";
    }
    out.Described(Describe("combined non-overlapping configuration changes"));
    out.display = nullptr;  // the composite's own description no longer matches
    return out;
  }

 private:
  Change composite_;
  std::string format_;
  Value original_;
  std::vector<Planned> accepted_;
  std::vector<ComposeTextEdit> edits_;
  std::vector<std::string> texts_;
};

// One plan's edit of a text that could stand at several places: a block removed right before
// another block that begins with the same words can be cut out a few bytes later just as well.
// The edit keeps its lengths; every start from lo to hi gives the same result.
struct slidingEdit {
  size_t lo = 0, hi = 0;
  size_t oldLen = 0, newLen = 0;
  std::string_view wanted;
};

// ComposeTextDiff matches the longest common start first and so finds the last possible position,
// hi; the common tail gives the first, lo. Cutting "ab" from "abac" leaves "ac": the diff reports
// bytes 1 to 3, the common tail is 2 long and 4 - 2 = 2 old bytes remain, so lo is 2 - 2 = 0.
// Cutting at 0 or at 1 gives the same text.
slidingEdit slideOf(std::string_view old_text, std::string_view new_text) {
  const ComposeTextEdit right = ComposeTextDiff(old_text, new_text);
  slidingEdit e{0, right.start, right.end - right.start, right.data.size(), new_text};
  size_t common = 0;  // common tail of the two texts
  while (common < old_text.size() && common < new_text.size() &&
         old_text[old_text.size() - 1 - common] == new_text[new_text.size() - 1 - common]) {
    ++common;
  }
  const size_t rest = old_text.size() - e.oldLen;
  // The common tail can be longer than the text that remains beside the edit, so the subtraction
  // is held at 0 to keep the unsigned value from wrapping.
  e.lo = rest > common ? rest - common : 0;
  return e;
}

// Several plans' edits of one text, each placed at its first start after the edit before it,
// so that blocks side by side are not taken to overlap because of where their diffs fell.
Result<std::string> composeSlidingEdits(std::string_view text, std::vector<slidingEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const slidingEdit& a, const slidingEdit& b) { return a.lo < b.lo; });
  std::vector<ComposeTextEdit> placed;
  size_t pos = 0;
  for (const slidingEdit& e : edits) {
    const size_t at = std::max(pos, e.lo);
    // The earliest free place already lies behind the last start this edit allows, so the two
    // really touch the same bytes.
    if (at > e.hi) return Fail(Error("TOML text edits overlap; use independent blocks"));
    // The same offset works in both texts: at is no greater than hi, and up to hi the old and the
    // new text are identical.
    placed.push_back({at, at + e.oldLen, std::string(e.wanted.substr(at, e.newLen))});
    pos = at + e.oldLen;
  }
  return ComposeTOMLText(text, std::move(placed));
}

// Joins plans for a Markdown file by their bytes alone, with no decoding. The result is either the
// removal of the whole file or one text holding every distinct edit.
Result<Change> composeRuleChanges(const std::vector<const Change*>& group) {
  Change composite = *group.front();
  bool wholeRemoval = false;
  std::vector<ComposeTextEdit> edits;
  std::vector<slidingEdit> slides;
  for (const Change* c : group) {
    if (c->existed != composite.existed || c->orig != composite.orig || c->project != composite.project) {
      return Fail(Error("rule plans have different original content or boundaries"));
    }
    if (c->next || c->claude || !c->Commands.empty() || c->Action == "preserve") {
      return Fail(Error("opaque rule plans cannot be combined"));
    }
    if (c != group.front()) mergeChangeMetadata(composite, *c);
    if (c->Action == "unchanged") continue;
    if (c->del) {
      wholeRemoval = true;
      continue;
    }
    ComposeTextEdit e = ComposeTextDiff(c->orig, c->data);
    // Agents that share a rule file may plan the same block; an edit with equal range and text is
    // taken once.
    const bool seen = std::any_of(edits.begin(), edits.end(), [&](const ComposeTextEdit& t) {
      return t.start == e.start && t.end == e.end && t.data == e.data;
    });
    if (!seen) {
      slides.push_back(slideOf(c->orig, c->data));
      edits.push_back(std::move(e));
    }
  }
  if (wholeRemoval) {
    // Deleting the file would throw away the other plan's edit, so the two are refused together.
    // Unchanged plans do not stand in the way of a removal.
    if (!edits.empty()) return Fail(Error("whole-file rule removal conflicts with another agent's block"));
    composite.Action = "remove";
    composite.del = true;
    return composite;
  }
  auto text = ComposeTOMLText(composite.orig, edits);
  if (!text) {
    // Sliding is tried only after the plain positions overlap. If it fails too, the error from the
    // first attempt is the one reported.
    if (auto slid = composeSlidingEdits(composite.orig, slides)) text = std::move(slid);
  }
  if (!text) return Fail(wrapped("overlapping rule edits", text.error()));
  composite.data.clear();
  composite.Action = "unchanged";
  if (*text != composite.orig) {
    composite.data = std::move(*text);
    composite.Action = composite.existed ? "update" : "create";
  }
  // Every block taken out and nothing else left: the file goes, as it does when one agent
  // removes the only block.
  if (composite.existed && composite.Action == "update" && composite.data.empty()) {
    composite.Action = "remove";
    composite.del = true;
  }
  composite.Described(Describe("combined Cairnbox rule blocks; surrounding user text retained"));
  composite.display = nullptr;
  return composite;
}

// Picks the method by file name. A path ending in ".md", in either case, is treated as rule text;
// others need an extension that composeFormat knows. The group must not be empty.
Result<Change> composeFileChanges(const std::vector<const Change*>& group) {
  const std::string& path = group.front()->Path;
  std::string ext = path.size() >= 3 ? path.substr(path.size() - 3) : "";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".md") return composeRuleChanges(group);
  auto format = composeFormat(path);
  if (!format) return Fail(format.error());
  // Decoding the first plan's original is enough, because add() refuses a plan whose original
  // differs.
  auto original = composeDecode(group.front()->orig, *format);
  if (!original) return Fail(original.error());
  ComposedConfig config(*group.front(), *format, std::move(*original));
  for (const Change* c : group) {
    if (Error err = config.add(group, *c)) return Fail(err);
  }
  return config.finish();
}

// Cleans the path and brings it to its comparison form, so that different spellings of one file
// fall into one group. Use it as a key; the changes keep their own Path.
std::string groupKey(const std::string& path) { return pathutil::ComparisonPath(pathutil::Clean(path)); }

// Returns a borrowed pointer that the change keeps alive, or null when it carries no owner plan. A
// shared registration is looked at first.
const ManagedAssetPlan* ownerPlan(const Change& c) {
  if (c.shared) return c.shared->asset.get();
  return c.asset.get();
}

// Each plan read the disk for itself. If two of them saw different bytes, the file changed in
// between, and merging them would build on a state that is already out of date.
Error nativeSpecialOriginal(const Change& later, const Change& earlier) {
  if (later.existed == earlier.existed && later.orig == earlier.orig) return Error();
  return Errorf("{} changed during planning; retry", earlier.Path);
}

// Plans may differ only in their owners; the asset, the direction and the files read must agree.
// Owners are united, sorted and freed of duplicates, so {"pi"}, {"omp"} and {"pi"} become {"omp",
// "pi"} whatever the order. The result starts as a copy, which leaves the input plans as they
// were. plans must not be empty.
Result<std::shared_ptr<ManagedAssetPlan>> mergeOwnerPlans(const std::vector<std::shared_ptr<ManagedAssetPlan>>& plans,
                                                          const std::string& key) {
  auto merged = std::make_shared<ManagedAssetPlan>(*plans.front());
  const ManagedAssetPlan& first = *plans.front();
  std::vector<std::string> owners = first.owners;
  for (size_t i = 1; i < plans.size(); ++i) {
    const ManagedAssetPlan& p = *plans[i];
    const ManagedAsset &a = p.asset, &b = first.asset;
    if (p.uninstall != first.uninstall || a.ID != b.ID || a.Version != b.Version ||
        a.receiptSchema != b.receiptSchema || a.Activation != b.Activation || a.Content != b.Content) {
      return Fail(Errorf("{}: conflicting shared asset intentions", key));
    }
    if (Error err = nativeSpecialOriginal(p.file, first.file)) return Fail(err);
    if (Error err = nativeSpecialOriginal(p.receipt, first.receipt)) return Fail(err);
    if (p.file.project != first.file.project || p.receipt.project != first.receipt.project) {
      return Fail(Errorf("{}: differing owner boundaries", key));
    }
    owners.insert(owners.end(), p.owners.begin(), p.owners.end());
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  merged->owners = std::move(owners);
  return merged;
}

// Newly planned changes lack what was recorded on the ones they replace, so it is copied from the
// old changes with the same path. The first match sets all four fields; later ones can clear
// Extension or Implicit, and a different project is an error. With no match the change keeps its
// own values.
Error composedOwnerMetadata(const Plan& list, const std::vector<size_t>& positions, const std::string& key,
                            Change& fresh) {
  bool found = false;
  for (size_t pos : positions) {
    const Change& old = list[pos];
    if (groupKey(old.Path) != groupKey(fresh.Path)) continue;
    if (!found) {
      fresh.Extension = old.Extension;
      fresh.Implicit = old.Implicit;
      fresh.project = old.project;
      fresh.phase = old.phase;
      found = true;
      continue;
    }
    if (fresh.Extension != old.Extension) fresh.Extension.clear();
    fresh.Implicit = fresh.Implicit && old.Implicit;
    if (old.project != fresh.project) return Errorf("{}: differing composed owner boundaries", key);
  }
  // The nested change must lie within the same boundary as the one that carries it.
  if (fresh.next) fresh.next->project = fresh.project;
  return Error();
}

// The group's changes replaced by one merged owners plan; nullopt when one plan alone is there.
Result<std::optional<Plan>> composeOwnerGroup(const Plan& list, const std::vector<size_t>& positions,
                                              const std::string& key) {
  const bool shared = static_cast<bool>(list[positions.front()].shared);
  std::vector<std::shared_ptr<ManagedAssetPlan>> plans;
  std::vector<const SharedRegistrationPlan*> registrations;
  Plan registered;
  for (size_t pos : positions) {
    const Change& c = list[pos];
    if (static_cast<bool>(c.shared) != shared) return Fail(Errorf("{}: mixed shared ownership plans", key));
    if (shared) {
      // Several changes can point to one registration plan. It is recognised by its address and
      // taken once, or its registration changes would be composed with themselves.
      if (std::find(registrations.begin(), registrations.end(), c.shared.get()) != registrations.end()) continue;
      registrations.push_back(c.shared.get());
      plans.push_back(c.shared->asset);
      registered.insert(registered.end(), c.shared->registration.begin(), c.shared->registration.end());
    } else if (std::find(plans.begin(), plans.end(), c.asset) == plans.end()) {
      plans.push_back(c.asset);
    }
  }
  // One plan alone needs no merging, so its changes stay in the list untouched.
  if (plans.size() < 2) return std::optional<Plan>();
  auto merged = mergeOwnerPlans(plans, key);
  if (!merged) return Fail(merged.error());
  const ManagedAssetPlan& m = **merged;
  Result<Plan> replanned = Plan{};
  if (shared) {
    // The registrations edit files that both plans share, so they go through the full composition
    // again before the owners are planned.
    auto composed = ComposeAgentChanges(registered);
    if (!composed) return Fail(wrapped(key, composed.error()));
    auto sp = std::make_shared<SharedRegistrationPlan>();
    sp->asset = *merged;
    sp->registration = std::move(*composed);
    replanned = PlanSharedOwners(sp);
  } else if (m.receiptMove) {
    replanned = PlanRelocatedOwners(m.owners, m.uninstall, m.asset, m.file, m.receiptMove->receipt,
                                    m.receiptMove->checks.at(2));
  } else {
    replanned = PlanAssetOwners(m.owners, m.uninstall, m.file, m.receipt, m.asset);
  }
  if (!replanned) return Fail(wrapped(key, replanned.error()));
  for (Change& c : *replanned) {
    if (Error err = composedOwnerMetadata(list, positions, key, c)) return Fail(err);
  }
  return std::optional<Plan>(std::move(*replanned));
}

// Replaces each group of changes about one asset path by its merged plan and leaves the rest in
// place. In a list A1, X, A2 where A1 and A2 belong together, the merged changes stand where A1
// was, X follows and A2 is gone.
Result<Plan> composeOwnerChanges(const Plan& list) {
  std::map<std::string, std::vector<size_t>> groups;
  // The map sorts by key, so this list keeps the order of first appearance. Groups are handled in
  // it, and the first error met depends on the input order alone.
  std::vector<std::string> order;
  for (size_t i = 0; i < list.size(); ++i) {
    const ManagedAssetPlan* p = ownerPlan(list[i]);
    if (!p || p->asset.Path.empty()) continue;
    const std::string key = groupKey(p->asset.Path);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(i);
  }
  std::map<size_t, Plan> replacements;
  std::vector<bool> taken(list.size(), false);
  for (const std::string& key : order) {
    const auto& positions = groups[key];
    auto composed = composeOwnerGroup(list, positions, key);
    if (!composed) return Fail(composed.error());
    if (!*composed) continue;
    replacements[positions.front()] = std::move(**composed);
    for (size_t pos : positions) taken[pos] = true;
  }
  Plan out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto it = replacements.find(i); it != replacements.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    if (!taken[i]) out.push_back(list[i]);
  }
  return out;
}

// Gives a shared registration and the files it registers in the same Extension and Implicit. It
// starts from the first change of the registration and takes in each effective change to a
// registered path; one that disagrees clears Extension. It runs last because composition may
// already have altered the metadata of those files.
void bindSharedTransactionGroups(Plan& list) {
  for (const auto& sp : SharedApplyIntents(list)) {
    std::string extension;
    bool implicit = true;
    for (const Change& c : list) {
      if (c.shared == sp) {
        extension = c.Extension;
        implicit = c.Implicit;
        break;
      }
    }
    for (const Change& r : sp->registration) {
      for (const Change& c : list) {
        // An unchanged file has no work to tie to the registration, so its metadata does not
        // count.
        if (c.Action == "unchanged" || groupKey(c.Path) != groupKey(r.Path)) continue;
        if (c.Extension != extension) extension.clear();
        implicit = implicit && c.Implicit;
      }
    }
    for (Change& c : list) {
      if (c.shared != sp) continue;
      c.Extension = extension;
      c.Implicit = implicit;
    }
  }
}

}  // namespace

// Finds the one range that differs. "abc" to "axc" gives start 1, end 2 and data "x"; equal texts
// give an empty edit at the end.
ComposeTextEdit ComposeTextDiff(std::string_view old_text, std::string_view new_text) {
  size_t start = 0;
  while (start < old_text.size() && start < new_text.size() && old_text[start] == new_text[start]) ++start;
  size_t oe = old_text.size(), ne = new_text.size();
  // Neither end may move back past start, or the common tail would eat into the common beginning.
  // From "aa" to "a" the start is 1, so the edit removes bytes 1 to 2.
  while (oe > start && ne > start && old_text[oe - 1] == new_text[ne - 1]) {
    --oe;
    --ne;
  }
  return {start, oe, std::string(new_text.substr(start, ne - start))};
}

// Works on plain text of any kind; the rule files use it too. Offsets refer to the original text,
// and the stable sort keeps insertions at the same point in the order they were given.
Result<std::string> ComposeTOMLText(std::string_view text, std::vector<ComposeTextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ComposeTextEdit& a, const ComposeTextEdit& b) { return a.start < b.start; });
  std::string out;
  size_t pos = 0;
  for (const ComposeTextEdit& e : edits) {
    // An edit may start exactly where the last one ended, so blocks side by side are accepted.
    // Reversed ranges and ranges beyond the text are refused before any bytes are copied for them.
    if (e.start < pos || e.end > text.size() || e.end < e.start) {
      return Fail(Error("TOML text edits overlap; use independent blocks"));
    }
    out.append(text.substr(pos, e.start - pos));
    out.append(e.data);
    pos = e.end;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::map<std::string, int>> ComposeComments(std::string_view text, const std::string& format) {
  return comments(text, format);
}

// A change that only reports a file kept as it is: no bytes, no deletion, no member, receipt or
// registration work of its own.
bool reportOnly(const Change& c) {
  return c.Action == "preserve" && c.preservePath.empty() && c.data.empty() && !c.del && c.Commands.empty() &&
         !c.next && !c.claude && !c.relocated && !c.asset && !c.shared && !c.textEdit;
}

// The way in for a whole plan. Owner plans are merged first, because that can produce new changes
// whose paths must take part in the grouping below. Changes come out at the place of the first one
// they replace.
Result<Plan> ComposeAgentChanges(const Plan& input) {
  auto owned = composeOwnerChanges(input);
  if (!owned) return owned;
  const Plan& list = *owned;
  std::map<std::string, std::vector<size_t>> groups;
  std::vector<std::string> order;
  for (size_t i = 0; i < list.size(); ++i) {
    // Manual changes are never combined, but they stay in the result at their place.
    if (list[i].Manual) continue;
    const std::string key = groupKey(list[i].Path);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(i);
  }
  std::map<size_t, Change> replaced;
  std::set<size_t> removed;
  for (const std::string& key : order) {
    auto& positions = groups[key];
    // One agent keeping a shared file as it is (a skill held for a plugin that may still be
    // loaded) agrees with others that leave its bytes alone, or that only take their own name
    // out of its owners receipt, which keeps the file for the agent that stays. A deletion or any
    // other edit beside it is still refused below.
    const bool agrees = std::all_of(positions.begin(), positions.end(), [&](size_t pos) {
      const Change& c = list[pos];
      if (c.del) return false;
      return reportOnly(c) || (c.Action == "unchanged" && c.data.empty()) || ownerPlan(c) != nullptr;
    });
    // This takes the reports out of the group only. They are not marked as removed, so they still
    // appear in the result beside the change.
    if (agrees) std::erase_if(positions, [&](size_t pos) { return reportOnly(list[pos]); });
    if (positions.size() < 2) continue;
    std::vector<const Change*> group;
    for (size_t pos : positions) group.push_back(&list[pos]);
    auto composite = composeFileChanges(group);
    if (!composite) return Fail(wrapped(fmt::format("compose {}", group.front()->Path), composite.error()));
    bool placed = false;
    for (size_t pos : positions) {
      const Change& c = list[pos];
      // A plan that keeps one member was needed to guard that member during composition. It is not
      // replaced by the composite and stays as an entry of its own.
      if (c.Action == "preserve" && !c.preservePath.empty()) continue;
      if (!placed) {
        replaced[pos] = *composite;
        placed = true;
      } else {
        removed.insert(pos);
      }
    }
  }
  Plan out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (removed.contains(i)) continue;
    auto it = replaced.find(i);
    out.push_back(it != replaced.end() ? it->second : list[i]);
  }
  // Looks at the input, not the merged list, since changes planned anew may not carry the flag.
  // One read-only change makes the whole result read-only.
  if (std::any_of(input.begin(), input.end(), [](const Change& c) { return c.readOnly; })) {
    for (Change& c : out) c.readOnly = true;
  }
  bindSharedTransactionGroups(out);
  return out;
}

}  // namespace yeld::integrate
