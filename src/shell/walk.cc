/*
 * Walks the tree by mutual recursion from statements to commands, words and parts, and back to
 * statements through substitutions. Each helper calls the visitor on a node before descending, and
 * returns false as soon as a visit or a deeper helper does, which carries a stop up to Walk or
 * ForEachCall.
 */
#include "shell/walk.h"

namespace yeld::shell {
namespace {

bool WalkStmt(const Stmt& s, Visitor& v);
bool WalkWord(const Word& w, Visitor& v);

bool WalkStmts(const StmtList& list, Visitor& v) {
  for (const Stmt& s : list) {
    if (!WalkStmt(s, v)) return false;
  }
  return true;
}

bool WalkPart(const WordPart& p, Visitor& v) {
  if (!v.VisitPart(p)) return false;
  for (const WordPart& inner : p.parts) {
    if (!WalkPart(inner, v)) return false;
  }
  return WalkStmts(p.stmts, v);
}

bool WalkParts(const std::vector<WordPart>& parts, Visitor& v) {
  for (const WordPart& p : parts) {
    if (!WalkPart(p, v)) return false;
  }
  return true;
}

bool WalkWord(const Word& w, Visitor& v) { return v.VisitWord(w) && WalkParts(w.parts, v); }

bool WalkWords(const std::vector<Word>& words, Visitor& v) {
  for (const Word& w : words) {
    if (!WalkWord(w, v)) return false;
  }
  return true;
}

// Needs no switch on the kind: the lists a kind does not use are empty and cost nothing.
// Conditions come before bodies to keep the order of the text.
bool WalkCommand(const Command& c, Visitor& v) {
  if (!v.VisitCommand(c)) return false;
  for (const Assign& a : c.assigns) {
    if (!WalkWord(a.value, v) || !WalkWords(a.elems, v)) return false;
  }
  // Only the matched word is taken from args here; the patterns are reached through the items
  // below.
  if (c.kind == CmdKind::kCase && !c.args.empty()) {
    if (!WalkWord(c.args.front(), v)) return false;
  } else if (!WalkWords(c.args, v)) {
    return false;
  }
  if (!WalkParts(c.arith, v) || !WalkStmts(c.operands, v) || !WalkStmts(c.cond, v)) return false;
  for (const IfClause& clause : c.clauses) {
    if (!WalkStmts(clause.cond, v) || !WalkStmts(clause.then, v)) return false;
  }
  for (const CaseItem& item : c.items) {
    if (!WalkWords(item.patterns, v) || !WalkStmts(item.body, v)) return false;
  }
  return WalkStmts(c.body, v) && WalkStmts(c.else_body, v);
}

bool WalkStmt(const Stmt& s, Visitor& v) {
  if (!v.VisitStmt(s)) return false;
  if (s.cmd && !WalkCommand(*s.cmd, v)) return false;
  // Redirections follow the command even when written before it.
  for (const Redirect& r : s.redirs) {
    if (!WalkWord(r.word, v)) return false;
    if (r.heredoc && !WalkWord(*r.heredoc, v)) return false;
  }
  return true;
}

class CallVisitor : public Visitor {
 public:
  explicit CallVisitor(const std::function<bool(const Command&)>& fn) : fn_(fn) {}
  // Other kinds return true, so the walk still descends into them.
  bool VisitCommand(const Command& c) override { return c.kind != CmdKind::kCall || fn_(c); }

 private:
  // Held by reference, so the function must outlive the visitor; ForEachCall keeps both alive for
  // the whole walk.
  const std::function<bool(const Command&)>& fn_;
};

}  // namespace

bool Walk(const StmtList& stmts, Visitor& visitor) { return WalkStmts(stmts, visitor); }

bool ForEachCall(const StmtList& stmts, const std::function<bool(const Command&)>& fn) {
  CallVisitor v(fn);
  return WalkStmts(stmts, v);
}

}  // namespace yeld::shell
