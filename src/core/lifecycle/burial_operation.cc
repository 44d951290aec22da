// Burial operations: one deletion batch, whose record every burial of the batch carries, so the
// last deletion of a session or project can be found and undone.
#include <algorithm>
#include <array>

#include "core/ledger/datadir.h"
#include "core/lifecycle/engine.h"
#include "core/lifecycle/graveyard_view.h"
#include "core/lifecycle/references.h"
#include "core/pathcheck/pathcheck.h"

namespace yeld::lifecycle {

namespace {

// Exactly 32 symbols, so five random bits choose one letter and b % 32 can never index past the
// end.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Builds the ID from 26 random bytes, one letter per byte. As 256 is a multiple of 32, each letter
// is equally likely: byte 37 gives index 5, the letter F. The 26 letters carry 130 random bits. A
// failing random source fails the call instead of yielding a weaker ID.
Result<std::string> operationID() {
  std::array<uint8_t, 26> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string id;
  for (uint8_t b : bytes) id.push_back(kBase32[b % 32]);
  return id;
}

// Restored burials are gathered too, so a batch that was already undone still counts as the latest
// and an older one is not picked in its place.
std::vector<ledger::Burial> burialOperationCandidates(const GraveyardView& view) {
  std::vector<ledger::Burial> all = view.Burials;
  for (const auto& r : view.Restored) {
    if (r.Burial) all.push_back(*r.Burial);
  }
  for (const auto& p : view.Pending) {
    if (!p.Burial) continue;
    // A pending record can describe a burial that is already listed, so it is added only under a
    // new burial ID.
    bool known = std::any_of(all.begin(), all.end(),
                             [&](const ledger::Burial& b) { return b.ID == p.Burial->ID; });
    if (!known) all.push_back(*p.Burial);
  }
  std::vector<ledger::Burial> kept;
  for (auto& b : all) {
    // The functions below dereference Operation without a check and compare StartedAt, so both
    // must be present from here on. Burials for another reason, such as expiry, are dropped as
    // well.
    if (b.Reason == kReasonBury && b.Operation && !b.Operation->ID.empty() &&
        !IsZero(b.Operation->StartedAt)) {
      kept.push_back(std::move(b));
    }
  }
  return kept;
}

// The list must not be empty, and the result refers into it. On equal start times the first burial
// wins; LastBurialRefs detects such a tie itself.
const ledger::BurialOperation& latestBurialOperation(const std::vector<ledger::Burial>& burials) {
  const ledger::BurialOperation* latest = &*burials.front().Operation;
  for (const auto& b : burials) {
    if (b.Operation->StartedAt > latest->StartedAt) latest = &*b.Operation;
  }
  return *latest;
}

// The fallback by project. With a session given, only operations that recorded no session may
// match, so a batch of another session is not taken.
Result<std::vector<ledger::Burial>> projectBurialOperations(
    const Service& s, const std::vector<ledger::Burial>& candidates, const std::string& session,
    const std::string& project) {
  auto long_path = referencePath(s, project);
  if (!long_path) return Fail(long_path.error());
  std::vector<std::string> paths;
  for (const auto& b : candidates) {
    bool usable = session.empty() || b.Operation->Session.empty();
    // An unusable candidate leaves an empty string instead of being skipped, because the matched
    // indexes are used on both paths and candidates.
    paths.push_back(usable ? b.Operation->Project : std::string());
  }
  pathcheck::PathMatches matches = pathcheck::MatchingPaths(paths, *long_path);
  // Inexact matches are accepted only when they all share one recorded spelling; two different
  // spellings could be two projects, so the call fails instead of choosing.
  if (!matches.Exact) {
    for (std::size_t i : matches.Indexes) {
      if (paths[i] != paths[matches.Indexes.front()]) {
        return Fail(Error("project matches multiple spellings; use yeld graveyard to select IDs"));
      }
    }
  }
  std::vector<std::size_t> order = matches.Indexes;
  std::sort(order.begin(), order.end());
  std::vector<ledger::Burial> found;
  for (std::size_t i : order) found.push_back(candidates[i]);
  return found;
}

}  // namespace

::yeld::Result<Service> Service::BeginBurial(const std::string& session,
                                             const std::string& project) const {
  // Both checks come before an operation exists, so a bad session or project yields no service to
  // bury with.
  if (Error err = ValidateMetadata("session", session)) return Fail(err);
  std::string root = project;
  if (!root.empty()) {
    auto long_path = referencePath(*this, root);
    if (!long_path) return Fail(long_path.error());
    // The project is stored in the form referencePath gives, the same form a later lookup compares
    // with.
    root = *long_path;
  }
  auto id = operationID();
  if (!id) return Fail(id.error());
  // Only the copy carries the operation. Burials made through it share one ID and start time,
  // while the service it was called on stays as it was.
  Service copy = *this;
  copy.burialOperation = std::make_shared<const ledger::BurialOperation>(
      ledger::BurialOperation{*id, now(*this), session, root});
  return copy;
}

::yeld::Result<Service::LastBurial> Service::LastBurialRefs(const std::string& session,
                                                            const std::string& project) const {
  if (Error err = ValidateMetadata("session", session)) return Fail(err);
  GraveyardRead read = ReadGraveyard(*this);
  if (!read.view) return Fail(read.err);
  // A failure that concerns only the audit does not block the lookup, since the view was still
  // read.
  if (read.err && !onlyAudit(read.err)) return Fail(read.err);
  const GraveyardView& view = *read.view;
  std::vector<ledger::Burial> candidates = burialOperationCandidates(view);
  std::vector<ledger::Burial> matches;
  if (!session.empty()) {
    for (const auto& b : candidates) {
      if (b.Operation->Session == session) matches.push_back(b);
    }
  }
  // The project is consulted only when the session matched nothing.
  if (matches.empty() && !project.empty()) {
    auto found = projectBurialOperations(*this, candidates, session, project);
    if (!found) return Fail(found.error());
    matches = std::move(*found);
  }
  if (matches.empty()) {
    return Fail(Error("no deletion batch in the current session or project; use yeld graveyard "
                      "to select IDs"));
  }
  const ledger::BurialOperation latest = latestBurialOperation(matches);
  LastBurial r;
  std::vector<int64_t> ids;
  for (const auto& b : matches) {
    if (b.Operation->ID == latest.ID) {
      // Checked before the recorded burials: a restored burial is reported as resurrected and gets
      // no reference, so a batch restored in full succeeds with empty refs.
      auto restored = std::find_if(view.Restored.begin(), view.Restored.end(),
                                   [&](const GraveResult& g) { return g.Burial && g.Burial->ID == b.ID; });
      if (restored != view.Restored.end()) {
        r.resurrected.push_back(*restored);
        continue;
      }
      bool recorded = std::any_of(view.Burials.begin(), view.Burials.end(),
                                  [&](const ledger::Burial& x) { return x.ID == b.ID; });
      // Neither restored nor recorded means the burial is known only from a pending record. The
      // whole call fails, as a partial list would pass for the complete batch.
      if (!recorded) {
        return Fail(Error("the latest batch has pending burial recovery; run yeld reap, then "
                          "retry --last; yeld graveyard shows pending records"));
      }
      ids.push_back(b.ID);
    } else if (b.Operation->StartedAt == latest.StartedAt) {
      // Another ID with the same start time leaves no way to tell which batch was last.
      return Fail(Error("deletion batches have the same start time; use yeld graveyard to select "
                        "IDs"));
    }
  }
  // Sorted as numbers before conversion, so 9 comes before 10; as text, 10 would come first.
  std::sort(ids.begin(), ids.end());
  for (int64_t id : ids) r.refs.push_back(std::to_string(id));
  return r;
}

// Reusing a running operation keeps nested calls in one batch. A new one has neither session nor
// project.
Result<Service> withBurialOperation(const Service& s) {
  if (s.burialOperation) return s;
  return s.BeginBurial("", "");
}

}  // namespace yeld::lifecycle
