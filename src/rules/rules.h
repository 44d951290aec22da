// Rules files (.yeldrules): which of the paths an agent leaves behind in a project get a
// lifespan and which are protected. One rule per line: `pattern lifespan`, `!pattern` or
// `pattern off`; `#` starts a comment at the start of a line or after a blank.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "rules/pattern.h"

namespace yeld::rules {

using Duration = std::chrono::nanoseconds;

struct Rule {
  std::string Source;   // the rules file's path, or "builtin"
  int Line = 0;         // from 1
  std::string Pattern;  // as written, without a leading `!`
  bool Negate = false;  // protects what it matches
  bool DirOnly = false; // the pattern ended with `/`
  Duration Lifespan{0}; // 0 for every negated rule
  rules::Pattern Compiled;
};

// The rule's machine-readable form: source, line, pattern, negate, dirOnly, lifespan (an
// integer count of nanoseconds), the last three left out when false or 0.
nlohmann::ordered_json RuleJSON(const Rule& rule);

// The error of every parse failure. Its text is "source:line: cause".
struct ParseError {
  std::string Source;
  int Line = 0;      // 1 for an encoding failure, 0 for a read failure
  std::string Kind;  // "encoding", "read", "syntax", "lifespan" or "pattern"
  Error Cause;

  std::string Message() const;
  std::vector<Error> Causes() const { return {Cause}; }
};

// The rules of a whole text in file order, or the first ParseError (and no rules).
Result<std::vector<Rule>> Parse(std::string_view text, std::string_view source);

// The bound on a rules file and on the trust store: both are read whole.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// A rules file's whole text; nullopt when the file does not exist. Only a regular file (a link
// to one is followed) within kMaxFileBytes is read; anything else is an error naming the file.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// The lifespan of a rule: "off" and "never" (any case) give 0.
Result<Duration> RuleLifespan(std::string_view text);

}  // namespace yeld::rules
