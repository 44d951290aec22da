/*
 * Finds and changes values in TOML text by byte offset, so that bytes outside the edit are copied
 * as they were. Reader walks the text once and turns it into expressions with their ranges.
 * SetConfigValue() follows the headers among those expressions to find the named value, replaces
 * it, or picks a place to insert it; toml++ is asked only when no matching value or header was
 * found. TOMLMarkedRange() uses the same expressions to locate a block between two comment lines,
 * so marker text inside a string is never taken for a marker.
 */
#include "integrate/toml/toml.h"

#include <algorithm>
#include <optional>

#include <toml++/toml.h>

#include "errors/quote.h"

namespace yeld::integrate {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A recursive-descent reader around one cursor, i_. A parsing method starts at the cursor and, on
// success, leaves it just past what it read; on failure the cursor's place gives the line for the
// message. t_ is only a view, so the text must outlive the reader, but the results own their
// strings and otherwise hold offsets.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // One turn reads one expression, a comment that may follow it, and the line break. The first
  // error ends the reading, and the expressions gathered so far are dropped.
  Result<std::vector<TOMLExpression>> All() {
    std::vector<TOMLExpression> out;
    for (;;) {
      skipBlank(true);
      if (i_ >= t_.size()) return out;
      if (t_[i_] == '#') {
        out.push_back(comment());
        continue;
      }
      TOMLExpression e;
      e.start = i_;
      if (t_[i_] == '[') {
        // The double bracket has to be tested first, because a single one is its prefix. The same
        // flag then decides which closing form is required.
        bool array = t_.substr(i_, 2) == "[[";
        e.kind = array ? TOMLExpression::kArrayTable : TOMLExpression::kTable;
        i_ += array ? 2 : 1;
        skipBlank(false);
        auto keys = key();
        if (!keys) return Fail(keys.error());
        e.keys = std::move(*keys);
        skipBlank(false);
        if (t_.substr(i_, array ? 2 : 1) != (array ? "]]" : "]")) return Fail(err("expected ]"));
        i_ += array ? 2 : 1;
      } else {
        auto kv = keyValue();
        if (!kv) return Fail(kv.error());
        e.kv = std::move(*kv);
      }
      // The end is taken before blanks and a trailing comment are skipped, so neither belongs to
      // the expression's range.
      e.end = i_;
      out.push_back(std::move(e));
      skipBlank(false);
      if (i_ < t_.size() && t_[i_] == '#') {
        out.push_back(comment());
      }
      // The last line may lack a line break. Anything else left on the line is an error: in "a = 1
      // b = 2" the value stops at the blank and the b is met here.
      if (i_ < t_.size() && !lineBreak()) return Fail(err("expected the end of the line"));
    }
  }

 private:
  Error err(std::string_view what) const {
    // Lines are counted from 1 by the line feeds before the cursor. The cursor is capped because a
    // backslash as the last byte moves it one past the end of the text.
    size_t line = 1 + static_cast<size_t>(std::count(t_.begin(), t_.begin() + std::min(i_, t_.size()), '\n'));
    return Errorf("toml: line {}: {}", line, what);
  }

  // Spaces and tabs; with lines, line breaks too.
  void skipBlank(bool lines) {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r'))) {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Takes one CR LF or LF and reports whether it did; a carriage return alone does not count, and
  // the cursor then stays put.
  bool lineBreak() {
    if (t_.substr(i_, 2) == "\r\n") {
      i_ += 2;
      return true;
    }
    if (i_ < t_.size() && t_[i_] == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  TOMLExpression comment() {
    TOMLExpression e;
    e.kind = TOMLExpression::kComment;
    e.start = i_;
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    e.end = i_;
    std::string_view text = t_.substr(e.start, e.end - e.start);
    // In a CR LF text the scan stops at the line feed with the carriage return included. Dropping
    // it lets a marker compare equal under both kinds of line break. The cursor is not moved back,
    // so the line feed is the next byte read.
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
      e.end -= 1;
    }
    e.comment = std::string(text);
    return e;
  }

  // Spaces, line breaks and comments inside arrays.
  void skipArraySpace() {
    for (;;) {
      skipBlank(true);
      if (i_ < t_.size() && t_[i_] == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
        continue;
      }
      return;
    }
  }

  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // Reads a double-quoted string from its opening quotes and returns it with the escapes decoded.
  // Line breaks inside the multi-line form are kept as written, except one directly after the
  // opening quotes.
  Result<std::string> basicString(bool multiline) {
    std::string out;
    i_ += multiline ? 3 : 1;
    if (multiline) lineBreak();
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (multiline ? t_.substr(i_, 3) == "\"\"\"" : c == '"') {
        i_ += multiline ? 3 : 1;
        // Up to two more quotes belong to the string.
        while (multiline && i_ < t_.size() && t_[i_] == '"') {
          // With four quotes at the end, as in """x"""", the first three close the string and the
          // fourth is added here, giving x followed by one quote.
          out.push_back('"');
          ++i_;
        }
        return out;
      }
      if (!multiline && (c == '\n' || c == '\r')) break;
      if (c == '\\') {
        // A backslash at the very end of the text reads as a zero byte, which matches no escape
        // and so fails below.
        char e = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
        i_ += 2;
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 't': out.push_back('\t'); break;
          case 'n': out.push_back('\n'); break;
          case 'f': out.push_back('\f'); break;
          case 'r': out.push_back('\r'); break;
          case 'e': out.push_back('\x1b'); break;
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case 'u':
          case 'U': {
            size_t n = e == 'u' ? 4 : 8;
            if (i_ + n > t_.size()) return Fail(err("invalid escape"));
            char32_t r = 0;
            for (size_t k = 0; k < n; ++k) {
              char h = t_[i_ + k];
              int v = (h >= '0' && h <= '9') ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
              if (v < 0) return Fail(err("invalid escape"));
              r = r * 16 + static_cast<char32_t>(v);
            }
            i_ += n;
            AppendRune(out, r);
            break;
          }
          default:
            if (multiline && (e == '\n' || e == '\r' || e == ' ' || e == '\t')) {
              // The cursor is already past the byte after the backslash; stepping back lets the
              // loop below see that byte too. A backslash at the end of a line thus joins it to
              // the next line's first non-blank text.
              i_ -= 1;
              while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
              break;
            }
            return Fail(err("invalid escape"));
        }
        continue;
      }
      out.push_back(c);
      ++i_;
    }
    return Fail(err("unterminated string"));
  }

  // Nothing is escaped in this form, so the result is a plain slice of the text.
  Result<std::string> literalString(bool multiline) {
    i_ += multiline ? 3 : 1;
    if (multiline) lineBreak();
    size_t from = i_;
    std::string_view close = multiline ? "'''" : "'";
    while (i_ < t_.size()) {
      if (t_.substr(i_, close.size()) == close) {
        size_t end = i_;
        i_ += close.size();
        while (multiline && i_ < t_.size() && t_[i_] == '\'') {
          // Further quotes move the end of the slice along with the cursor: '''a'''' gives a and
          // one quote.
          ++i_;
          ++end;
        }
        return std::string(t_.substr(from, end - from));
      }
      if (!multiline && (t_[i_] == '\n' || t_[i_] == '\r')) break;
      ++i_;
    }
    return Fail(err("unterminated string"));
  }

  Result<std::string> keyPart() {
    if (i_ >= t_.size()) return Fail(err("expected a key"));
    if (t_[i_] == '"') return basicString(false);
    if (t_[i_] == '\'') return literalString(false);
    size_t from = i_;
    while (i_ < t_.size() && bare(t_[i_])) ++i_;
    if (from == i_) return Fail(err("expected a key"));
    return std::string(t_.substr(from, i_ - from));
  }

  // Reads a dotted key into its parts, so c."d e" gives c and d e. Blanks around the dots and
  // after the last part are consumed, which is why keyValue() can expect the equals sign at once.
  Result<std::vector<std::string>> key() {
    std::vector<std::string> parts;
    for (;;) {
      auto p = keyPart();
      if (!p) return Fail(p.error());
      parts.push_back(std::move(*p));
      skipBlank(false);
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        skipBlank(false);
        continue;
      }
      return parts;
    }
  }

  // Serves both whole lines and the members of inline tables, so members may have dotted keys and
  // nested tables as well.
  Result<TOMLKeyValue> keyValue() {
    TOMLKeyValue kv;
    kv.start = i_;
    auto keys = key();
    if (!keys) return Fail(keys.error());
    kv.keys = std::move(*keys);
    if (i_ >= t_.size() || t_[i_] != '=') return Fail(err("expected ="));
    ++i_;
    skipBlank(false);
    if (Error e = value(kv)) return Fail(e);
    return kv;
  }

  // Records the kind and the range of a value and moves past it. Decoded strings are thrown away:
  // they are read only to find where the value ends.
  Error value(TOMLKeyValue& kv) {
    kv.value_start = i_;
    if (i_ >= t_.size()) return err("expected a value");
    char c = t_[i_];
    // Arrays and inline tables recurse: a value nested deeper than any file needs fails instead
    // of overflowing the stack.
    struct Nesting {
      // The destructor lowers the count on every return, errors included, so values side by side
      // do not add up. With a limit of 256, the 257th value open at once is refused.
      explicit Nesting(int& depth) : depth_(++depth) {}
      ~Nesting() { --depth_; }
      Nesting(const Nesting&) = delete;
      Nesting& operator=(const Nesting&) = delete;
      int& depth_;
    } nested(depth_);
    if (depth_ > kMaxNesting) return err("nested too deeply");
    if (c == '"' || c == '\'') {
      kv.kind = 's';
      bool multi = t_.substr(i_, 3) == (c == '"' ? "\"\"\"" : "'''");
      auto s = c == '"' ? basicString(multi) : literalString(multi);
      if (!s) return s.error();
    } else if (c == '[') {
      kv.kind = '[';
      ++i_;
      for (;;) {
        skipArraySpace();
        if (i_ < t_.size() && t_[i_] == ']') break;
        // The element is read only to get past it. Keys in tables inside an array are therefore
        // not recorded, and findValues() cannot reach them.
        TOMLKeyValue element;
        if (Error e = value(element)) return e;
        skipArraySpace();
        if (i_ < t_.size() && t_[i_] == ',') {
          // A comma may be followed directly by the closing bracket, which the test at the top of
          // the loop accepts.
          ++i_;
          continue;
        }
        if (i_ < t_.size() && t_[i_] == ']') break;
        return err("expected , or ] in array");
      }
      ++i_;
    } else if (c == '{') {
      kv.kind = '{';
      ++i_;
      skipBlank(false);
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
      } else {
        for (;;) {
          // Unlike in an array, line breaks and a last comma are refused: after "{a = 1,"
          // keyValue() meets the brace and reports that it expected a key.
          skipBlank(false);
          auto member = keyValue();
          if (!member) return member.error();
          kv.members.push_back(std::move(*member));
          skipBlank(false);
          if (i_ < t_.size() && t_[i_] == ',') {
            ++i_;
            continue;
          }
          if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            break;
          }
          return err("expected , or } in inline table");
        }
      }
    } else {
      kv.kind = 'o';
      // Numbers, booleans and dates are only delimited here, not checked. In 1979-05-27 07:32:00Z
      // the blank stands between digits, with a hyphen and no colon before it, so reading goes on;
      // in "1 2" there is no hyphen and the value ends after 1.
      size_t from = i_;
      while (i_ < t_.size()) {
        char d = t_[i_];
        if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
        // A date and a time may be separated by one space.
        if ((d == ' ' || d == '\t') &&
            !(d == ' ' && i_ + 1 < t_.size() && t_[i_ + 1] >= '0' && t_[i_ + 1] <= '9' &&
              i_ > from && t_[i_ - 1] >= '0' && t_[i_ - 1] <= '9' &&
              t_.substr(from, i_ - from).find('-') != std::string_view::npos &&
              t_.substr(from, i_ - from).find(':') == std::string_view::npos)) {
          break;
        }
        ++i_;
      }
      if (from == i_) return err("expected a value");
    }
    kv.value_end = i_;
    return Error();
  }

  static constexpr int kMaxNesting = 256;
  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// Only ASCII letters change; the bytes of other characters pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> lowerKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(lower(k));
  return out;
}

// The prefix is passed by value so that one member's keys do not leak into the next. For graveyard
// = { max_size = "5GB" } the first call has only graveyard, and the call for the member completes
// the path. A match returns without looking inside the value, so the collected ranges never
// overlap.
void findValues(const TOMLKeyValue& kv, std::vector<std::string> prefix,
                const std::vector<std::string>& want, std::vector<std::pair<size_t, size_t>>& out) {
  for (const auto& k : kv.keys) prefix.push_back(lower(k));
  if (prefix == want) {
    out.emplace_back(kv.value_start, kv.value_end);
    return;
  }
  if (kv.kind == '{') {
    for (const auto& m : kv.members) findValues(m, prefix, want, out);
  }
}

}  // namespace

Result<std::vector<TOMLExpression>> ReadTOMLExpressions(std::string_view text) {
  return Reader(text).All();
}

// The table is compared as one key part, so a dotted name finds no nested table. Names and literal
// are inserted as given, without quoting or checking, which is why finish() in settings.cc parses
// the result.
Result<std::string> SetConfigValue(std::string_view bytes, std::string_view table,
                                   std::string_view key, std::string_view literal) {
  const bool bom = bytes.starts_with(kBOM);
  // From here on the offsets count from after the byte-order mark, so out must be edited without
  // it and the mark put back on return.
  std::string_view text = bom ? bytes.substr(kBOM.size()) : bytes;
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  auto exprs = ReadTOMLExpressions(text);
  if (!exprs) return Fail(exprs.error());
  const std::vector<std::string> want = {lower(table), lower(key)};
  std::vector<std::pair<size_t, size_t>> ranges;
  std::vector<std::string> path;
  std::optional<size_t> headerLineEnd;
  for (const TOMLExpression& e : *exprs) {
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) {
      path = lowerKeys(e.keys);
      // Only a header with this single name counts; [graveyard.extra] does not. If the header
      // occurs more than once, the last one receives a new line.
      if (path.size() == 1 && path[0] == want[0]) {
        // Searching for the line feed, rather than using e.end, passes over a comment behind the
        // header.
        size_t nl = text.find('\n', e.start);
        headerLineEnd = nl == std::string_view::npos ? text.size() : nl + 1;
      }
    } else if (e.kind == TOMLExpression::kKeyValue) {
      findValues(e.kv, path, want, ranges);
    }
  }
  std::string out(text);
  const std::string prefix = bom ? std::string(kBOM) : std::string();
  if (!ranges.empty()) {
    // The ranges are in text order, so working from the last to the first keeps the offsets of
    // those still to be replaced valid when the literal has another length.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      out.replace(it->first, it->second - it->first, literal);
    }
    return prefix + out;
  }
  const std::string line = std::string(key) + " = " + std::string(literal) + newline;
  if (headerLineEnd) {
    // Without its own line break the header would run into the new key: "a = 1\n[graveyard]" has
    // 17 bytes and the insertion is at 17, so a break goes in first.
    bool lastWithoutBreak = *headerLineEnd == out.size() && !out.ends_with('\n');
    out.insert(*headerLineEnd, (lastWithoutBreak ? newline : "") + line);
    return prefix + out;
  }
  // The table has no header of its own: see whether it exists at all.
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line {}: {}", e.source().begin.line, std::string(e.description())));
  }
  // With no header of its own, the table can still exist through dotted keys, an inline table or a
  // sub-table's header. The full decoder sees all of these as one top-level key.
  bool exists = false;
  for (auto&& [k, v] : parsed) {
    (void)v;
    if (lower(k.str()) == want[0]) exists = true;
  }
  if (!exists) {
    // The added break ends a last line that had none; after a text that already ends in one, it
    // makes an empty line above the header.
    return prefix + out + newline + "[" + std::string(table) + "]" + newline + line;
  }
  for (const TOMLExpression& e : *exprs) {
    // Keys after the first header belong to that header's table, so the top-level inline table can
    // only stand before it.
    if (e.kind == TOMLExpression::kTable || e.kind == TOMLExpression::kArrayTable) break;
    if (e.kind != TOMLExpression::kKeyValue || e.kv.kind != '{' || e.kv.keys.size() != 1 ||
        lower(e.kv.keys[0]) != want[0]) {
      continue;
    }
    std::string member = std::string(key) + " = " + std::string(literal) +
                         (e.kv.members.empty() ? " " : ", ");
    // The member goes right behind the opening brace. An empty table needs no comma after it: {}
    // becomes {max_size = "1GiB" }.
    out.insert(e.kv.value_start + 1, member);
    return prefix + out;
  }
  // The very start is the one place where no header can come before the line and claim the dotted
  // key for its own table.
  out.insert(0, std::string(table) + "." + line);
  return prefix + out;
}

// Accepts at most one block, its end marker after its begin marker. A text without markers is no
// error and gives -1, -1.
Result<TOMLRange> TOMLMarkedRange(std::string_view text, std::string_view begin,
                                  std::string_view end) {
  auto exprs = ReadTOMLExpressions(text);
  if (!exprs) return Fail(exprs.error());
  TOMLRange r;
  bool sawBegin = false, sawEnd = false;
  for (const TOMLExpression& e : *exprs) {
    if (e.kind != TOMLExpression::kComment) continue;
    // A marker must begin its line, so an indented comment or one behind a value is passed over,
    // whatever its text.
    if (e.start != 0 && text[e.start - 1] != '\n') continue;
    if (e.comment == begin) {
      if (sawBegin || sawEnd) return Fail(Error("duplicate TOML ownership marker"));
      sawBegin = true;
      size_t s = e.start;
      if (s > 0) {
        s -= 1;  // the line feed before the marker line
        if (s > 0 && text[s - 1] == '\r') s -= 1;
      }
      r.start = static_cast<long>(s);
    } else if (e.comment == end) {
      if (!sawBegin || sawEnd) return Fail(Error("unpaired TOML ownership marker"));
      sawEnd = true;
      size_t x = e.end;
      // The comment's range stops before the carriage return, so both bytes of a CR LF are stepped
      // over here.
      if (x < text.size() && text[x] == '\r') ++x;
      if (x < text.size() && text[x] == '\n') ++x;
      r.end = static_cast<long>(x);
    }
  }
  if (!sawBegin) return TOMLRange{};
  if (!sawEnd) return Fail(Error("unclosed TOML ownership block"));
  return r;
}

}  // namespace yeld::integrate
