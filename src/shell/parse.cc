/*
 * Turns shell text into a tree of statements, commands and words by recursive descent. There is no
 * token pass: methods look at the bytes at one cursor and decide from context. Control runs from a
 * statement list through and-or lists and pipelines to a command and its words, and a substitution
 * inside a word calls the statement list again. A failing method records the first error and
 * returns false, which callers pass straight up. Here-document bodies are read out of order: a
 * redirection queues them and the next line feed between tokens fills them in.
 */
#include "shell/parse.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace yeld::shell {
namespace {

// Lies outside 0 to 255, so it can't equal a byte returned by Ch, and the end of the text can be
// tested like a character.
constexpr int kEnd = -1;

bool IsBlank(int c) { return c == ' ' || c == '\t'; }

// Bytes that end an unquoted word.
bool IsMeta(int c) {
  // The end counts as a delimiter too, so a keyword or word that finishes the text needs no test
  // of its own.
  switch (c) {
    case kEnd: case ' ': case '\t': case '\n': case ';': case '&': case '|': case '(': case ')':
    case '<': case '>':
      return true;
    default:
      return false;
  }
}

bool IsNameStart(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameByte(int c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Bytes that may make up a reserved word.
bool IsReservedByte(int c) {
  // Digits and capitals are left out, so "done2" and "Fi" give no candidate in PeekWord.
  return (c >= 'a' && c <= 'z') || c == '{' || c == '}' || c == '[' || c == ']' || c == '!';
}

bool IsStopKeyword(std::string_view w) {
  // These words close or continue a compound command that is already open. Where a command should
  // start, ParseCommandStmt rejects them.
  return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" ||
         w == "esac";
}

// After one of these as the command word, ParseSimple goes on recognising name=value arguments,
// which it otherwise does just before the command word.
bool IsDeclWord(std::string_view w) {
  return w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset";
}

bool IsCompound(CmdKind k) {
  // Works by exclusion, so a new command kind counts as compound, and may be a function body,
  // until it is listed here.
  return k != CmdKind::kCall && k != CmdKind::kDecl && k != CmdKind::kBinary &&
         k != CmdKind::kTime;
}

// Where a statement list may end, besides the end of the text.
enum Stop : unsigned { kStopNone = 0, kStopNested = 1 };

// Works on one stretch of text, either the whole script or the unescaped inside of a backquote.
// The Peek and At methods don't move the cursor; the Parse and Read methods leave it behind what
// they took. Positions stored in the tree go through Off, so they refer to the outermost text.
class Parser {
 public:
  Parser(std::string_view src, const std::vector<std::size_t>* map, int depth)
      : src_(src), end_(src.size()), map_(map), depth_(depth) {}

  bool ParseProgram(StmtList& out) {
    if (!ParseList(out, kStopNone)) return false;
    if (p_ < end_) return Fail("unexpected token");
    // A here-document operator on a last line with no line feed is still queued at this point. The
    // result can be ignored because a failure also sets err_, which the return value tests.
    FlushHeredocs();
    return err_.empty();
  }

  const std::string& error() const { return err_; }
  std::size_t error_pos() const { return err_pos_; }

 private:
  // A here-document whose operator has been read but whose body has not. Entries are filled in the
  // order in which they were queued.
  struct Pending {
    // Points to a Word on the heap that the Redirect in the tree owns, so it stays valid while the
    // Redirect is moved into its vector and its statement moves up the tree.
    Word* body;
    std::string delim;
    bool quoted;
    bool tabs;
  };

  // Bounds the recursion so that deeply nested input gives an error and doesn't exhaust the stack.
  // Make one at the top of a method that can recurse without passing through ParseList, and test
  // it before going on.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      // The count goes up even when the limit is passed, because the destructor runs in that case
      // too and takes one off.
      ok_ = ++p_.depth_ <= kMaxNesting;
      if (!ok_) p_.Fail("nesting is too deep");
    }
    ~Nest() { --p_.depth_; }
    explicit operator bool() const { return ok_; }

   private:
    Parser& p_;
    bool ok_;
  };

  // The cast keeps byte 0xFF from turning into -1, the value of kEnd, where char is signed. The
  // test against end_ also hides the text behind a here-document body while that body is being
  // parsed.
  int Ch(std::size_t i) const { return i < end_ ? static_cast<unsigned char>(src_[i]) : kEnd; }
  int Cur() const { return Ch(p_); }
  // Tree positions must pass through here. Inside a backquote, i counts bytes of the unescaped
  // copy and the map gives the place in the outermost text. The map needs an entry for the end
  // position as well.
  std::size_t Off(std::size_t i) const { return map_ ? (*map_)[i] : i; }
  bool StartsWith(std::string_view s) const {
    return p_ + s.size() <= end_ && src_.substr(p_, s.size()) == s;
  }

  bool Fail(std::string_view msg) {
    // The first message wins: callers that fail on the way out can't replace the cause nearest to
    // the problem. It returns false so that a caller can report and leave in one statement.
    if (err_.empty()) {
      err_ = std::string(msg);
      err_pos_ = Off(p_ < end_ ? p_ : end_);
    }
    return false;
  }

  // Blanks, escaped newlines and a comment up to (not including) its line feed.
  void SkipBlanks() {
    // A "#" seen here starts a comment because words are read whole: in "a#b" the byte is taken by
    // ReadParts and doesn't reach this loop.
    for (;;) {
      int c = Cur();
      if (IsBlank(c)) {
        ++p_;
      } else if (c == '\\' && Ch(p_ + 1) == '\n') {
        // An escaped line feed joins two lines, so it doesn't go through Newline and starts no
        // here-document body.
        p_ += 2;
      } else if (c == '#') {
        while (p_ < end_ && src_[p_] != '\n') ++p_;
      } else {
        return;
      }
    }
  }

  // Must be called at a line feed. Code that steps over a line feed between tokens has to come
  // through here, or queued here-document bodies would be parsed as commands.
  bool Newline() {
    ++p_;
    if (!pending_.empty()) return ReadHeredocs();
    return true;
  }

  bool SkipNewlines() {
    for (;;) {
      SkipBlanks();
      if (Cur() != '\n') return err_.empty();
      if (!Newline()) return false;
    }
  }

  // The reserved-word candidate at the position: a run of keyword bytes ended by a delimiter.
  std::string_view PeekWord() const {
    std::size_t i = p_;
    while (IsReservedByte(Ch(i))) ++i;
    // The run has to end at a delimiter to be a keyword: "done;" gives "done", while "done-x"
    // gives an empty view. An empty view equals no keyword, so callers can compare without a test.
    if (i == p_ || !IsMeta(Ch(i))) return {};
    return src_.substr(p_, i - p_);
  }

  bool AtKeyword(std::string_view k) const { return PeekWord() == k; }

  bool Expect(std::string_view k) {
    // Blanks are skipped but line feeds are not. Callers that allow a line break here call
    // SkipNewlines or ParseList first.
    SkipBlanks();
    if (!AtKeyword(k)) return Fail(fmt::format("expected {}", k));
    p_ += k.size();
    return true;
  }

  // Tells that some enclosing construct may end here, not which one. In "{ a; fi" the list stops
  // at "fi", and it is the caller's Expect for "}" that then fails.
  bool AtStop(unsigned stop) const {
    int c = Cur();
    if (c == kEnd) return true;
    // At the top level nothing is open, so a stray ")" or "fi" is not a stop and goes on to the
    // command parser, which reports it.
    if (stop == kStopNone) return false;
    if (c == ')') return true;
    // Catches ";;", ";;&" and ";&", which end the body of a case item. ParseCase reads the
    // operator itself.
    if (c == ';' && (Ch(p_ + 1) == ';' || Ch(p_ + 1) == '&')) return true;
    std::string_view w = PeekWord();
    return w == "}" || IsStopKeyword(w);
  }

  // ---- lists and statements ----

  bool ParseList(StmtList& out, unsigned stop) {
    // Groups, subshells, loops and substitutions hold their statements through this method, so
    // this one guard counts a level for them.
    Nest nest(*this);
    if (!nest) return false;
    for (;;) {
      SkipBlanks();
      int c = Cur();
      if (c == '\n') {
        if (!Newline()) return false;
        continue;
      }
      // An empty list is a success here. Callers whose construct needs a statement test for that
      // themselves; "$()" and an empty case item are accepted.
      if (AtStop(stop)) return err_.empty();
      if (c == ';' || c == '&' || c == '|') return Fail(fmt::format("unexpected {:c}", c));
      Stmt s;
      if (!ParseAndOr(s)) return false;
      SkipBlanks();
      c = Cur();
      // ParseAndOr has already taken "&&", so a single "&" puts the whole and-or list in the
      // background: in "a && b &" the flag belongs to the statement that holds both.
      if (c == '&' && Ch(p_ + 1) != '&') {
        s.background = true;
        ++p_;
        // The end takes in the "&", whereas a closing ";" stays outside the statement's range.
        s.end = Off(p_);
      } else if (c == ';' && Ch(p_ + 1) != ';' && Ch(p_ + 1) != '&') {
        // Two-byte operators that start with ";" are left in place for ParseCase.
        ++p_;
      } else if (c != '\n' && !AtStop(stop)) {
        return Fail("unexpected token");
      }
      out.push_back(std::move(s));
    }
  }

  // Builds a flat list and no tree: "a && b || c" gives three operands and the two operators
  // between them, to be applied from left to right. A lone pipeline is passed on without a
  // wrapper.
  bool ParseAndOr(Stmt& out) {
    Stmt first;
    if (!ParsePipeline(first)) return false;
    SkipBlanks();
    if (!((Cur() == '&' && Ch(p_ + 1) == '&') || (Cur() == '|' && Ch(p_ + 1) == '|'))) {
      out = std::move(first);
      return true;
    }
    auto bin = std::make_unique<Command>();
    bin->kind = CmdKind::kBinary;
    bin->pos = first.pos;
    out.pos = first.pos;
    bin->operands.push_back(std::move(first));
    while ((Cur() == '&' && Ch(p_ + 1) == '&') || (Cur() == '|' && Ch(p_ + 1) == '|')) {
      bin->ops.push_back(Cur() == '&' ? BinOp::kAndIf : BinOp::kOrIf);
      p_ += 2;
      // A line may break after the operator. Going through SkipNewlines also reads the
      // here-documents queued by the left side, whose bodies start on that next line.
      if (!SkipNewlines()) return false;
      Stmt next;
      if (!ParsePipeline(next)) return false;
      bin->operands.push_back(std::move(next));
      SkipBlanks();
    }
    bin->end = bin->operands.back().end;
    out.end = bin->end;
    out.cmd = std::move(bin);
    return true;
  }

  bool ParsePipeline(Stmt& out) {
    SkipBlanks();
    // Taken before any "!", so a negated statement starts at its first "!".
    const std::size_t pos = Off(p_);
    bool negated = false;
    while (AtKeyword("!")) {
      // Repeated marks cancel out: "! ! a" ends up not negated.
      negated = !negated;
      ++p_;
      SkipBlanks();
    }
    if (AtKeyword("time")) {
      // Needed because "time time time a" recurses through this method without reaching ParseList.
      Nest nest(*this);
      if (!nest) return false;
      auto t = std::make_unique<Command>();
      t->kind = CmdKind::kTime;
      t->pos = Off(p_);
      p_ += 4;
      t->end = Off(p_);
      SkipBlanks();
      // The delimiter test keeps a word such as "-px" from being split into the option and a rest.
      if (StartsWith("-p") && IsMeta(Ch(p_ + 2))) {
        t->posix_time = true;
        p_ += 2;
        t->end = Off(p_);
        SkipBlanks();
      }
      // Finds out whether a command follows, since "time" may stand alone. A "&" followed by ">"
      // begins a redirection and therefore a command. With nothing to time, the body stays empty
      // and the end is that of the keyword or its option.
      int c = Cur();
      if (!(c == kEnd || c == '\n' || c == ';' || c == ')' || (c == '&' && Ch(p_ + 1) != '>') ||
            (c == '|' && Ch(p_ + 1) == '|'))) {
        // Parsing a pipeline here and not a single command makes "time a | b" cover both sides.
        Stmt inner;
        if (!ParsePipeline(inner)) return false;
        t->end = inner.end;
        t->body.push_back(std::move(inner));
      }
      out.pos = pos;
      out.end = t->end;
      out.negated = negated;
      out.cmd = std::move(t);
      return true;
    }
    Stmt first;
    if (!ParseCommandStmt(first)) return false;
    SkipBlanks();
    // Without a pipe the command's statement is returned as it is, with the negation put on it.
    // With a pipe the negation goes on the statement around the whole pipeline, not on the first
    // operand.
    if (Cur() != '|' || Ch(p_ + 1) == '|') {
      first.negated = negated;
      if (negated) first.pos = pos;
      out = std::move(first);
      return true;
    }
    auto bin = std::make_unique<Command>();
    bin->kind = CmdKind::kBinary;
    bin->pos = first.pos;
    bin->operands.push_back(std::move(first));
    while (Cur() == '|' && Ch(p_ + 1) != '|') {
      if (Ch(p_ + 1) == '&') {
        bin->ops.push_back(BinOp::kPipeAll);
        p_ += 2;
      } else {
        bin->ops.push_back(BinOp::kPipe);
        ++p_;
      }
      if (!SkipNewlines()) return false;
      Stmt next;
      if (!ParseCommandStmt(next)) return false;
      bin->operands.push_back(std::move(next));
      SkipBlanks();
    }
    bin->end = bin->operands.back().end;
    out.pos = pos;
    out.end = bin->end;
    out.negated = negated;
    out.cmd = std::move(bin);
    return true;
  }

  // Picks the construct from the keyword or parenthesis at the cursor, and falls back to a simple
  // command. Keywords are recognised just here, at the start of a command, so "echo if" has "if"
  // as an argument.
  bool ParseCommandStmt(Stmt& s) {
    SkipBlanks();
    s.pos = Off(p_);
    std::string_view w = PeekWord();
    std::unique_ptr<Command> cmd;
    bool compound = true;
    if (w == "if") {
      if (!ParseIf(cmd)) return false;
    } else if (w == "while" || w == "until") {
      if (!ParseWhile(cmd)) return false;
    } else if (w == "for" || w == "select") {
      if (!ParseFor(cmd)) return false;
    } else if (w == "case") {
      if (!ParseCase(cmd)) return false;
    } else if (w == "{") {
      if (!ParseBlock(cmd)) return false;
    } else if (w == "[[") {
      if (!ParseTest(cmd)) return false;
    } else if (w == "function") {
      if (!ParseFunction(cmd)) return false;
    } else if (w == "coproc") {
      if (!ParseCoproc(cmd)) return false;
    } else if (w == "}" || w == "!" || IsStopKeyword(w)) {
      return Fail(fmt::format("unexpected {}", w));
    } else if (Cur() == '(' && Ch(p_ + 1) == '(') {
      if (!ParseArithCmd(cmd)) return false;
    } else if (Cur() == '(') {
      if (!ParseSubshell(cmd)) return false;
    } else {
      compound = false;
      if (!ParseSimple(s, cmd)) return false;
    }
    // Simple commands collect their redirections among their arguments, so this loop is for the
    // other kinds. cmd may be null after ParseSimple, when the statement holds redirections alone.
    if (compound || (cmd && cmd->kind == CmdKind::kFunc)) {
      s.end = cmd->end;
      for (;;) {
        // When no redirection follows, the cursor goes back to where the command or its last
        // redirection ended.
        std::size_t e = p_;
        SkipBlanks();
        if (!AtRedirect()) {
          p_ = e;
          break;
        }
        if (!ParseRedirect(s.redirs)) return false;
        s.end = s.redirs.back().end;
      }
    }
    s.cmd = std::move(cmd);
    return true;
  }

  // Reads assignments, redirections and words in whatever order they come. It can also turn into a
  // function definition, or leave out null when the statement is nothing but redirections, as in
  // "> log".
  bool ParseSimple(Stmt& s, std::unique_ptr<Command>& out) {
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kCall;
    c->pos = Off(p_);
    std::size_t end = c->pos;
    bool decl = false;
    for (;;) {
      SkipBlanks();
      int ch = Cur();
      if (ch == kEnd || ch == '\n' || ch == ';' || ch == '|' || ch == ')') break;
      // "&>" is a redirection of both outputs and belongs to this command; another "&" ends it.
      if (ch == '&' && Ch(p_ + 1) != '>') break;
      if (AtRedirect()) {
        if (!ParseRedirect(s.redirs)) return false;
        end = s.redirs.back().end;
        continue;
      }
      if (ch == '(') return Fail("unexpected (");
      // Before the command word "A=1" is an assignment; after an ordinary one, as in "echo A=1",
      // it is a plain argument.
      if ((c->args.empty() || decl) && AtAssign()) {
        Assign a;
        if (!ParseAssign(a)) return false;
        end = a.end;
        if (decl && !a.array) {
          // Declarations keep their plain arguments as words; only arrays need the assignment.
          Word w;
          w.pos = a.pos;
          w.end = a.end;
          WordPart lit;
          lit.kind = PartKind::kLit;
          lit.pos = a.pos;
          lit.end = a.value.pos;
          // In "export A=1" the second argument covers offsets 7 to 10 and gets two literal parts:
          // "A=" from 7 to 9 and "1" from 9 to 10. A reader of the word has to join them.
          lit.text = a.name + (a.append ? "+=" : "=");
          w.parts.push_back(std::move(lit));
          for (auto& part : a.value.parts) w.parts.push_back(std::move(part));
          c->args.push_back(std::move(w));
        } else {
          c->assigns.push_back(std::move(a));
        }
        continue;
      }
      Word w;
      if (!ReadWord(w, false)) return false;
      end = w.end;
      if (c->args.empty()) {
        // A definition needs a plain first word with no assignment or redirection before it. The
        // text of that word then becomes the function's name.
        if (w.parts.size() == 1 && w.parts[0].kind == PartKind::kLit && c->assigns.empty() &&
            s.redirs.empty()) {
          std::size_t save = p_;
          SkipBlanks();
          if (Cur() == '(') {
            ++p_;
            SkipBlanks();
            if (Cur() != ')') return Fail("expected ) of a function definition");
            ++p_;
            return ParseFuncBody(w.parts[0].text, c->pos, out);
          }
          // No parenthesis followed, so the lookahead over blanks is undone.
          p_ = save;
        }
        // Decided once, at the command word, and kept for the arguments after it. A quoted or
        // composed word such as "ex$x" doesn't count.
        decl = w.parts.size() == 1 && w.parts[0].kind == PartKind::kLit &&
               IsDeclWord(w.parts[0].text);
      }
      c->args.push_back(std::move(w));
    }
    c->end = end;
    s.end = end;
    // Redirections alone make a valid statement with no command. A statement with nothing at all
    // is an error, which is how an operator with no command behind it is caught.
    if (c->args.empty() && c->assigns.empty()) {
      if (s.redirs.empty()) return Fail("expected a command");
      return true;
    }
    if (decl) c->kind = CmdKind::kDecl;
    out = std::move(c);
    return true;
  }

  // ---- compound commands ----

  bool ParseIf(std::unique_ptr<Command>& out) {
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kIf;
    c->pos = Off(p_);
    p_ += 2;
    // "if" and "elif" share this loop. "if a; then b; elif c; then d; else e; fi" gives two
    // clauses, and the else body is kept apart from them.
    for (;;) {
      IfClause clause;
      if (!ParseList(clause.cond, kStopNested)) return false;
      // ParseList also returns at once when "then" follows directly, so the missing condition has
      // to be noticed here.
      if (clause.cond.empty()) return Fail("empty condition");
      if (!Expect("then")) return false;
      if (!ParseList(clause.then, kStopNested)) return false;
      if (clause.then.empty()) return Fail("empty then");
      c->clauses.push_back(std::move(clause));
      SkipBlanks();
      if (AtKeyword("elif")) {
        p_ += 4;
        continue;
      }
      break;
    }
    if (AtKeyword("else")) {
      p_ += 4;
      if (!ParseList(c->else_body, kStopNested)) return false;
      if (c->else_body.empty()) return Fail("empty else");
    }
    if (!Expect("fi")) return false;
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  // The shared tail of while, until, for and select, from "do" to "done". It also sets the end of
  // the command it is given.
  bool ParseDoBody(Command& c) {
    if (!SkipNewlines()) return false;
    if (!Expect("do")) return false;
    if (!ParseList(c.body, kStopNested)) return false;
    if (c.body.empty()) return Fail("empty loop body");
    if (!Expect("done")) return false;
    c.end = Off(p_);
    return true;
  }

  bool ParseWhile(std::unique_ptr<Command>& out) {
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kWhile;
    c->pos = Off(p_);
    c->until = AtKeyword("until");
    p_ += 5;  // "while" and "until" are both five bytes
    if (!ParseList(c->cond, kStopNested)) return false;
    if (c->cond.empty()) return Fail("empty condition");
    if (!ParseDoBody(*c)) return false;
    out = std::move(c);
    return true;
  }

  bool ParseFor(std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kFor;
    c->pos = Off(p_);
    c->select = AtKeyword("select");
    p_ += c->select ? 6 : 3;
    SkipBlanks();
    if (!c->select && Cur() == '(' && Ch(p_ + 1) == '(') {
      // The expression text and the expansions inside it are kept; the three parts between the
      // semicolons are not split.
      c->c_style = true;
      p_ += 2;
      if (!ReadArith(c->raw, c->arith, false)) return false;
      SkipBlanks();
      if (Cur() == ';') ++p_;
      return ParseDoBody(*c) && (out = std::move(c), true);
    }
    std::size_t start = p_;
    if (!IsNameStart(Cur())) return Fail("expected a loop variable");
    while (IsNameByte(Cur())) ++p_;
    c->name = std::string(src_.substr(start, p_ - start));
    // "in" may stand on a later line than the variable.
    if (!SkipNewlines()) return false;
    if (AtKeyword("in")) {
      // Tells "for x in; do", an empty list, from "for x; do", which names no list and by shell
      // rules walks the positional parameters.
      c->has_in = true;
      p_ += 2;
      for (;;) {
        SkipBlanks();
        int ch = Cur();
        // A semicolon or line feed is what ends the list, so "do" before that point is an ordinary
        // word of it.
        if (ch == ';' || ch == '\n') break;
        if (ch == kEnd) return Fail("unfinished for");
        if (IsMeta(ch)) return Fail("unexpected token in for");
        Word w;
        if (!ReadWord(w, false)) return false;
        c->args.push_back(std::move(w));
      }
      if (Cur() == ';') ++p_;
    } else if (Cur() == ';') {
      ++p_;
    }
    if (!ParseDoBody(*c)) return false;
    out = std::move(c);
    return true;
  }

  // Patterns and their closing ")" are read here and not by ParseList. That is why a pattern's
  // parenthesis doesn't end an enclosing "$(" or subshell.
  bool ParseCase(std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kCase;
    c->pos = Off(p_);
    p_ += 4;
    SkipBlanks();
    if (IsMeta(Cur())) return Fail("expected a word after case");
    Word subject;
    if (!ReadWord(subject, false)) return false;
    c->args.push_back(std::move(subject));
    if (!SkipNewlines()) return false;
    if (!Expect("in")) return false;
    for (;;) {
      if (!SkipNewlines()) return false;
      if (AtKeyword("esac")) {
        p_ += 4;
        break;
      }
      if (Cur() == kEnd) return Fail("expected esac");
      CaseItem item;
      item.pos = Off(p_);
      // The opening parenthesis before a pattern is optional and leaves no mark in the tree,
      // though the item's position includes it.
      if (Cur() == '(') ++p_;
      for (;;) {
        SkipBlanks();
        if (IsMeta(Cur())) return Fail("expected a pattern");
        Word pat;
        if (!ReadWord(pat, false)) return false;
        item.patterns.push_back(std::move(pat));
        SkipBlanks();
        if (Cur() == '|') {
          ++p_;
          continue;
        }
        if (Cur() == ')') {
          ++p_;
          break;
        }
        return Fail("expected ) after a pattern");
      }
      if (!ParseList(item.body, kStopNested)) return false;
      SkipBlanks();
      // The longest operator is tried first, since ";;" is also the start of ";;&".
      if (StartsWith(";;&")) {
        item.op = ";;&";
      } else if (StartsWith(";;")) {
        item.op = ";;";
      } else if (StartsWith(";&")) {
        item.op = ";&";
      } else if (!AtKeyword("esac")) {
        return Fail("expected ;; or esac");
      }
      // The last item may go straight to "esac" without an operator. Its op is then empty, this
      // adds 0, and the next round takes the keyword.
      p_ += item.op.size();
      item.end = Off(p_);
      c->items.push_back(std::move(item));
    }
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  bool ParseBlock(std::unique_ptr<Command>& out) {
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kBlock;
    c->pos = Off(p_);
    ++p_;
    if (!ParseList(c->body, kStopNested)) return false;
    if (c->body.empty()) return Fail("empty group");
    if (!Expect("}")) return false;
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  bool ParseSubshell(std::unique_ptr<Command>& out) {
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kSubshell;
    c->pos = Off(p_);
    ++p_;
    if (!ParseList(c->body, kStopNested)) return false;
    if (c->body.empty()) return Fail("empty subshell");
    // ParseList also stops at words such as "fi" or "}", so the closing parenthesis has to be
    // checked and not assumed.
    if (Cur() != ')') return Fail("expected )");
    ++p_;
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  bool ParseArithCmd(std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kArith;
    c->pos = Off(p_);
    p_ += 2;
    if (!ReadArith(c->raw, c->arith, false)) return false;
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  // Keeps the words of the test in a flat list and drops "&&", "||", parentheses and the
  // comparison signs. "[[ $a =~ (x|y) && -n $b ]]" gives five args: $a, =~, (x|y), -n and $b.
  bool ParseTest(std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kTest;
    c->pos = Off(p_);
    p_ += 2;
    bool regex = false;
    for (;;) {
      if (!SkipNewlines()) return false;
      int ch = Cur();
      if (AtKeyword("]]")) {
        p_ += 2;
        break;
      }
      if (ch == kEnd) return Fail("expected ]]");
      if ((ch == '&' && Ch(p_ + 1) == '&') || (ch == '|' && Ch(p_ + 1) == '|')) {
        p_ += 2;
        continue;
      }
      // Right after "=~" these bytes belong to the pattern and are left for ReadWord.
      if (!regex && (ch == '(' || ch == ')' || ch == '<' || ch == '>')) {
        ++p_;
        continue;
      }
      if (!regex && IsMeta(ch)) return Fail("unexpected token in [[ ]]");
      Word w;
      if (!ReadWord(w, regex)) return false;
      // Holds for the one word that follows the operator, since it is worked out again after each
      // word. A quoted "=~" doesn't switch the mode.
      regex = w.parts.size() == 1 && w.parts[0].kind == PartKind::kLit && w.parts[0].text == "=~";
      c->args.push_back(std::move(w));
    }
    c->end = Off(p_);
    out = std::move(c);
    return true;
  }

  // Shared by both spellings of a definition. pos is where the name or the "function" keyword
  // began, so the command covers the whole definition.
  bool ParseFuncBody(std::string name, std::size_t pos, std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    if (!SkipNewlines()) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kFunc;
    c->pos = pos;
    c->name = std::move(name);
    Stmt body;
    if (!ParseCommandStmt(body)) return false;
    // A body of redirections alone has no command, hence the null test before the kind is read.
    if (!body.cmd || !IsCompound(body.cmd->kind)) return Fail("a function body must be compound");
    c->end = body.end;
    c->body.push_back(std::move(body));
    out = std::move(c);
    return true;
  }

  bool ParseFunction(std::unique_ptr<Command>& out) {
    const std::size_t pos = Off(p_);
    p_ += 8;
    SkipBlanks();
    if (IsMeta(Cur())) return Fail("expected a function name");
    Word w;
    if (!ReadWord(w, false)) return false;
    std::string name;
    for (const WordPart& part : w.parts) name += part.text;
    // The parentheses are optional after the keyword. If they are absent, the cursor returns to
    // the end of the name.
    std::size_t save = p_;
    SkipBlanks();
    if (Cur() == '(') {
      ++p_;
      SkipBlanks();
      if (Cur() != ')') return Fail("expected ) of a function definition");
      ++p_;
    } else {
      p_ = save;
    }
    return ParseFuncBody(std::move(name), pos, out);
  }

  bool AtCompoundStart() const {
    std::string_view w = PeekWord();
    return Cur() == '(' || w == "{" || w == "if" || w == "while" || w == "until" ||
           w == "for" || w == "select" || w == "case" || w == "[[";
  }

  bool ParseCoproc(std::unique_ptr<Command>& out) {
    Nest nest(*this);
    if (!nest) return false;
    auto c = std::make_unique<Command>();
    c->kind = CmdKind::kCoproc;
    c->pos = Off(p_);
    p_ += 6;
    SkipBlanks();
    // The first word is a name just when a compound command follows it: "coproc W { a; }" is named
    // W, while in "coproc cat f" the cursor goes back and "cat" is the command.
    if (IsNameStart(Cur())) {
      std::size_t start = p_, i = p_;
      while (IsNameByte(Ch(i))) ++i;
      if (IsBlank(Ch(i))) {
        p_ = i;
        SkipBlanks();
        if (AtCompoundStart()) {
          c->name = std::string(src_.substr(start, i - start));
        } else {
          p_ = start;
        }
      }
    }
    Stmt body;
    if (!ParseCommandStmt(body)) return false;
    c->end = body.end;
    c->body.push_back(std::move(body));
    out = std::move(c);
    return true;
  }

  // ---- assignments and redirections ----

  bool AtAssign() const {
    std::size_t i = p_;
    if (!IsNameStart(Ch(i))) return false;
    while (IsNameByte(Ch(i))) ++i;
    if (Ch(i) == '[') {
      while (Ch(i) != ']') {
        // A delimiter, which includes the end of the text, before "]" means this is no subscript.
        // The test also stops the scan from running on without end.
        if (IsMeta(Ch(i))) return false;
        ++i;
      }
      ++i;
    }
    if (Ch(i) == '+') ++i;
    return Ch(i) == '=';
  }

  // Call it just after AtAssign has said yes. The scan for "]" has no end test and the step over
  // "=" is blind, so both depend on that check.
  bool ParseAssign(Assign& a) {
    a.pos = Off(p_);
    std::size_t start = p_;
    while (IsNameByte(Cur())) ++p_;
    if (Cur() == '[') {
      while (Cur() != ']') ++p_;
      ++p_;
    }
    // A subscript stays part of the name: "a[1]+=x" has the name "a[1]", append set and the value
    // x.
    a.name = std::string(src_.substr(start, p_ - start));
    if (Cur() == '+') {
      a.append = true;
      ++p_;
    }
    ++p_;
    // Gives an empty value such as "A=" a position as well, since ReadWord isn't called for it.
    a.value.pos = a.value.end = Off(p_);
    if (Cur() == '(') {
      Nest nest(*this);
      if (!nest) return false;
      a.array = true;
      ++p_;
      for (;;) {
        if (!SkipNewlines()) return false;
        if (Cur() == ')') {
          ++p_;
          break;
        }
        if (Cur() == kEnd) return Fail("unfinished array");
        if (IsMeta(Cur())) return Fail("unexpected token in an array");
        Word w;
        if (!ReadWord(w, false)) return false;
        a.elems.push_back(std::move(w));
      }
    } else if (!IsMeta(Cur())) {
      if (!ReadWord(a.value, false)) return false;
    }
    a.end = Off(p_);
    return true;
  }

  bool AtRedirect() const {
    std::size_t i = p_;
    while (IsDigit(Ch(i))) ++i;
    int c = Ch(i);
    // With "(" behind it the sign opens a process substitution, which is part of a word.
    if (c == '<' || c == '>') return Ch(i + 1) != '(';
    // This form takes no descriptor number, so digits before the "&" rule it out.
    return i == p_ && c == '&' && Ch(i + 1) == '>';
  }

  // Expects AtRedirect to have said yes. "2>&1" gives the descriptor "2", the operator kDupOut and
  // the word "1"; without digits the descriptor text is empty.
  bool ParseRedirect(std::vector<Redirect>& out) {
    Redirect r;
    r.pos = Off(p_);
    std::size_t start = p_;
    while (IsDigit(Cur())) ++p_;
    r.fd = std::string(src_.substr(start, p_ - start));
    // The first match wins, so a longer operator must stand before its own prefixes: "<<<" and
    // "<<-" before "<<", and that before "<".
    static constexpr std::pair<std::string_view, RedirOp> kOps[] = {
        {"&>>", RedirOp::kAppendAll}, {"&>", RedirOp::kOutAll},   {"<<<", RedirOp::kHerestring},
        {"<<-", RedirOp::kHeredocTabs}, {"<<", RedirOp::kHeredoc}, {"<>", RedirOp::kInOut},
        {"<&", RedirOp::kDupIn},      {"<", RedirOp::kIn},        {">>", RedirOp::kAppend},
        {">&", RedirOp::kDupOut},     {">|", RedirOp::kClobber},  {">", RedirOp::kOut},
    };
    for (const auto& [text, op] : kOps) {
      if (StartsWith(text)) {
        r.op = op;
        p_ += text.size();
        break;
      }
    }
    SkipBlanks();
    if (IsMeta(Cur())) return Fail("expected a redirection target");
    if (!ReadWord(r.word, false)) return false;
    // For a here-document this is the end of the delimiter word. The body has a range of its own,
    // further on in the text.
    r.end = r.word.end;
    if (r.op == RedirOp::kHeredoc || r.op == RedirOp::kHeredocTabs) {
      Pending pend;
      pend.quoted = false;
      pend.tabs = r.op == RedirOp::kHeredocTabs;
      // Works out the bare delimiter and whether a part of it was quoted: "\EOF" and "'E'OF" both
      // give EOF with quoted set. Quoting matters later, because such a body is taken as plain
      // text without expansions.
      for (const WordPart& part : r.word.parts) {
        if (part.kind == PartKind::kLit) {
          for (std::size_t i = 0; i < part.text.size(); ++i) {
            if (part.text[i] == '\\' && i + 1 < part.text.size()) {
              pend.quoted = true;
              ++i;
            }
            pend.delim += part.text[i];
          }
        } else if (part.kind == PartKind::kSglQuoted) {
          pend.quoted = true;
          pend.delim += part.text;
        } else if (part.kind == PartKind::kDblQuoted) {
          pend.quoted = true;
          for (const WordPart& inner : part.parts) pend.delim += inner.text;
        } else {
          // A delimiter holding an expansion or substitution has no fixed text to compare lines
          // with.
          return Fail("unsupported here-document delimiter");
        }
      }
      r.heredoc = std::make_unique<Word>();
      pend.body = r.heredoc.get();
      pending_.push_back(std::move(pend));
    }
    out.push_back(std::move(r));
    return true;
  }

  bool ReadHeredocs() {
    // The queue is emptied before reading, because a body can hold a command substitution with
    // here-documents of its own, and those are queued and read during this loop.
    std::vector<Pending> pend = std::move(pending_);
    pending_.clear();
    for (Pending& h : pend) {
      const std::size_t body_start = p_;
      // Stays like this when no line matches: a body without its delimiter runs to the end of the
      // text and is not an error.
      std::size_t body_end = end_;
      while (p_ < end_) {
        std::size_t line = p_;
        std::size_t e = line;
        while (e < end_ && src_[e] != '\n') ++e;
        // For "<<-" the leading tabs are skipped in the comparison alone. The body keeps its tabs,
        // so its offsets still fit the source.
        std::size_t cmp = line;
        if (h.tabs) {
          while (cmp < e && src_[cmp] == '\t') ++cmp;
        }
        p_ = e < end_ ? e + 1 : e;
        if (src_.substr(cmp, e - cmp) == h.delim) {
          body_end = line;
          break;
        }
      }
      Word& w = *h.body;
      w.pos = Off(body_start);
      w.end = Off(body_end);
      if (body_end == body_start) continue;
      if (h.quoted) {
        WordPart lit;
        lit.kind = PartKind::kLit;
        lit.pos = w.pos;
        lit.end = w.end;
        lit.text = std::string(src_.substr(body_start, body_end - body_start));
        w.parts.push_back(std::move(lit));
        continue;
      }
      // The body is parsed in place by narrowing the range to it, so an unclosed "${" can't run on
      // into the commands behind it. The cursor then resumes after the delimiter line.
      const std::size_t resume = p_, saved_end = end_;
      p_ = body_start;
      end_ = body_end;
      bool ok = ReadParts(w.parts, Mode::kHeredoc);
      end_ = saved_end;
      p_ = resume;
      if (!ok) return false;
    }
    return true;
  }

  void FlushHeredocs() {
    if (!pending_.empty()) ReadHeredocs();
  }

  // ---- words ----

  enum class Mode { kWord, kRegex, kDouble, kHeredoc };

  bool ReadWord(Word& w, bool regex) {
    w.pos = Off(p_);
    if (!ReadParts(w.parts, regex ? Mode::kRegex : Mode::kWord)) return false;
    w.end = Off(p_);
    // Happens when the cursor stands at a byte that ends a word, such as a ")" directly after
    // "=~".
    if (w.parts.empty()) return Fail("expected a word");
    return true;
  }

  // Reads the parts of a word (kWord, kRegex), of a double-quoted text up to its closing quote
  // (kDouble, which leaves the quote in place) or of a here-document body (kHeredoc).
  bool ReadParts(std::vector<WordPart>& parts, Mode mode) {
    // Plain bytes gather in lit until something structured begins. The flush then turns them into
    // one literal part, so "a$b" gives a literal and an expansion.
    std::string lit;
    std::size_t lit_start = 0;
    bool in_lit = false;
    int parens = 0;
    auto flush = [&] {
      if (!in_lit) return;
      WordPart part;
      part.kind = PartKind::kLit;
      part.pos = Off(lit_start);
      // The part ends at the cursor, so flush has to run before the cursor moves into the next
      // construct.
      part.end = Off(p_);
      part.text = std::move(lit);
      lit.clear();
      parts.push_back(std::move(part));
      in_lit = false;
    };
    // Takes n bytes exactly as they stand in the source. Escapes therefore remain in the literal
    // text, and whoever reads it has to undo them.
    auto add = [&](std::size_t n) {
      if (!in_lit) {
        in_lit = true;
        lit_start = p_;
      }
      lit.append(src_.substr(p_, n));
      p_ += n;
    };
    for (;;) {
      int c = Cur();
      if (c == kEnd) {
        if (mode == Mode::kDouble) return Fail("unclosed double quote");
        break;
      }
      if (mode == Mode::kWord && IsMeta(c)) {
        // "<(" and ">(" are the one case where a delimiter continues a word.
        if ((c == '<' || c == '>') && Ch(p_ + 1) == '(') {
          flush();
          WordPart part;
          if (!ReadSubst(part, PartKind::kProcSubst)) return false;
          parts.push_back(std::move(part));
          continue;
        }
        break;
      }
      if (mode == Mode::kRegex) {
        if (c == ' ' || c == '\t' || c == '\n') break;
        if (c == '(') ++parens;
        // Balanced parentheses belong to the pattern, and the first unmatched one ends it. In
        // "(a|b)" the count goes from 0 to 1 and back to 0, so its ")" is kept.
        if (c == ')' && parens-- == 0) break;
      }
      if (mode == Mode::kDouble && c == '"') break;
      if (c == '\\') {
        // Taking the next byte along keeps an escaped quote, dollar or blank from being
        // interpreted. A backslash at the very end is taken alone.
        add(Ch(p_ + 1) == kEnd ? 1 : 2);
        continue;
      }
      // Inside double quotes and here-document bodies, single quotes, "$'" and extended globs have
      // no special meaning. Backquotes and dollar expansions keep theirs, so they are handled for
      // the four modes alike.
      const bool unquoted = mode == Mode::kWord || mode == Mode::kRegex;
      if (c == '\'' && unquoted) {
        flush();
        std::size_t close = src_.find('\'', p_ + 1);
        // The search covers the whole text, so a quote found behind the current limit belongs to
        // something else and doesn't close this one.
        if (close == std::string_view::npos || close >= end_) return Fail("unclosed single quote");
        WordPart part;
        part.kind = PartKind::kSglQuoted;
        part.pos = Off(p_);
        part.text = std::string(src_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
        part.end = Off(p_);
        parts.push_back(std::move(part));
        continue;
      }
      if (c == '"' && unquoted) {
        flush();
        WordPart part;
        if (!ReadDouble(part, false)) return false;
        parts.push_back(std::move(part));
        continue;
      }
      if (c == '`') {
        flush();
        WordPart part;
        if (!ReadBackquote(part)) return false;
        parts.push_back(std::move(part));
        continue;
      }
      if (c == '$') {
        int n = Ch(p_ + 1);
        if (unquoted && n == '\'') {
          flush();
          WordPart part;
          if (!ReadAnsiC(part)) return false;
          parts.push_back(std::move(part));
          continue;
        }
        if (unquoted && n == '"') {
          flush();
          WordPart part;
          if (!ReadDouble(part, true)) return false;
          parts.push_back(std::move(part));
          continue;
        }
        if (n == '(' || n == '[' || n == '{' || IsNameByte(n) || n == '@' || n == '*' ||
            n == '#' || n == '?' || n == '$' || n == '!' || n == '-') {
          flush();
          WordPart part;
          if (!ReadDollar(part)) return false;
          parts.push_back(std::move(part));
          continue;
        }
        // A dollar sign with nothing expandable behind it is an ordinary character, as in "5$".
        add(1);
        continue;
      }
      if (unquoted && (c == '@' || c == '!' || c == '?' || c == '*' || c == '+') &&
          Ch(p_ + 1) == '(') {
        flush();
        WordPart part;
        if (!ReadExtGlob(part)) return false;
        parts.push_back(std::move(part));
        continue;
      }
      add(1);
    }
    flush();
    return true;
  }

  // Nested parts go into part.parts and part.text stays unset. dollar marks the $"..." form, whose
  // opening is two bytes long.
  bool ReadDouble(WordPart& part, bool dollar) {
    part.kind = PartKind::kDblQuoted;
    part.dollar = dollar;
    part.pos = Off(p_);
    p_ += dollar ? 2 : 1;
    if (!ReadParts(part.parts, Mode::kDouble)) return false;
    ++p_;  // the closing quote, which kDouble leaves in place
    part.end = Off(p_);
    return true;
  }

  bool ReadAnsiC(WordPart& part) {
    part.kind = PartKind::kSglQuoted;
    part.dollar = true;
    part.pos = Off(p_);
    std::size_t i = p_ + 2;
    for (;;) {
      int c = Ch(i);
      if (c == kEnd) return Fail("unclosed $' quote");
      if (c == '\\') {
        // Steps over the escaped byte so that "\'" doesn't close the quote. The escapes are not
        // decoded: $'a\'b' has the text a\'b.
        i += Ch(i + 1) == kEnd ? 1 : 2;
        continue;
      }
      if (c == '\'') break;
      ++i;
    }
    part.text = std::string(src_.substr(p_ + 2, i - p_ - 2));
    p_ = i + 1;
    part.end = Off(p_);
    return true;
  }

  // At "$" followed by "(", "[", "{", a name, a digit or a special parameter.
  bool ReadDollar(WordPart& part) {
    int n = Ch(p_ + 1);
    // Tested before the single parenthesis, which would otherwise take the arithmetic form for a
    // command substitution.
    if (n == '(' && Ch(p_ + 2) == '(') {
      Nest nest(*this);
      if (!nest) return false;
      part.kind = PartKind::kArithmExp;
      part.pos = Off(p_);
      p_ += 3;
      if (!ReadArith(part.text, part.parts, false)) return false;
      part.end = Off(p_);
      return true;
    }
    if (n == '(') return ReadSubst(part, PartKind::kCmdSubst);
    if (n == '[') {
      Nest nest(*this);
      if (!nest) return false;
      part.kind = PartKind::kArithmExp;
      part.pos = Off(p_);
      p_ += 2;
      if (!ReadArith(part.text, part.parts, true)) return false;
      part.end = Off(p_);
      return true;
    }
    if (n == '{') return ReadBraced(part);
    part.kind = PartKind::kParamExp;
    part.short_form = true;
    part.pos = Off(p_);
    // The text of a short expansion includes its dollar sign, as in "$HOME".
    std::size_t start = p_;
    ++p_;
    if (IsNameStart(Cur())) {
      while (IsNameByte(Cur())) ++p_;
    } else {
      // By shell rules just one digit belongs to the short form: "$10" is the expansion "$1"
      // followed by a literal 0.
      ++p_;  // a digit or a special parameter: one byte
    }
    part.text = std::string(src_.substr(start, p_ - start));
    part.end = Off(p_);
    return true;
  }

  // At "$(", "<(" or ">(": the inner program up to its ")".
  bool ReadSubst(WordPart& part, PartKind kind) {
    part.kind = kind;
    part.pos = Off(p_);
    p_ += 2;
    // The inside is parsed as real statements and not scanned for a parenthesis, so a ")" in a
    // quote or a case pattern doesn't end the substitution early.
    if (!ParseList(part.stmts, kStopNested)) return false;
    SkipBlanks();
    if (Cur() != ')') return Fail(kind == PartKind::kCmdSubst ? "unclosed $(" : "unclosed process substitution");
    ++p_;
    part.end = Off(p_);
    return true;
  }

  // After "((" or "$((" (or "$[" when bracket): the expression up to "))" (or "]").
  bool ReadArith(std::string& raw, std::vector<WordPart>& parts, bool bracket) {
    // raw gets the whole expression without its closing bytes. parts gets just the expansions and
    // quoted texts found in it, in order of appearance.
    const std::size_t start = p_;
    int depth = 0;
    for (;;) {
      int c = Cur();
      if (c == kEnd) return Fail("unclosed arithmetic");
      if (bracket ? c == '[' : c == '(') {
        ++depth;
        ++p_;
        continue;
      }
      if (bracket ? c == ']' : c == ')') {
        // Inner brackets are counted so that "$(( (1+2)*3 ))" ends at the last pair: the ")" after
        // 2 brings the depth from 1 to 0, and the next one is looked at as the end.
        if (depth > 0) {
          --depth;
          ++p_;
          continue;
        }
        if (bracket) {
          raw = std::string(src_.substr(start, p_ - start));
          ++p_;
          return true;
        }
        if (Ch(p_ + 1) != ')') return Fail("unexpected ) in arithmetic");
        raw = std::string(src_.substr(start, p_ - start));
        p_ += 2;
        return true;
      }
      if (c == '\\') {
        p_ += Ch(p_ + 1) == kEnd ? 1 : 2;
        continue;
      }
      WordPart part;
      // Forms such as "$?" and "$#" don't match, so they stay in raw and give no part.
      if (c == '$' && (Ch(p_ + 1) == '(' || Ch(p_ + 1) == '[' || Ch(p_ + 1) == '{' ||
                       IsNameByte(Ch(p_ + 1)))) {
        if (!ReadDollar(part)) return false;
      } else if (c == '`') {
        if (!ReadBackquote(part)) return false;
      } else if (c == '"') {
        if (!ReadDouble(part, false)) return false;
      } else {
        ++p_;
        continue;
      }
      parts.push_back(std::move(part));
    }
  }

  // Finds the matching "}" and gathers the expansions and quotes inside. The name and operator are
  // not taken apart: "${a:-${b}}" has its whole source as text and one inner part, "${b}".
  bool ReadBraced(WordPart& part) {
    Nest nest(*this);
    if (!nest) return false;
    part.kind = PartKind::kParamExp;
    part.pos = Off(p_);
    const std::size_t start = p_;
    p_ += 2;
    int depth = 1;
    for (;;) {
      int c = Cur();
      if (c == kEnd) return Fail("unclosed ${");
      if (c == '}') {
        ++p_;
        if (--depth == 0) break;
        continue;
      }
      if (c == '{') {
        ++depth;
        ++p_;
        continue;
      }
      if (c == '\\') {
        if (Ch(p_ + 1) == kEnd) return Fail("unclosed ${");
        // An escaped brace is skipped here and so doesn't change the depth.
        p_ += 2;
        continue;
      }
      WordPart inner;
      if (c == '\'') {
        std::size_t close = src_.find('\'', p_ + 1);
        if (close == std::string_view::npos || close >= end_) return Fail("unclosed single quote");
        inner.kind = PartKind::kSglQuoted;
        inner.pos = Off(p_);
        inner.text = std::string(src_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
        inner.end = Off(p_);
      } else if (c == '"') {
        if (!ReadDouble(inner, false)) return false;
      } else if (c == '`') {
        if (!ReadBackquote(inner)) return false;
      } else if (c == '$' && (Ch(p_ + 1) == '(' || Ch(p_ + 1) == '[' || Ch(p_ + 1) == '{' ||
                              IsNameByte(Ch(p_ + 1)))) {
        if (!ReadDollar(inner)) return false;
      } else {
        ++p_;
        continue;
      }
      part.parts.push_back(std::move(inner));
    }
    // Includes "${" and "}", unlike the text of an arithmetic expansion or extended glob, which
    // leaves the delimiters out.
    part.text = std::string(src_.substr(start, p_ - start));
    part.end = Off(p_);
    return true;
  }

  // Keeps the pattern as plain text without looking for expansions. "@(a|b)" has the text "a|b";
  // the operator before the parenthesis is not in it.
  bool ReadExtGlob(WordPart& part) {
    part.kind = PartKind::kExtGlob;
    part.pos = Off(p_);
    const std::size_t start = p_ + 2;
    p_ += 2;
    int depth = 1;
    for (;;) {
      int c = Cur();
      if (c == kEnd) return Fail("unclosed extended glob");
      if (c == '\\') {
        p_ += Ch(p_ + 1) == kEnd ? 1 : 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        // Quoted text is jumped over, so a parenthesis inside it isn't counted.
        std::size_t close = src_.find(static_cast<char>(c), p_ + 1);
        if (close == std::string_view::npos || close >= end_) return Fail("unclosed quote");
        p_ = close + 1;
        continue;
      }
      ++p_;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
    }
    part.text = std::string(src_.substr(start, p_ - 1 - start));
    part.end = Off(p_);
    return true;
  }

  // A backquoted substitution: its text, with the escapes of backquotes undone, is parsed as a
  // program of its own whose offsets map back into this text.
  bool ReadBackquote(WordPart& part) {
    part.kind = PartKind::kCmdSubst;
    part.backquote = true;
    part.pos = Off(p_);
    ++p_;
    std::string inner;
    std::vector<std::size_t> map;
    for (;;) {
      int c = Cur();
      if (c == kEnd) return Fail("unclosed backquote");
      if (c == '`') break;
      // Just these three escapes are undone; another backslash is copied and left for the inner
      // parse.
      if (c == '\\' && (Ch(p_ + 1) == '$' || Ch(p_ + 1) == '`' || Ch(p_ + 1) == '\\')) {
        inner += src_[p_ + 1];
        map.push_back(Off(p_));  // a word that starts here starts at the backslash
        p_ += 2;
        continue;
      }
      inner += src_[p_];
      // The stored offsets have been through Off already, so for backquotes nested in backquotes
      // they still point into the outermost text.
      map.push_back(Off(p_));
      ++p_;
    }
    // One entry more than inner has bytes, because ends and errors may lie at the end position.
    // For "`echo \$x`" inner has 7 bytes, the map is 1, 2, 3, 4, 5, 6, 8, and this adds 9.
    map.push_back(Off(p_));
    ++p_;
    part.end = Off(p_);
    // Starts from the current depth, so nesting through backquotes counts against the same limit.
    // It has its own here-document queue, which its ParseProgram empties before inner goes out of
    // scope.
    Parser sub(inner, &map, depth_);
    if (!sub.ParseProgram(part.stmts)) {
      if (err_.empty()) {
        // The position is copied without Off, since the inner parser has mapped it already.
        err_ = sub.err_;
        err_pos_ = sub.err_pos_;
      }
      return false;
    }
    return true;
  }

  std::string_view src_;
  std::size_t p_ = 0;
  // Usually the size of src_; ReadHeredocs lowers it while it parses a body and then puts it back.
  std::size_t end_;
  // Null for the outermost text, where an offset is its own position. Not owned, so it has to
  // outlive the parser.
  const std::vector<std::size_t>* map_;
  int depth_;
  std::string err_;
  std::size_t err_pos_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace

// Gives either the whole tree or one error with its byte offset; a tree that was only partly built
// is dropped on failure.
Result<File> Parse(std::string_view text) {
  File file;
  Parser p(text, nullptr, 0);
  if (!p.ParseProgram(file.stmts)) {
    return Fail(Errorf("offset {}: {}", p.error_pos(), p.error()));
  }
  return file;
}

}  // namespace yeld::shell
