/*
 * Finds the first deleting command in a text and returns its short name. Deletion picks the
 * reading for the dialect; for bash the text is parsed, each command's words are decoded to
 * literal bytes, and BashCommandDeletion classifies them in order. Text that is nested too deeply
 * or does not parse goes to WordDeletion, which splits at punctuation and tries the classifier
 * from each field. EmbeddedDeletion looks inside substitutions instead, under one work budget
 * shared by its whole recursion, and falls back to the flat scan once that is spent.
 */
#include "guardrm/detect.h"

#include <algorithm>
#include <cstdint>

#include "guardrm/internal.h"
#include "shell/parse.h"
#include "shell/walk.h"

namespace yeld::guardrm {
namespace internal {

// Changes ASCII letters only, so the result does not depend on the locale and bytes of multi-byte
// characters stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "C:\x\RM.EXE" gives base "rm.exe", exe true and name "rm". A bare ".exe" leaves an empty name.
// The nul flag marks a base with a byte that decoding could not know.
CommandName NameOf(std::string_view word) {
  CommandName n;
  n.base = CommandBase(word);
  n.nul = HasNul(n.base);
  n.exe = n.base.size() >= 4 && n.base.ends_with(".exe");
  n.name = n.exe ? n.base.substr(0, n.base.size() - 4) : n.base;
  return n;
}

std::string Join(Words words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace internal

using namespace internal;

namespace {

// Literal bytes of a word: backslash escapes resolved; unquoted glob and brace bytes become NUL.
void DecodeLiteral(std::string_view text, bool quoted, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      // Inside double quotes a backslash stays unless it precedes one of these characters; outside
      // quotes it is dropped, so r\m reads as rm.
      if (quoted && next != '$' && next != '`' && next != '"' && next != '\\' && next != '\n') {
        out += '\\';
      }
      // A backslash before a newline joins the lines, so neither byte is kept.
      if (next != '\n') out += next;
    } else if (!quoted && (c == '*' || c == '?' || c == '[' || c == '{')) {
      // NUL stands for text that depends on expansion. It keeps "rm*" from comparing equal to
      // "rm".
      out += '\0';
    } else {
      out += c;
    }
  }
}

std::string DecodeWord(const shell::Word& w) {
  // Taken before decoding, which would turn the "{" into NUL and spoil the placeholder used by
  // find and xargs.
  if (w.parts.size() == 1 && w.parts[0].kind == shell::PartKind::kLit && w.parts[0].text == "{}") {
    return "{}";
  }
  std::string out;
  for (const shell::WordPart& p : w.parts) {
    switch (p.kind) {
      case shell::PartKind::kLit:
        DecodeLiteral(p.text, false, out);
        break;
      case shell::PartKind::kSglQuoted:
        // The escapes of $'...' are not decoded here, so with a backslash inside the whole part
        // becomes unknown. Without one, the text is literal.
        if (p.dollar && p.text.find('\\') != std::string::npos) {
          out += '\0';
        } else {
          out += p.text;
        }
        break;
      case shell::PartKind::kDblQuoted:
        for (const shell::WordPart& inner : p.parts) {
          if (inner.kind == shell::PartKind::kLit) {
            DecodeLiteral(inner.text, true, out);
          } else {
            out += '\0';
          }
        }
        break;
      default:
        // Variables, substitutions and other expansions have no literal value: the command word of
        // "$CMD -rf x" becomes a single NUL.
        out += '\0';
        break;
    }
  }
  return out;
}

// Ignores quoting and does not pair bracket kinds. Closers at depth zero are skipped, so the stray
// one in ")((" does not lower the result of 2.
int MaxBracketDepth(std::string_view text) {
  int depth = 0, max = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max;
}

std::string BashDeletionIn(std::string_view text, int depth) {
  // Must come before the parse, since it is what bounds the nesting the parser gets to see. A
  // depth of 256 is still parsed, 257 is not.
  if (MaxBracketDepth(text) > kMaxNestingDepth) return WordDeletion(text, false, depth);
  auto file = shell::Parse(text);
  if (!file) return WordDeletion(text, false, depth);
  // The commands are classified after the walk, in its order: a nested reading (sh -c, cmd /c)
  // then starts from a shallow stack however deep the command stood in the tree.
  std::vector<const shell::Command*> calls;
  // The pointers refer to commands owned by `file`, which has to stay alive until the loop below
  // is done.
  shell::ForEachCall(file->stmts, [&](const shell::Command& c) {
    calls.push_back(&c);
    return true;
  });
  std::vector<std::string> words;
  for (const shell::Command* c : calls) {
    words.clear();
    for (const shell::Word& w : c->args) words.push_back(DecodeWord(w));
    std::string found = BashCommandDeletion(words, depth);
    if (!found.empty()) return found;
  }
  return {};
}

// The end of a "$(" substitution whose inner text starts at `start`, or npos.
std::size_t CommandSubstitutionEnd(std::string_view text, std::size_t start, std::int64_t& budget) {
  // Starts at 1 for the "$(" that stands before `start`; the ")" met at count 1 is the end.
  int count = 1;
  char quote = 0;
  std::size_t i = start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\') {
        // Backslash escapes work in double quotes but not in single ones.
        ++i;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      ++i;
    } else if (c == '`') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '`') j += text[j] == '\\' ? 2 : 1;
      // A closed backquote span is jumped over, so a ")" inside it does not count. An unclosed
      // backquote is treated as an ordinary byte.
      if (j < text.size()) i = j;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      ++count;
      ++i;
    } else if (c == ')') {
      if (count == 1) break;
      --count;
    }
  }
  // Charged even when no end is found; otherwise a text of many unclosed openings could be
  // rescanned to its end from each of them for free.
  budget -= static_cast<std::int64_t>(i - start) + 1;
  // An escape at the very end can push i past the size, hence the comparison with "<".
  return i < text.size() ? i : std::string_view::npos;
}

// The next unescaped backquote after `open`, or npos.
std::size_t BackquoteEnd(std::string_view text, std::size_t open, std::int64_t& budget) {
  std::size_t j = open + 1;
  while (j < text.size() && text[j] != '`') j += text[j] == '\\' ? 2 : 1;
  budget -= static_cast<std::int64_t>(j - open);
  return j < text.size() ? j : std::string_view::npos;
}

std::string FlatScan(std::string_view text) {
  std::string r = WordDeletion(text, false);
  return r.empty() ? WordDeletion(text, true) : r;
}

// Searches one level of substitutions. A text whose substitutions would cost more than the
// budget (unclosed openings rescanned from each byte, deep nesting read at every level) is
// searched by the flat scan instead, as over-deep nesting is.
std::string Embedded(std::string_view text, int depth, std::int64_t& budget) {
  if (depth > kMaxNestingDepth) return FlatScan(text);
  for (std::size_t i = 0; i < text.size() && budget >= 0; ++i) {
    std::size_t inner_start = 0, end = std::string_view::npos;
    if (text[i] == '`') {
      end = BackquoteEnd(text, i, budget);
      inner_start = i + 1;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      end = CommandSubstitutionEnd(text, i + 2, budget);
      inner_start = i + 2;
    } else {
      continue;
    }
    // Only this opening is given up. The scan moves on by one byte, so a closed substitution
    // further in is still found.
    if (end == std::string_view::npos) continue;
    std::string_view inner = text.substr(inner_start, end - inner_start);
    // The innermost substitution is searched first, and its answer wins over that of the text
    // around it.
    std::string r = Embedded(inner, depth + 1, budget);
    // The empty answer is not final: EmbeddedDeletion sees the negative budget and scans the whole
    // text flat.
    if (budget < 0) return {};
    // Counted twice for the two dialects that may read the same text below.
    budget -= 2 * static_cast<std::int64_t>(inner.size());
    if (r.empty()) r = Deletion(inner, "bash");
    if (r.empty()) r = Deletion(inner, "powershell");
    if (!r.empty()) return r;
    i = end;
  }
  return {};
}

// Quotes and "$" split too, so a name is found inside them: both 'rm' and $rm yield the field rm.
bool IsWordSeparator(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ';': case '&': case '|': case '(': case ')':
    case '{': case '}': case '<': case '>': case '`': case '\'': case '"': case '$': case '@':
    case ',':
      return true;
    default:
      return false;
  }
}

// How many fields the flat scan gives the classifier from each position. The classifiers that
// read far (git's prefix options, the container engines' option parsing) would otherwise make a
// hostile text of repeated command names cost the square of its length.
constexpr std::size_t kWordScanWindow = 1024;

}  // namespace

std::string internal::BashDeletion(std::string_view text, int depth) {
  std::string r = BashDeletionIn(text, depth);
  // The second reading turns each backslash-newline pair into a space. It is tried only if the
  // first found nothing and the text has a "#" that could start a comment.
  if (!r.empty() || text.find('#') == std::string_view::npos) return r;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      joined += ' ';
      ++i;
    } else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      joined += ' ';
      i += 2;
    } else {
      joined += text[i];
    }
  }
  // Nothing was joined, so a second parse would only repeat the first.
  if (joined == text) return r;
  return BashDeletionIn(joined, depth);
}

std::string Deletion(std::string_view text, std::string_view shell) {
  if (shell == "bash") return BashDeletion(text, 0);
  if (shell == "powershell") return PowerShellDeletion(text, 0);
  if (shell == "cmd") return CmdLineWSLDeletion(text, 0);
  return {};
}

std::string EmbeddedDeletion(std::string_view text) {
  // For a text of 100 bytes this is 3200 + 1048576 = 1051776 steps; the fixed part leaves room for
  // short texts with much nesting.
  std::int64_t budget = 32 * static_cast<std::int64_t>(text.size()) + (1 << 20);
  std::string r = Embedded(text, 0, budget);
  // A spent budget overrides r, since the search may have stopped early.
  if (budget < 0) return FlatScan(text);
  return r;
}

std::string CommandBase(std::string_view word) {
  std::size_t cut = word.find_last_of("/\\");
  return Lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
}

std::string WordDeletion(std::string_view text, bool powershell, int depth) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Runs one step past the end so that the last field is closed like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsWordSeparator(text[i])) {
      if (i > start) fields.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  bool seen_find = false;
  const Words all(fields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!powershell) {
      // Once a find is seen the flag stays set, even across a pipe: "find x | -delete" is
      // reported, "-delete find" is not.
      if (NameOf(fields[i]).name == "find") seen_find = true;
      if (seen_find && fields[i] == "-delete") return "find -delete";
    }
    // Each field is tried as the command word, so a name counts here even where it is an argument,
    // as in "echo rm".
    std::string r = CommandDeletion(all.subspan(i, std::min(kWordScanWindow, fields.size() - i)),
                                    powershell, depth);
    if (!r.empty()) return r;
  }
  return {};
}

}  // namespace yeld::guardrm
