// Burial batches: paths named together are inspected in order and buried in batches, each
// costing one reservation update, one batch commit and one size update. Each of those rewrites
// every record of the ledger, which in a long-used data directory costs far more than the moves
// themselves, so a batch holds up to kLargestBatch paths: a command naming fewer rewrites the
// ledger the same few times whatever their number. A path that overlaps a pending member always
// starts a new batch.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "core/fs/parallel.h"
#include "core/ledger/handed.h"
#include "core/ledger/projectkey.h"
#include "core/lifecycle/burial/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

// Bounds what one interruption leaves for recovery, and the overlap search of each path.
constexpr std::size_t kLargestBatch = 256;
// The paths of the next batch are looked at together on up to 4 threads, each taking at least
// this many of them.
constexpr std::size_t kLooksPerThread = 16;
constexpr std::size_t kLookThreads = 4;

std::string realOr(const Service& s, const std::string& path) {
  auto real = s.FS->RealPath(path);
  return real ? *real : path;
}

// `pending` holds the real paths of the batch's members, each resolved once when it joined.
bool burialOverlap(const std::string& path, const std::vector<std::string>& pending) {
  for (const std::string& other : pending) {
    if (pathcheck::SamePath(path, other) || pathcheck::IsInside(path, other) ||
        pathcheck::IsInside(other, path)) {
      return true;
    }
  }
  return false;
}

std::pair<std::optional<candidate>, Error> inspectImmediate(const Service& s,
                                                            const std::string& path, bool force) {
  auto [cand, err] = inspect(s, path, force);
  if (err) return {std::nullopt, err};
  if (s.op.expectedIdentity && !(cand->identity == *s.op.expectedIdentity)) {
    return {std::nullopt, ErrProposalChanged};
  }
  return {cand, Error()};
}

Error commitBuryRequests(const Service& s, std::vector<std::unique_ptr<preparedBurial>>& prepared,
                         const std::vector<burialRequest>& requests,
                         const std::vector<std::string>& paths, std::vector<GraveResult>& results) {
  BatchCommit committed = commitBurialBatch(s, prepared, nullptr, kReasonBury);
  std::vector<ledger::Burial> burials;
  for (std::size_t i = 0; i < committed.outcomes.size(); ++i) {
    const burialRequest& req = requests[i];
    const Outcome& out = committed.outcomes[i];
    results[req.index] = finishBuryRef(s, paths[req.index], true, req.item, out).first;
    // Files' sizes were recorded with their burials, and so was a folder's where the walk that
    // proved its grave's inventory measured it: only folders measured since are saved again.
    // The batch holds its members in the order of their outcomes.
    const bool recorded = i < prepared.size() && prepared[i] && prepared[i]->graveBytes;
    if (out.Burial && out.Burial->IsDir && !recorded) burials.push_back(*out.Burial);
  }
  if (burials.empty()) return committed.err;
  Service sizes = withoutCancel(s);
  return joinErr(committed.err, sizes.Store.UpdateGraveyard(saveBurialSizes(sizes, burials)));
}

Error buryRequestBatch(const Service& s, std::vector<burialRequest>& requests,
                       const std::vector<std::string>& paths, bool force,
                       std::vector<GraveResult>& results, const std::string& note,
                       const std::string& source, recovery& report,
                       ledger::ItemTextsAhead* texts) {
  if (requests.empty()) return Error();
  ParentChainScope chain;
  if (texts) texts->Finish();
  // The state the reservation left serves the members' settlements, and then, handed back, the
  // commit's load.
  ledger::UpdatedState reservation;
  // The items each folder holds are judged against the state the reservation leaves while its
  // text is made, rather than after its write is flushed; a folder they refuse is judged again
  // in its turn, and so is every folder whose items the update then put in another order.
  std::vector<std::optional<containedPassed>> passed(requests.size());
  auto judgeAhead = [&](const ledger::State& left) {
    for (std::size_t r = 0; r < requests.size(); ++r) {
      if (!report.blocked.count(requests[r].item.ID)) {
        passed[r] = passContainedAhead(s, left, requests[r].item);
      }
    }
  };
  Error reserved = reserveItems(s, requests, force, note, source, &reservation, judgeAhead);
  if (reserved && !onlyAudit(reserved)) {
    results[requests.front().index].Error = reserved.Message();
    return reserved;
  }
  if (reservation.reordered) passed.assign(requests.size(), std::nullopt);
  const ledger::State& state = reservation.state;
  std::vector<std::unique_ptr<preparedBurial>> prepared;
  Error stopped;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    burialRequest& req = requests[r];
    std::unique_ptr<preparedBurial> p;
    if (report.blocked.count(req.item.ID)) {
      p = std::make_unique<preparedBurial>();
      p->out.Item = req.item;
      p->out.Action = std::string(kRetry);
      p->out.Path = req.item.Path;
      p->out.Detail = "unverifiable burial manifest; see yeld doctor";
    } else {
      Outcome out = prepareSettlement(s, false, kReasonBury, report.roots, &state, req.item,
                                      passed[r] ? &*passed[r] : nullptr);
      if (req.cand.searched && pathcheck::SamePath(out.Path, req.cand.path)) {
        out.searched = true;
        expectWideInventory(out, req.cand);
      }
      if (out.Action.empty() && !out.err) {
        p = prepareBurial(s, kReasonBury, std::move(out));
      } else {
        p = std::make_unique<preparedBurial>();
        p->out = std::move(out);
      }
    }
    if (p->out.err) {
      results[req.index] = finishBuryRef(s, paths[req.index], true, req.item, p->out).first;
      stopped = p->out.err;
      break;
    }
    prepared.push_back(std::move(p));
  }
  ledger::KeepUpdated(s.Store, std::move(reservation));
  Error committed = commitBuryRequests(s, prepared, requests, paths, results);
  return Join({reserved, committed, stopped});
}

}  // namespace

std::pair<std::optional<candidate>, GraveResult> inspectBuryRequest(
    const Service& s, const std::string& path, bool force, const recovery& report,
    const std::pair<std::optional<candidate>, Error>* looked) {
  GraveResult r;
  r.Ref = path;
  if (s.op.deletionCheck) {
    auto [allowed, err] = s.op.deletionCheck(path);
    if (err) r.Error = err.Message();
    if (!allowed || err) return {std::nullopt, r};
  }
  auto abs = pathutil::Abs(path);
  if (!abs) {
    r.Error = abs.error().Message();
    return {std::nullopt, r};
  }
  auto blocked = report.blockedRoots.find(ledger::ProjectKey(graveyardRoot(s, *abs)));
  if (blocked != report.blockedRoots.end()) {
    r.Action = std::string(kBlocked);
    r.Error = blocked->second;
    return {std::nullopt, r};
  }
  auto [cand, err] = looked ? *looked : inspectImmediate(s, path, force);
  if (cand) return {cand, r};
  return {std::nullopt, recoveredBuryRef(s, path, *abs, report.burials, err)};
}

void LooksAhead::Take(const Service& s, const std::vector<std::string>& paths, std::size_t first,
                      std::size_t count, bool force) {
  first_ = first;
  looks_.clear();
  looks_.resize(std::min(count, paths.size() - first));
  const std::size_t threads = std::min(kLookThreads, looks_.size() / kLooksPerThread + 1);
  fs::EachBounded(looks_.size(), threads, [&](std::size_t k) {
    const std::string& path = paths[first + k];
    auto abs = pathutil::Abs(path);
    if (abs) looks_[k].real = realOr(s, *abs);
    looks_[k].inspected = inspectImmediate(s, path, force);
  });
}

void LooksAhead::TakeFirstBatch(const Service& s, const std::vector<std::string>& paths,
                                bool force) {
  Take(s, paths, 0, kLargestBatch, force);
}

bool mayLookAhead(const Service& s) { return !s.op.deletionCheck && !s.Guard.Reader; }

Error reserveItems(const Service& s, std::vector<burialRequest>& requests, bool force,
                   const std::string& note, const std::string& source,
                   ledger::UpdatedState* left,
                   const std::function<void(const ledger::State&)>& beside) {
  auto reserve = [&](ledger::State& state) -> Error {
    // The requests' identities are looked up among the items in one pass; taking IDs moves none.
    burialRecords records(state, requests.size());
    std::vector<fs::Identity> identities;
    identities.reserve(requests.size());
    for (const burialRequest& req : requests) identities.push_back(req.cand.identity);
    records.expect({}, identities);
    for (std::size_t r = 0; r < requests.size(); ++r) {
      burialRequest& req = requests[r];
      const int index = records.firstWithIdentity(req.cand.identity);
      if (index >= 0) {
        req.item = state.Items[index];
      } else {
        auto id = state.TakeID();
        if (!id) return id.error();
        req.item = ledger::Item{};
        req.item.ID = *id;
        req.item.CreatedAt = now(s);
        req.item.ExpiresAt = now(s);
        req.item.Source = "cli";
        req.item.Rev = 0;
      }
      req.item.Path = req.cand.path;
      req.item.IsDir = req.item.IsDir || req.cand.isDir;
      req.item.Identity = req.cand.identity;
      req.item.Force = force;
      if (!note.empty()) req.item.Note = note;
      if (!source.empty()) req.item.Source = source;
    }
    return Error();
  };
  // The reservation only takes IDs: what it leaves is handed on as checked.
  return left ? ledger::UpdateHotKeeping(s.Store, reserve, left, beside, true)
              : s.Store.UpdateHot(reserve);
}


Error buryBatches(const Service& s, const std::vector<std::string>& paths,
                  std::vector<GraveResult>& results, bool force, const std::string& note,
                  const std::string& source, recovery& report,
                  ledger::ItemTextsAhead* texts, LooksAhead* taken) {
  std::vector<burialRequest> pending;
  std::vector<std::string> pendingReal;
  const std::size_t limit = kLargestBatch;
  Error gathered;
  // Nothing is moved while a batch gathers, so the looks at its paths find what each would find
  // in its turn: they are taken together ahead of it, and again from the first path not yet
  // taken whenever a batch goes early (an overlap), since its moves make them stale. A caller's
  // own check of each path, or a guard with a reader of its own, keeps the looks in turn.
  const bool lookAhead =
      mayLookAhead(s) && paths.size() > static_cast<std::size_t>(kBatchSize);
  LooksAhead ahead;
  if (taken) ahead = std::move(*taken);
  auto flush = [&]() {
    Error err = buryRequestBatch(s, pending, paths, force, results, note, source, report, texts);
    pending.clear();
    pendingReal.clear();
    ahead.Drop();
    return err;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (lookAhead && !ahead.Holds(i) && pending.size() < limit) {
      ahead.Take(s, paths, i, limit - pending.size(), force);
    }
    auto abs = pathutil::Abs(paths[i]);
    std::optional<std::string> real;
    if (abs) real = ahead.Holds(i) ? ahead.Real(i) : realOr(s, *abs);
    const bool full = pending.size() == limit;
    if (full || (real && burialOverlap(*real, pendingReal))) {
      Error err = flush();
      gathered = joinErr(gathered, err);
      if (err && !onlyAudit(err)) return gathered;
      if (lookAhead) ahead.Take(s, paths, i, limit, force);
    }
    if (Error cancelled = storeContext(s).Err()) {
      return Join({gathered, flush(), cancelled});
    }
    auto [cand, result] =
        inspectBuryRequest(s, paths[i], force, report, ahead.Holds(i) ? ahead.Look(i) : nullptr);
    if (!cand) {
      results[i] = std::move(result);
      continue;
    }
    // The inspected path is the named one unless its names were expanded.
    pendingReal.push_back(real && abs && cand->path == *abs ? *real : realOr(s, cand->path));
    pending.push_back(burialRequest{i, std::move(*cand), {}});
  }
  return joinErr(gathered, flush());
}

}  // namespace yeld::lifecycle::internal
