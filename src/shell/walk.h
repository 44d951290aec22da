// A depth-first walk over a syntax tree, parents before children and in the order of the text,
// that reaches every node: commands inside substitutions, subshells, pipelines, lists, functions
// and here-documents included. Any visit may cut the walk short.
#pragma once

#include <functional>

#include "shell/syntax.h"

namespace yeld::shell {

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Each returns false to stop the whole walk at once.
  virtual bool VisitStmt(const Stmt&) { return true; }
  virtual bool VisitCommand(const Command&) { return true; }
  virtual bool VisitWord(const Word&) { return true; }
  virtual bool VisitPart(const WordPart&) { return true; }
};

// False when a visit stopped the walk.
bool Walk(const StmtList& stmts, Visitor& visitor);

// Visits every simple command (kCall) in walk order until fn returns false.
bool ForEachCall(const StmtList& stmts, const std::function<bool(const Command&)>& fn);

}  // namespace yeld::shell
