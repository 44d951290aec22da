/*
 * Runs both lexers and the later PowerShell check over tables of commands. A row names either the
 * exact refusal text or the words expected from an accepted command. Values reduces a reading to
 * plain strings where only the words matter, and the bash and PowerShell flag tests look at single
 * Word fields instead. PowerShellSyntax takes the statements that Lex returned for the same text,
 * so its test first requires that Lex accepted the command. Refusals are compared as whole
 * strings, so rewording one in the lexer means changing its rows here.
 */
#include "guardrm/lex.h"

#include <gtest/gtest.h>

namespace yeld::guardrm {
namespace {

using Strings = std::vector<std::string>;

// Keeps only each word's value, one inner list per statement, so that a whole reading compares in
// one expression. A statement without words stays as an empty list, which the PowerShell table
// needs to tell "a &&" from "a;".
std::vector<Strings> Values(const Lexed& l) {
  std::vector<Strings> out;
  for (const auto& st : l.statements) {
    Strings words;
    for (const auto& w : st) words.push_back(w.value);
    out.push_back(words);
  }
  return out;
}

// The rows fix the reason as well as the refusal: "rm <(ls)" is reported as an expansion, "rm a >
// log" as a redirection. One backslash-newline is not refused by itself, as a later test shows;
// here a second one or a trailing comment makes it too complex.
TEST(Lex, RefusesWhatBashCouldReadTwoWays) {
  // The command is a std::string so that a row can hold a NUL byte. The explicit length 6 in that
  // row keeps the "b" behind the NUL; built from the bare literal, the string would end at "rm a".
  const struct {
    std::string command;
    const char* refusal;
  } cases[] = {
      {"rm a || true", "only &&, ; and newline may precede deletion"},
      {"rm a | cat", "only &&, ; and newline may precede deletion"},
      {"cd x && rm a |& cat", "only &&, ; and newline may precede deletion"},
      {"rm a > log", "redirection, background or compound command"},
      {"rm a &", "redirection, background or compound command"},
      {"! rm a", "redirection, background or compound command"},
      {"coproc rm a", "redirection, background or compound command"},
      {"X=1 rm a", "environment assignment prefix is unsupported"},
      {"(rm a)", "redirection, expansion or compound command"},
      {"{ rm a; }", "redirection, expansion or compound command"},
      {"if true; then rm a; fi", "redirection, expansion or compound command"},
      {"export X; rm a", "redirection, expansion or compound command"},
      {"rm a@b", "redirection, expansion or compound command"},
      {"rm $@", "redirection, expansion or compound command"},
      {"rm {a,b}", "redirection, expansion or compound command"},
      {"rm $(ls)", "shell expansion or command substitution"},
      {"rm ${X}", "shell expansion or command substitution"},
      {"rm $((1))", "shell expansion or command substitution"},
      {"rm $'a'", "shell expansion or command substitution"},
      {"rm $\"a\"", "shell expansion or command substitution"},
      {"rm \"$(x)\"", "shell expansion or command substitution"},
      {"rm \"a$\"", "shell expansion or command substitution"},
      {"rm a$'b'", "shell expansion or command substitution"},
      {"rm <(ls)", "shell expansion or command substitution"},
      {"rm `ls`", "backticks are unsupported"},
      {std::string("rm a\0b", 6), "NUL bytes are unsupported in bash"},
      {"rm a \\\n b \\\n c", "complex bash line continuations are unsupported"},
      {"rm a \\\n b # note", "complex bash line continuations are unsupported"},
      {"rm a\\", "unfinished escape"},
      {"rm 'a", "invalid bash syntax"},
      {"rm a;;", "invalid bash syntax"},
      {"rm " + std::string(257, '['), "nesting is too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Lexed got = Lex(c.command, "bash");
    EXPECT_EQ(got.refusal, c.refusal);
    // A refused command must not leave the words read before the refused part, since a caller
    // could act on them.
    EXPECT_TRUE(got.statements.empty());
  }
  // The depth is counted before the parser sees the text: 256 brackets are read as usual.
  EXPECT_NE(Lex("rm " + std::string(256, '['), "bash").refusal, "nesting is too deep");
}

// The flags are independent of each other. "~/x" is literal and expands at once, because its value
// equals its raw text although the shell would replace the "~". "x*.log" has no flag set: the glob
// is not leading, but it still stops the word from being literal. In double quotes a backslash
// goes away before "$" and stays before "b".
TEST(Lex, BashWordsCarryValueOffsetsAndFlags) {
  const struct {
    std::string command;
    std::size_t index;  // of the word in the first statement
    std::string value;
    bool literal, expands, leading_glob;
  } cases[] = {
      {"rm $X", 1, "$X", false, true, false},
      {"rm ~/x", 1, "~/x", true, true, false},
      {"rm a~", 1, "a~", true, false, false},
      {"rm \"a b\"", 1, "a b", false, false, false},
      {"rm a\\ b", 1, "a b", false, false, false},
      {"rm \"a\\b\"", 1, "a\\b", false, false, false},
      {"rm \"a\\$b\"", 1, "a$b", false, false, false},
      {"rm \"a$ b\"", 1, "a$ b", false, true, false},
      {"rm *.log", 1, "*.log", false, false, true},
      {"rm x*.log", 1, "x*.log", false, false, false},
      {"rm '*'.log", 1, "*.log", false, false, false},
      {"rm [ab]", 1, "[ab]", false, false, true},
      {"rm x # note", 1, "x", true, false, false},
      {"rm 'it'\"'\"'s'", 1, "it's", false, false, false},
      {"rm build", 0, "rm", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Lexed got = Lex(c.command, "bash");
    // These assertions are fatal because the indexing below would run past the vectors if the
    // command were refused or split into fewer words.
    ASSERT_EQ(got.refusal, "");
    ASSERT_EQ(got.statements.size(), 1u);
    ASSERT_GT(got.statements[0].size(), c.index);
    const Word& w = got.statements[0][c.index];
    EXPECT_EQ(w.value, c.value);
    EXPECT_EQ(w.literal, c.literal);
    EXPECT_EQ(w.expands, c.expands);
    EXPECT_EQ(w.leadingGlob, c.leading_glob);
    // Set by PowerShell words only; the bash row that joins three quoted pieces into "it's" must
    // leave it false.
    EXPECT_FALSE(w.doubledQuote);
  }
}

// "&&", ";" and a newline all end a statement, and the result does not record which of them did.
TEST(Lex, BashStatementsSplitAtAndAndSemicolon) {
  const std::string cmd = "cd src && rm -r 'o u t'; rm b\nrm c";
  const Lexed got = Lex(cmd, "bash");
  ASSERT_EQ(got.refusal, "");
  EXPECT_EQ(Values(got), (std::vector<Strings>{{"cd", "src"}, {"rm", "-r", "o u t"}, {"rm", "b"},
                                               {"rm", "c"}}));
  // Offsets cover the raw text, quotes included: this word runs from byte 16 to 23, seven bytes,
  // while its value "o u t" has five.
  const Word& quoted = got.statements[1][2];
  EXPECT_EQ(cmd.substr(quoted.start, quoted.end - quoted.start), "'o u t'");
  EXPECT_EQ(got.statements[1][0].start, cmd.find("rm"));
  // A word right after a line continuation is never taken as plain text.
  const Lexed continued = Lex("rm a \\\nb", "bash");
  // A single continuation is accepted and acts as a space, giving the three words "rm", "a" and
  // "b".
  ASSERT_EQ(continued.refusal, "");
  ASSERT_EQ(continued.statements[0].size(), 3u);
  EXPECT_EQ(continued.statements[0][2].value, "b");
  EXPECT_FALSE(continued.statements[0][2].literal);
}

// An unquoted comma stays inside its word. A "#" starts a comment after a space or a closing
// quote, but is ordinary text in "x#y". Empty statements depend on the separator: "a &&" leaves an
// empty one at the end, "a;" does not, leading newlines are skipped, and empty input gives one
// statement without words.
TEST(Lex, PowerShellWordsAndStatements) {
  const struct {
    std::string command;
    std::vector<Strings> values;
  } cases[] = {
      {"Remove-Item a,b", {{"Remove-Item", "a,b"}}},
      {"Remove-Item 'a b' \"c d\"", {{"Remove-Item", "a b", "c d"}}},
      {"ri <# note #> x", {{"ri", "x"}}},
      {"ri 'x'#comment", {{"ri", "x"}}},
      {"ri 'x'<# c #>", {{"ri", "x"}}},
      {"ri x#y", {{"ri", "x#y"}}},
      {"ri x # rest", {{"ri", "x"}}},
      {"a && b", {{"a"}, {"b"}}},
      {"a; b\r\nc", {{"a"}, {"b"}, {"c"}}},
      {"a;", {{"a"}}},
      {"a &&", {{"a"}, {}}},
      {"", {{}}},
      {"\n\na", {{"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Lexed got = Lex(c.command, "powershell");
    ASSERT_EQ(got.refusal, "");
    EXPECT_EQ(Values(got), c.values);
  }
  // One command shows the flags side by side: two doubled quotes, one of each kind, then a
  // wildcard and a plain word.
  const Lexed flags = Lex("ri 'it''s' \"a\"\"b\" *.x plain", "powershell");
  ASSERT_EQ(flags.refusal, "");
  const Statement& st = flags.statements[0];
  EXPECT_EQ(st[1].value, "it's");
  EXPECT_TRUE(st[1].doubledQuote);
  EXPECT_FALSE(st[1].literal);
  EXPECT_EQ(st[2].value, "a\"b");
  EXPECT_TRUE(st[2].doubledQuote);
  EXPECT_FALSE(st[3].literal);
  // leadingGlob is a bash flag, so a PowerShell wildcard shows only as a word that is not literal.
  EXPECT_FALSE(st[3].leadingGlob);
  EXPECT_TRUE(st[4].literal);
  EXPECT_FALSE(st[4].doubledQuote);
}

// A quoted comma is refused with a text that depends on the quote kind, whereas the unquoted "a,b"
// is accepted above. A leading ";" is an empty segment, unlike leading newlines, and a backtick is
// refused even inside single quotes, where PowerShell itself takes it literally.
TEST(Lex, PowerShellRefusals) {
  const struct {
    const char* command;
    const char* refusal;
  } cases[] = {
      {"Remove-Item 'a,b'", "literal commas in PowerShell paths are unsupported"},
      {"Remove-Item \"a,b\"", "dynamic PowerShell argument or literal comma"},
      {"Remove-Item $x", "dynamic PowerShell argument or literal comma"},
      {"Remove-Item \"$x\"", "dynamic PowerShell argument or literal comma"},
      {"Remove-Item (Get-Item x)", "redirection, expansion or compound command"},
      {"Remove-Item @a", "redirection, expansion or compound command"},
      {"Remove-Item x > log", "redirection, expansion or compound command"},
      {"Remove-Item x | Out-Null", "only &&, ; and newline may precede deletion"},
      {"Remove-Item x &", "background command"},
      {"; Remove-Item x", "empty command segment"},
      {"a && && b", "empty command segment"},
      {"Remove-Item `x", "backticks are unsupported"},
      {"Remove-Item 'a`b'", "backticks are unsupported"},
      {"Remove-Item 'x", "unfinished quote"},
      {"<# open", "unfinished PowerShell block comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Lexed got = Lex(c.command, "powershell");
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_TRUE(got.statements.empty());
  }
  // A single-quoted "$" is plain text.
  EXPECT_EQ(Values(Lex("ri '$x'", "powershell")), (std::vector<Strings>{{"ri", "$x"}}));
}

// These commands all pass Lex; the second check then narrows them to what the translation can use.
// The quote rows go beyond curly quotes to corner brackets and guillemets, while the accented
// letter in the last row shows that other non-ASCII text is accepted.
TEST(PowerShellSyntax, OneStatementOfPlainWords) {
  const struct {
    const char* command;
    const char* refusal;
  } cases[] = {
      {"Remove-Item x", ""},
      {"a && b", "PowerShell requires a single statement"},
      {"cd x; Remove-Item y", "PowerShell requires a single statement"},
      {"Remove-Item 'a;b'", "PowerShell argument contains unsupported syntax"},
      {"Remove-Item \"a|b\"", "PowerShell argument contains unsupported syntax"},
      {"Remove-Item --% x", "PowerShell argument contains unsupported syntax"},
      {"Remove-Item \u201cx\u201d", "Unicode quotes are unsupported"},
      {"Remove-Item \u300cx", "Unicode quotes are unsupported"},
      {"Remove-Item \u00abx\u00bb", "Unicode quotes are unsupported"},
      {"Remove-Item caf\u00e9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Lexed got = Lex(c.command, "powershell");
    // Without an accepted reading there would be no statements to hand on, and the refusal below
    // would say nothing about the command.
    ASSERT_EQ(got.refusal, "");
    EXPECT_EQ(PowerShellSyntax(c.command, got.statements), c.refusal);
  }
}

}  // namespace
}  // namespace yeld::guardrm
