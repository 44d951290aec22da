// A project's rule set: the built-in rules followed by its own .yeldrules when the trust record
// allows them, and how the set decides a path's lifespan or protection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rules/rules.h"
#include "rules/trust.h"

namespace yeld::rules {

// The most entries a folder's walk visits, the folder included, before the folder counts as
// possibly protected.
inline constexpr size_t kCollapseWalkLimit = 20000;

struct Set {
  std::string Base;  // the project root the rules are relative to
  std::vector<Rule> Rules;
  size_t CollapseWalkLimit = kCollapseWalkLimit;

  struct Match {
    std::string Unit;  // the path, or the folder closest to the root registered as a whole
    Duration Lifespan{0};
    rules::Rule Rule;
  };
  // The lifespan a path gets, if any. A lifespan rule matching a folder that holds nothing
  // protected registers the folder as a whole.
  Result<std::optional<Match>> MatchPath(std::string_view path, bool is_dir) const;
  // Whether the rules protect the path, or (for a folder) something that may lie inside it.
  Result<bool> Protects(std::string_view path, bool is_dir) const;
};

using Match = Set::Match;

// The built-in rules text (source "builtin").
std::string_view BuiltinText();

struct Loaded {
  rules::Set Set;
  FileState State;
  Error err;
};
// The rule set of the project at root. On an error automatic registration must pause; the set
// is then empty (matching nothing), or the built-in rules when only reading the trust failed.
Loaded Load(std::string_view root, const TrustStore& store);

namespace detail {
std::string LiteralPrefix(std::string_view pattern);
}  // namespace detail

}  // namespace yeld::rules
