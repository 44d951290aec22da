// The pattern language of rules files, compiled to a small automaton of our own and matched by
// simulating every state at once, so matching is linear in the path's length whatever the
// pattern: rules files come from projects an agent can write, and no backtracking engine may see
// them.
//
// A pattern is matched, ignoring case, against the whole of a path relative to the rule set's
// base, written with `/`. A pattern holding `/` is anchored at the base (one leading `/`
// dropped); any other matches the last components at any depth. `**/` is zero or more whole
// folders, a final `/**` everything below a folder, `**` any characters, `*` any characters
// within a component, `?` one character other than `/`, `[...]` a class (`!` or `^` negates it;
// it never matches `/`), and `\` escapes the next character.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace yeld::rules {

class Pattern {
 public:
  Pattern() = default;
  // Compiles a pattern (without its trailing `/`). Errors carry the causes a rules file reports:
  // "unclosed [ in pattern %q" and the class parser's messages.
  static Result<Pattern> Compile(std::string_view pattern);

  // Whether the whole relative path matches.
  bool Matches(std::string_view path) const;
  // Whether the path's first ends[k] bytes match, for each of the increasing ends, in one pass
  // over the path: the prefixes of one path are decided together.
  std::vector<bool> MatchesAt(std::string_view path, const std::vector<size_t>& ends) const;
  // The expression the pattern stands for, in the usual regular-expression notation (for
  // messages and tests).
  const std::string& Expression() const { return expr_; }
  bool Valid() const { return prog_ != nullptr; }

  struct Program;

 private:
  std::shared_ptr<const Program> prog_;
  std::string expr_;
};

}  // namespace yeld::rules
