// The PowerShell reading: one pass over the text that splits it into simple commands and their
// words the way PowerShell would for finding command names and switches, never evaluating
// anything, and hands every finished command to the classifier.
#include <cstdint>
#include <vector>

#include "guardrm/detect.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

enum class Quote { kNone, kSingle, kDouble };

// The quote mark at the start of a text and its length in bytes; width 0 means there is none.
struct QuoteAt {
  Quote kind = Quote::kNone;
  std::size_t width = 0;
};

// A code point decoded from UTF-8, with its width; width 0 when the bytes are not one.
struct Rune {
  std::uint32_t cp = 0;
  std::size_t width = 0;
};

// Decodes multi-byte sequences only: an ASCII byte also gives width 0, so callers test ASCII
// themselves. The lead byte sets the length n, and 0x7F >> n masks its payload. For C2 A0, n is 2,
// C2 & 1F is 2, and (2 << 6) | 20 gives A0.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n || b0 > 0xF4) return {};
  std::uint32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// PowerShell accepts typographic quotes as string delimiters, so they map to the same two kinds as
// the ASCII ones. Callers compare kinds, not characters, so a curly quote can be closed by a
// straight one.
QuoteAt PsQuote(std::string_view s) {
  if (s.empty()) return {};
  if (s[0] == '\'') return {Quote::kSingle, 1};
  if (s[0] == '"') return {Quote::kDouble, 1};
  Rune r = DecodeRune(s);
  if (r.cp >= 0x2018 && r.cp <= 0x201B) return {Quote::kSingle, r.width};
  if (r.cp >= 0x201C && r.cp <= 0x201E) return {Quote::kDouble, r.width};
  return {};
}

// Width of a non-ASCII blank, or 0. ASCII blanks give 0 too; Code and IsWordTerminator handle
// those.
std::size_t PsSpace(std::string_view s) {
  if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
  Rune r = DecodeRune(s);
  const std::uint32_t c = r.cp;
  const bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                     c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  return space ? r.width : 0;
}

// Counts the bytes of a variable name after its "$". The colon belongs to the name, so
// "env:TEMP\x" gives 8 and stops at the backslash. An unclosed "{" takes the rest of the text; 0
// means that no name follows.
std::size_t VariableLength(std::string_view s) {
  if (s.starts_with('{')) {
    std::size_t close = s.find('}');
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  std::size_t n = 0;
  while (n < s.size()) {
    const char c = s[n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == ':')) {
      break;
    }
    ++n;
  }
  if (n == 0 && !s.empty() && (s[0] == '$' || s[0] == '?' || s[0] == '^' || s[0] == '_')) return 1;
  return n;
}

bool NativeEqualsCommand(std::string_view word) {
  const std::string name = NameOf(word).name;
  return name == "wsl" || name == "docker" || name == "podman" || name == "docker-compose" ||
         name == "podman-compose";
}

// "=" and "#" are absent on purpose of the word rules: inside a word they are ordinary text, so
// "a=b" and "x#y" stay whole.
bool IsWordTerminator(char c) {
  switch (c) {
    case ' ': case '\t': case '\f': case '\v': case '\r': case '\n': case ';': case '|': case '&':
    case '(': case ')': case '{': case '}': case '<': case '>': case ',':
      return true;
    default:
      return false;
  }
}

// Stands in a word for a part whose value is unknown without running the code, such as a variable
// or a group.
constexpr char kNul = '\0';

// A recursive descent over t_ in which all methods advance the shared position p_. Code collects
// the words of a command, Word and Quoted build one word, and both go back into Code for embedded
// code. The first nonempty result_ makes More false, which unwinds every level.
class Scanner {
 public:
  Scanner(std::string_view text, int depth) : t_(text), depth_(depth) {}

  std::string Run() {
    Code(-1, false);
    return result_;
  }

 private:
  bool More() const { return p_ < t_.size() && result_.empty(); }
  int At(std::size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : -1; }

  // Classifies the finished command unless a result exists, then empties words for the next one. A
  // leading "." is the dot-sourcing operator, so the command name is the word after it.
  void CommandEnd(std::vector<std::string>& words, bool classify) {
    if (words.size() > 1 && words[0] == ".") words.erase(words.begin());
    if (classify && result_.empty()) result_ = CommandDeletion(words, true, depth_);
    words.clear();
  }

  // Reads commands up to the closing byte, or to the end of the text when closing is -1. hash
  // marks the body of "@{", where the words before "=" are a key.
  void Code(int closing, bool hash) {
    struct Level {
      int& n;
      explicit Level(int& nesting) : n(nesting) { ++n; }
      ~Level() { --n; }
    } level(nesting_);
    // Past the limit the rest goes to WordDeletion unparsed, and moving p_ to the end stops the
    // enclosing levels as well.
    if (nesting_ > kMaxNestingDepth) {
      result_ = WordDeletion(t_.substr(p_), true, depth_);
      p_ = t_.size();
      return;
    }
    std::vector<std::string> words;
    while (More()) {
      const char b = t_[p_];
      if (closing >= 0 && static_cast<unsigned char>(b) == closing) {
        ++p_;
        CommandEnd(words, true);
        return;
      }
      // For these programs an "=" at the start of a token continues the option before it: "wsl
      // --cd =x" gives "--cd=x". It must come before the separator test below, which would end the
      // command there.
      if (b == '=' && words.size() > 1 && NativeEqualsCommand(words[0]) &&
          words.back().starts_with('-')) {
        ++p_;
        std::string value = Word();
        words.back() += "=" + value;
        continue;
      }
      if (b == '`' && At(p_ + 1) == '\r' && At(p_ + 2) == '\n') {
        p_ += 3;
        continue;
      }
      if (b == '`' && (At(p_ + 1) == '\n' || At(p_ + 1) == '\r')) {
        p_ += 2;
        continue;
      }
      // "=" separates because the right side of an assignment can be a command: in "$x = rm a",
      // "rm" starts a new one. In "@{ rm = 1 }" the key "rm" is dropped without being classified.
      // "&" separates too, so the call operator needs no case of its own.
      if (b == '\n' || b == '\r' || b == '&' || b == ';' || b == '=' || b == '|') {
        ++p_;
        CommandEnd(words, !(b == '=' && hash));
        continue;
      }
      if (b == '#') {
        while (p_ < t_.size() && t_[p_] != '\r' && t_[p_] != '\n') ++p_;
        continue;
      }
      if (b == '<' && At(p_ + 1) == '#') {
        std::size_t close = t_.find("#>", p_ + 2);
        p_ = close == std::string_view::npos ? t_.size() : close + 2;
        continue;
      }
      // The inner commands are classified by themselves; the outer command sees the group as one
      // unknown word.
      if (b == '(' || b == '{') {
        ++p_;
        Code(b == '(' ? ')' : '}', false);
        words.emplace_back(1, kNul);
        continue;
      }
      if (b == ' ' || b == '\t' || b == '\f' || b == '\v' || b == ',' || b == '<' || b == '>' ||
          b == ')' || b == '}') {
        ++p_;
        continue;
      }
      if (std::size_t w = PsSpace(t_.substr(p_))) {
        p_ += w;
        continue;
      }
      // The terminators were consumed above, so Word is sure to advance here.
      words.push_back(Word());
    }
    CommandEnd(words, true);
  }

  std::string Word() {
    if (HereString()) return std::string(1, kNul);
    std::string w;
    while (More()) {
      QuoteAt q = PsQuote(t_.substr(p_));
      if (q.width > 0) {
        p_ += q.width;
        Quoted(q.kind, w);
        continue;
      }
      const char b = t_[p_];
      const int next = At(p_ + 1);
      if (b == '`' && next >= 0) {
        w += t_[p_ + 1];
        p_ += 2;
        continue;
      }
      if ((b == '$' && next == '(') || (b == '@' && (next == '(' || next == '{'))) {
        p_ += 2;
        Code(next == '(' ? ')' : '}', b == '@' && next == '{');
        w += kNul;
        continue;
      }
      if (b == '$') {
        ++p_;
        p_ += VariableLength(t_.substr(p_));
        w += kNul;
        // A variable that opens a word is a word by itself: "$a.b" gives a NUL and then ".b",
        // while "a$x.b" stays one word.
        if (w.size() == 1) return w;
        continue;
      }
      if (IsWordTerminator(b) || PsSpace(t_.substr(p_)) > 0) return w;
      w += b;
      ++p_;
    }
    return w;
  }

  // Starts behind the opening quote. A doubled quote of the same kind adds one ASCII quote and
  // goes on; a string left open runs to the end of the text. Only double quotes look for "$" and
  // backticks.
  void Quoted(Quote kind, std::string& w) {
    while (More()) {
      QuoteAt q = PsQuote(t_.substr(p_));
      if (q.width > 0 && q.kind == kind) {
        p_ += q.width;
        QuoteAt again = PsQuote(t_.substr(p_));
        if (again.width > 0 && again.kind == kind) {
          p_ += again.width;
          w += kind == Quote::kSingle ? '\'' : '"';
          continue;
        }
        return;
      }
      const char b = t_[p_];
      if (kind == Quote::kDouble) {
        if (b == '$' && At(p_ + 1) == '(') {
          p_ += 2;
          Code(')', false);
          w += kNul;
          continue;
        }
        if (b == '$') {
          w += kNul;
          w += '$';
          ++p_;
          continue;
        }
        if (b == '`' && At(p_ + 1) >= 0) {
          w += t_[p_ + 1];
          p_ += 2;
          continue;
        }
      }
      w += b;
      ++p_;
    }
  }

  // Leaves p_ alone unless a here-string header stands here: "@", a quote, optional blanks and a
  // line end. The body is skipped as text, except that "$(" in the double-quoted kind is scanned
  // as code.
  bool HereString() {
    if (At(p_) != '@') return false;
    std::size_t i = p_ + 1;
    QuoteAt q = PsQuote(t_.substr(std::min(i, t_.size())));
    if (q.width == 0) return false;
    i += q.width;
    while (At(i) == ' ' || At(i) == '\t') ++i;
    if (!(At(i) == '\n' || (At(i) == '\r' && At(i + 1) == '\n'))) return false;
    // Stays on the line end instead of passing it, so that a closing mark on the very next line is
    // found.
    p_ = i;
    while (More()) {
      if (t_[p_] == '\n') {
        QuoteAt close = PsQuote(t_.substr(p_ + 1));
        if (close.width > 0 && close.kind == q.kind && At(p_ + 1 + close.width) == '@') {
          p_ += 1 + close.width + 1;
          return true;
        }
      }
      if (q.kind == Quote::kDouble) {
        if (t_[p_] == '$' && At(p_ + 1) == '(') {
          p_ += 2;
          Code(')', false);
          continue;
        }
        if (t_[p_] == '`') {
          p_ = std::min(p_ + 2, t_.size());
          continue;
        }
      }
      ++p_;
    }
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  int nesting_ = 0;
  int depth_;
  std::string result_;
};

}  // namespace

std::string PowerShellDeletion(std::string_view text, int depth) {
  return Scanner(text, depth).Run();
}

}  // namespace yeld::guardrm
