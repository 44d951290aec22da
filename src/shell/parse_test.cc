/*
 * Prints parsed trees as short strings and compares them with literal expectations, and checks
 * refusals, byte offsets, the nesting limit and the tree walk. The Dump helpers call one another:
 * DumpStmts prints statements through DumpCommand, which reaches DumpParts, and a substitution
 * leads from DumpParts back to DumpStmts. Dump parses and prints in one step and turns a parse
 * error into text, so a failing table row shows the parser's message. Calls does the same for walk
 * order, listing the first word of each simple command that ForEachCall reports.
 */
#include "shell/parse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/walk.h"

namespace yeld::shell {
namespace {

// A compact picture of a tree: what each test below compares.
std::string DumpStmts(const StmtList& list);

std::string DumpParts(const std::vector<WordPart>& parts) {
  std::string out;
  for (const WordPart& p : parts) {
    // Every kind below writes a prefix, so the string is non-empty after the first part even if
    // that part is an empty literal, and the separator is never lost.
    if (!out.empty()) out += "+";
    switch (p.kind) {
      case PartKind::kLit: out += "lit:" + p.text; break;
      case PartKind::kSglQuoted: out += (p.dollar ? "ansi:" : "sq:") + p.text; break;
      case PartKind::kDblQuoted: out += std::string(p.dollar ? "$" : "") + "dq{" + DumpParts(p.parts) + "}"; break;
      case PartKind::kParamExp:
        // The text keeps its dollar sign, so $x prints as param:$x. The braces follow only when
        // the expansion holds others: ${x:-$(rm y)} prints its raw text and then {cs(...)} for the
        // inner command.
        out += (p.short_form ? "param:" : "brace:") + p.text;
        if (!p.parts.empty()) out += "{" + DumpParts(p.parts) + "}";
        break;
      case PartKind::kCmdSubst: out += std::string(p.backquote ? "bq" : "cs") + "(" + DumpStmts(p.stmts) + ")"; break;
      case PartKind::kArithmExp:
        out += "arith:" + p.text;
        if (!p.parts.empty()) out += "{" + DumpParts(p.parts) + "}";
        break;
      case PartKind::kProcSubst: out += "ps(" + DumpStmts(p.stmts) + ")"; break;
      case PartKind::kExtGlob: out += "ext:" + p.text; break;
    }
  }
  return out;
}

std::string DumpWords(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) {
    if (!out.empty()) out += " ";
    out += DumpParts(w.parts);
  }
  return out;
}

std::string DumpCommand(const Command& c) {
  switch (c.kind) {
    case CmdKind::kCall:
    case CmdKind::kDecl: {
      std::string out = c.kind == CmdKind::kCall ? "call[" : "decl[";
      // Assignments print before the words, whatever order they were written in. In "export A=1
      // B=(x)" the array lands here, while A=1 stays among the words as lit:A=+lit:1.
      for (const Assign& a : c.assigns) {
        out += a.name + (a.append ? "+=" : "=");
        out += a.array ? "(" + DumpWords(a.elems) + ")" : DumpParts(a.value.parts);
        out += " ";
      }
      return out + DumpWords(c.args) + "]";
    }
    case CmdKind::kBinary: {
      std::string out = "bin[";
      for (std::size_t i = 0; i < c.operands.size(); ++i) {
        if (i > 0) {
          // Indexed by the numeric value of BinOp, so the order must follow that enum. Operator i
          // - 1 stands between operands i - 1 and i, which means ops holds one entry fewer than
          // operands.
          static const char* kOps[] = {"&&", "||", "|", "|&"};
          out += std::string(" ") + kOps[static_cast<int>(c.ops[i - 1])] + " ";
        }
        // Of an operand, the negation and the command are printed; its redirections do not appear
        // in the picture. In "! a | b" the mark belongs to the statement around the pipeline,
        // hence "!bin[...]" and not "bin[!...]".
        const Stmt& s = c.operands[i];
        std::string inner;
        if (s.negated) inner += "!";
        if (s.cmd) inner += DumpCommand(*s.cmd);
        out += inner;
      }
      return out + "]";
    }
    case CmdKind::kSubshell: return "sub(" + DumpStmts(c.body) + ")";
    case CmdKind::kBlock: return "block{" + DumpStmts(c.body) + "}";
    case CmdKind::kIf: {
      std::string out = "if";
      // Each elif is one more bracket at the same level, not a nested if: two conditions and an
      // else print as if[a?b][c?d]else[e].
      for (const IfClause& cl : c.clauses) out += "[" + DumpStmts(cl.cond) + "?" + DumpStmts(cl.then) + "]";
      if (!c.else_body.empty()) out += "else[" + DumpStmts(c.else_body) + "]";
      return out;
    }
    case CmdKind::kWhile: return std::string(c.until ? "until" : "while") + "[" + DumpStmts(c.cond) + "?" + DumpStmts(c.body) + "]";
    case CmdKind::kFor:
      if (c.c_style) return "for((" + c.raw + "))[" + DumpStmts(c.body) + "]";
      // The has_in flag, not an empty word list, decides whether " in " is printed, so a loop
      // without "in" differs from one whose list is empty.
      return std::string(c.select ? "select " : "for ") + c.name + (c.has_in ? " in " + DumpWords(c.args) : "") + "[" + DumpStmts(c.body) + "]";
    case CmdKind::kCase: {
      // The word being matched is args[0]; this line relies on the parser having stored it.
      std::string out = "case " + DumpParts(c.args[0].parts);
      // The terminator is empty for a last item that runs straight into esac, so nothing follows
      // its body in the picture.
      for (const CaseItem& it : c.items) out += " (" + DumpWords(it.patterns) + ")" + DumpStmts(it.body) + it.op;
      return out;
    }
    case CmdKind::kFunc: return "func " + c.name + " " + DumpStmts(c.body);
    case CmdKind::kArith: return "((" + c.raw + "))";
    case CmdKind::kTest: return "[[" + DumpWords(c.args) + "]]";
    case CmdKind::kTime: return std::string("time") + (c.posix_time ? "-p" : "") + "(" + DumpStmts(c.body) + ")";
    // Without a name the space stays, so "coproc b c" prints as "coproc (call[...])".
    case CmdKind::kCoproc: return "coproc " + c.name + "(" + DumpStmts(c.body) + ")";
  }
  // Reached only by a value outside CmdKind, since the switch returns for each enumerator.
  return "?";
}

std::string DumpStmts(const StmtList& list) {
  std::string out;
  for (const Stmt& s : list) {
    if (!out.empty()) out += "; ";
    if (s.negated) out += "!";
    // A statement such as "> out" has a null cmd, which must be tested before it is dereferenced.
    out += s.cmd ? DumpCommand(*s.cmd) : "nocmd";
    // Indexed by the numeric value of RedirOp: a new or moved enumerator needs the same change
    // here, or the rows print the wrong operator.
    static const char* kRedir[] = {"<", ">", ">>", "<>", "<&", ">&", ">|", "<<", "<<-", "<<<", "&>", "&>>"};
    for (const Redirect& r : s.redirs) {
      out += " " + r.fd + kRedir[static_cast<int>(r.op)] + DumpParts(r.word.parts);
      // The pointer is null for redirections that have no body. A here-document cut off by the end
      // of the text still has one, empty, and prints <<{}.
      if (r.heredoc) out += "<<{" + DumpParts(r.heredoc->parts) + "}";
    }
    if (s.background) out += " &";
  }
  return out;
}

std::string Dump(std::string_view text) {
  auto file = Parse(text);
  if (!file) return "error: " + file.error().Message();
  return DumpStmts(file->stmts);
}

// The rows pin how raw the tree stays: backslashes remain in literals, and a line continuation is
// kept inside a word but vanishes between words. A "#" within a word and a "$" that starts no
// expansion are plain literals, and escaped backquotes nest one substitution inside another.
TEST(Parse, ReadsWordsIntoTheirParts) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"rm -rf build", "call[lit:rm lit:-rf lit:build]"},
      {"echo 'a b' \"c $x\" $'d\\n'", "call[lit:echo sq:a b dq{lit:c +param:$x} ansi:d\\n]"},
      {"echo a\\ b \\$x", "call[lit:echo lit:a\\ b lit:\\$x]"},
      {"echo \"a\\\"b\" $\"t\"", "call[lit:echo dq{lit:a\\\"b} $dq{lit:t}]"},
      {"echo ${x:-$(rm y)} $1 $@ $? $$", "call[lit:echo brace:${x:-$(rm y)}{cs(call[lit:rm lit:y])} param:$1 param:$@ param:$? param:$$]"},
      {"echo $((1 + $(f))) $[2]", "call[lit:echo arith:1 + $(f){cs(call[lit:f])} arith:2]"},
      {"diff <(ls a) >(cat)", "call[lit:diff ps(call[lit:ls lit:a]) ps(call[lit:cat])]"},
      {"ls @(a|b) !(c) x*.log {}", "call[lit:ls ext:a|b ext:c lit:x*.log lit:{}]"},
      {"echo `rm \\`f\\``", "call[lit:echo bq(call[lit:rm bq(call[lit:f])])]"},
      {"echo a#b # comment", "call[lit:echo lit:a#b]"},
      {"echo $ a$", "call[lit:echo lit:$ lit:a$]"},
      {"X=1 Y+=2 Z[3]=4 A=(a 'b') rm x", "call[X=lit:1 Y+=lit:2 Z[3]=lit:4 A=(lit:a sq:b) lit:rm lit:x]"},
      {"export A=1 B=(x)", "decl[B=(lit:x) lit:export lit:A=+lit:1]"},
      {"echo x\\\ny", "call[lit:echo lit:x\\\ny]"},
      {"rm \\\n  -rf x", "call[lit:rm lit:-rf lit:x]"},
      {"echo \"$(echo \"$(rm x)\")\"", "call[lit:echo dq{cs(call[lit:echo dq{cs(call[lit:rm lit:x])}])}]"},
      {"echo $\x01 $", "call[lit:echo lit:$\x01 lit:$]"},
  };
  for (const auto& c : cases) {
    // Names the input of the row in a failure, as all rows share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dump(c.text), c.want);
  }
}

// Several rows fix where a construct ends. "time -p a | b" times the whole pipeline; a coproc
// takes a name only when a compound command follows; braces after echo are ordinary words. Inside
// [[ ]] the && leaves no word behind, and a regular expression with parentheses and a bar stays
// one literal. A quoted delimiter makes $(a) plain text, while the <<- body keeps its leading tab
// in the tree.
TEST(Parse, ReadsListsAndCompoundCommands) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a && b || c; d & e", "bin[call[lit:a] && call[lit:b] || call[lit:c]]; call[lit:d] &; call[lit:e]"},
      {"! a | b |& c", "!bin[call[lit:a] | call[lit:b] |& call[lit:c]]"},
      {"a &&\n b", "bin[call[lit:a] && call[lit:b]]"},
      {"(a; b) > out 2>&1", "sub(call[lit:a]; call[lit:b]) >lit:out 2>&lit:1"},
      {"{ a; } &> log", "block{call[lit:a]} &>lit:log"},
      {"if a; then b; elif c; then d; else e; fi", "if[call[lit:a]?call[lit:b]][call[lit:c]?call[lit:d]]else[call[lit:e]]"},
      {"while a; do b; done; until c\ndo d\ndone", "while[call[lit:a]?call[lit:b]]; until[call[lit:c]?call[lit:d]]"},
      {"for f in *.log 'x'; do rm $f; done", "for f in lit:*.log sq:x[call[lit:rm param:$f]]"},
      {"for ((i=0; i<3; i++)); do a; done", "for((i=0; i<3; i++))[call[lit:a]]"},
      {"select x; do a; done", "select x[call[lit:a]]"},
      {"case $x in a|b) rm a;; (c) d;& *) e;;& esac", "case param:$x (lit:a lit:b)call[lit:rm lit:a];; (lit:c)call[lit:d];& (lit:*)call[lit:e];;&"},
      {"case x in\n  a) b\nesac", "case lit:x (lit:a)call[lit:b]"},
      {"f() { rm x; }", "func f block{call[lit:rm lit:x]}"},
      {"function g () ( a ); function h { b; }", "func g sub(call[lit:a]); func h block{call[lit:b]}"},
      {"(( x > 1 )) && [[ -f $y && $z =~ ^(a|b)$ ]]", "bin[(( x > 1 )) && [[lit:-f param:$y param:$z lit:=~ lit:^(a|b)$]]]"},
      {"time -p a | b", "time-p(bin[call[lit:a] | call[lit:b]])"},
      {"time", "time()"},
      {"coproc worker { a; }; coproc b c", "coproc worker(block{call[lit:a]}); coproc (call[lit:b lit:c])"},
      {"> out", "nocmd >lit:out"},
      {"cat <<EOF\nrm $x\nEOF\necho done", "call[lit:cat] <<lit:EOF<<{lit:rm +param:$x+lit:\n}; call[lit:echo lit:done]"},
      {"cat <<'E' <<-F\n$(a)\nE\n\t`b`\n\tF\n", "call[lit:cat] <<sq:E<<{lit:$(a)\n} <<-lit:F<<{lit:\t+bq(call[lit:b])+lit:\n}"},
      {"cat <<EOF", "call[lit:cat] <<lit:EOF<<{}"},
      {"a <<<\"$(b)\"", "call[lit:a] <<<dq{cs(call[lit:b])}"},
      {"echo $(case x in a) b;; esac)", "call[lit:echo cs(case lit:x (lit:a)call[lit:b];;)]"},
      {"echo }; { echo {; }", "call[lit:echo lit:}]; block{call[lit:echo lit:{]}"},
      {"", ""},
      {"# only a comment\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dump(c.text), c.want);
  }
}

TEST(Parse, RefusesWhatTheShellRefuses) {
  const char* cases[] = {
      "echo 'open",
      "echo \"open",
      "echo $(open",
      "echo `open",
      "echo ${open",
      "echo $((1 + 2)",
      "if a; then b",
      "if a; b; fi",
      "while a; done",
      "{ a }",
      "( )",
      "a )",
      "; a",
      "a ;; b",
      "a | | b",
      "a && ",
      "fi",
      "case x in a) b",
      "for 1 in a; do b; done",
      "f() echo",
      "echo (",
      "((rm -rf x); true)",
      "[[ a ; ]]",
      "a > ",
      "echo $'open",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto file = Parse(text);
    EXPECT_FALSE(file.has_value());
    // EXPECT_FALSE does not end the test, so the error is read only when there is one; a text that
    // parses by mistake is reported and the loop goes on.
    if (!file) {
      EXPECT_TRUE(file.error().Message().starts_with("offset ")) << file.error().Message();
    }
  }
}

// The first word of every simple command, in walk order.
std::vector<std::string> Calls(std::string_view text) {
  std::vector<std::string> out;
  auto file = Parse(text);
  // A parse failure comes back as a single entry, which matches no expected list and shows the
  // message.
  if (!file) return {"error: " + file.error().Message()};
  ForEachCall(file->stmts, [&](const Command& c) {
    // A command made of assignments alone has no words and is listed as an empty string.
    out.push_back(c.args.empty() ? "" : DumpParts(c.args[0].parts));
    return true;
  });
  return out;
}

// The order follows the walk, not strictly the text: in "X=$(a) b ... > $(f)" the command b is
// visited before the values it contains, so it precedes a, and the redirection comes last. "time
// nice rm x" yields only nice, because rm is an argument there, and export is absent since it is a
// kDecl, though the substitution inside it is found.
TEST(Walk, ReachesEveryCommandParentsFirst) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V want;
  } cases[] = {
      {"echo $(rm -f x)", V{"lit:echo", "lit:rm"}},
      {"a | (b && { c; }) ; f() { d; }", V{"lit:a", "lit:b", "lit:c", "lit:d"}},
      {"if a; then b; elif c; then d; else e; fi", V{"lit:a", "lit:b", "lit:c", "lit:d", "lit:e"}},
      {"for x in $(a); do b; done; while c; do d; done", V{"lit:a", "lit:b", "lit:c", "lit:d"}},
      {"case $(a) in $(b)) c;; esac", V{"lit:a", "lit:b", "lit:c"}},
      {"X=$(a) b \"${y:-`c`}\" $((1+$(d))) <(e) > $(f)", V{"lit:b", "lit:a", "lit:c", "lit:d", "lit:e", "lit:f"}},
      {"cat <<EOF\n$(rm x)\nEOF", V{"lit:cat", "lit:rm"}},
      {"time nice rm x; coproc { a; }; [[ $(b) ]]; (( $(c) ))", V{"lit:nice", "lit:a", "lit:b", "lit:c"}},
      {"export x=$(rm y)", V{"lit:rm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Calls(c.text), c.want);
  }
}

TEST(Walk, StopsWhenAVisitSaysSo) {
  auto file = Parse("a; b; $(c); d");
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> seen;
  bool finished = ForEachCall(file->stmts, [&](const Command& c) {
    seen.push_back(c.args.empty() ? "" : c.args[0].parts[0].text);
    // True after "a", with one entry, and false after "b", with two, so the walk ends before it
    // enters $(c) or reaches d.
    return seen.size() < 2;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Every word's offsets frame its own text in the input, inside backquotes too.
TEST(Parse, OffsetsFrameTheWrittenText) {
  // The backquote row is the delicate one: the inner command is expected as \$HOME/x, backslash
  // included, so offsets there must point into the original input and not into an unescaped copy.
  // Outer words come first because parents are visited before children.
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"  rm -rf 'a b' \"$x\"y", {"rm", "-rf", "'a b'", "\"$x\"y"}},
      {"cd x && rm a\\ b # c", {"cd", "x", "rm", "a\\ b"}},
      {"echo `rm \\$HOME/x`", {"echo", "`rm \\$HOME/x`", "rm", "\\$HOME/x"}},
      {"echo $(rm ${x}y)", {"echo", "$(rm ${x}y)", "rm", "${x}y"}},
  };
  class Collect : public Visitor {
   public:
    explicit Collect(std::string_view text) : text_(text) {}
    bool VisitCommand(const Command& c) override {
      if (c.kind == CmdKind::kCall) {
        // The offsets are half-open, so end - pos is the length. The view must be the very text
        // that was parsed.
        for (const Word& w : c.args) words.push_back(std::string(text_.substr(w.pos, w.end - w.pos)));
      }
      return true;
    }
    std::vector<std::string> words;

   private:
    std::string_view text_;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = Parse(c.text);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    Collect collect(c.text);
    Walk(file->stmts, collect);
    EXPECT_EQ(collect.words, c.words);
  }
  // The bytes are a=0, b=3, |=5 and c=7, so the second statement spans the whole pipeline from 3
  // to one past c, at 8.
  auto file = Parse("a; b | c");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->stmts.size(), 2u);
  EXPECT_EQ(file->stmts[1].pos, 3u);
  EXPECT_EQ(file->stmts[1].end, 8u);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The rows with 600 openings go past kMaxNesting, which is 512. The long pipeline, the elif chain
// and the run of "!" must pass however long they are, because they add length and not depth.
TEST(Parse, BoundsNestingAndStaysFlatOnLongLists) {
  // Deep nesting is refused, never followed into the stack; the limit leaves room for 256
  // brackets of every kind.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {Repeat("echo \"$(", 256) + "rm x" + Repeat(")\"", 256), true},
      {Repeat("{ ", 256) + "rm x" + Repeat("; }", 256), true},
      {Repeat("$(", 600) + Repeat(")", 600), false},
      {Repeat("if ", 600) + "a", false},
      {Repeat("time ", 600) + "a", false},
      {Repeat("${x:-", 600) + Repeat("}", 600), false},
      {Repeat("a | ", 200000) + "b", true},
      {Repeat("if a; then b; elif c; then d; ", 1) + Repeat("elif e; then f; ", 50000) + "fi", true},
      {Repeat("! ", 100000) + "a", true},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 40 bytes, as the longest input is about 800,000.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto file = Parse(c.text);
    EXPECT_EQ(file.has_value(), c.ok);
    // Checking the message matters: a run of "if " without an end would be refused as unfinished
    // anyway, so only the wording shows that the depth limit was what stopped it.
    if (!c.ok && !file) {
      EXPECT_NE(file.error().Message().find("nesting is too deep"), std::string::npos);
    }
  }
}

TEST(Parse, TakesAnyBytes) {
  const char raw[] = "rm \xff\xfe x\0y\0";
  // The explicit length keeps the two written zero bytes and drops the one the compiler adds: 11 -
  // 1 = 10 bytes. Built from the pointer alone, the string would end after x.
  std::string text(raw, sizeof raw - 1);
  auto file = Parse(text);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->stmts.size(), 1u);
  // A zero byte does not split a word, so everything from x on is the third argument.
  EXPECT_EQ(file->stmts[0].cmd->args.size(), 3u);
}

}  // namespace
}  // namespace yeld::shell
