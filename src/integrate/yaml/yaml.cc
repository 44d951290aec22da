#include "integrate/yaml/yaml.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <memory>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "errors/quote.h"

namespace yeld::integrate {
namespace {

constexpr size_t npos = std::string::npos;

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Entry {
  std::string key;          // a mapping's key as text (empty for sequence items)
  std::string keyTag;       // "!!merge" for <<
  size_t lineStart = 0;     // start of the entry's first line
  size_t keyStart = 0;      // the key, or the dash of an item
  size_t afterColon = 0;    // just past ':' (or past '-')
  NodePtr value;
  size_t end = 0;           // past the line break of the entry's last line
};

struct Node {
  enum Kind { kMap, kSeq, kScalar, kAlias } kind = kScalar;
  bool flow = false;
  bool block = false;  // a block collection or block scalar: its text starts on a later line
  size_t start = 0, end = 0;
  std::string anchor, tag, alias;
  std::string value;  // a scalar's content
  char style = 'p';   // p plain, ' single, " double, | literal, > folded
  int indent = 0;     // the column of a block collection's keys or dashes
  std::vector<Entry> entries;
};

Error yamlError(std::string_view text, size_t pos, std::string_view what) {
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
  return Errorf("yaml: line {}: {}", line, what);
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Every value inside another costs a few frames of the stack: a file nested deeper than any
  // configuration needs fails instead of overflowing it.
  static constexpr int kMaxNesting = 512;
  struct Nesting {
    explicit Nesting(int& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    int& depth_;
  };

  // No anchor, alias or merge key was read: every member means what its own text says.
  bool plain() const { return plain_; }
  // A block scalar keeps its trailing blank lines, whose number depends on the text after it.
  bool keeps() const { return keeps_; }

  Result<NodePtr> Document() {
    size_t p = 0;
    // Directives and a document start marker.
    for (;;) {
      size_t line = p;
      size_t content = skipInline(line);
      if (content >= t_.size()) break;
      if (isBreak(content) || t_[content] == '#') {
        p = nextLine(line);
        continue;
      }
      if (content == line && t_[content] == '%') {
        p = nextLine(line);
        continue;
      }
      if (content == line && isMarker(line, "---")) {
        p = line + 3;
        sawStart_ = true;
      }
      break;
    }
    pos_ = p;
    NodePtr root;
    size_t first = firstContent(pos_);
    if (first >= t_.size() || isDocumentEnd(first)) {
      root = std::make_unique<Node>();
      root->kind = Node::kMap;
      root->flow = true;
      root->start = root->end = first;
      pos_ = first;
    } else {
      auto node = blockNode(-1, pos_);
      if (!node) return node;
      root = std::move(*node);
    }
    // Only comments, blank lines and one "..." may follow.
    size_t rest = firstContent(pos_);
    if (rest < t_.size()) {
      if (isMarker(lineStart(rest), "...") && lineStart(rest) == rest) {
        size_t after = firstContent(nextLine(rest));
        if (after < t_.size()) return Fail(Error("expected one YAML document"));
      } else if (isMarker(lineStart(rest), "---") && lineStart(rest) == rest) {
        return Fail(Error("expected one YAML document"));
      } else {
        return Fail(yamlError(t_, rest, "unexpected content"));
      }
    }
    return root;
  }

 private:
  bool isBreak(size_t p) const { return p < t_.size() && (t_[p] == '\n' || t_[p] == '\r'); }
  size_t skipInline(size_t p) const {
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    return p;
  }
  size_t nextLine(size_t p) const {
    size_t nl = t_.find('\n', p);
    return nl == npos ? t_.size() : nl + 1;
  }
  // Looked up among the line starts found once, so asking it of every entry of a long flow
  // collection on one line stays linear.
  size_t lineStart(size_t p) const {
    if (lines_.empty()) {
      lines_.push_back(0);
      for (size_t i = t_.find('\n'); i != npos; i = t_.find('\n', i + 1)) lines_.push_back(i + 1);
    }
    return *std::prev(std::upper_bound(lines_.begin(), lines_.end(), std::min(p, t_.size())));
  }
  size_t lineEnd(size_t p) const {
    size_t nl = t_.find('\n', p);
    size_t e = nl == npos ? t_.size() : nl;
    if (e > p && t_[e - 1] == '\r') --e;
    return e;
  }
  bool isMarker(size_t line, std::string_view m) const {
    if (t_.substr(line, 3) != m) return false;
    size_t a = line + 3;
    return a >= t_.size() || t_[a] == ' ' || t_[a] == '\t' || isBreak(a);
  }
  bool isDocumentEnd(size_t p) const {
    size_t ls = lineStart(p);
    return ls == p && (isMarker(p, "...") || isMarker(p, "---"));
  }
  // The first byte of content at or after p, skipping blank and comment lines.
  size_t firstContent(size_t p) const {
    for (;;) {
      size_t c = skipInline(p);
      if (c >= t_.size()) return t_.size();
      if (isBreak(c) || t_[c] == '#') {
        p = nextLine(c);
        continue;
      }
      return c;
    }
  }
  int column(size_t p) const { return static_cast<int>(p - lineStart(p)); }

  // Whether the line at p (content start) holds a mapping key: "key:" followed by space or end.
  std::optional<size_t> keyColon(size_t p) const {
    size_t e = lineEnd(p);
    size_t i = p;
    if (i < e && (t_[i] == '"' || t_[i] == '\'')) {
      char q = t_[i];
      ++i;
      while (i < e) {
        if (q == '\'' && t_[i] == '\'' && i + 1 < e && t_[i + 1] == '\'') {
          i += 2;
          continue;
        }
        if (q == '"' && t_[i] == '\\') {
          i += 2;
          continue;
        }
        if (t_[i] == q) break;
        ++i;
      }
      if (i >= e) return std::nullopt;
      ++i;
      i = skipInline(i);
      if (i < e && t_[i] == ':' && (i + 1 >= e || t_[i + 1] == ' ' || t_[i + 1] == '\t')) return i;
      return std::nullopt;
    }
    if (i < e && (t_[i] == '[' || t_[i] == '{' || t_[i] == '#' || t_[i] == '&' || t_[i] == '*' ||
                  t_[i] == '!' || t_[i] == '|' || t_[i] == '>')) {
      return std::nullopt;
    }
    for (; i < e; ++i) {
      if (t_[i] == '#' && i > p && (t_[i - 1] == ' ' || t_[i - 1] == '\t')) return std::nullopt;
      if (t_[i] == ':' && (i + 1 >= e || t_[i + 1] == ' ' || t_[i + 1] == '\t')) return i;
    }
    return std::nullopt;
  }

  bool isDash(size_t p) const {
    return p < t_.size() && t_[p] == '-' &&
           (p + 1 >= t_.size() || t_[p + 1] == ' ' || t_[p + 1] == '\t' || isBreak(p + 1));
  }

  // A node in block context whose content starts at the first content at or after p, deeper
  // than parentIndent.
  Result<NodePtr> blockNode(int parentIndent, size_t p, bool allowSameIndentSeq = false) {
    size_t c = firstContent(p);
    if (c >= t_.size() || isDocumentEnd(c) ||
        (column(c) <= parentIndent && !(allowSameIndentSeq && column(c) == parentIndent && isDash(c)))) {
      auto n = std::make_unique<Node>();
      n->start = n->end = p;
      n->value = "";
      n->style = 'p';
      pos_ = p;
      return n;
    }
    if (isDash(c)) return blockSeq(c);
    if (keyColon(c)) return blockMap(c);
    // A single scalar or flow node on its own line.
    pos_ = c;
    auto n = inlineNode(c, false);
    if (!n) return n;
    (*n)->block = true;
    pos_ = nextLine((*n)->end);
    return n;
  }

  // Properties (&anchor, !tag) before a node; returns the position after them.
  size_t properties(size_t p, Node& n) {
    for (;;) {
      p = skipInline(p);
      if (p < t_.size() && (t_[p] == '&' || t_[p] == '!')) {
        size_t s = p;
        while (p < t_.size() && t_[p] != ' ' && t_[p] != '\t' && !isBreak(p) && t_[p] != ',' &&
               t_[p] != ']' && t_[p] != '}') {
          ++p;
        }
        std::string word(t_.substr(s + 1, p - s - 1));
        if (t_[s] == '&') {
          n.anchor = word;
          plain_ = false;
        } else {
          n.tag = "!" + word;
        }
        continue;
      }
      return p;
    }
  }

  // The value after "key:" or "- " at p, on the same line or in the block below.
  Result<NodePtr> entryValue(int indent, size_t p, bool mapValue) {
    Nesting nested(nesting_);
    if (nesting_ > kMaxNesting) return Fail(yamlError(t_, p, "nested too deeply"));
    Node props;
    size_t q = properties(p, props);
    size_t e = lineEnd(q);
    auto adopt = [&](NodePtr n) {
      if (!props.anchor.empty()) n->anchor = props.anchor;
      if (!props.tag.empty()) n->tag = props.tag;
      return n;
    };
    if (q >= e || t_[q] == '#') {
      auto n = blockNode(indent, nextLine(q), mapValue);
      if (!n) return n;
      return adopt(std::move(*n));
    }
    if (t_[q] == '|' || t_[q] == '>') return blockScalar(indent, q, props);
    // "- key: value": a mapping whose keys stand at the column after the dash.
    if (!mapValue && keyColon(q)) {
      auto m = blockMap(q);
      if (!m) return m;
      return adopt(std::move(*m));
    }
    if (!mapValue && isDash(q)) {
      auto s = blockSeq(q);
      if (!s) return s;
      return adopt(std::move(*s));
    }
    auto n = inlineNode(q, false);
    if (!n) return n;
    size_t after = skipInline((*n)->end);
    if (after < e && t_[after] != '#') return Fail(yamlError(t_, after, "unexpected content after a value"));
    if (after < e && t_[after] == '#' && after == (*n)->end) {
      return Fail(yamlError(t_, after, "a comment needs a space before it"));
    }
    // A plain scalar continued on the next, deeper line is not supported.
    if ((*n)->kind == Node::kScalar && (*n)->style == 'p') {
      size_t next = firstContent(nextLine(e));
      if (next < t_.size() && column(next) > indent && !isDocumentEnd(next) && !isDash(next) &&
          !keyColon(next)) {
        return Fail(yamlError(t_, next, "multi-line plain scalars are not supported"));
      }
    }
    pos_ = nextLine(e);
    return adopt(std::move(*n));
  }

  Result<NodePtr> blockMap(size_t c) {
    auto m = std::make_unique<Node>();
    m->kind = Node::kMap;
    m->block = true;
    m->indent = column(c);
    m->start = c;
    size_t p = c;
    for (;;) {
      size_t k = firstContent(p);
      if (k >= t_.size() || isDocumentEnd(k) || column(k) < m->indent) break;
      if (column(k) > m->indent) return Fail(yamlError(t_, k, "bad indentation of a mapping entry"));
      auto colon = keyColon(k);
      if (!colon) {
        if (isDash(k)) break;
        return Fail(yamlError(t_, k, "expected a mapping key"));
      }
      Entry en;
      en.lineStart = lineStart(k);
      en.keyStart = k;
      std::string_view raw = t_.substr(k, *colon - k);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
      auto key = scalarText(raw);
      if (!key) return Fail(key.error());
      en.key = *key;
      if (raw == "<<") {
        en.keyTag = "!!merge";
        plain_ = false;
      }
      en.afterColon = *colon + 1;
      auto v = entryValue(m->indent, en.afterColon, true);
      if (!v) return Fail(v.error());
      en.value = std::move(*v);
      en.end = pos_;
      m->end = contentEnd(en);
      m->entries.push_back(std::move(en));
      p = pos_;
    }
    if (Error err = uniqueKeys(*m)) return Fail(err);
    pos_ = m->entries.back().end;
    return m;
  }

  Result<NodePtr> blockSeq(size_t c) {
    auto s = std::make_unique<Node>();
    s->kind = Node::kSeq;
    s->block = true;
    s->indent = column(c);
    s->start = c;
    size_t p = c;
    for (;;) {
      size_t k = firstContent(p);
      if (k >= t_.size() || isDocumentEnd(k) || column(k) != s->indent || !isDash(k)) {
        if (k < t_.size() && column(k) > s->indent && !isDocumentEnd(k)) {
          return Fail(yamlError(t_, k, "bad indentation of a sequence item"));
        }
        break;
      }
      Entry en;
      en.lineStart = lineStart(k);
      en.keyStart = k;
      en.afterColon = k + 1;
      auto v = entryValue(s->indent, k + 1, false);
      if (!v) return Fail(v.error());
      en.value = std::move(*v);
      en.end = pos_;
      s->end = contentEnd(en);
      s->entries.push_back(std::move(en));
      p = pos_;
    }
    pos_ = s->entries.back().end;
    return s;
  }

  // A mapping's names are compared once it is read, sorted rather than kept in a tree of copies.
  static Error uniqueKeys(const Node& m) {
    std::vector<std::string_view> names;
    names.reserve(m.entries.size());
    for (const Entry& e : m.entries) names.push_back(e.key);
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end()) return Errorf("duplicate YAML key {} (left untouched)", Quote(*dup));
    return Error();
  }

  // The end of an entry's last line of content, before its line break.
  size_t contentEnd(const Entry& en) const {
    size_t e = en.end;
    if (e > 0 && e <= t_.size() && t_[e - 1] == '\n') --e;
    if (e > 0 && t_[e - 1] == '\r') --e;
    return std::max(e, en.value ? en.value->end : e);
  }

  Result<NodePtr> blockScalar(int indent, size_t p, const Node& props) {
    auto n = std::make_unique<Node>();
    n->anchor = props.anchor;
    n->tag = props.tag;
    n->style = t_[p];
    n->block = true;
    n->start = p;
    size_t h = p + 1;
    char chomp = 'c';
    int explicitIndent = 0;
    while (h < t_.size() && !isBreak(h) && t_[h] != ' ' && t_[h] != '#') {
      if (t_[h] == '-' || t_[h] == '+') chomp = t_[h];
      else if (t_[h] >= '1' && t_[h] <= '9') explicitIndent = t_[h] - '0';
      else return Fail(yamlError(t_, h, "bad block scalar header"));
      ++h;
    }
    size_t line = nextLine(h);
    int contentIndent = explicitIndent ? indent + explicitIndent : -1;
    std::vector<std::string> lines;
    size_t last = lineEnd(h);
    while (line < t_.size()) {
      size_t c = skipInline(line);
      bool blank = c >= t_.size() || isBreak(c);
      int col = static_cast<int>(c - line);
      if (!blank) {
        if (contentIndent < 0) contentIndent = std::max(col, indent + 1);
        if (col < contentIndent || col <= indent) break;
      }
      size_t e = lineEnd(line);
      if (blank) {
        lines.emplace_back();
      } else {
        lines.emplace_back(t_.substr(line + contentIndent, e - line - contentIndent));
        last = e;
      }
      line = nextLine(line);
    }
    // Trailing blank lines belong to the scalar only for keeping.
    size_t trailing = 0;
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
      ++trailing;
    }
    std::string v;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        bool fold = n->style == '>' && !lines[i - 1].empty() && !lines[i].empty() &&
                    lines[i - 1][0] != ' ' && lines[i][0] != ' ';
        v += fold ? " " : "\n";
      }
      v += lines[i];
    }
    if (!lines.empty() && chomp != '-') v += "\n";
    if (chomp == '+') v += std::string(trailing, '\n');
    n->value = v;
    n->end = last;
    // Kept trailing blank lines are the scalar's own, so its entry ends after them and a member
    // added after it goes below them.
    if (chomp == '+') keeps_ = true;
    pos_ = chomp == '+' ? line : nextLine(last);
    return n;
  }

  // A scalar, alias or flow collection starting at p (on one line unless flow).
  Result<NodePtr> inlineNode(size_t p, bool inFlow) {
    Nesting nested(nesting_);
    if (nesting_ > kMaxNesting) return Fail(yamlError(t_, p, "nested too deeply"));
    auto n = std::make_unique<Node>();
    p = properties(p, *n);
    n->start = p;
    if (p >= t_.size()) {
      n->end = p;
      return n;
    }
    char c = t_[p];
    if (c == '*') {
      size_t e = p + 1;
      while (e < t_.size() && t_[e] != ' ' && t_[e] != '\t' && !isBreak(e) && t_[e] != ',' &&
             t_[e] != ']' && t_[e] != '}') {
        ++e;
      }
      n->kind = Node::kAlias;
      plain_ = false;
      n->alias = std::string(t_.substr(p + 1, e - p - 1));
      n->end = e;
      return n;
    }
    if (c == '[' || c == '{') return flowCollection(std::move(n), p);
    if (c == '"' || c == '\'') {
      size_t e = p + 1;
      std::string v;
      for (;;) {
        if (e >= t_.size() || isBreak(e)) {
          return Fail(yamlError(t_, p, "multi-line quoted scalars are not supported"));
        }
        if (c == '\'' && t_[e] == '\'') {
          if (e + 1 < t_.size() && t_[e + 1] == '\'') {
            v.push_back('\'');
            e += 2;
            continue;
          }
          break;
        }
        if (c == '"' && t_[e] == '"') break;
        if (c == '"' && t_[e] == '\\') {
          auto esc = escape(e, v);
          if (!esc) return Fail(esc.error());
          e = *esc;
          continue;
        }
        v.push_back(t_[e]);
        ++e;
      }
      n->style = c;
      n->value = v;
      n->end = e + 1;
      return n;
    }
    size_t e = p;
    size_t stop = inFlow ? e : lineEnd(p);
    for (;;) {
      if (e >= t_.size() || isBreak(e)) break;
      char d = t_[e];
      if (d == '#' && e > p && (t_[e - 1] == ' ' || t_[e - 1] == '\t')) break;
      if (d == ':' && (e + 1 >= t_.size() || t_[e + 1] == ' ' || isBreak(e + 1) ||
                       (inFlow && (t_[e + 1] == ',' || t_[e + 1] == '}' || t_[e + 1] == ']')))) {
        if (!inFlow) return Fail(yamlError(t_, e, "unexpected mapping value"));
        break;
      }
      if (inFlow && (d == ',' || d == ']' || d == '}' || d == '[' || d == '{')) break;
      ++e;
    }
    (void)stop;
    size_t end = e;
    while (end > p && (t_[end - 1] == ' ' || t_[end - 1] == '\t')) --end;
    n->value = std::string(t_.substr(p, end - p));
    n->end = end;
    return n;
  }

  Result<size_t> escape(size_t e, std::string& v) {
    if (e + 1 >= t_.size()) return Fail(yamlError(t_, e, "bad escape"));
    char x = t_[e + 1];
    static const std::map<char, std::string> simple = {
        {'0', std::string(1, '\0')}, {'a', "\a"}, {'b', "\b"}, {'t', "\t"}, {'\t', "\t"},
        {'n', "\n"}, {'v', "\v"}, {'f', "\f"}, {'r', "\r"}, {'e', "\x1b"}, {' ', " "},
        {'"', "\""}, {'/', "/"}, {'\\', "\\"}, {'N', "\xC2\x85"}, {'_', "\xC2\xA0"},
        {'L', "\xE2\x80\xA8"}, {'P', "\xE2\x80\xA9"}};
    if (auto it = simple.find(x); it != simple.end()) {
      v += it->second;
      return e + 2;
    }
    size_t n = x == 'x' ? 2 : x == 'u' ? 4 : x == 'U' ? 8 : 0;
    if (n == 0 || e + 2 + n > t_.size()) return Fail(yamlError(t_, e, "bad escape"));
    char32_t r = 0;
    for (size_t k = 0; k < n; ++k) {
      char h = t_[e + 2 + k];
      int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) return Fail(yamlError(t_, e, "bad escape"));
      r = r * 16 + static_cast<char32_t>(d);
    }
    AppendRune(v, r);
    return e + 2 + n;
  }

  // Space, line breaks and comments inside flow collections.
  size_t flowSpace(size_t p) const {
    for (;;) {
      while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || isBreak(p))) ++p;
      if (p < t_.size() && t_[p] == '#') {
        p = nextLine(p);
        continue;
      }
      return p;
    }
  }

  Result<NodePtr> flowCollection(NodePtr n, size_t p) {
    const bool map = t_[p] == '{';
    n->kind = map ? Node::kMap : Node::kSeq;
    n->flow = true;
    const char close = map ? '}' : ']';
    size_t i = flowSpace(p + 1);
    while (i < t_.size() && t_[i] != close) {
      Entry en;
      en.lineStart = lineStart(i);
      en.keyStart = i;
      if (map) {
        auto key = inlineNode(i, true);
        if (!key) return key;
        if ((*key)->kind != Node::kScalar) return Fail(yamlError(t_, i, "unsupported flow key"));
        en.key = (*key)->style == 'p' ? (*key)->value : (*key)->value;
        if ((*key)->style == 'p' && en.key == "<<") {
          en.keyTag = "!!merge";
          plain_ = false;
        }
        i = flowSpace((*key)->end);
        if (i >= t_.size() || t_[i] != ':') return Fail(yamlError(t_, i, "expected ':' in a flow mapping"));
        en.afterColon = i + 1;
        i = flowSpace(i + 1);
      }
      auto v = inlineNode(i, true);
      if (!v) return v;
      en.value = std::move(*v);
      i = flowSpace(en.value->end);
      en.end = en.value->end;
      n->entries.push_back(std::move(en));
      if (i < t_.size() && t_[i] == ',') {
        i = flowSpace(i + 1);
        continue;
      }
      if (i >= t_.size() || t_[i] != close) {
        return Fail(yamlError(t_, i, map ? "expected ',' or '}'" : "expected ',' or ']'"));
      }
    }
    if (i >= t_.size()) return Fail(yamlError(t_, p, "unclosed flow collection"));
    if (map) {
      if (Error err = uniqueKeys(*n)) return Fail(err);
    }
    n->end = i + 1;
    return n;
  }

 public:
  Result<std::string> scalarText(std::string_view raw) {
    if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'')) {
      Parser inner(raw);
      auto n = inner.inlineNode(0, true);
      if (!n) return Fail(n.error());
      return (*n)->value;
    }
    return std::string(raw);
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
  mutable std::vector<size_t> lines_;
  int nesting_ = 0;
  bool sawStart_ = false;
  bool plain_ = true, keeps_ = false;
};

// ---- Meaning.

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [-+]?[0-9]+
bool isInt(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return digits(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  size_t e = v.find_first_of("eE");
  std::string_view mant = v.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = v.substr(e + 1);
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    if (!digits(exp)) return false;
  }
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) return digits(mant);
  std::string_view whole = mant.substr(0, dot), frac = mant.substr(dot + 1);
  if (whole.empty()) return digits(frac);
  return digits(whole) && (frac.empty() || digits(frac));
}

// The JSON text of a plain scalar under the core schema.
Result<std::string> plainJSON(const std::string& v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return std::string("null");
  if (v == "true" || v == "True" || v == "TRUE") return std::string("true");
  if (v == "false" || v == "False" || v == "FALSE") return std::string("false");
  if (isInt(v)) {
    std::string digits = v[0] == '+' || v[0] == '-' ? v.substr(1) : v;
    size_t nz = digits.find_first_not_of('0');
    digits = nz == npos ? "0" : digits.substr(nz);
    return (v[0] == '-' && digits != "0" ? "-" : "") + digits;
  }
  if (v.size() > 2 && (v.starts_with("0x") || v.starts_with("0o"))) {
    try {
      size_t used = 0;
      unsigned long long n = std::stoull(v.substr(2), &used, v[1] == 'x' ? 16 : 8);
      if (used == v.size() - 2) return std::to_string(n);
    } catch (...) {
    }
  }
  if (isFloat(v)) {
    std::string s = v[0] == '+' ? v.substr(1) : v;
    bool neg = s[0] == '-';
    if (neg) s = s.substr(1);
    if (s[0] == '.') s = "0" + s;
    size_t dot = s.find('.');
    if (dot != npos && (dot + 1 == s.size() || s[dot + 1] == 'e' || s[dot + 1] == 'E')) s.insert(dot + 1, "0");
    size_t nz = s.find_first_not_of('0');
    if (nz != npos && nz > 0 && s[nz] != '.' && s[nz] != 'e' && s[nz] != 'E') s = s.substr(nz);
    return (neg ? "-" : "") + s;
  }
  std::string_view bare = v;
  if (!bare.empty() && (bare[0] == '-' || bare[0] == '+')) bare.remove_prefix(1);
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (bare == special && (special.find('n') != 1 || bare.size() == v.size())) {
      return Fail(Errorf("YAML value {} cannot be written as JSON", v));
    }
  }
  return EncodeString(v);
}

class Meaning {
 public:
  // Each node's meaning is worked out once; an edit asks again for every node on its way.
  Result<std::string> of(const Node& n) {
    if (auto it = memo_.find(&n); it != memo_.end()) return it->second;
    auto r = compute(n);
    if (r) memo_.emplace(&n, *r);
    return r;
  }

 private:
  Result<std::string> compute(const Node& n) {
    if (!n.anchor.empty()) anchors_[n.anchor] = &n;
    switch (n.kind) {
      case Node::kAlias: {
        auto it = anchors_.find(n.alias);
        if (it == anchors_.end()) return Fail(Errorf("unknown YAML alias {}", Quote(n.alias)));
        if (++depth_ > 64) return Fail(Error("YAML aliases nest too deeply"));
        auto r = of(*it->second);
        --depth_;
        return r;
      }
      case Node::kScalar:
        if (n.style != 'p' || n.tag == "!!str") return EncodeString(n.value);
        return plainJSON(n.value);
      case Node::kSeq: {
        std::string out = "[";
        for (size_t i = 0; i < n.entries.size(); ++i) {
          auto v = of(*n.entries[i].value);
          if (!v) return v;
          if (i) out.push_back(',');
          out.append(*v);
          if (out.size() > kMaxMeaning) return Fail(tooLarge());
        }
        out.push_back(']');
        return out;
      }
      case Node::kMap: {
        // Without merge keys or repeated names the members are written out as they come.
        bool simple = true;
        std::unordered_set<std::string_view> names;
        for (const Entry& e : n.entries) {
          if (e.keyTag == "!!merge" || !names.insert(e.key).second) {
            simple = false;
            break;
          }
        }
        if (simple) {
          std::string out = "{";
          for (size_t i = 0; i < n.entries.size(); ++i) {
            auto v = of(*n.entries[i].value);
            if (!v) return v;
            if (i) out.push_back(',');
            out.append(EncodeString(n.entries[i].key)).push_back(':');
            out.append(*v);
            if (out.size() > kMaxMeaning) return Fail(tooLarge());
          }
          out.push_back('}');
          return out;
        }
        Object obj;
        std::vector<std::string> merged;
        for (const Entry& e : n.entries) {
          auto v = of(*e.value);
          if (!v) return v;
          if (e.keyTag == "!!merge") {
            merged.push_back(*v);
            continue;
          }
          obj.set(e.key, *v);
        }
        size_t size = 0;
        for (const std::string& m : merged) size += m.size();
        if (size > kMaxMeaning) return Fail(tooLarge());
        for (const std::string& m : merged) {
          std::vector<std::string> sources;
          if (m.starts_with("[")) {
            size_t i = 1;
            while (i < m.size() - 1) {
              size_t e = *ScanValue(m, i, {});
              sources.push_back(m.substr(i, e - i));
              i = e + 1;
            }
          } else {
            sources.push_back(m);
          }
          for (const std::string& src : sources) {
            auto inner = ParseObject(src);
            if (!inner) return Fail(Error("a YAML merge key needs a mapping"));
            for (const auto& k : inner->keys()) {
              if (!obj.get(k)) obj.set(k, *inner->get(k));
            }
          }
        }
        std::string out = obj.MarshalJSON();
        if (out.size() > kMaxMeaning) return Fail(tooLarge());
        return out;
      }
    }
    return std::string("null");
  }

  // Aliases can repeat a node many times over (an alias of a list of aliases of ...): a meaning
  // far larger than any configuration fails before it exhausts memory.
  static constexpr size_t kMaxMeaning = size_t{16} << 20;
  static Error tooLarge() { return Errorf("YAML aliases expand to more than {} bytes", kMaxMeaning); }

  std::map<std::string, const Node*> anchors_;
  std::unordered_map<const Node*, std::string> memo_;
  int depth_ = 0;
};

struct Parsed {
  NodePtr root;
  bool plain = false, keeps = true;
};

Result<Parsed> read(std::string_view text) {
  Parser p(text);
  auto root = p.Document();
  if (!root) return Fail(root.error());
  if ((*root)->kind != Node::kMap) return Fail(Error("configuration must be a YAML mapping"));
  return Parsed{std::move(*root), p.plain(), p.keeps()};
}

Result<NodePtr> parse(std::string_view text) {
  auto parsed = read(text);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->root);
}

// ---- Writing.

struct Splice {
  size_t start, end;
  std::string text;
};

bool resolvesToString(const std::string& s) {
  auto j = plainJSON(s);
  return j && j->starts_with("\"");
}

// Plain in block and in flow context alike: a scalar may land inside a flow collection, where
// a comma or a bracket anywhere ends it.
bool safePlain(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view(",[]{}").find(s[i]) != std::string_view::npos) return false;
    if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
    if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  return resolvesToString(s);
}

std::string scalarYAML(std::string_view json) {
  if (json.starts_with("\"")) {
    std::string v = *DecodeString(json);
    return safePlain(v) ? v : std::string(json);
  }
  return std::string(json);
}

bool inlineable(std::string_view json) {
  return !(json.starts_with("{") || json.starts_with("[")) || json == "{}" || json == "[]";
}

std::vector<std::string> elements(std::string_view arr) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < arr.size() - 1) {
    size_t e = *ScanValue(arr, i, {});
    out.emplace_back(arr.substr(i, e - i));
    i = e;
    if (arr[i] == ',') ++i;
  }
  return out;
}

// A non-empty container as block lines at indent, each ended by nl.
std::string blockYAML(std::string_view json, int indent, const std::string& nl) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out;
  if (json.starts_with("{")) {
    Object obj = *ParseObject(json);
    for (const auto& k : obj.keys()) {
      const std::string& v = *obj.get(k);
      out += pad + scalarYAML(EncodeString(k)) + ":";
      out += inlineable(v) ? " " + scalarYAML(v) + nl : nl + blockYAML(v, indent + 2, nl);
    }
    return out;
  }
  for (const std::string& v : elements(json)) {
    if (inlineable(v)) {
      out += pad + "- " + scalarYAML(v) + nl;
    } else if (v.starts_with("{")) {
      std::string inner = blockYAML(v, indent + 2, nl);
      out += pad + "- " + inner.substr(static_cast<size_t>(indent) + 2);
    } else {
      out += pad + "-" + nl + blockYAML(v, indent + 2, nl);
    }
  }
  return out;
}

// JSON is valid flow YAML; scalars are written plain where that keeps their meaning.
std::string flowYAML(std::string_view json) {
  if (inlineable(json)) return scalarYAML(json);
  std::string out;
  if (json.starts_with("{")) {
    Object obj = *ParseObject(json);
    out = "{";
    for (size_t i = 0; i < obj.keys().size(); ++i) {
      const auto& k = obj.keys()[i];
      out += (i ? ", " : "") + scalarYAML(EncodeString(k)) + ": " + flowYAML(*obj.get(k));
    }
    return out + "}";
  }
  out = "[";
  auto items = elements(json);
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + flowYAML(items[i]);
  return out + "]";
}

class Editor {
 public:
  // meaning holds the meanings of the tree's nodes, worked out once for the reading and the edit.
  Editor(std::string_view text, Meaning& meaning) : t_(text), meaning_(meaning) {
    nl_ = text.find("\r\n") != npos ? "\r\n" : "\n";
  }

  Error sync(const Node& old, const std::string& want, int indent, size_t afterColon) {
    auto have = meaning_.of(old);
    if (!have) return have.error();
    // A member the edit left alone carries the very text its meaning was read as.
    if (*have == want) return Error();
    const bool wantMap = want.starts_with("{"), wantSeq = want.starts_with("[");
    const bool plain = old.anchor.empty() && old.kind != Node::kAlias;
    // A block collection the edit empties is written as an empty flow collection: with its
    // lines merely cut out the key would be left to mean null.
    if (plain && !old.flow && afterColon != npos && (old.kind == Node::kMap || old.kind == Node::kSeq) &&
        (want == "{}" || want == "[]") && (old.kind == Node::kMap) == (want == "{}")) {
      splices_.push_back({afterColon, std::max(old.end, afterColon), " " + want});
      return Error();
    }
    // A mapping is compared member by member, so a large one is not decoded whole to find the
    // few members that changed.
    if (plain && old.kind == Node::kMap && wantMap && !(old.flow && old.entries.empty() && want == "{}")) {
      return syncMap(old, want);
    }
    if (SameJSON(*have, want)) return Error();
    if (!plain) return Error("edited YAML member uses an anchor or alias; left untouched");
    if (old.kind == Node::kSeq && wantSeq) return syncSeq(old, want, indent);
    replace(old, want, indent, afterColon);
    return Error();
  }

  // From the end backwards. Insertions at one place are applied last-made first, so that they
  // stand in the order made: a nested mapping's new members (made while its entry is visited)
  // before its parent's new members that follow it at the same place.
  std::string apply(std::string text) {
    std::vector<size_t> order(splices_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const Splice &a = splices_[x], &b = splices_[y];
      if (a.start != b.start) return a.start > b.start;
      if (a.end != b.end) return a.end > b.end;
      return x > y;
    });
    for (size_t i : order) {
      const Splice& s = splices_[i];
      text.replace(s.start, s.end - s.start, s.text);
    }
    return text;
  }

 private:
  void replace(const Node& old, const std::string& want, int indent, size_t afterColon) {
    if (old.flow || (!old.block && (inlineable(want) || afterColon == npos))) {
      splices_.push_back({old.start, old.end, old.flow ? flowYAML(want) : inlineYAML(want)});
      return;
    }
    if (afterColon == npos) {
      // The root or a node with no key before it: a block node in place.
      splices_.push_back({old.start, old.end, inlineable(want) ? scalarYAML(want) : trimNl(blockYAML(want, indent + 2, nl_), indent + 2)});
      return;
    }
    // A block value becomes a scalar, or a scalar becomes a block collection.
    std::string text = inlineable(want) ? " " + scalarYAML(want)
                                        : nl_ + chopNl(blockYAML(want, indent + 2, nl_));
    splices_.push_back({afterColon, std::max(old.end, afterColon), text});
  }

  std::string inlineYAML(const std::string& want) { return inlineable(want) ? scalarYAML(want) : flowYAML(want); }
  std::string chopNl(std::string s) {
    if (s.ends_with(nl_)) s.resize(s.size() - nl_.size());
    return s;
  }
  std::string trimNl(std::string s, int indent) {
    s = chopNl(std::move(s));
    return s.substr(static_cast<size_t>(indent));
  }

  // The comments inside [start, end), as comment lines at indent.
  std::string comments(size_t start, size_t end, int indent) {
    std::string out;
    size_t i = start;
    char quote = 0;
    while (i < end) {
      char c = t_[i];
      if (quote) {
        if (c == quote) quote = 0;
        if (c == '\n') quote = 0;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (i == start || t_[i - 1] == ' ' || t_[i - 1] == ':' || t_[i - 1] == '[' || t_[i - 1] == '{' || t_[i - 1] == ',') quote = c;
        ++i;
        continue;
      }
      if (c == '#' && (i == 0 || t_[i - 1] == ' ' || t_[i - 1] == '\t' || t_[i - 1] == '\n')) {
        size_t e = t_.find('\n', i);
        e = e == npos || e > end ? end : e;
        std::string_view line = t_.substr(i, e - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += std::string(static_cast<size_t>(indent), ' ') + std::string(line) + nl_;
        i = e;
        continue;
      }
      ++i;
    }
    return out;
  }

  size_t lineEndAfter(size_t p) const {
    size_t nl = t_.find('\n', p);
    return nl == npos ? t_.size() : nl + 1;
  }

  Error syncMap(const Node& old, const std::string& want) { return syncMap(old, *ParseObject(want)); }

  // The root mapping made to mean next, the edited object itself (not decoded again).
 public:
  Error syncRoot(const Node& root, const Object& next) {
    if (root.kind != Node::kMap || !root.anchor.empty() || (root.flow && root.entries.empty() && next.empty())) {
      return sync(root, next.MarshalJSON(), -2, npos);
    }
    return syncMap(root, next);
  }
  // Only the root's members named in only are made to mean what next gives them (and are
  // removed when next lacks them); next holds no other member.
  Error syncMembers(const Node& root, const Object& next, const std::unordered_set<std::string_view>& only) {
    return syncMap(root, next, &only);
  }
  const std::vector<Splice>& splices() const { return splices_; }

 private:
  Error syncMap(const Node& old, const Object& next,
                const std::unordered_set<std::string_view>* only = nullptr) {
    for (const Entry& e : old.entries) {
      if (e.keyTag == "!!merge") return Error("edited YAML mapping uses a merge key; left untouched");
    }
    std::set<std::string, std::less<>> kept;
    std::string dropped;
    std::vector<bool> gone;
    for (size_t k = 0; k < old.entries.size(); ++k) {
      const Entry& e = old.entries[k];
      if (only && !only->contains(e.key)) continue;
      const std::string* v = next.get(e.key);
      if (!v) {
        if (old.flow) {
          removeFlow(old, k, gone);
        } else {
          dropped += comments(e.keyStart, e.end, old.indent);
          splices_.push_back({e.lineStart, e.end, ""});
        }
        continue;
      }
      kept.insert(e.key);
      if (Error err = sync(*e.value, *v, old.indent, e.afterColon)) return err;
    }
    std::string added;
    std::vector<std::pair<std::string, std::string>> fresh;
    for (const auto& k : next.keys()) {
      if (!kept.contains(k)) fresh.emplace_back(k, *next.get(k));
    }
    if (old.flow) {
      std::string items;
      for (const auto& [k, v] : fresh) {
        items += std::string(items.empty() && kept.empty() ? "" : ", ") +
                 scalarYAML(EncodeString(k)) + ": " + flowYAML(v);
      }
      if (!items.empty()) {
        if (kept.empty() && old.entries.empty() && old.start == old.end) {
          splices_.push_back({old.start, old.end, "{" + items + "}"});
        } else {
          splices_.push_back({old.end - 1, old.end - 1, items});
        }
      }
      return Error();
    }
    Object block;
    for (const auto& [k, v] : fresh) block.set(k, v);
    if (!fresh.empty()) added = blockYAML(block.MarshalJSON(), old.indent, nl_);
    size_t at = old.entries.back().end;
    std::string text = dropped + added;
    if (!text.empty()) {
      if (at > 0 && t_[at - 1] != '\n') text = nl_ + text;
      splices_.push_back({at, at, text});
    }
    return Error();
  }

  // Entry k of a flow collection removed; gone marks the entries removed so far, each removed in
  // order, so that no two removals take the same comma.
  void removeFlow(const Node& coll, size_t k, std::vector<bool>& gone) {
    gone.resize(coll.entries.size());
    gone[k] = true;
    const Entry& e = coll.entries[k];
    size_t s = e.keyStart, end = e.value->end;
    size_t j = end;
    while (j < coll.end - 1 && (t_[j] == ' ' || t_[j] == '\t' || t_[j] == '\n' || t_[j] == '\r')) ++j;
    if (j < coll.end - 1 && t_[j] == ',') {
      end = j + 1;
      while (end < coll.end - 1 && (t_[end] == ' ' || t_[end] == '\t')) ++end;
      splices_.push_back({s, end, ""});
      return;
    }
    // The last entry: the comma after the last entry that stays goes with it. Entries removed
    // between the two took only their own commas.
    size_t kept = k;
    while (kept > 0 && gone[kept - 1]) --kept;
    if (kept == 0) {
      splices_.push_back({s, end, ""});
      return;
    }
    const size_t next = coll.entries[kept].keyStart;
    size_t c = next;
    while (c > coll.start + 1 && (t_[c - 1] == ' ' || t_[c - 1] == '\t' || t_[c - 1] == '\n' || t_[c - 1] == '\r')) --c;
    if (c > coll.start + 1 && t_[c - 1] == ',') --c;
    if (kept == k) {
      splices_.push_back({c, end, ""});
    } else {
      splices_.push_back({c, next, ""});
      splices_.push_back({s, end, ""});
    }
  }

  Error syncSeq(const Node& old, const std::string& want, int indent) {
    std::vector<std::string> have;
    for (const Entry& e : old.entries) {
      auto v = meaning_.of(*e.value);
      if (!v) return v.error();
      have.push_back(*v);
    }
    std::vector<std::string> next = elements(want);
    size_t i = 0, j = 0;
    auto later = [](const std::vector<std::string>& list, size_t from, const std::string& v) {
      for (size_t k = from; k < list.size(); ++k) {
        if (SameJSON(list[k], v)) return true;
      }
      return false;
    };
    std::string dropped;
    std::vector<bool> gone;
    auto insertBefore = [&](size_t at, const std::string& v) {
      if (old.flow) {
        if (at < old.entries.size()) {
          splices_.push_back({old.entries[at].keyStart, old.entries[at].keyStart, flowYAML(v) + ", "});
        } else {
          splices_.push_back({old.end - 1, old.end - 1, (old.entries.empty() ? "" : ", ") + flowYAML(v)});
        }
        return;
      }
      std::string text = blockYAML("[" + v + "]", old.indent, nl_);
      size_t pos = at < old.entries.size() ? old.entries[at].lineStart : old.entries.back().end;
      if (pos > 0 && t_[pos - 1] != '\n') text = nl_ + text;
      splices_.push_back({pos, pos, text});
    };
    auto drop = [&](size_t k) {
      if (old.flow) {
        removeFlow(old, k, gone);
      } else {
        dropped += comments(old.entries[k].keyStart, old.entries[k].end, old.indent);
        splices_.push_back({old.entries[k].lineStart, old.entries[k].end, ""});
      }
    };
    while (i < have.size() || j < next.size()) {
      if (j >= next.size()) {
        drop(i++);
      } else if (i >= have.size()) {
        insertBefore(have.size(), next[j++]);
      } else if (SameJSON(have[i], next[j])) {
        ++i;
        ++j;
      } else if (later(have, i + 1, next[j])) {
        drop(i++);
      } else if (later(next, j + 1, have[i])) {
        insertBefore(i, next[j++]);
      } else {
        if (Error err = sync(*old.entries[i].value, next[j], old.flow ? indent : old.indent,
                             old.entries[i].afterColon)) {
          return err;
        }
        ++i;
        ++j;
      }
    }
    if (!dropped.empty() && !old.flow) {
      size_t at = old.entries.back().end;
      splices_.push_back({at, at, (at > 0 && t_[at - 1] != '\n' ? nl_ : "") + dropped});
    }
    return Error();
  }

  std::string_view t_;
  std::string nl_;
  Meaning& meaning_;
  std::vector<Splice> splices_;
};

}  // namespace

Result<std::string> YAMLJSON(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto root = parse(bytes);
  if (!root) return Fail(root.error());
  Meaning m;
  return m.of(**root);
}

namespace {

bool plainTree(const Node& n) {
  if (!n.anchor.empty() || n.kind == Node::kAlias) return false;
  for (const Entry& e : n.entries) {
    if (e.keyTag == "!!merge" || !plainTree(*e.value)) return false;
  }
  return true;
}

// Whether a block scalar lies in the node: its trailing blank lines belong to it or not
// depending on what follows it.
bool holdsBlockScalar(const Node& n) {
  if (n.kind == Node::kScalar) return n.style == '|' || n.style == '>';
  for (const Entry& e : n.entries) {
    if (holdsBlockScalar(*e.value)) return true;
  }
  return false;
}

// The meaning of the edited text. Without anchors, aliases or merge keys a member's meaning
// depends on its own text alone (block scalars aside), so a top-level member whose text the
// edit left as it was has the meaning read before, and only the members the edit touched are
// worked out again.
Result<std::string> reread(std::string_view text, const Node& root, Meaning& read, std::string_view edited,
                           const Node& again) {
  Meaning fresh;
  if (root.kind != Node::kMap || again.kind != Node::kMap || root.flow || again.flow || !plainTree(root) ||
      !plainTree(again)) {
    return fresh.of(again);
  }
  std::unordered_map<std::string_view, const Entry*> before;
  for (const Entry& e : root.entries) {
    if (!before.emplace(e.key, &e).second) return fresh.of(again);
  }
  std::unordered_set<std::string_view> seen;
  std::string out = "{";
  for (size_t i = 0; i < again.entries.size(); ++i) {
    const Entry& e = again.entries[i];
    if (!seen.insert(e.key).second) return fresh.of(again);
    auto it = before.find(e.key);
    const bool same = it != before.end() && !holdsBlockScalar(*it->second->value) &&
                      text.substr(it->second->lineStart, it->second->end - it->second->lineStart) ==
                          edited.substr(e.lineStart, e.end - e.lineStart);
    auto v = same ? read.of(*it->second->value) : fresh.of(*e.value);
    if (!v) return v;
    if (i) out.push_back(',');
    out.append(EncodeString(e.key)).push_back(':');
    out.append(*v);
  }
  out.push_back('}');
  return out;
}

}  // namespace

namespace {

// Every member's meaning worked out, edited as a whole and read again as a whole: for files
// whose members depend on each other (anchors, aliases, merge keys, kept blank lines) or whose
// root is not a block mapping.
Result<YAMLEdit> editWhole(const std::string& text, const Node& root, std::span<const ConfigEdit> edits) {
  Meaning m;
  auto before = m.of(root);
  if (!before) return Fail(before.error());
  // The root's members as object, from the meanings just worked out where nothing (a merge
  // key, a repeated name) makes the root more than its members.
  Result<Object> obj = Object();
  std::unordered_set<std::string_view> names;
  bool simple = root.kind == Node::kMap;
  for (const Entry& e : root.entries) {
    if (!simple) break;
    simple = e.keyTag != "!!merge" && names.insert(e.key).second;
  }
  if (simple) {
    for (const Entry& e : root.entries) {
      auto v = m.of(*e.value);
      if (!v) return Fail(v.error());
      obj->set(e.key, std::move(*v));
    }
  } else {
    obj = ParseObject(*before);
    if (!obj) return Fail(obj.error());
  }
  for (const ConfigEdit& e : edits) {
    if (Error err = EditObject(*obj, e.Path, e)) return Fail(err);
  }
  YAMLEdit out;
  const std::string after = obj->MarshalJSON();
  if (after == *before) {
    out.text = text;
    return out;
  }
  out.changed = true;
  Editor editor(text, m);
  if (Error err = editor.syncRoot(root, *obj)) return Fail(err);
  out.text = editor.apply(text);
  auto edited = parse(out.text);
  if (!edited) {
    out.meaning = edited.error();
    return out;
  }
  auto meaning = reread(text, root, m, out.text, **edited);
  if (!meaning) {
    out.meaning = meaning.error();
    return out;
  }
  out.same = *meaning == after || SameJSON(*meaning, after);
  return out;
}

// The edits of a block root without anchors, aliases, merge keys or kept blank lines. Only the
// top-level members the edits name are worked out, edited and read again; the stretch of the
// edited text from the member before the first of them to the member after the last is read
// again on its own, which reads as it would within the whole file because it starts and ends
// at a top-level name. Nothing (nullopt) when that stretch does not read back so simply; the
// caller then reads the whole file again.
std::optional<Result<YAMLEdit>> editMembers(const std::string& text, const Node& root,
                                            std::span<const ConfigEdit> edits) {
  std::unordered_set<std::string_view> touched;
  for (const ConfigEdit& e : edits) {
    if (e.Path.empty()) return std::nullopt;
    touched.insert(e.Path[0]);
  }
  Meaning m;
  Object members;
  std::unordered_set<std::string_view> had;
  for (const Entry& e : root.entries) {
    if (!touched.contains(e.key)) continue;
    auto v = m.of(*e.value);
    if (!v) return Result<YAMLEdit>(Fail(v.error()));
    members.set(e.key, std::move(*v));
    had.insert(e.key);
  }
  const std::string before = members.MarshalJSON();
  for (const ConfigEdit& e : edits) {
    if (Error err = EditObject(members, e.Path, e)) return Result<YAMLEdit>(Fail(err));
  }
  YAMLEdit out;
  if (members.MarshalJSON() == before) {
    out.text = text;
    return Result<YAMLEdit>(std::move(out));
  }
  out.changed = true;
  Editor editor(text, m);
  if (Error err = editor.syncMembers(root, members, touched)) return Result<YAMLEdit>(Fail(err));
  const std::vector<Splice>& splices = editor.splices();
  out.text = editor.apply(text);
  if (splices.empty()) return Result<YAMLEdit>(std::move(out));

  // The stretch of old text the splices lie in, widened by one top-level member on each side.
  size_t low = npos, high = 0;
  for (const Splice& s : splices) {
    low = std::min(low, s.start);
    high = std::max(high, s.end);
  }
  const std::vector<Entry>& es = root.entries;
  auto entryAt = [&](size_t pos) {
    auto it = std::upper_bound(es.begin(), es.end(), pos, [](size_t p, const Entry& e) { return p < e.lineStart; });
    return it == es.begin() ? size_t{0} : static_cast<size_t>(it - es.begin()) - 1;
  };
  size_t first = entryAt(low), last = entryAt(high);
  if (first > 0) --first;
  const size_t from = es[first].lineStart;
  const size_t to = last + 1 < es.size() ? es[last + 1].lineStart : text.size();
  if (low < from || high > to) return std::nullopt;
  if (out.text.size() + (to - from) < text.size()) return std::nullopt;
  const size_t grown = out.text.size() + (to - from) - text.size();
  std::string_view stretch = std::string_view(out.text).substr(from, grown);
  if (stretch.empty() || stretch.front() == '%') return std::nullopt;
  Parser again(stretch);
  auto node = again.Document();
  if (!node || !again.plain() || again.keeps()) return std::nullopt;
  const Node& n = **node;
  if (n.kind != Node::kMap || n.flow || n.indent != root.indent) return std::nullopt;

  // The stretch holds the untouched members of the old stretch with their very text, and the
  // named members as the edits leave them; nothing else.
  std::unordered_map<std::string_view, const Entry*> old;
  for (size_t i = first; i < es.size() && i <= last + 1 && es[i].lineStart < to; ++i) old.emplace(es[i].key, &es[i]);
  size_t expected = 0;
  for (const auto& [key, e] : old) {
    if (!touched.contains(key) || members.get(key)) ++expected;
  }
  for (const auto& k : members.keys()) {
    if (!had.contains(k)) {
      // A new member lands at the root's foot, which the stretch then reaches.
      if (last + 1 < es.size()) return std::nullopt;
      ++expected;
    }
  }
  if (n.entries.size() != expected) return std::nullopt;
  Meaning fresh;
  const std::string_view oldText = text;
  for (const Entry& e : n.entries) {
    if (touched.contains(e.key)) {
      const std::string* want = members.get(e.key);
      if (!want) return std::nullopt;
      auto v = fresh.of(*e.value);
      if (!v) return std::nullopt;
      if (*v != *want && !SameJSON(*v, *want)) return std::nullopt;
      continue;
    }
    auto it = old.find(e.key);
    if (it == old.end()) return std::nullopt;
    const Entry& o = *it->second;
    if (oldText.substr(o.lineStart, o.end - o.lineStart) != stretch.substr(e.lineStart, e.end - e.lineStart)) {
      return std::nullopt;
    }
  }
  return Result<YAMLEdit>(std::move(out));
}

}  // namespace

Result<YAMLEdit> EditYAMLMeaning(std::string_view bytes, std::span<const ConfigEdit> edits) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string text(bytes);
  if (text.find_first_not_of(" \t\r\n") == npos) text = "{}\n";
  auto parsed = read(text);
  if (!parsed) return Fail(parsed.error());
  const Node& root = *parsed->root;
  if (parsed->plain && !parsed->keeps && root.kind == Node::kMap && !root.flow && !root.entries.empty()) {
    if (auto done = editMembers(text, root, edits)) return std::move(*done);
  }
  return editWhole(text, root, edits);
}

Result<std::string> EditYAML(std::string_view bytes, std::span<const ConfigEdit> edits) {
  auto edited = EditYAMLMeaning(bytes, edits);
  if (!edited) return Fail(edited.error());
  return std::move(edited->text);
}

}  // namespace yeld::integrate
