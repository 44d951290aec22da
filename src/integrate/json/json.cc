/*
 * Reads, checks, compares and edits JSON as text, keeping the raw spelling of values it does not
 * change. Scanners walk the text by byte offset and return the end of a value or an error with
 * line and column; they build nothing. The decoding and formatting functions expect text that has
 * passed such a scan and dereference results without checking, so the scan must come first. Object
 * keeps member order and raw values, and EditObject uses it to change one member path by parsing
 * and rewriting the objects along the way. A Syntax value decides whether comments and trailing
 * commas are accepted.
 */
#include "integrate/json/json.h"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::integrate {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "line N, column M" of a byte offset, so that people can find the fault.
std::string where(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
  size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  size_t col = nl == std::string_view::npos ? pos + 1 : pos - nl;
  return fmt::format("line {}, column {}", line, col);
}

Error syntaxError(std::string_view text, size_t pos, std::string_view what) {
  return Errorf("invalid JSON at {}: {}", where(text, pos), what);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the string literal that starts at text[pos] == '"'.
Result<size_t> scanString(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return Fail(syntaxError(text, i, "control character in string"));
    if (c == '\\') {
      // A backslash as the last byte falls through to the unterminated error, which points at the
      // opening quote.
      if (i + 1 >= text.size()) break;
      char e = text[i + 1];
      if (e == 'u') {
        // Checks the four hex digits and nothing more: a lone surrogate passes here, and pairs are
        // joined in DecodeString.
        for (size_t k = 2; k < 6; ++k) {
          if (i + k >= text.size() || hexValue(text[i + k]) < 0) {
            return Fail(syntaxError(text, i, "invalid \\u escape"));
          }
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Fail(syntaxError(text, i, "invalid escape"));
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(text, i, &len);
    // The length tells bad input from a real U+FFFD, which is valid and takes three bytes in
    // UTF-8.
    if (r == 0xFFFD && len == 1) return Fail(syntaxError(text, i, "string is not valid UTF-8"));
    i += len;
  }
  return Fail(syntaxError(text, pos, "unterminated string"));
}

// Returns the offset after the number without looking at what follows. After a leading 0 no
// further digit is taken, so "01" ends after the 0 and the caller then rejects the 1 as a missing
// separator.
Result<size_t> scanNumber(std::string_view text, size_t pos) {
  size_t i = pos;
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return Fail(syntaxError(text, pos, "invalid number"));
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digit(i)) return Fail(syntaxError(text, pos, "invalid number"));
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return Fail(syntaxError(text, pos, "invalid number"));
    while (digit(i)) ++i;
  }
  return i;
}

Result<size_t> scanAt(std::string_view text, size_t pos, Syntax syntax, int depth);

Result<size_t> scanContainer(std::string_view text, size_t pos, Syntax syntax, int depth) {
  const bool object = text[pos] == '{';
  const char close = object ? '}' : ']';
  auto i = SkipSpace(text, pos + 1, syntax);
  if (!i) return i;
  // An empty container ends here; past this point a member or value is required.
  if (*i < text.size() && text[*i] == close) return *i + 1;
  for (;;) {
    if (object) {
      if (*i >= text.size() || text[*i] != '"') {
        return Fail(syntaxError(text, *i, "expected a member name"));
      }
      i = scanString(text, *i);
      if (!i) return i;
      i = SkipSpace(text, *i, syntax);
      if (!i) return i;
      if (*i >= text.size() || text[*i] != ':') return Fail(syntaxError(text, *i, "expected ':'"));
      i = SkipSpace(text, *i + 1, syntax);
      if (!i) return i;
    }
    i = scanAt(text, *i, syntax, depth + 1);
    if (!i) return i;
    i = SkipSpace(text, *i, syntax);
    if (!i) return i;
    if (*i < text.size() && text[*i] == close) return *i + 1;
    if (*i >= text.size() || text[*i] != ',') {
      return Fail(syntaxError(text, *i, object ? "expected ',' or '}'" : "expected ',' or ']'"));
    }
    i = SkipSpace(text, *i + 1, syntax);
    if (!i) return i;
    // Without this option the loop goes on, and the closing bracket in [1,] is rejected as the
    // start of a value, the brace in {"a":1,} as a missing member name.
    if (syntax.trailing_commas && *i < text.size() && text[*i] == close) return *i + 1;
  }
}

Result<size_t> scanAt(std::string_view text, size_t pos, Syntax syntax, int depth) {
  // Bounds the recursion between this function and scanContainer. The outermost value has depth 0,
  // so a value inside 513 containers is refused. buildTree recurses over text that passed this
  // limit, so it needs none of its own.
  if (depth > 512) return Fail(syntaxError(text, pos, "nested too deeply"));
  if (pos >= text.size()) return Fail(syntaxError(text, pos, "unexpected end of input"));
  char c = text[pos];
  if (c == '{' || c == '[') return scanContainer(text, pos, syntax, depth);
  if (c == '"') return scanString(text, pos);
  if (c == '-' || (c >= '0' && c <= '9')) return scanNumber(text, pos);
  // Matches a prefix: "truex" ends after true, and it is up to the caller to reject the x.
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(pos, word.size()) == word) return pos + word.size();
  }
  return Fail(syntaxError(text, pos, fmt::format("unexpected character {}", QuoteRune(static_cast<unsigned char>(c)))));
}

// A decoded value, for comparisons.
struct Tree {
  // The kind takes part in comparison, so the string "true" and the literal true differ although
  // their text is the same.
  enum Kind { kLiteral, kString, kArray, kObject } kind = kLiteral;
  std::string text;  // a literal's spelling or a string's content
  std::vector<std::unique_ptr<Tree>> items;
  std::map<std::string, std::unique_ptr<Tree>> members;
};

// pos is at a value of text, which has been scanned as plain JSON already.
std::unique_ptr<Tree> buildTree(std::string_view text, size_t& pos) {
  // pos is also an output: it is left just after the value, which is how the loop over a container
  // moves from child to child.
  auto t = std::make_unique<Tree>();
  char c = text[pos];
  if (c == '"') {
    size_t end = *scanString(text, pos);
    t->kind = Tree::kString;
    t->text = *DecodeString(text.substr(pos, end - pos));
    pos = end;
  } else if (c == '[' || c == '{') {
    t->kind = c == '[' ? Tree::kArray : Tree::kObject;
    size_t i = *SkipSpace(text, pos + 1, {});
    while (text[i] != ']' && text[i] != '}') {
      std::string name;
      if (t->kind == Tree::kObject) {
        size_t ne = *scanString(text, i);
        name = *DecodeString(text.substr(i, ne - i));
        i = *SkipSpace(text, ne, {});
        // The + 1 steps over the colon, which the earlier scan has proved to be there.
        i = *SkipSpace(text, i + 1, {});
      }
      auto child = buildTree(text, i);
      if (t->kind == Tree::kObject) {
        // With a repeated name the last value wins, as it does in ParseObject.
        t->members[name] = std::move(child);
      } else {
        t->items.push_back(std::move(child));
      }
      i = *SkipSpace(text, i, {});
      if (text[i] == ',') i = *SkipSpace(text, i + 1, {});
    }
    pos = i + 1;
  } else {
    size_t end = *ScanValue(text, pos, {});
    t->text = std::string(text.substr(pos, end - pos));
    pos = end;
  }
  return t;
}

bool sameTree(const Tree& a, const Tree& b) {
  if (a.kind != b.kind || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!sameTree(*a.items[i], *b.items[i])) return false;
  }
  // Maps iterate in sorted order, so walking both in step ignores the order of members in the
  // source. The sizes are equal by now, so ia cannot run past its end.
  auto ia = a.members.begin();
  for (auto ib = b.members.begin(); ib != b.members.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !sameTree(*ia->second, *ib->second)) return false;
  }
  return true;
}

std::unique_ptr<Tree> decodeOne(std::string_view text) {
  // Invalid text gives null, and a leading BOM counts as invalid here because it is not stripped.
  if (!ValidJSON(text)) return nullptr;
  size_t pos = *SkipSpace(text, 0, {});
  return buildTree(text, pos);
}

std::string_view withoutBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

// Returns the offset of the next significant byte, or text.size() when none is left, so callers
// must check before indexing. The one failure is an unclosed block comment; with comments off it
// cannot fail, which lets callers dereference the result directly.
Result<size_t> SkipSpace(std::string_view text, size_t pos, Syntax syntax) {
  size_t i = pos;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
    } else if (syntax.comments && text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (syntax.comments && text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return Fail(syntaxError(text, i, "unclosed comment"));
      i = end + 2;
    } else {
      break;
    }
  }
  return i;
}

Result<size_t> ScanValue(std::string_view text, size_t pos, Syntax syntax) {
  return scanAt(text, pos, syntax, 0);
}

// Takes the literal with its quotes, and it must have passed scanString: bad hex digits or a cut
// escape are not detected here.
Result<std::string> DecodeString(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  auto hex4 = [&](size_t at) {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(hexValue(literal[at + k]));
    return v;
  };
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = literal[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = hex4(i + 1);
        i += 4;
        if (r >= 0xD800 && r <= 0xDBFF && i + 6 < literal.size() && literal[i + 1] == '\\' &&
            literal[i + 2] == 'u') {
          char32_t lo = hex4(i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        AppendRune(out, r);
        break;
      }
      // Quote, backslash and slash stand for themselves after a backslash.
      default: out.push_back(e);
    }
  }
  return out;
}

std::string EncodeString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Exactly one value with nothing but whitespace around it. Empty text, a BOM, comments and
// trailing commas all give false.
bool ValidJSON(std::string_view text) {
  auto start = SkipSpace(text, 0, {});
  if (!start) return false;
  auto end = ScanValue(text, *start, {});
  if (!end) return false;
  auto rest = SkipSpace(text, *end, {});
  return rest && *rest == text.size();
}

Result<std::string> Standardize(std::string_view text, Syntax syntax) {
  auto start = SkipSpace(text, 0, syntax);
  if (!start) return Fail(start.error());
  auto end = ScanValue(text, *start, syntax);
  if (!end) return Fail(end.error());
  std::string out;
  out.reserve(*end - *start);
  size_t i = *start;
  while (i < *end) {
    char c = text[i];
    if (c == '"') {
      // Strings are copied whole, so that spaces, commas and slashes inside them are not taken for
      // syntax.
      size_t e = *scanString(text, i);
      out.append(text.substr(i, e - i));
      i = e;
    } else if (isSpace(c) || c == '/') {
      i = *SkipSpace(text, i, syntax);
    } else if (c == ',') {
      size_t next = *SkipSpace(text, i + 1, syntax);
      // A comma is kept only if another element follows. Reading text[next] stays in range because
      // a comma inside a scanned container has a value or a closing bracket after it.
      if (text[next] != '}' && text[next] != ']') out.push_back(',');
      i = next;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Lays out valid plain JSON again, dropping its old whitespace. base goes after each line break
// but not before the first line, so the result can be inserted where the caller already stands at
// that indentation. No final newline is added.
std::string Indent(std::string_view compact, std::string_view indent, std::string_view base,
                   std::string_view newline) {
  std::string out;
  out.reserve(compact.size() * 2);
  int level = 0;
  auto breakLine = [&] {
    out += newline;
    out += base;
    for (int k = 0; k < level; ++k) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '"') {
      size_t e = *scanString(compact, i);
      out.append(compact.substr(i, e - i));
      // One less than the end, because the loop adds one.
      i = e - 1;
    } else if (isSpace(c)) {
      continue;
    } else if (c == '{' || c == '[') {
      size_t next = *SkipSpace(compact, i + 1, {});
      char close = c == '{' ? '}' : ']';
      out.push_back(c);
      // Empty containers stay on one line as {} or [], and the level is left alone because the
      // closing bracket is skipped too.
      if (next < compact.size() && compact[next] == close) {
        out.push_back(close);
        i = next;
        continue;
      }
      ++level;
      breakLine();
    } else if (c == '}' || c == ']') {
      --level;
      breakLine();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(',');
      breakLine();
    } else if (c == ':') {
      out += ": ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whitespace, member order and string escapes do not matter. Invalid text equals nothing, not even
// itself.
bool SameJSON(std::string_view a, std::string_view b) {
  // The same text means the same when it is JSON at all.
  if (a == b) return ValidJSON(a);
  auto ta = decodeOne(a);
  auto tb = decodeOne(b);
  return ta && tb && sameTree(*ta, *tb);
}

// Null means that the member is absent; a member whose value is null gives the text "null". The
// pointer leads to the stored text, so setting or removing the member affects it.
const std::string* Object::get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void Object::set(const std::string& name, std::string raw) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    // keys_ holds the order and values_ the raw text, and both must list the same names. Replacing
    // a value leaves keys_ alone, so the member keeps its place.
    keys_.push_back(name);
    values_.emplace(name, std::move(raw));
  } else {
    it->second = std::move(raw);
  }
}

void Object::remove(std::string_view name) {
  auto it = values_.find(name);
  if (it == values_.end()) return;
  values_.erase(it);
  keys_.erase(std::find(keys_.begin(), keys_.end(), name));
}

// Values go out exactly as stored, so whitespace inside them survives and raw text that is not
// JSON would break the result. Names are encoded afresh.
std::string Object::MarshalJSON() const {
  std::string out = "{";
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i) out.push_back(',');
    out += EncodeString(keys_[i]);
    out.push_back(':');
    out += values_.find(keys_[i])->second;
  }
  out.push_back('}');
  return out;
}

std::string Object::pretty() const { return Indent(MarshalJSON()) + "\n"; }

// Splits an object into names and raw values without decoding the values. Blank text gives an
// empty object, and one leading BOM is ignored. A repeated name keeps its first position but takes
// the last value; FirstDuplicateMember can find such input.
Result<Object> ParseObject(std::string_view text) {
  text = withoutBOM(text);
  Object obj;
  auto i = SkipSpace(text, 0, {});
  if (!i) return Fail(i.error());
  if (*i == text.size()) return obj;
  if (text[*i] != '{') return Fail(Error("not a JSON object"));
  auto end = ScanValue(text, *i, {});
  if (!end) return Fail(end.error());
  auto rest = SkipSpace(text, *end, {});
  if (!rest || *rest != text.size()) return Fail(Error("unexpected data after the JSON object"));
  // The text has been scanned to its end, so the results below are dereferenced unchecked and the
  // loop is sure to meet the closing brace.
  size_t p = *SkipSpace(text, *i + 1, {});
  while (text[p] != '}') {
    size_t ne = *ScanValue(text, p, {});
    std::string name = *DecodeString(text.substr(p, ne - p));
    p = *SkipSpace(text, ne, {});
    p = *SkipSpace(text, p + 1, {});
    size_t ve = *ScanValue(text, p, {});
    obj.set(name, std::string(text.substr(p, ve - p)));
    p = *SkipSpace(text, ve, {});
    if (text[p] == ',') p = *SkipSpace(text, p + 1, {});
  }
  return obj;
}

// Gives the first repeated name within one object, decoded, or nothing. {"a":1,"a":2} gives a,
// while {"a":{"a":1}} has no duplicate because every container has its own set. Blank text has
// none either.
Result<std::optional<std::string>> FirstDuplicateMember(std::string_view text, Syntax syntax) {
  text = withoutBOM(text);
  auto start = SkipSpace(text, 0, syntax);
  if (!start) return Fail(start.error());
  if (*start == text.size()) return std::optional<std::string>();
  auto end = ScanValue(text, *start, syntax);
  if (!end) return Fail(end.error());
  // One pass with the names seen so far in each open container (empty for arrays).
  std::vector<std::set<std::string, std::less<>>> open;
  std::vector<bool> isObject;
  size_t i = *start;
  bool expectName = false;
  while (i < *end) {
    char c = text[i];
    if (c == '"') {
      size_t e = *scanString(text, i);
      if (expectName) {
        std::string name = *DecodeString(text.substr(i, e - i));
        if (!open.back().insert(name).second) return std::optional<std::string>(name);
      }
      // The string after a name is its value, so it must not be recorded; the next comma in this
      // object turns the flag on again.
      expectName = false;
      i = e;
      continue;
    }
    if (c == '{' || c == '[') {
      open.emplace_back();
      isObject.push_back(c == '{');
      expectName = c == '{';
    } else if (c == '}' || c == ']') {
      open.pop_back();
      isObject.pop_back();
      expectName = false;
    } else if (c == ',') {
      // A comma announces a name in an object but a value in an array.
      expectName = !isObject.empty() && isObject.back();
    } else if (c == '/' && syntax.comments) {
      i = *SkipSpace(text, i, syntax);
      continue;
    }
    ++i;
  }
  return std::optional<std::string>();
}

// Walks the path one member per call and applies the edit at its last name. Missing parents are
// created when setting: path a, b with value 1 turns {} into {"a":{"b":1}}. Removal does not prune
// parents that become empty.
Error EditObject(Object& object, std::span<const std::string> path, const ConfigEdit& edit) {
  if (path.empty()) return Error("configuration edit needs a member path");
  const std::string& name = path.front();
  const std::string* current = object.get(name);
  if (path.size() > 1) {
    // Removing below an absent parent is already done, unless the edit expects a value there.
    // Returning early also avoids creating the parent.
    if (!current && edit.Remove) {
      if (edit.CheckExpected && edit.Expected) {
        return Errorf("{} changed from the expected configuration", name);
      }
      return Error();
    }
    Result<Object> inner = current ? ParseObject(*current) : Result<Object>(Object());
    if (!inner) {
      return Error(fmt::format("{} is not an object: {}", name, inner.error().Message()),
                   {inner.error()});
    }
    // inner is a separate copy and is written back after success only, so a failed edit leaves
    // object as it was at every level.
    if (Error err = EditObject(*inner, path.subspan(1), edit)) return err;
    object.set(name, inner->MarshalJSON());
    return Error();
  }
  // CheckExpected without an Expected value means that the member must be absent. Otherwise it
  // must be present and equal in the sense of SameJSON, so reformatting alone does not count as a
  // change.
  if (edit.CheckExpected) {
    bool differs = (current && !edit.Expected) || (!current && edit.Expected) ||
                   (current && edit.Expected && !SameJSON(*current, *edit.Expected));
    if (differs) return Errorf("{} changed from the expected configuration", name);
  }
  if (edit.Remove) {
    object.remove(name);
    return Error();
  }
  if (!ValidJSON(edit.Value)) return Errorf("{}: replacement is not valid JSON", name);
  // Trims whitespace around the value, since set stores the text as it is given.
  size_t start = *SkipSpace(edit.Value, 0, {});
  size_t end = *ScanValue(edit.Value, start, {});
  object.set(name, edit.Value.substr(start, end - start));
  return Error();
}

// Describes the edits for someone to make by hand, joined with "; ". A path is written as a JSON
// array, such as ["mcp","servers"], so names with dots or quotes stay unambiguous. No edits give
// an empty string.
std::string ManualConfigEdits(std::span<const ConfigEdit> edits) {
  std::string out;
  for (const ConfigEdit& e : edits) {
    if (!out.empty()) out += "; ";
    std::string path = "[";
    for (size_t i = 0; i < e.Path.size(); ++i) {
      if (i) path += ",";
      path += EncodeString(e.Path[i]);
    }
    path += "]";
    if (e.Remove) {
      out += "remove member " + path + " only after verifying Velmoria ownership";
    } else {
      out += "set member " + path + " to " + e.Value + " only if absent or owned by Velmoria";
    }
  }
  return out;
}

}  // namespace yeld::integrate
