/*
 * Decides which rule applies to a path below a base folder, and builds the rule set from the
 * built-in rules and a project's own file. MatchPath and Protects split the path into components,
 * match all its prefixes at once through Prefixes and go from the outermost folder inward. When a
 * lifespan rule wins for a folder, Collapsible decides whether the folder can be taken whole,
 * walking the disk if negated rules leave that open. Load asks the trust store first, and the
 * status it gets decides whether the project's rules are added, left out or replaced by an error.
 */
#include "rules/ruleset.h"

#include <algorithm>
#include <functional>

#include "project/hostfs.h"
#include "unicode/fold.h"
#include "userdirs/paths.h"

namespace yeld::rules {
namespace {

namespace hostfs = project::hostfs;

// Produces text in the rules file syntax, which Load passes through the same Parse as a project's
// file. An entry with an empty second part is a negation and gets no lifespan.
std::string BuildBuiltin() {
  struct Line {
    const char* pattern;  // nullptr for a comment
    const char* rest;
  };
  const Line lines[] = {
      {nullptr, "Built-in rules: artefacts AI agents commonly leave behind."},
      {".playwright-mcp/", "1d"}, {".playwright-cli/", "1d"}, {"test-results/", "3d"},
      {"playwright-report/", "3d"}, {"*.log", "3d"}, {"*.tmp", "1d"},
      {nullptr, "Backups left when editing a file: kept a week as a way back."},
      {"*.bak", "7d"}, {"*.bak.*", "7d"}, {"*.bak-*", "7d"}, {"*.bak_*", "7d"}, {"*.orig", "7d"},
      {"*.rej", "7d"}, {"*.old", "7d"}, {"*.backup", "7d"}, {"*~", "7d"},
      {nullptr, "LevelDB keeps its previous log as LOG.old; it is a database's, not an edit's."},
      {"!LOG.old", ""},
  };
  std::string text;
  for (const auto& l : lines) {
    if (!l.pattern) {
      text += fmt::format("# {}\n", l.rest);
    } else if (*l.rest == '\0') {
      text += fmt::format("{}\n", l.pattern);
    } else {
      // The padding is also the separator. The longest pattern here has 18 characters, leaving
      // four blanks; one of 22 or more would run into its lifespan.
      text += fmt::format("{:<22}{}\n", l.pattern, l.rest);
    }
  }
  return text;
}

bool Windows() { return userdirs::Separator() == '\\'; }

// The components of the path relative to the base, or none when it lies outside.
std::optional<std::vector<std::string>> Components(const std::string& base, std::string_view path) {
  auto rel = userdirs::RelPath(base, path);
  if (!rel) return std::nullopt;
  std::string r = *rel;
  if (Windows()) std::replace(r.begin(), r.end(), '\\', '/');
  // The base itself has no components. The test is for `../` and not for two dots alone, so a name
  // such as `..cache` still counts as inside.
  if (r == "." || r == ".." || r.starts_with("../") || userdirs::IsAbsPath(*rel)) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes r.size() so that the last component is handled by the same step: for `a/b`,
  // i goes 0, 2, 4.
  while (i <= r.size()) {
    size_t j = r.find('/', i);
    if (j == std::string::npos) j = r.size();
    parts.push_back(r.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Native(std::string rel) {
  if (Windows()) std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

// The winning rule for one relative path: the first negation that applies, else the last
// lifespan rule that applies. `matches`, when given, tells whether each rule's pattern matches.
const Rule* Decide(const std::vector<Rule>& rules, const std::string& rel, bool is_dir,
                   const std::function<bool(size_t)>& matches = nullptr) {
  const Rule* winner = nullptr;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.DirOnly && !is_dir) continue;
    if (!(matches ? matches(i) : r.Compiled.Matches(rel))) continue;
    // A negation wins over lifespan rules before and after it, so the search can stop. Lifespan
    // rules overwrite one another, so a later `*.log 7d` beats an earlier `*.log 3d`.
    if (r.Negate) return &r;
    winner = &r;
  }
  return winner;
}

// Every prefix of one relative path (its first k components, k from 1), decided together: each
// rule reads the whole path once instead of once per prefix, which for a path thousands of
// folders deep costs the square of its length.
struct Prefixes {
  // For the components a, b and c this is `a/b/c` with ends 1, 3 and 5, increasing as MatchesAt
  // requires.
  std::string whole;
  std::vector<size_t> ends;  // of each prefix in whole
  std::vector<std::vector<bool>> matched;  // by rule, then by prefix

  Prefixes(const std::vector<Rule>& rules, const std::vector<std::string>& parts) {
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k) whole.push_back('/');
      whole += parts[k];
      ends.push_back(whole.size());
    }
    for (const auto& r : rules) matched.push_back(r.Compiled.MatchesAt(whole, ends));
  }
  // Prefix k (1-based), and the rule that wins for it.
  std::string Prefix(size_t k) const { return whole.substr(0, ends[k - 1]); }
  // Must be given the same rules, in the same order, as the constructor, because matched is
  // indexed by rule position.
  const Rule* Decide(const std::vector<Rule>& rules, size_t k, bool is_dir) const {
    // The path is left empty because the callback supplies the answers. The qualified name is
    // needed, as this member hides the free function.
    return rules::Decide(rules, {}, is_dir, [&](size_t i) { return matched[i][k - 1]; });
  }
};

bool StartsWithFold(const std::string& text, const std::string& prefix) {
  // Compared as folded runes, because pattern matching ignores case too.
  auto t = unicode::FoldedRunes(text), p = unicode::FoldedRunes(prefix);
  return t.size() >= p.size() && std::equal(p.begin(), p.end(), t.begin());
}

// Walks the tree below a folder without following links, deciding each entry; false as soon as
// a negation wins or the walk passes its limit.
Result<bool> WalkCollapsible(const Set& set, const std::string& abs, const std::string& rel,
                             size_t& count) {
  auto names = hostfs::ListNames(abs);
  if (!names) return Fail(names.error());
  // A fixed order makes the outcome independent of how the file system lists names when a
  // negation, an error or the limit could each come first.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    // The count is shared by the whole recursion. Passing the limit is no error: the folder just
    // is not taken whole.
    if (++count > set.CollapseWalkLimit) return false;
    std::string child = userdirs::JoinPath(abs, name);
    std::string child_rel = rel + "/" + name;
    auto kind = hostfs::Lstat(child);
    if (!kind) return Fail(kind.error());
    bool dir = *kind == hostfs::Kind::Directory;
    const Rule* r = Decide(set.Rules, child_rel, dir);
    if (r && r->Negate) return false;
    if (dir) {
      auto deeper = WalkCollapsible(set, child, child_rel, count);
      // Passes an error or a false straight up, which ends the walk at every level.
      if (!deeper || !*deeper) return deeper;
    }
  }
  return true;
}

// Tells whether a folder can be treated as one entry, with nothing below it protected. The pattern
// texts are compared first, and the disk is read if they do not settle it.
Result<bool> Collapsible(const Set& set, const std::string& rel) {
  bool any_negated = false;
  for (const auto& r : set.Rules) {
    if (!r.Negate) continue;
    any_negated = true;
    std::string_view p = r.Pattern;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    // A negation without an inner slash can match at any depth, so its text rules nothing out and
    // the walk has to decide.
    if (p.find('/') == std::string_view::npos) continue;
    std::string lp = detail::LiteralPrefix(r.Pattern);
    std::string folder = rel + "/";
    if (StartsWithFold(lp, folder) || StartsWithFold(folder, lp)) return false;
  }
  if (!any_negated) return true;
  std::string abs = userdirs::JoinPath(set.Base, Native(rel));
  auto kind = hostfs::Lstat(abs);
  if (!kind) return Fail(kind.error());
  // A missing path, or one that is not a folder, has nothing below it to protect.
  if (*kind == hostfs::Kind::Missing) return true;
  size_t count = 1;  // the folder itself
  if (*kind != hostfs::Kind::Directory) return true;
  return WalkCollapsible(set, abs, rel, count);
}

}  // namespace

namespace detail {
std::string LiteralPrefix(std::string_view pattern) {
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  size_t wild = pattern.find_first_of("*?[\\");
  if (wild == std::string_view::npos) {
    if (pattern.ends_with('/')) pattern.remove_suffix(1);
    return std::string(pattern) + "/";
  }
  return std::string(pattern.substr(0, wild));
}
}  // namespace detail

std::string_view BuiltinText() {
  // Built on first use and kept for the life of the program, so the returned view stays valid.
  static const std::string text = BuildBuiltin();
  return text;
}

Result<std::optional<Match>> Set::MatchPath(std::string_view path, bool is_dir) const {
  if (Base.empty()) return std::optional<Match>();
  auto parts = Components(Base, path);
  if (!parts) return std::optional<Match>();
  Prefixes decided(Rules, *parts);
  for (size_t k = 1; k <= parts->size(); ++k) {
    // Each prefix but the last must be a folder; for the last one the caller's word is taken.
    bool folder = k < parts->size() || is_dir;
    const Rule* r = decided.Decide(Rules, k, folder);
    if (!r) continue;
    // A negation on an outer folder covers all below it, so deeper rules are not consulted.
    if (r->Negate) return std::optional<Match>();
    if (folder) {
      std::string prefix = decided.Prefix(k);
      auto whole = Collapsible(*this, prefix);
      if (!whole) return Fail(whole.error());
      // The match names the outermost folder that can be taken whole, not the path asked about:
      // for `test-results/a/x.log` it is `test-results`.
      if (*whole) return std::optional<Match>(Match{userdirs::JoinPath(Base, Native(prefix)), r->Lifespan, *r});
      // Something below may be protected, so deeper folders and finally the path itself get their
      // own decision.
      continue;
    }
    return std::optional<Match>(Match{std::string(path), r->Lifespan, *r});
  }
  return std::optional<Match>();
}

Result<bool> Set::Protects(std::string_view path, bool is_dir) const {
  if (Base.empty()) return false;
  auto parts = Components(Base, path);
  if (!parts) return false;
  Prefixes decided(Rules, *parts);
  for (size_t k = 1; k <= parts->size(); ++k) {
    const Rule* r = decided.Decide(Rules, k, k < parts->size() || is_dir);
    if (r && r->Negate) return true;
  }
  // A folder also counts as protected when it cannot be taken whole, which includes a walk that
  // passed its limit.
  if (!is_dir) return false;
  auto whole = Collapsible(*this, decided.whole);
  if (!whole) return Fail(whole.error());
  return !*whole;
}

Loaded Load(std::string_view root, const TrustStore& store) {
  auto builtin = Parse(BuiltinText(), "builtin");
  Loaded out;
  std::string base(root);
  std::string file = userdirs::JoinPath(root, ".yeldrules");
  Checked checked = store.Check(file);
  out.State = checked.State;
  // The built-in rules still apply when the check fails, and the error is returned along with
  // them.
  if (checked.err) {
    out.Set = Set{base, *builtin};
    out.err = checked.err;
    return out;
  }
  const std::string& status = checked.State.Status;
  if (status == "absent") {
    out.Set = Set{base, *builtin};
    return out;
  }
  // Here, and on the two error returns below, Set is left at its default, so not even the built-in
  // rules are loaded.
  if (status == "missing-trusted") {
    out.err = Error(
        "previously trusted .yeldrules is missing; automatic registration paused until yeld "
        "untrust or reviewed rules are restored and trusted");
    return out;
  }
  // Parsed before the changed status is looked at, so a changed file with a mistake reports the
  // mistake and its line.
  auto own = Parse(checked.State.Content(), checked.State.Path);
  if (!own) {
    out.err = Error(own.error().Message() +
                        "; automatic registration paused; fix .yeldrules, then run yeld trust",
                    {own.error()});
    return out;
  }
  if (status == "changed") {
    out.err = Error(".yeldrules changed; automatic registration paused until yeld trust");
    return out;
  }
  out.Set = Set{base, *builtin};
  if (status == "trusted" || status == "env-override") {
    // Appended after the built-in rules, so the project's lifespans win over them, while a
    // built-in negation still holds. With other statuses the file's rules are left out without an
    // error.
    out.Set.Rules.insert(out.Set.Rules.end(), own->begin(), own->end());
  }
  return out;
}

}  // namespace yeld::rules
