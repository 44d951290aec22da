// The rewriting lexers: the words of a command exactly as the target shell hands them to a
// program, with flags that say whether each word is plain, unambiguous text. Unlike deletion
// detection they are strict: they accept only the subset of bash and PowerShell whose words are
// known without running anything, and refuse the rest with a short reason text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yeld::guardrm {

struct Word {
  std::size_t start = 0;  // byte offset of the word's first byte in the command
  std::size_t end = 0;    // one past its last byte
  // After quote removal and escapes; a bash parameter expansion stays as written ("$X").
  std::string value;
  bool literal = false;       // unquoted plain text whose value equals its raw text
  bool expands = false;       // bash: a parameter expansion, a "$" or an unquoted leading "~"
  bool leadingGlob = false;   // bash: the value begins with an unquoted "*", "?" or "["
  bool doubledQuote = false;  // PowerShell: a doubled quote inside a quoted string
};

using Statement = std::vector<Word>;

struct Lexed {
  std::vector<Statement> statements;
  std::string refusal;  // empty on success; then there are no statements
};

// "bash" selects the bash lexer, any other shell the PowerShell one.
Lexed Lex(std::string_view command, std::string_view shell);

// The refusal of a PowerShell reading that the translation cannot use: more than one statement,
// separators or the stop-parsing token inside a word, typographic quotes.
std::string PowerShellSyntax(std::string_view command, const std::vector<Statement>& statements);

// Whether a code point has the Unicode Quotation_Mark property.
bool QuotationMark(char32_t cp);

}  // namespace yeld::guardrm
