// A parser of Bash-dialect command texts: the whole text at once, into the tree of syntax.h, or an
// error. It reads quoting, parameter, command and process substitution, arithmetic, here-
// documents, subshells, groups, pipelines, lists, if, while, until, for, select, case, [[ ]],
// (( )), time, coproc and function definitions. Aliases are not expanded and comments are not
// kept. Work is linear in the text; nesting deeper than kMaxNesting is refused rather than
// followed, so hostile input cannot exhaust the stack.
#pragma once

#include <string_view>

#include "errors/error.h"
#include "shell/syntax.h"

namespace yeld::shell {

// How many constructs (lists, substitutions, expansions, compound commands) may be nested.
inline constexpr int kMaxNesting = 512;

// Parses a whole text. An error's message names the byte offset where the parser stopped.
Result<File> Parse(std::string_view text);

}  // namespace yeld::shell
