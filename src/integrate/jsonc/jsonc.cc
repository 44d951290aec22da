#include "integrate/jsonc/jsonc.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::integrate {
namespace {

constexpr size_t npos = std::string::npos;

// A value of the text with its byte range; containers with their members (names empty for
// array elements) and the comma after each, where there is one.
struct Node {
  char kind = 's';  // '{', '[' or 's' for a scalar
  size_t start = 0, end = 0;
  struct Member {
    std::string name;
    size_t start = 0;  // where the member's text starts: its name, or the element itself
    Node* value = nullptr;
    size_t comma = npos;
  };
  std::vector<Member> members;
  std::vector<std::unique_ptr<Node>> owned;
};

size_t skip(std::string_view text, size_t pos) { return *SkipSpace(text, pos, kJSONC); }

// Builds the tree of a value that scanned successfully. Only the containers on the way to
// `path` (and the root) get their members: a patch touches one place, and the rest of a large
// file need not be taken apart for it.
void build(std::string_view text, size_t pos, Node& node, std::span<const std::string> path,
           size_t depth) {
  node.start = pos;
  char c = text[pos];
  if ((c != '{' && c != '[') || (depth > 0 && depth >= path.size())) {
    node.end = *ScanValue(text, pos, kJSONC);
    if (c == '{' || c == '[') node.kind = c;
    return;
  }
  node.kind = c;
  const char close = c == '{' ? '}' : ']';
  size_t i = skip(text, pos + 1);
  for (size_t index = 0; text[i] != close; ++index) {
    Node::Member m;
    m.start = i;
    if (c == '{') {
      size_t ne = *ScanValue(text, i, kJSONC);
      m.name = *DecodeString(text.substr(i, ne - i));
      i = skip(text, ne);
      i = skip(text, i + 1);
    }
    node.owned.push_back(std::make_unique<Node>());
    m.value = node.owned.back().get();
    const bool onPath = depth + 1 < path.size() &&
                        (c == '{' ? m.name == path[depth] : std::to_string(index) == path[depth]);
    build(text, i, *m.value, onPath ? path : std::span<const std::string>(), onPath ? depth + 1 : 1);
    i = skip(text, m.value->end);
    if (text[i] == ',') {
      m.comma = i;
      i = skip(text, i + 1);
    }
    node.members.push_back(std::move(m));
  }
  node.end = i + 1;
}

Node rootOf(std::string_view text, std::span<const std::string> path) {
  Node root;
  build(text, skip(text, 0), root, path, 0);
  return root;
}

size_t lineStart(std::string_view text, size_t pos) {
  size_t nl = pos == 0 ? npos : text.rfind('\n', pos - 1);
  return nl == npos ? 0 : nl + 1;
}

// The indentation of the line that holds pos.
std::string lineIndent(std::string_view text, size_t pos) {
  size_t s = lineStart(text, pos);
  size_t e = s;
  while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
  return std::string(text.substr(s, e - s));
}

// Whether only spaces stand between the line's start and pos. It looks back only over those
// spaces, so asking it of every member of a file on one long line stays linear.
bool startsLine(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  return i == 0 || text[i - 1] == '\n';
}

// The position after the spaces and comments that follow pos on the same line (before its line
// break).
size_t lineTail(std::string_view text, size_t pos) {
  size_t i = pos;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
      return i;
    }
    if (text.substr(i, 2) == "/*") {
      size_t e = text.find("*/", i + 2);
      if (e == npos || text.substr(i, e - i).find('\n') != npos) return i;
      i = e + 2;
      continue;
    }
    return i;
  }
}

// The position after the line break at pos (pos at \r or \n), or pos when there is none.
size_t pastBreak(std::string_view text, size_t pos) {
  if (text.substr(pos, 2) == "\r\n") return pos + 2;
  if (pos < text.size() && text[pos] == '\n') return pos + 1;
  return pos;
}

struct Layout {
  std::string unit = "  ";
  std::string newline = "\n";
};

Layout layoutOf(std::string_view text, const Node& root) {
  Layout l;
  if (text.find("\r\n") != npos) l.newline = "\r\n";
  for (const auto& m : root.members) {
    if (startsLine(text, m.start)) {
      std::string ind = lineIndent(text, m.start);
      if (!ind.empty()) l.unit = ind.substr(0, ind.size() - lineIndent(text, root.start).size());
      if (l.unit.empty()) l.unit = "  ";
      break;
    }
  }
  return l;
}

std::string decodePointerPart(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
      out.push_back(part[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(part[i]);
    }
  }
  return out;
}

std::vector<std::string> splitPointer(std::string_view pointer) {
  std::vector<std::string> parts;
  if (pointer.empty()) return parts;
  size_t i = 1;
  for (;;) {
    size_t slash = pointer.find('/', i);
    parts.push_back(decodePointerPart(pointer.substr(i, slash == npos ? npos : slash - i)));
    if (slash == npos) break;
    i = slash + 1;
  }
  return parts;
}

std::optional<size_t> arrayIndex(const std::string& part, size_t size, bool allowEnd) {
  if (part == "-" && allowEnd) return size;
  if (part.empty() || part.size() > 9) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  size_t v = std::stoul(part);
  if (v > size || (v == size && !allowEnd)) return std::nullopt;
  return v;
}

// The value re-indented for its place: `base` is the indentation of the line it stands on.
std::string render(std::string_view raw, const std::string& base, const Layout& l) {
  std::string compact = *Standardize(raw, {});
  return Indent(compact, l.unit, base, l.newline);
}

std::string splice(std::string text, size_t start, size_t end, std::string_view with) {
  text.replace(start, end - start, with);
  return text;
}

Result<std::string> insertAt(std::string text, const Node& c, size_t k, const std::string& name,
                             std::string_view raw, const Layout& l) {
  const bool object = c.kind == '{';
  const std::string parentIndent = lineIndent(text, c.start);
  std::string childIndent = parentIndent + l.unit;
  if (!c.members.empty() && startsLine(text, c.members.front().start)) {
    childIndent = lineIndent(text, c.members.front().start);
  }
  std::string item = (object ? EncodeString(name) + ": " : "") + render(raw, childIndent, l);
  if (c.members.empty()) {
    size_t close = c.end - 1;
    bool oneLine = text.substr(c.start, close - c.start).find('\n') == npos;
    std::string ins = l.newline + childIndent + item + (oneLine ? l.newline + parentIndent : "");
    if (oneLine) {
      // `{ }` and `{ /* note */ }` keep what stands between the braces before the new line.
      size_t at = close;
      while (at > c.start + 1 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
      return splice(std::move(text), at, close, ins);
    }
    return splice(std::move(text), c.start + 1, c.start + 1, ins);
  }
  if (k < c.members.size()) {
    const auto& before = c.members[k];
    std::string sep = startsLine(text, before.start) ? l.newline + lineIndent(text, before.start)
                                                      : std::string(" ");
    return splice(std::move(text), before.start, before.start, item + "," + sep);
  }
  const auto& last = c.members.back();
  const bool ownLine = startsLine(text, last.start);
  std::string sep = ownLine ? l.newline + childIndent : std::string(" ");
  if (last.comma != npos) {
    size_t at = ownLine ? lineTail(text, last.comma + 1) : last.comma + 1;
    return splice(std::move(text), at, at, sep + item + ",");
  }
  size_t at = ownLine ? lineTail(text, last.value->end) : last.value->end;
  text = splice(std::move(text), at, at, sep + item);
  return splice(std::move(text), last.value->end, last.value->end, ",");
}

std::string removeAt(std::string text, const Node& c, size_t k) {
  const auto& m = c.members[k];
  // The only member of a container that was empty on one line goes with the line breaks its
  // insertion opened, so {} gives {} back rather than the braces on lines of their own.
  if (c.members.size() == 1) {
    const size_t open = c.start + 1, close = c.end - 1;
    const size_t e = m.comma != npos ? m.comma + 1 : m.value->end;
    std::string_view head = std::string_view(text).substr(open, m.start - open);
    std::string_view foot = std::string_view(text).substr(e, close - e);
    const std::string parent = lineIndent(text, c.start);
    auto breakThen = [](std::string_view s) {
      if (s.starts_with("\r\n")) s.remove_prefix(2);
      else if (s.starts_with("\n")) s.remove_prefix(1);
      else return std::string_view("x");
      return s;
    };
    std::string_view indent = breakThen(head), rest = breakThen(foot);
    if (indent.find_first_not_of(" \t") == npos && rest == parent) return splice(std::move(text), open, close, "");
  }
  // The last of several members on a line goes with the comma and the space before it, as it
  // was inserted: ["a", "b"] gives ["a"] back, not ["a" ].
  if (k + 1 == c.members.size() && m.comma == npos && k > 0 && !startsLine(text, m.start)) {
    return splice(std::move(text), c.members[k - 1].comma, m.value->end, "");
  }
  size_t s = m.start;
  size_t e = m.comma != npos ? m.comma + 1 : m.value->end;
  size_t tail = lineTail(text, e);
  if (startsLine(text, s) && (tail >= text.size() || text[tail] == '\n' || text[tail] == '\r')) {
    s = lineStart(text, s);
    e = pastBreak(text, tail);
  } else {
    while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
  }
  text = splice(std::move(text), s, e, "");
  // The last member gone: the comma of the one before it would now trail.
  if (k + 1 == c.members.size() && m.comma == npos && k > 0) {
    size_t comma = c.members[k - 1].comma;
    text = splice(std::move(text), comma, comma + 1, "");
  }
  return text;
}

}  // namespace

std::string JSONPointer(std::string_view pointer, std::string_view name) {
  std::string out(pointer);
  out.push_back('/');
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::vector<std::string> arrayElements(std::string_view text) {
  std::vector<std::string> out;
  size_t i = *SkipSpace(text, 0, {});
  i = *SkipSpace(text, i + 1, {});
  while (text[i] != ']') {
    size_t e = *ScanValue(text, i, {});
    out.emplace_back(text.substr(i, e - i));
    i = *SkipSpace(text, e, {});
    if (text[i] == ',') i = *SkipSpace(text, i + 1, {});
  }
  return out;
}

bool isArray(std::string_view text) {
  size_t i = *SkipSpace(text, 0, {});
  return i < text.size() && text[i] == '[' && ValidJSON(text);
}

void arrayDiff(const std::string& pointer, const std::vector<std::string>& a,
               const std::vector<std::string>& b, std::vector<ConfigPatch>& ops) {
  size_t i = 0, j = 0;
  auto later = [](const std::vector<std::string>& list, size_t from, std::string_view v) {
    for (size_t k = from; k < list.size(); ++k) {
      if (SameJSON(list[k], v)) return true;
    }
    return false;
  };
  while (i < a.size() || j < b.size()) {
    std::string at = JSONPointer(pointer, std::to_string(j));
    if (j >= b.size()) {
      ops.push_back({"remove", at, ""});
      ++i;
    } else if (i >= a.size()) {
      ops.push_back({"add", at, b[j]});
      ++j;
    } else if (SameJSON(a[i], b[j])) {
      ++i;
      ++j;
    } else if (later(a, i + 1, b[j])) {
      ops.push_back({"remove", at, ""});
      ++i;
    } else if (later(b, j + 1, a[i])) {
      ops.push_back({"add", at, b[j]});
      ++j;
    } else {
      auto inner = JSONDiff(at, a[i], b[j]);
      ops.insert(ops.end(), inner.begin(), inner.end());
      ++i;
      ++j;
    }
  }
}

}  // namespace

std::vector<ConfigPatch> JSONDiff(const std::string& pointer, std::string_view before,
                                  std::string_view after) {
  std::vector<ConfigPatch> ops;
  // Two objects are compared member by member, which finds equal ones without decoding them
  // whole; anything else is compared as a whole first.
  auto a = ParseObject(before);
  auto b = ParseObject(after);
  if (!a || !b) {
    if (SameJSON(before, after)) return ops;
    if (isArray(before) && isArray(after)) {
      arrayDiff(pointer, arrayElements(before), arrayElements(after), ops);
    } else {
      ops.push_back({"replace", pointer, std::string(after)});
    }
    return ops;
  }
  for (const auto& k : a->keys()) {
    if (!b->get(k)) ops.push_back({"remove", JSONPointer(pointer, k), ""});
  }
  for (const auto& k : b->keys()) {
    const std::string* old = a->get(k);
    // Both sides are compact JSON of one reading: a member left alone is the same text.
    if (old && *old == *b->get(k)) continue;
    if (old) {
      auto inner = JSONDiff(JSONPointer(pointer, k), *old, *b->get(k));
      ops.insert(ops.end(), inner.begin(), inner.end());
    } else {
      ops.push_back({"add", JSONPointer(pointer, k), *b->get(k)});
    }
  }
  return ops;
}

std::string PatchDocument(std::span<const ConfigPatch> ops) {
  std::string out = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ",";
    out += "{\"op\":" + EncodeString(ops[i].Op) + ",\"path\":" + EncodeString(ops[i].Path);
    if (!ops[i].Value.empty()) out += ",\"value\":" + ops[i].Value;
    out += "}";
  }
  return out + "]";
}

Result<std::string> ReadJSONC(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string text(bytes);
  if (text.find_first_not_of(" \t\r\n") == npos) text = "{}";
  if (!text.ends_with('\n')) text.push_back('\n');
  auto start = SkipSpace(text, 0, kJSONC);
  if (!start) return Fail(start.error());
  auto end = ScanValue(text, *start, kJSONC);
  if (!end) return Fail(end.error());
  auto rest = SkipSpace(text, *end, kJSONC);
  if (!rest) return Fail(rest.error());
  if (*rest != text.size()) return Fail(Error("unexpected data after the JSON object"));
  auto dup = FirstDuplicateMember(text, kJSONC);
  if (!dup) return Fail(dup.error());
  if (*dup) return Fail(Errorf("duplicate JSONC member {} (left untouched)", Quote(**dup)));
  return text;
}

Result<std::string> JSONCJSON(std::string_view bytes) {
  auto text = ReadJSONC(bytes);
  if (!text) return Fail(text.error());
  auto plain = Standardize(*text, kJSONC);
  if (!plain) return Fail(plain.error());
  if (auto obj = ParseObject(*plain); !obj) return Fail(obj.error());
  return plain;
}

Result<std::string> ApplyJSONCPatch(std::string text, const ConfigPatch& op) {
  std::vector<std::string> parts = splitPointer(op.Path);
  Node root = rootOf(text, parts);
  const Layout layout = layoutOf(text, root);
  if (parts.empty()) {
    if (op.Op == "remove") return Fail(Error("cannot remove the root of the document"));
    return splice(std::move(text), root.start, root.end, render(op.Value, "", layout));
  }
  Node* parent = &root;
  for (size_t p = 0; p + 1 < parts.size(); ++p) {
    Node* next = nullptr;
    if (parent->kind == '{') {
      for (auto& m : parent->members) {
        if (m.name == parts[p]) next = m.value;
      }
    } else if (parent->kind == '[') {
      auto idx = arrayIndex(parts[p], parent->members.size(), false);
      if (idx) next = parent->members[*idx].value;
    }
    if (!next) return Fail(Errorf("patch path {} does not exist", Quote(op.Path)));
    parent = next;
  }
  const std::string& last = parts.back();
  std::optional<size_t> found;
  if (parent->kind == '{') {
    for (size_t k = 0; k < parent->members.size(); ++k) {
      if (parent->members[k].name == last) found = k;
    }
  } else if (parent->kind == '[') {
    found = arrayIndex(last, parent->members.size(), op.Op == "add");
    if (!found) return Fail(Errorf("patch path {} does not exist", Quote(op.Path)));
  } else {
    return Fail(Errorf("patch path {} does not exist", Quote(op.Path)));
  }
  const bool isObject = parent->kind == '{';
  if (op.Op == "add" && (!isObject || !found)) {
    return insertAt(std::move(text), *parent, found.value_or(parent->members.size()), last,
                    op.Value, layout);
  }
  if (!found) return Fail(Errorf("patch path {} does not exist", Quote(op.Path)));
  if (op.Op == "remove") return removeAt(std::move(text), *parent, *found);
  const Node& v = *parent->members[*found].value;
  std::string rendered = render(op.Value, lineIndent(text, parent->members[*found].start), layout);
  return splice(std::move(text), v.start, v.end, rendered);
}

Result<std::string> EditJSONC(std::string_view bytes, std::span<const ConfigEdit> edits) {
  auto text = ReadJSONC(bytes);
  if (!text) return Fail(text.error());
  auto plain = Standardize(*text, kJSONC);
  if (!plain) return Fail(plain.error());
  auto obj = ParseObject(*plain);
  if (!obj) return Fail(obj.error());
  const std::string before = obj->MarshalJSON();
  for (const ConfigEdit& e : edits) {
    if (Error err = EditObject(*obj, e.Path, e)) return Fail(err);
  }
  return PatchJSONC(std::move(*text), before, obj->MarshalJSON());
}

Result<std::string> PatchJSONC(std::string text, std::string_view before, std::string_view after) {
  for (const ConfigPatch& op : JSONDiff("", before, after)) {
    auto next = ApplyJSONCPatch(std::move(text), op);
    if (!next) return next;
    text = std::move(*next);
  }
  return text;
}

namespace {

struct TopMember {
  std::string name;
  std::string_view value;
};

// The members of the root object of a text, each with the text of its value; nullopt when the
// root is not an object. Scans the whole text, so a syntax error anywhere is reported.
Result<std::optional<std::vector<TopMember>>> topMembers(std::string_view text) {
  auto i = SkipSpace(text, 0, kJSONC);
  if (!i) return Fail(i.error());
  if (*i >= text.size() || text[*i] != '{') {
    // Not an object: the scan still reports a syntax error first.
    auto end = ScanValue(text, *i, kJSONC);
    if (!end) return Fail(end.error());
    return std::optional<std::vector<TopMember>>();
  }
  // The members are scanned one by one; the scan of the whole object is only asked for the
  // error when the text between them is not a name, a colon and a comma or the closing brace.
  auto broken = [&]() -> Error {
    auto end = ScanValue(text, *i, kJSONC);
    return end ? Error("malformed JSON object") : end.error();
  };
  std::vector<TopMember> out;
  auto at = SkipSpace(text, *i + 1, kJSONC);
  for (;;) {
    if (!at) return Fail(at.error());
    if (*at >= text.size() || (text[*at] != '}' && text[*at] != '"')) return Fail(broken());
    if (text[*at] == '}') break;
    auto ne = ScanValue(text, *at, kJSONC);
    if (!ne) return Fail(ne.error());
    auto name = DecodeString(text.substr(*at, *ne - *at));
    if (!name) return Fail(name.error());
    auto colon = SkipSpace(text, *ne, kJSONC);
    if (!colon) return Fail(colon.error());
    if (*colon >= text.size() || text[*colon] != ':') return Fail(broken());
    auto v = SkipSpace(text, *colon + 1, kJSONC);
    if (!v) return Fail(v.error());
    auto ve = ScanValue(text, *v, kJSONC);
    if (!ve) return Fail(ve.error());
    out.push_back({std::move(*name), text.substr(*v, *ve - *v)});
    at = SkipSpace(text, *ve, kJSONC);
    if (!at) return Fail(at.error());
    if (*at < text.size() && text[*at] == ',') {
      at = SkipSpace(text, *at + 1, kJSONC);
    } else if (*at >= text.size() || text[*at] != '}') {
      return Fail(broken());
    }
  }
  auto rest = SkipSpace(text, *at + 1, kJSONC);
  if (!rest) return Fail(rest.error());
  if (*rest != text.size()) return Fail(Error("unexpected data after the JSON object"));
  return std::optional(std::move(out));
}

}  // namespace

Result<std::optional<JSONCMemberEdit>> EditJSONCMembers(const std::string& text,
                                                         std::span<const ConfigEdit> edits) {
  std::unordered_set<std::string> named;
  for (const ConfigEdit& e : edits) {
    if (e.Path.empty()) return std::optional<JSONCMemberEdit>();
    named.insert(e.Path.front());
  }
  auto tops = topMembers(text);
  if (!tops) return Fail(tops.error());
  if (!*tops) return std::optional<JSONCMemberEdit>();
  // The named members stand for the whole object: an edit reads and changes nothing else.
  Object obj;
  for (const TopMember& m : **tops) {
    if (!named.contains(m.name)) continue;
    auto plain = Standardize(m.value, kJSONC);
    if (!plain) return Fail(plain.error());
    obj.set(m.name, std::move(*plain));
  }
  const std::string before = obj.MarshalJSON();
  for (const ConfigEdit& e : edits) {
    if (Error err = EditObject(obj, e.Path, e)) return Fail(err);
  }
  JSONCMemberEdit out;
  const std::string after = obj.MarshalJSON();
  if (before == after) return std::optional(std::move(out));
  auto patched = PatchJSONC(text, before, after);
  if (!patched) return Fail(patched.error());
  if (*patched == text) return std::optional(std::move(out));
  out.changed = true;
  out.text = std::move(*patched);
  // Read back: every other member must keep its exact text, and the named ones must now mean
  // what the edits asked for, with no name repeated anywhere in them.
  auto again = topMembers(out.text);
  if (!again) {
    out.meaning = again.error();
    return std::optional(std::move(out));
  }
  if (!*again) {
    out.meaning = Error("not a JSON object");
    return std::optional(std::move(out));
  }
  std::vector<const TopMember*> kept, keptAgain;
  for (const TopMember& m : **tops) {
    if (!named.contains(m.name)) kept.push_back(&m);
  }
  std::unordered_set<std::string> seen;
  Object got;
  for (const TopMember& m : **again) {
    if (!seen.insert(m.name).second) {
      out.meaning = Errorf("duplicate JSONC member {} (left untouched)", Quote(m.name));
      return std::optional(std::move(out));
    }
    if (!named.contains(m.name)) {
      keptAgain.push_back(&m);
      continue;
    }
    auto dup = FirstDuplicateMember(m.value, kJSONC);
    if (!dup || *dup) {
      out.meaning = !dup ? dup.error()
                         : Errorf("duplicate JSONC member {} (left untouched)", Quote(**dup));
      return std::optional(std::move(out));
    }
    auto plain = Standardize(m.value, kJSONC);
    if (!plain) {
      out.meaning = plain.error();
      return std::optional(std::move(out));
    }
    got.set(m.name, std::move(*plain));
  }
  out.same = kept.size() == keptAgain.size() &&
             std::equal(kept.begin(), kept.end(), keptAgain.begin(),
                        [](const TopMember* a, const TopMember* b) {
                          return a->name == b->name && a->value == b->value;
                        }) &&
             SameJSON(got.MarshalJSON(), after);
  return std::optional(std::move(out));
}

}  // namespace yeld::integrate
