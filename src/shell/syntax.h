// The syntax tree of a Bash-dialect command text, as the shell would read it without running
// anything. Every node carries the byte offsets of its text in the parsed input ([pos, end)), so
// callers can splice replacements into the original command. Lists, pipelines and the clauses of
// an if or case are kept flat, so the depth of the tree grows only with real nesting, which the
// parser bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yeld::shell {

struct Stmt;
using StmtList = std::vector<Stmt>;

enum class PartKind : std::uint8_t {
  kLit,        // unquoted literal text; `text` is raw, backslash escapes included
  kSglQuoted,  // '...' or $'...'; `text` is what stands between the quotes
  kDblQuoted,  // "..." or $"..."; `parts` are the parts inside
  kParamExp,   // $name, $1, $? (short) or ${...}; `text` is the raw text; `parts` hold the
               // expansions found inside the braces
  kCmdSubst,   // $(...) or `...`; `stmts` is the inner program
  kArithmExp,  // $((...)) or $[...]; `text` is the raw expression, `parts` its expansions
  kProcSubst,  // <(...) or >(...); `stmts` is the inner program
  kExtGlob,    // @(...), !(...), ?(...), *(...), +(...); `text` is the raw pattern
};

struct WordPart {
  PartKind kind = PartKind::kLit;
  std::size_t pos = 0;  // first byte of the part (its quote, "$" or backtick included)
  std::size_t end = 0;  // one past its last byte
  std::string text;
  bool dollar = false;      // $'...' or $"..."
  bool short_form = false;  // kParamExp written without braces
  bool backquote = false;   // kCmdSubst written with backticks
  std::vector<WordPart> parts;
  StmtList stmts;
};

struct Word {
  std::vector<WordPart> parts;
  std::size_t pos = 0;
  std::size_t end = 0;
};

// NAME=value, NAME+=value, NAME[index]=value or NAME=(elements).
struct Assign {
  std::string name;  // with its index, if any, as written
  bool append = false;
  bool array = false;
  Word value;                // empty for an array
  std::vector<Word> elems;   // for an array
  std::size_t pos = 0;
  std::size_t end = 0;
};

enum class RedirOp : std::uint8_t {
  kIn,          // <
  kOut,         // >
  kAppend,      // >>
  kInOut,       // <>
  kDupIn,       // <&
  kDupOut,      // >&
  kClobber,     // >|
  kHeredoc,     // <<
  kHeredocTabs, // <<-
  kHerestring,  // <<<
  kOutAll,      // &>
  kAppendAll,   // &>>
};

struct Redirect {
  RedirOp op = RedirOp::kOut;
  std::string fd;  // the number written before the operator, if any
  Word word;       // the target, or the delimiter of a here-document
  // The body of a here-document (one literal part when the delimiter was quoted).
  std::unique_ptr<Word> heredoc;
  std::size_t pos = 0;
  std::size_t end = 0;
};

enum class CmdKind : std::uint8_t {
  kCall,      // a simple command: assigns, then args (the command word first)
  kDecl,      // declare, local, export, readonly or typeset: args as for kCall
  kBinary,    // operands joined by ops, all of one precedence (&& and ||, or | and |&)
  kSubshell,  // ( body )
  kBlock,     // { body; }
  kIf,        // clauses (condition, then-body) in order, then else_body
  kWhile,     // while or until (until set): cond, body
  kFor,       // for or select: name, in-words (args, has_in), body; or c_style with raw header
  kCase,      // case args[0] in items esac
  kFunc,      // name, body holds the one body statement
  kArith,     // (( raw )), expansions in arith
  kTest,      // [[ args ]]
  kTime,      // time [-p] body (body holds the timed statement, if any)
  kCoproc,    // coproc [name] body (one statement)
};

enum class BinOp : std::uint8_t { kAndIf, kOrIf, kPipe, kPipeAll };

struct CaseItem {
  std::vector<Word> patterns;
  StmtList body;
  std::string op;  // ";;", ";&", ";;&", or empty before esac
  std::size_t pos = 0;
  std::size_t end = 0;
};

struct IfClause {
  StmtList cond;
  StmtList then;
};

struct Command {
  CmdKind kind = CmdKind::kCall;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::vector<Assign> assigns;
  std::vector<Word> args;
  StmtList operands;
  std::vector<BinOp> ops;
  StmtList cond;
  StmtList body;
  std::vector<IfClause> clauses;
  StmtList else_body;
  std::vector<CaseItem> items;
  std::string name;
  bool until = false;
  bool select = false;
  bool has_in = false;
  bool c_style = false;
  bool posix_time = false;  // time -p
  std::string raw;
  std::vector<WordPart> arith;
};

struct Stmt {
  std::unique_ptr<Command> cmd;  // absent for a statement of redirections alone
  std::vector<Redirect> redirs;
  bool negated = false;
  bool background = false;
  std::size_t pos = 0;
  std::size_t end = 0;
};

struct File {
  StmtList stmts;
};

}  // namespace yeld::shell
