/*
 * Answers questions about a loaded ledger state without changing it: which record a reference or
 * file identity means, when work next falls due, and whether a leftover was already rejected. A
 * burial reference is first tried as an ID and only then as a path, while item references are
 * matched as paths alone. Path handling comes in through PathRules, so the free functions can run
 * under other rules than the system's. Lookups give a position in the state's list, which holds
 * only until that list changes; -1 means no match, and an ambiguous path is an error.
 */
#include <fmt/format.h>

#include <charconv>

#include "core/ledger/state.h"
#include "core/ledger/text.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::ledger {

namespace {

// A signed decimal number with an optional leading + or -, filling all 64 bits exactly.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus has to go first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: ec catches overflow, such as 9223372036854775808, and the end pointer
  // catches text left after the digits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The entries a reference may match: every path, or only folders' paths when the reference
// names a folder (the others are blanked so positions stay aligned).
template <class T>
std::vector<std::string> Candidates(const std::vector<T>& records, bool folders_only) {
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (const T& r : records) paths.push_back(folders_only && !r.IsDir ? std::string() : r.Path);
  return paths;
}

}  // namespace

// Sorts a reference into three outcomes: an ID, an empty optional for something to be read as a
// path, or an error for a number that cannot be used. "#12" and "+12" give 12, "12a" and a bare
// "#" are left to the path lookup, and " 12" fails because of its padding. A file named 2024 must
// therefore be given as ./2024.
Result<std::optional<int64_t>> BurialReferenceID(std::string_view reference) {
  std::string_view rest = TrimSpace(reference);
  const bool padded = rest.size() != reference.size();
  if (rest.starts_with('#')) rest.remove_prefix(1);
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty()) return std::optional<int64_t>();
  for (char c : rest) {
    if (c < '0' || c > '9') return std::optional<int64_t>();
  }
  // Parsing starts again from the untrimmed reference because the sign, dropped from rest for the
  // digit check, belongs to the value: "#-5" gives -5.
  std::string_view number = reference;
  if (number.starts_with('#')) number.remove_prefix(1);
  std::optional<int64_t> id = padded ? std::nullopt : ParseInt64(number);
  if (!id) {
    return Fail(Errorf("{} is not a valid burial ID; for a filename use ./{} or an absolute path",
                       Quote(reference), reference));
  }
  return id;
}

int State::Index(int64_t id) const {
  for (size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

int State::BurialIndex(int64_t id) const {
  for (size_t i = 0; i < Burials.size(); ++i) {
    if (Burials[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

const PathRules& SystemPathRules() {
  // Allocated once and not deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const PathRules* rules = new PathRules{
      [](std::string_view p) { return pathutil::Abs(p); },
      [](std::string_view p) { return pathutil::RequiresDirectory(p); },
      [](const std::vector<std::string>& paths, std::string_view p) {
        return pathcheck::MatchingPaths(paths, p);
      },
  };
  return *rules;
}

Result<int> findBurial(const State& state, std::string_view reference, const PathRules& rules) {
  auto id = BurialReferenceID(reference);
  if (!id) return Fail(id.error());
  // A numeric reference ends here even when no burial has that ID: the result is -1, with no
  // second try as a path.
  if (*id) return state.BurialIndex(**id);
  auto abs = rules.Abs(reference);
  if (!abs) return Fail(abs.error());
  const auto& burials = state.Burials;
  auto matches = rules.MatchingPaths(Candidates(burials, rules.RequiresDirectory(reference)), *abs);
  if (matches.Indexes.empty()) return -1;
  // Several inexact matches may be different paths, so none is picked. Exact matches go on to the
  // loop below.
  if (!matches.Exact && matches.Indexes.size() > 1) {
    return Fail(Errorf("{} matches multiple burials; use an ID", reference));
  }
  int best = -1;
  for (size_t index : matches.Indexes) {
    int i = static_cast<int>(index);
    // The latest burial wins; with equal times the strict comparison keeps the one earlier in the
    // list.
    if (best < 0 || burials[i].BuriedAt > burials[best].BuriedAt) best = i;
  }
  return best;
}

// Unlike findBurial, this refuses several matches even when they are exact, and lists their IDs so
// that the caller can choose one.
Result<int> findPath(const State& state, std::string_view reference, const PathRules& rules) {
  const auto& items = state.Items;
  auto matches =
      rules.MatchingPaths(Candidates(items, rules.RequiresDirectory(reference)), reference);
  if (matches.Indexes.empty()) return -1;
  if (matches.Indexes.size() == 1) return static_cast<int>(matches.Indexes.front());
  std::string ids;
  for (size_t index : matches.Indexes) {
    if (!ids.empty()) ids += ", ";
    ids += fmt::format("#{}", items[index].ID);
  }
  return Fail(Errorf("{} matches multiple records: {}; use an ID", reference, ids));
}

Result<int> State::FindBurial(std::string_view reference) const {
  return findBurial(*this, reference, SystemPathRules());
}

Result<int> State::FindPath(std::string_view reference) const {
  return findPath(*this, reference, SystemPathRules());
}

int State::FindIdentity(const fs::Identity& identity) const {
  // The comparison looks at the serial and the file ID first and normalises volumes only for a
  // record that has both: nothing is copied per record.
  for (size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].Identity && *Items[i].Identity == identity) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The proposal must agree with the item's ID, revision, watch and identity. Once the item's Rev
// moves on, an older review no longer holds it back.
bool AwaitsWatchBurial(const State& s, const Item& item) {
  if (item.Source != "watch" || !item.Identity) return false;
  for (const Proposal& p : s.Proposals) {
    if (p.Kind != "watch-burial" || !p.WatchBurial) continue;
    const WatchBurialReview& r = *p.WatchBurial;
    if (r.ItemID == item.ID && r.ItemRev == item.Rev && p.WatchID == item.WatchID &&
        *item.Identity == r.Identity) {
      return true;
    }
  }
  return false;
}

// A limit of zero or less turns this hold off. The size must exceed the limit: 500 bytes are held
// at a limit of 499 but not at 500. A review with ItemID 0 matches on identity alone; otherwise ID
// and revision must agree too.
bool AwaitsQuotaDecision(const State& s, const Item& item, int64_t limit) {
  if (limit <= 0 || !item.Identity) return false;
  for (const Proposal& p : s.Proposals) {
    if (p.Kind != "graveyard-quota" || !p.QuotaReview) continue;
    const QuotaBurialReview& r = *p.QuotaReview;
    if (r.ItemBytes > limit && r.Identity == *item.Identity &&
        (r.ItemID == 0 || (r.ItemID == item.ID && r.ItemRev == item.Rev))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Gives the earliest moment at which something falls due, or nothing when no record contributes a
// time. Items awaiting a decision are left out, since their expiry may already be past and would
// keep the result there.
std::optional<Time> State::NextDueFor(int64_t limit) const {
  std::optional<Time> result;
  auto take = [&](Time candidate) {
    if (!result || candidate < *result) result = candidate;
  };
  for (const Item& item : Items) {
    if (AwaitsWatchBurial(*this, item) || AwaitsQuotaDecision(*this, item, limit)) continue;
    // A retry time postpones an expired item: expiry at 100 with a next attempt at 160 counts as
    // 160.
    take(std::max(item.ExpiresAt, item.NextAttempt));
  }
  for (const Burial& b : Burials) {
    if (b.PurgeIntent) {
      // Once a purge intent exists, PurgeAt no longer matters: the retry time counts, or the
      // intent's VerifiedAt while no retry is set.
      take(IsZero(b.NextPurgeAttempt) ? b.PurgeIntent->VerifiedAt : b.NextPurgeAttempt);
    } else {
      take(std::max(b.PurgeAt, b.NextPurgeAttempt));
    }
  }
  for (const ContainerIntent& intent : ContainerIntents) take(intent.At);
  for (const ExternalIntent& intent : ExternalIntents) take(intent.At);
  return result;
}

// A rejection covers its paths in both directions: rejecting /p/a/b also matches /p/a/b/c below it
// and /p/a above it. The session must be equal as text, while projects are compared as paths.
bool State::LeftoverRejected(std::string_view project, std::string_view session,
                             std::string_view key) const {
  for (const LeftoverRejection& r : LeftoverRejections) {
    if (r.Session != session || !pathcheck::SamePath(r.Project, project)) continue;
    for (const std::string& p : r.Paths) {
      if (pathcheck::SamePath(p, key) || pathcheck::IsInside(key, p) ||
          pathcheck::IsInside(p, key)) {
        return true;
      }
    }
  }
  return false;
}

// The same two-way match, but across the rejections of all sessions in the project.
bool State::LeftoverPathRejected(std::string_view project, std::string_view path) const {
  for (const LeftoverRejection& r : LeftoverRejections) {
    if (!pathcheck::SamePath(r.Project, project)) continue;
    for (const std::string& p : r.Paths) {
      if (pathcheck::SamePath(p, path) || pathcheck::IsInside(path, p) ||
          pathcheck::IsInside(p, path)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace yeld::ledger
