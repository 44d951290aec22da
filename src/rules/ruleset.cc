#include "rules/ruleset.h"

#include <algorithm>

#include "project/hostfs.h"
#include "unicode/fold.h"
#include "userdirs/paths.h"

namespace yeld::rules {
namespace {

namespace hostfs = project::hostfs;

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
  if (r == "." || r == ".." || r.starts_with("../") || userdirs::IsAbsPath(*rel)) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= r.size()) {
    size_t j = r.find('/', i);
    if (j == std::string::npos) j = r.size();
    parts.push_back(r.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Prefix(const std::vector<std::string>& parts, size_t k) {
  std::string out;
  for (size_t i = 0; i < k; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

std::string Native(std::string rel) {
  if (Windows()) std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

// The winning rule for one relative path: the first negation that applies, else the last
// lifespan rule that applies.
const Rule* Decide(const std::vector<Rule>& rules, const std::string& rel, bool is_dir) {
  const Rule* winner = nullptr;
  for (const auto& r : rules) {
    if (r.DirOnly && !is_dir) continue;
    if (!r.Compiled.Matches(rel)) continue;
    if (r.Negate) return &r;
    winner = &r;
  }
  return winner;
}

bool StartsWithFold(const std::string& text, const std::string& prefix) {
  auto t = unicode::FoldedRunes(text), p = unicode::FoldedRunes(prefix);
  return t.size() >= p.size() && std::equal(p.begin(), p.end(), t.begin());
}

// Walks the tree below a folder without following links, deciding each entry; false as soon as
// a negation wins or the walk passes its limit.
Result<bool> WalkCollapsible(const Set& set, const std::string& abs, const std::string& rel,
                             size_t& count) {
  auto names = hostfs::ListNames(abs);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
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
      if (!deeper || !*deeper) return deeper;
    }
  }
  return true;
}

Result<bool> Collapsible(const Set& set, const std::string& rel) {
  bool any_negated = false;
  for (const auto& r : set.Rules) {
    if (!r.Negate) continue;
    any_negated = true;
    std::string_view p = r.Pattern;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.find('/') == std::string_view::npos) continue;
    std::string lp = detail::LiteralPrefix(r.Pattern);
    std::string folder = rel + "/";
    if (StartsWithFold(lp, folder) || StartsWithFold(folder, lp)) return false;
  }
  if (!any_negated) return true;
  std::string abs = userdirs::JoinPath(set.Base, Native(rel));
  auto kind = hostfs::Lstat(abs);
  if (!kind) return Fail(kind.error());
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
  static const std::string text = BuildBuiltin();
  return text;
}

Result<std::optional<Match>> Set::MatchPath(std::string_view path, bool is_dir) const {
  if (Base.empty()) return std::optional<Match>();
  auto parts = Components(Base, path);
  if (!parts) return std::optional<Match>();
  for (size_t k = 1; k <= parts->size(); ++k) {
    std::string prefix = Prefix(*parts, k);
    bool folder = k < parts->size() || is_dir;
    const Rule* r = Decide(Rules, prefix, folder);
    if (!r) continue;
    if (r->Negate) return std::optional<Match>();
    if (folder) {
      auto whole = Collapsible(*this, prefix);
      if (!whole) return Fail(whole.error());
      if (*whole) return std::optional<Match>(Match{userdirs::JoinPath(Base, Native(prefix)), r->Lifespan, *r});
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
  for (size_t k = 1; k <= parts->size(); ++k) {
    const Rule* r = Decide(Rules, Prefix(*parts, k), k < parts->size() || is_dir);
    if (r && r->Negate) return true;
  }
  if (!is_dir) return false;
  auto whole = Collapsible(*this, Prefix(*parts, parts->size()));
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
  if (status == "missing-trusted") {
    out.err = Error(
        "previously trusted .yeldrules is missing; automatic registration paused until yeld "
        "untrust or reviewed rules are restored and trusted");
    return out;
  }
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
    out.Set.Rules.insert(out.Set.Rules.end(), own->begin(), own->end());
  }
  return out;
}

}  // namespace yeld::rules
