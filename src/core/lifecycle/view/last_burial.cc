// The last deletion batch of a session or project, found among the graves the graveyard view
// shows, so that it can be undone.
#include <algorithm>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

// Gathers the burials that LastBurialRefs may pick from: the ledger's first, then those this read
// resurrected, then those known only from a pending grave. What it returns has reason kReasonBury
// and an Operation with a non-empty ID and a start time, so the functions below dereference
// Operation without checking it.
std::vector<ledger::Burial> burialOperationCandidates(const GraveyardView& view) {
  std::vector<ledger::Burial> all = view.Burials;
  for (const auto& r : view.Restored) {
    if (r.Burial) all.push_back(*r.Burial);
  }
  for (const auto& p : view.Pending) {
    if (!p.Burial) continue;
    // A burial can be in the ledger and still have a pending grave. The copy already listed wins,
    // so a pending grave adds no second entry for the same ID.
    bool known = std::any_of(all.begin(), all.end(),
                             [&](const ledger::Burial& b) { return b.ID == p.Burial->ID; });
    if (!known) all.push_back(*p.Burial);
  }
  std::vector<ledger::Burial> kept;
  for (auto& b : all) {
    if (b.Reason == kReasonBury && b.Operation && !b.Operation->ID.empty() &&
        !IsZero(b.Operation->StartedAt)) {
      kept.push_back(std::move(b));
    }
  }
  return kept;
}

// Needs a non-empty list whose entries all have an Operation. On equal start times the earlier
// entry stays, and the result refers into `burials`, so it must not outlive that vector.
const ledger::BurialOperation& latestBurialOperation(const std::vector<ledger::Burial>& burials) {
  const ledger::BurialOperation* latest = &*burials.front().Operation;
  for (const auto& b : burials) {
    if (b.Operation->StartedAt > latest->StartedAt) latest = &*b.Operation;
  }
  return *latest;
}

// Finds the candidates whose recorded project matches `project`. No match is not an error but an
// empty list, which the caller reports.
Result<std::vector<ledger::Burial>> projectBurialOperations(
    const Service& s, const std::vector<ledger::Burial>& candidates, const std::string& session,
    const std::string& project) {
  auto long_path = referencePath(s, project);
  if (!long_path) return Fail(long_path.error());
  std::vector<std::string> paths;
  for (const auto& b : candidates) {
    // With a session given, batches that belong to some other session must not be taken through
    // the project. Their path is blanked rather than left out, because the indexes MatchingPaths
    // returns are used on `candidates` too.
    bool usable = session.empty() || b.Operation->Session.empty();
    paths.push_back(usable ? b.Operation->Project : std::string());
  }
  pathcheck::PathMatches matches = pathcheck::MatchingPaths(paths, *long_path);
  // Matches that are not exact may come from several spellings of a project. They are accepted
  // only if all are the same string, since otherwise two projects could be mixed into one batch.
  if (!matches.Exact) {
    for (std::size_t i : matches.Indexes) {
      if (paths[i] != paths[matches.Indexes.front()]) {
        return Fail(Error("project matches multiple spellings; use yeld graveyard to select IDs"));
      }
    }
  }
  // Sorting the indexes brings the matches back into the order of `candidates`.
  std::vector<std::size_t> order = matches.Indexes;
  std::sort(order.begin(), order.end());
  std::vector<ledger::Burial> found;
  for (std::size_t i : order) found.push_back(candidates[i]);
  return found;
}

}  // namespace

::yeld::Result<Service::LastBurial> Service::LastBurialRefs(const std::string& session,
                                                            const std::string& project) const {
  if (Error err = ValidateMetadata("session", session)) return Fail(err);
  GraveyardRead read = ReadGraveyard(*this);
  if (!read.view) return Fail(read.err);
  // A view can come with errors of roots that were not scanned, and a grave of the latest batch
  // might lie there. Only errors that onlyAudit accepts are let through.
  if (read.err && !onlyAudit(read.err)) return Fail(read.err);
  const GraveyardView& view = *read.view;
  std::vector<ledger::Burial> candidates = burialOperationCandidates(view);
  std::vector<ledger::Burial> matches;
  if (!session.empty()) {
    for (const auto& b : candidates) {
      if (b.Operation->Session == session) matches.push_back(b);
    }
  }
  // The session goes first; the project is consulted only when the session has no batch.
  if (matches.empty() && !project.empty()) {
    auto found = projectBurialOperations(*this, candidates, session, project);
    if (!found) return Fail(found.error());
    matches = std::move(*found);
  }
  if (matches.empty()) {
    return Fail(Error("no deletion batch in the current session or project; use yeld graveyard "
                      "to select IDs"));
  }
  // With batch A begun at 10:00 and batch B at 10:05, B is the latest. The loop below handles the
  // burials of B and passes over those of A, which differ in both ID and start time.
  const ledger::BurialOperation latest = latestBurialOperation(matches);
  LastBurial r;
  std::vector<int64_t> ids;
  for (const auto& b : matches) {
    if (b.Operation->ID == latest.ID) {
      // A burial this very read brought back has nothing left to restore, so it is reported as
      // resurrected and gets no ref.
      auto restored = std::find_if(view.Restored.begin(), view.Restored.end(),
                                   [&](const GraveResult& g) { return g.Burial && g.Burial->ID == b.ID; });
      if (restored != view.Restored.end()) {
        r.resurrected.push_back(*restored);
        continue;
      }
      // A burial neither restored nor in the ledger came from a pending grave. The whole call
      // fails then, so that no batch is undone in part.
      bool recorded = std::any_of(view.Burials.begin(), view.Burials.end(),
                                  [&](const ledger::Burial& x) { return x.ID == b.ID; });
      if (!recorded) {
        return Fail(Error("the latest batch has pending burial recovery; run yeld reap, then "
                          "retry --last; yeld graveyard shows pending records"));
      }
      ids.push_back(b.ID);
    } else if (b.Operation->StartedAt == latest.StartedAt) {
      // The start time alone decides which batch is the latest, so two batch IDs sharing it leave
      // no way to choose.
      return Fail(Error("deletion batches have the same start time; use yeld graveyard to select "
                        "IDs"));
    }
  }
  // Sorted as numbers before they become text: 9 comes before 10, while as strings "10" would come
  // first.
  std::sort(ids.begin(), ids.end());
  for (int64_t id : ids) r.refs.push_back(std::to_string(id));
  return r;
}

}  // namespace yeld::lifecycle
