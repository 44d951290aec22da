#include "core/lifecycle/resurrect/resurrect_lookup.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/fs/parallel.h"
#include "core/lifecycle/model/references.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

bool hasBurial(const ledger::State& matches, int64_t id) { return matches.BurialIndex(id) >= 0; }

}  // namespace

void resurrectionCandidates::add(const ledger::Burial& burial) {
  ledger::Burial& slim = matches.Burials.emplace_back();
  slim.ID = burial.ID;
  slim.Path = burial.Path;
  slim.IsDir = burial.IsDir;
  slim.BuriedAt = burial.BuriedAt;
  burials.push_back(&burial);
}

void resurrectionCandidates::addLeftover(const ledger::Burial& burial) {
  leftovers.push_back(burial);
  add(leftovers.back());
}

void resurrectionCandidates::addUnverified(const ledger::State& state, const PendingGrave& grave) {
  std::optional<ledger::Burial> burial = grave.Burial;
  const int64_t number = grave.Number();
  for (const auto& cleanup : state.RestoreCleanups) {
    if (cleanup.Burial.ID == number) {
      burial = cleanup.Burial;
      break;
    }
  }
  if (burial) {
    unverified[burial->ID] = grave.Error;
    if (!hasBurial(matches, burial->ID)) addLeftover(*burial);
    return;
  }
  if (number > 0 && hasBurial(matches, number)) unverified[number] = grave.Error;
}

Error checkResurrectionScan(const Service& s, const std::string& reference,
                            const std::vector<PendingGrave>& graves) {
  auto path = referencePath(s, reference);
  if (!path) return path.error();
  const std::string root = graveyardRoot(s, *path);
  for (const auto& grave : graves) {
    if (grave.root.empty() || !pathcheck::SamePath(grave.root, root)) continue;
    return Errorf("scan graveyard for {}; retry later or use an ID: {}", reference, grave.Error);
  }
  return Error();
}

namespace {

// The ASCII lower-case last name of the path made absolute and cleaned as path matching does;
// nullopt where it cannot be made absolute (such a path matches nothing).
std::optional<std::string> nameKey(std::string_view path) {
  auto abs = pathutil::Abs(path);
  if (!abs) return std::nullopt;
  std::string name = pathutil::Base(pathutil::Clean(*abs));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Whether `key`, in ASCII lower case, appears in `text` with the ASCII letters of either case.
// Every burial's path is searched once per lookup: the places where the key's first character
// stands, in either case, are found a word at a time, and only there is the rest compared.
bool containsFolded(std::string_view text, std::string_view key) {
  if (key.size() > text.size()) return false;
  if (key.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = key[0];
  // No character folds to an upper-case letter.
  if (first >= 'A' && first <= 'Z') return false;
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const char* const begin = text.data();
  // The positions a match may begin at are 0 ... starts - 1.
  const std::size_t starts = text.size() - key.size() + 1;
  auto next = [&](char c, std::size_t from) -> std::size_t {
    const void* found = std::memchr(begin + from, c, starts - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) : starts;
  };
  std::size_t lowerAt = next(first, 0);
  std::size_t upperAt = other == first ? starts : next(other, 0);
  for (;;) {
    const std::size_t at = std::min(lowerAt, upperAt);
    if (at >= starts) return false;
    std::size_t i = 1;
    while (i < key.size() && lower(text[at + i]) == key[i]) ++i;
    if (i == key.size()) return true;
    if (at == lowerAt) {
      lowerAt = next(first, at + 1);
    } else {
      upperAt = next(other, at + 1);
    }
  }
}

// The candidates whose last name is `key`, in their order. Making an absolute path absolute and
// clean only drops or rewrites whole names and separators, so the last name of such a path is in
// its text already: a path without it is passed over without being made absolute.
std::vector<std::size_t> candidatesNamed(const ledger::State& matches, const std::string& key) {
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < matches.Burials.size(); ++i) {
    const std::string& candidate = matches.Burials[i].Path;
    if (candidate.empty()) continue;
    if (pathutil::IsAbs(candidate) && !containsFolded(candidate, key)) continue;
    if (nameKey(candidate) == key) named.push_back(i);
  }
  return named;
}

// The key of a path reference's long path, and those of the ledger's own burials that have it,
// found while the graveyard roots are scanned: the candidates of the first path reference are
// nearly always the ledger's own burials.
struct namedAhead {
  std::string key;
  std::vector<std::size_t> named;
};

// The burial a path names among the candidates: matched only against the candidates of its last
// name, kept in their order, so that the result (the latest exact match, or the one loose match)
// is that of a match against all of them. The first path finds those candidates by a pass over
// the list, or takes those found ahead where the list is the ledger's own; from the second on
// they are kept by name.
Result<int> findByPath(resurrectionCandidates& c, const std::string& path,
                       std::optional<namedAhead>* ahead) {
  const ledger::State& matches = c.list();
  auto abs = pathutil::Abs(path);
  if (!abs) return matches.FindBurial(path);  // which reports why
  auto key = nameKey(*abs);
  if (!key) return matches.FindBurial(path);
  std::vector<std::size_t> first;
  const std::vector<std::size_t>* named = &first;
  if (c.pathLookups++ == 0) {
    if (ahead && *ahead && c.own && (*ahead)->key == *key) {
      first = std::move((*ahead)->named);
    } else {
      first = candidatesNamed(matches, *key);
    }
  } else {
    if (!c.byName) {
      c.byName.emplace();
      for (std::size_t i = 0; i < matches.Burials.size(); ++i) {
        const std::string& candidate = matches.Burials[i].Path;
        if (candidate.empty()) continue;
        if (auto name = nameKey(candidate)) (*c.byName)[*name].push_back(i);
      }
    }
    auto bucket = c.byName->find(*key);
    if (bucket == c.byName->end()) return -1;
    named = &bucket->second;
  }
  if (named->empty()) return -1;
  ledger::State subset;
  subset.Burials.reserve(named->size());
  for (std::size_t i : *named) subset.Burials.push_back(matches.Burials[i]);
  auto found = subset.FindBurial(path);
  if (!found || *found < 0) return found;
  return static_cast<int>((*named)[static_cast<std::size_t>(*found)]);
}

// `resolved` is the reference's long path where it was resolved already.
Result<int> findCandidate(const Service& s, resurrectionCandidates& c,
                          const std::string& reference,
                          std::optional<Result<std::string>>& resolved,
                          std::optional<namedAhead>* ahead) {
  auto id = ledger::BurialReferenceID(reference);
  if (!id || *id) return c.list().FindBurial(reference);
  if (!resolved) resolved = referencePath(s, reference);
  const Result<std::string>& long_path = *resolved;
  if (!long_path) return Fail(long_path.error());
  return findByPath(c, *long_path, ahead);
}

// The candidates of the reference: built afresh into `built`, or those the lookup holds for
// path references.
Result<resurrectionCandidates*> buildCandidates(const Service& s, const std::string& reference,
                                                const ledger::State& state,
                                                resurrectionLookup* lookup,
                                                resurrectionCandidates& built) {
  auto id = ledger::BurialReferenceID(reference);
  if (!id) return Fail(id.error());
  resurrectionCandidates& c = built;
  if (*id) {
    // The ledger's own burial of that ID is the only one the reference can name.
    if (int at = state.BurialIndex(**id); at >= 0) {
      c.add(state.Burials[static_cast<std::size_t>(at)]);
      return &c;
    }
  }
  // Path references of one lookup share their candidates: all but the scan's error, which
  // concerns only a reference in a failed root.
  if (!*id && lookup && lookup->paths) {
    if (lookup->scan->err) {
      if (Error err = checkResurrectionScan(s, reference, lookup->scan->graves)) return Fail(err);
    }
    return &*lookup->paths;
  }
  PendingList fresh;
  const PendingList* scanned = lookup && lookup->scan ? &*lookup->scan : nullptr;
  if (!scanned) {
    fresh = scanManifests(s, {}, state, lookup && lookup->home ? &*lookup->home : nullptr);
    scanned = &fresh;
  }
  if (scanned->err && !*id) {
    if (Error err = checkResurrectionScan(s, reference, scanned->graves)) return Fail(err);
  }
  // Whether the grave brings a leftover candidate, or a reason against one.
  auto joins = [&](const PendingGrave& grave) {
    return (!*id && grave.Status == kPendingUnverifiable) ||
           (grave.Status == kPendingRestoreCommitted && grave.Burial) ||
           ((!*id || grave.Number() == **id) && grave.Status == kPendingPending && grave.Burial &&
            grave.Burial->IsDir);
  };
  if (std::none_of(scanned->graves.begin(), scanned->graves.end(), joins)) {
    c.own = &state;
  } else {
    c.matches.Burials.reserve(state.Burials.size());
    c.burials.reserve(state.Burials.size());
    for (const ledger::Burial& b : state.Burials) c.add(b);
  }
  for (const auto& grave : scanned->graves) {
    if (!joins(grave)) continue;
    if (!*id && grave.Status == kPendingUnverifiable) {
      c.addUnverified(state, grave);
    } else {
      c.committed[grave.Burial->ID] = grave;
      c.addLeftover(*grave.Burial);
    }
  }
  if (lookup) {
    if (!lookup->scan) lookup->scan = std::move(fresh);
    if (!*id) {
      lookup->paths = std::move(c);
      return &*lookup->paths;
    }
  }
  return &c;
}

}  // namespace

FoundResurrection findResurrection(const Service& s, const std::string& reference,
                                   const ledger::State& state, resurrectionLookup* lookup) {
  FoundResurrection r;
  resurrectionCandidates built;
  Result<resurrectionCandidates*> found = Fail(Error("no candidates"));
  std::optional<Result<std::string>> resolved;
  std::optional<namedAhead> ahead;
  auto id = ledger::BurialReferenceID(reference);
  // The first path reference of a reading: the burials of its last name are found beside the
  // scan of the graveyard roots, a pass over every burial's path each.
  if (id && !*id && !(lookup && lookup->paths) && !state.Burials.empty()) {
    resolved = referencePath(s, reference);
    std::optional<std::string> key;
    if (*resolved) {
      if (auto abs = pathutil::Abs(**resolved)) key = nameKey(*abs);
    }
    if (key) {
      fs::HereAndBeside([&] { found = buildCandidates(s, reference, state, lookup, built); },
                        [&] { ahead = namedAhead{*key, candidatesNamed(state, *key)}; });
    }
  }
  if (!ahead) found = buildCandidates(s, reference, state, lookup, built);
  if (!found) {
    r.err = found.error();
    return r;
  }
  resurrectionCandidates* candidates = *found;
  // The candidates are a list of burials, no ledger whose snapshot could be loaded.
  auto index = findCandidate(s, *candidates, reference, resolved, &ahead);
  if (!index) {
    r.err = index.error();
    return r;
  }
  if (*index < 0) {
    r.err = missingBurial(reference);
    return r;
  }
  const ledger::Burial& burial = candidates->at(static_cast<std::size_t>(*index));
  r.burial = burial;
  if (auto it = candidates->unverified.find(burial.ID); it != candidates->unverified.end()) {
    r.err = Errorf("cannot verify latest burial #{} for {}; retry later or use an ID: {}",
                   burial.ID, reference, it->second);
    return r;
  }
  if (auto it = candidates->committed.find(burial.ID); it != candidates->committed.end()) {
    r.grave = it->second;
  }
  return r;
}

}  // namespace yeld::lifecycle::internal
