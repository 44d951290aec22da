/*
 * Translates a path pattern into automaton instructions and, in step with them, into the
 * regular-expression text that stands for it, then runs the instructions over a path. Compile
 * decodes the pattern into runes and walks them once, each construct adding to both the expression
 * and the Builder, so a change to one needs the same change in the other. Bracket classes are
 * first rewritten as class text, which goes into the expression and through ParseClassText into
 * the CharClass used for matching. The finished program is shared and constant; MatchesAt keeps
 * its working state in locals.
 */
#include "rules/pattern.h"

#include <algorithm>

#include "errors/quote.h"
#include "unicode/fold.h"

namespace yeld::rules {
namespace {

// Case-insensitive ranges: small ranges also keep the folded form of every member, so that
// upper-case ranges match lower-case letters and the other way round.
constexpr char32_t kFoldExpandLimit = 0x3000;

// A rune is tested as read and folded against the ranges, then folded against the folded members.
// For [A-C] and `b`, the folded list is what matches, since `b` lies outside A to C.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<char32_t> folded;  // sorted

  bool InRanges(char32_t c) const {
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) return true;
    }
    return false;
  }
  bool Matches(char32_t c) const {
    // Tested before negation, so neither [^a] nor a range that spans the slash, such as [.-0], can
    // match it.
    if (c == '/') return false;
    char32_t f = unicode::FoldRune(c);
    bool in = InRanges(c) || InRanges(f) || std::binary_search(folded.begin(), folded.end(), f);
    return negated ? !in : in;
  }
};

enum class Op { Lit, AnyNoSlash, AnyNoNewline, Class, Split, Match };

struct Inst {
  Op op = Op::Match;
  char32_t lit = 0;  // folded
  int cls = -1;
  int out = -1, out1 = -1;
};

bool IsAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsMeta(char32_t c) {
  // The bound comes before the cast, which would cut a wide rune to its low byte: U+012A would
  // look like `*` (0x2A).
  return c < 0x80 && std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscaped(std::string& out, char32_t c) {
  if (IsMeta(c)) out.push_back('\\');
  AppendRune(out, c);
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(DecodeRune(s, i, &n));
    i += n;
  }
  return out;
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) AppendRune(out, c);
  return out;
}

// Parses a class in the usual regular-expression class syntax: `[`, an optional `^`, members
// (single characters, backslash escapes of punctuation, ranges lo-hi), `]`. A `]` in the first
// position is a member; a `-` first, last or after a range is a member.
Result<CharClass> ParseClassText(const std::u32string& text) {
  CharClass cls;
  size_t i = 1;
  if (i < text.size() && text[i] == '^') {
    cls.negated = true;
    ++i;
  }
  bool first = true;
  // Reads one member and moves the index past it; a backslash with something after it yields the
  // next character literally.
  auto class_char = [&](size_t& at) -> char32_t {
    if (text[at] == '\\' && at + 1 < text.size()) {
      at += 2;
      return text[at - 1];
    }
    return text[at++];
  };
  // The bounds test comes first, so text[i] is not read past the end. For `[]` the bracket is
  // taken as the first member, and the next round finds no text left and reports the missing `]`.
  while (i >= text.size() || text[i] != ']' || first) {
    if (i >= text.size())
      return Fail(Errorf("error parsing regexp: missing closing ]: `{}`", Utf8(text)));
    first = false;
    size_t start = i;
    char32_t lo = class_char(i);
    char32_t hi = lo;
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      hi = class_char(i);
      if (hi < lo)
        return Fail(Errorf("error parsing regexp: invalid character class range: `{}`",
                           Utf8(std::u32string_view(text).substr(start, i - start))));
    }
    cls.ranges.emplace_back(lo, hi);
  }
  // A range wider than the limit gets no folded list and relies on the two InRanges tests alone.
  // The subtraction cannot wrap, because hi < lo was refused above.
  for (const auto& [lo, hi] : cls.ranges) {
    if (hi - lo > kFoldExpandLimit) continue;
    // The end test follows the push, so hi itself is included and a single character (lo == hi)
    // gives one entry.
    for (char32_t c = lo;; ++c) {
      cls.folded.push_back(unicode::FoldRune(c));
      if (c == hi) break;
    }
  }
  // The binary search in Matches needs this order.
  std::sort(cls.folded.begin(), cls.folded.end());
  cls.folded.erase(std::unique(cls.folded.begin(), cls.folded.end()), cls.folded.end());
  return cls;
}

}  // namespace

// Complete before Builder, which holds one by value. The start stays 0, as the first instruction
// emitted is the entry.
struct Pattern::Program {
  std::vector<Inst> insts;
  std::vector<CharClass> classes;
  int start = 0;
};

namespace {

struct Builder {
  Pattern::Program prog;

  // Appends an instruction whose successor is the next one appended.
  int Emit(Inst inst) {
    prog.insts.push_back(inst);
    int pc = static_cast<int>(prog.insts.size()) - 1;
    // A successor set by the caller is kept, which is how loop bodies point back to their split.
    if (prog.insts[pc].out == -1 && inst.op != Op::Match) prog.insts[pc].out = pc + 1;
    return pc;
  }
  void One(Op op, char32_t lit = 0, int cls = -1) {
    Inst i;
    i.op = op;
    // Folded here once, so matching compares it with the folded input rune directly.
    i.lit = op == Op::Lit ? unicode::FoldRune(lit) : 0;
    i.cls = cls;
    Emit(i);
  }
  // op repeated zero or more times.
  void Star(Op op) {
    // With the split at 4, the body is 5 and returns to 4, and the split's other way out is 6, the
    // next instruction appended.
    int split = Emit(Inst{Op::Split});
    Inst body;
    body.op = op;
    body.out = split;
    Emit(body);
    prog.insts[split].out = split + 1;
    prog.insts[split].out1 = split + 2;
  }
  // (?:.*/)? : zero or more whole folders.
  void OptDirs() {
    // Emitted at 0, this gives: 0 goes to 1 or 4, 1 goes to 2 or 3, 2 reads a character and
    // returns to 1, 3 reads `/` and goes on to 4. Skipping from 0 to 4 is the case of no folder.
    int skip = Emit(Inst{Op::Split});
    int loop = Emit(Inst{Op::Split});
    Inst any;
    any.op = Op::AnyNoNewline;
    any.out = loop;
    Emit(any);
    One(Op::Lit, '/');
    int end = static_cast<int>(prog.insts.size());
    prog.insts[skip].out = skip + 1;
    prog.insts[skip].out1 = end;
    prog.insts[loop].out = loop + 1;
    prog.insts[loop].out1 = loop + 2;
  }
};

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view pattern) {
  std::u32string p = Runes(pattern);
  Builder b;
  std::string expr = "(?i)";
  // Decided before the leading slash is dropped, so `/build` stays anchored. An escaped slash or
  // one inside brackets counts too.
  if (p.find(U'/') != std::u32string::npos) {
    expr += "^";
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
  } else {
    expr += "^(?:.*/)?";
    b.OptDirs();
  }
  auto at = [&](size_t i, std::u32string_view s) { return std::u32string_view(p).substr(i, s.size()) == s; };
  size_t i = 0;
  while (i < p.size()) {
    if (at(i, U"**/")) {
      expr += "(?:.*/)?";
      b.OptDirs();
      i += 3;
    } else if (i + 3 == p.size() && at(i, U"/**")) {
      expr += "/.+";
      b.One(Op::Lit, '/');
      b.One(Op::AnyNoNewline);
      b.Star(Op::AnyNoNewline);
      i += 3;
    } else if (at(i, U"**")) {
      expr += ".*";
      b.Star(Op::AnyNoNewline);
      i += 2;
    } else if (p[i] == '*') {
      expr += "[^/]*";
      b.Star(Op::AnyNoSlash);
      ++i;
    } else if (p[i] == '?') {
      expr += "[^/]";
      b.One(Op::AnyNoSlash);
      ++i;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      bool negated = false;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        ++j;
      }
      size_t first = j;
      std::string members;
      bool closed = false;
      while (j < p.size()) {
        char32_t c = p[j];
        // A `]` right after the bracket or its negation sign is a member, so `[]]` closes at the
        // second one.
        if (c == ']' && j > first) {
          closed = true;
          break;
        }
        if (c == '\\' && j + 1 < p.size()) {
          char32_t d = p[j + 1];
          j += 2;
          if (d == '/') continue;
          // The backslash is kept for ASCII punctuation and dropped for letters and digits, so
          // `\d` means the letter d and `\-` cannot form a range.
          if (!IsAsciiAlnum(d) && d < 0x80) members.push_back('\\');
          AppendRune(members, d);
          continue;
        }
        // Left unescaped so that ParseClassText can read it as a range sign; a plain slash is
        // dropped from the members.
        if (c == '-') {
          members.push_back('-');
        } else if (c != '/') {
          AppendEscaped(members, c);
        }
        ++j;
      }
      if (!closed) {
        std::string_view whole = pattern;
        if (whole.starts_with('/')) whole.remove_prefix(1);
        if (whole.ends_with('/')) whole.remove_suffix(1);
        return Fail(Errorf("unclosed [ in pattern {}", Quote(whole)));
      }
      // Negation writes the slash into the text as well: `[!a]` becomes `[^/a]`.
      std::string text = (negated ? "[^/" : "[") + members + "]";
      auto cls = ParseClassText(Runes(text));
      if (!cls) return Fail(cls.error());
      expr += text;
      b.prog.classes.push_back(std::move(*cls));
      b.One(Op::Class, 0, static_cast<int>(b.prog.classes.size()) - 1);
      i = j + 1;
    } else if (p[i] == '\\') {
      // A backslash at the very end stands for itself and advances by one instead of two.
      char32_t c = i + 1 < p.size() ? p[i + 1] : U'\\';
      AppendEscaped(expr, c);
      b.One(Op::Lit, c);
      i += i + 1 < p.size() ? 2 : 1;
    } else {
      AppendEscaped(expr, p[i]);
      b.One(Op::Lit, p[i]);
      ++i;
    }
  }
  expr += "$";
  b.Emit(Inst{Op::Match});
  Pattern out;
  // Copies of a Pattern share this one program.
  out.prog_ = std::make_shared<const Program>(std::move(b.prog));
  out.expr_ = std::move(expr);
  return out;
}

bool Pattern::Matches(std::string_view path) const {
  return MatchesAt(path, {path.size()})[0];
}

std::vector<bool> Pattern::MatchesAt(std::string_view path, const std::vector<size_t>& ends) const {
  std::vector<bool> out(ends.size(), false);
  // A default-constructed Pattern has no program and matches nothing.
  if (!prog_) return out;
  const auto& insts = prog_->insts;
  std::vector<int> cur, next;
  // A state counts as visited when its mark equals the generation, so raising the generation
  // clears all marks at once. Each state enters a list at most once per character, which bounds
  // the work.
  std::vector<size_t> mark(insts.size(), 0);
  size_t generation = 1;
  std::vector<int> stack;  // reused: one path is matched against every rule of a set
  // Adds pc and every state reachable from it without reading a character.
  auto add = [&](std::vector<int>& list, int start) {
    stack.assign(1, start);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      if (pc < 0 || mark[pc] == generation) continue;
      mark[pc] = generation;
      if (insts[pc].op == Op::Split) {
        stack.push_back(insts[pc].out1);
        stack.push_back(insts[pc].out);
      } else {
        list.push_back(pc);
      }
    }
  };
  auto accepting = [&] {
    return std::any_of(cur.begin(), cur.end(), [&](int pc) { return insts[pc].op == Op::Match; });
  };
  add(cur, prog_->start);
  size_t at = 0;  // the next end to answer
  size_t i = 0;
  for (;;) {
    // Runs before the next rune is read, so end 0 and the path's full length are both answered. An
    // end inside a multi-byte rune is already behind i and gets false.
    while (at < ends.size() && ends[at] <= i) {
      out[at] = ends[at] == i && accepting();
      ++at;
    }
    // Once no state is left, no longer prefix can match, and the remaining answers stay false.
    if (at == ends.size() || i >= path.size() || cur.empty()) break;
    size_t n = 0;
    char32_t c = DecodeRune(path, i, &n);
    i += n;
    char32_t f = unicode::FoldRune(c);
    ++generation;
    next.clear();
    for (int pc : cur) {
      const Inst& in = insts[pc];
      bool ok = false;
      switch (in.op) {
        case Op::Lit: ok = f == in.lit; break;
        case Op::AnyNoSlash: ok = c != '/'; break;
        case Op::AnyNoNewline: ok = c != '\n'; break;
        // Takes the rune unfolded, since the class does its own folding.
        case Op::Class: ok = prog_->classes[in.cls].Matches(c); break;
        // A Match state has no successor, so it dies when another character is read; this makes a
        // match cover the whole prefix.
        default: break;
      }
      if (ok) add(next, in.out);
    }
    std::swap(cur, next);
  }
  return out;
}

}  // namespace yeld::rules
