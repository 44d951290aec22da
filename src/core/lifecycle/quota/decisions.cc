// Decisions on graveyard-quota proposals. Each re-checks the stored proposal against the
// fingerprint the user reviewed, the tracked item against the reviewed revision and identity,
// and the object at the path against the reviewed identity; the burial engine and the
// registration re-check the identity once more at the last moment.
#include "core/lifecycle/quota/decisions.h"

#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/purge/steps.h"
#include "core/lifecycle/quota/internal.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/register.h"
#include "errors/context.h"
#include "errors/scope_exit.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

// 24 * 3650 hours is 87600 hours. ExtendQuotaProposal spells the same bound out in its error text,
// so the two must change together.
inline constexpr Duration kMaxQuotaLifespan = std::chrono::hours(24 * 3650);

// Callers work on the copy returned here, not on what they were handed. Success guarantees a
// QuotaReview and exactly one candidate, which is why the code below dereferences both without
// checking.
Result<ledger::Proposal> verifyQuotaProposal(const Service& s, int64_t id,
                                             const std::string& fingerprint) {
  auto state = s.Store.ReadHot();
  if (!state) return Fail(state.error());
  const int index = state->ProposalIndex(id);
  if (index < 0) return Fail(Errorf("#{} is not a pending proposal", id));
  const ledger::Proposal& p = state->Proposals[index];
  if (p.Kind != kQuotaProposalKind || !p.QuotaReview || p.Candidates.size() != 1) {
    return Fail(Errorf("#{} is not a graveyard quota decision", id));
  }
  // An empty fingerprint is refused as a changed proposal, so a caller that has none cannot get a
  // decision through.
  if (fingerprint.empty() || fingerprint != ProposalFingerprint(p)) {
    return Fail(ErrProposalChanged);
  }
  return p;
}

// The tracked item of the review, when it has one; ErrProposalChanged when it is gone or
// changed.
Result<std::optional<ledger::Item>> verifyQuotaTrackedItem(const Service& s,
                                                           const ledger::Proposal& p) {
  const ledger::QuotaBurialReview& review = *p.QuotaReview;
  // An ID of zero or less means the review was of an untracked path. The empty optional is then a
  // success, which callers must tell apart from a failed Result.
  if (review.ItemID <= 0) return std::optional<ledger::Item>();
  auto state = s.Store.ReadHot();
  if (!state) return Fail(state.error());
  const int index = state->Index(review.ItemID);
  if (index < 0) return Fail(ErrProposalChanged);
  const ledger::Item& item = state->Items[index];
  // The revision catches edits that leave the object alone: an item reviewed at revision 4 and now
  // at 5 is refused even with an equal identity. An item without an identity counts as changed
  // too.
  if (item.Rev != review.ItemRev || !item.Identity || !(*item.Identity == review.Identity)) {
    return Fail(ErrProposalChanged);
  }
  return std::optional<ledger::Item>(item);
}

// A failing Identify is passed on as its own error, so only a successful look that finds another
// object reads as ErrProposalChanged.
Error verifyQuotaLiveObject(const Service& s, const std::string& path,
                            const fs::Identity& identity) {
  auto now = s.FS->Identify(path);
  if (!now) return now.error();
  if (!(*now == identity)) return Wrapf(ErrProposalChanged, "{} changed since review", path);
  return Error();
}

// Only a changed proposal gets an error code, which lets callers tell it from other failures
// without parsing the text.
void quotaProposalErr(const Error& err, ProposalResult& r) {
  r.Error = err.Message();
  if (Is(err, ErrProposalChanged)) r.ErrorCode = std::string(kProposalChangedCode);
}

std::string stillExceeds(const std::string& path, int64_t size, int64_t limit) {
  return fmt::format(
      "{} ({}) still exceeds graveyard capacity limit {}; raise graveyard.max_size, extend, "
      "reject, or explicitly confirm permanent deletion",
      path, formatQuotaBytes(size), formatQuotaBytes(limit));
}

Outcome pathOnly(const std::string& path) {
  Outcome o;
  o.Path = path;
  return o;
}

// `tracked` is the item that tracked the object, when one did.
std::pair<Outcome, Error> approveDirectQuotaBurial(const Service& s, const std::string& path,
                                                   const ledger::Item* tracked,
                                                   const ledger::Proposal& p) {
  const bool force = tracked != nullptr && tracked->Force;
  // The reviewed identity is set on a copy of the service, so the expectation holds for this one
  // burial and the caller's service stays as it was.
  Service expecting = s;
  expecting.op.expectedIdentity = p.QuotaReview->Identity;
  Service::BuryResults buried = bury(expecting, {path}, force, "approved quota decision", "");
  // An error that concerns only the audit does not stop the approval: the results are still used,
  // and the error is returned beside the outcome at the end.
  if (buried.err && !onlyAudit(buried.err)) return {pathOnly(path), buried.err};
  if (buried.results.empty()) return {pathOnly(path), Error("no burial result returned")};
  const GraveResult& r = buried.results.front();
  // The mismatch arrives in the single result rather than in buried.err. It is raised to the
  // returned error here so that callers can recognize it.
  if (Is(r.Err, ErrProposalChanged)) {
    Outcome o = pathOnly(path);
    o.Detail = r.Error;
    return {std::move(o), ErrProposalChanged};
  }
  // Other refusals travel in Action and Detail; the error returned with them is just the run's
  // own.
  Outcome o = pathOnly(path);
  o.Action = r.Action;
  o.Burial = r.Burial;
  o.Detail = r.Error;
  o.QuotaOverflow = r.QuotaOverflow;
  o.QuotaEviction = r.QuotaEviction;
  if (r.Burial) {
    // The record as it was buried: the tracked item's, or the one made for this burial.
    if (tracked != nullptr && tracked->ID == r.Burial->ID) {
      o.Item = *tracked;
    } else {
      // Without a matching tracked item the record is made up from the burial: revision 1, created
      // and expired at the moment it was buried.
      o.Item.Rev = 1;
      o.Item.CreatedAt = r.Burial->BuriedAt;
      o.Item.ExpiresAt = r.Burial->BuriedAt;
    }
    // These fields come from the burial in both cases, so they replace what the tracked item said
    // about path, kind and identity.
    o.Item.ID = r.Burial->ID;
    o.Item.Path = r.Burial->Path;
    o.Item.IsDir = r.Burial->IsDir;
    o.Item.Identity = r.Burial->Identity;
  }
  return {std::move(o), buried.err};
}

// Turns the settled outcome into its ledger steps. `second` carries the approval's overrides and
// is used for the commit, while `first` has the plain options and serves for eviction, events and
// dropping the proposal.
std::pair<Outcome, Error> finishAutomaticQuotaApproval(const Service& first, const Service& second,
                                                       const ledger::Proposal& p, Outcome out) {
  // The match is on the whole text, so a Detail with anything added before or after the message
  // would not be recognized.
  if (out.Action == kSkipped && out.Detail == ErrProposalChanged.Message()) {
    return {std::move(out), ErrProposalChanged};
  }
  if (out.Action == kProposed) {
    const ledger::QuotaBurialReview review = *p.QuotaReview;
    // The outcome is itself a proposal, so the quota proposal just decided is removed by its item
    // and identity.
    Error dropped = first.Store.UpdateHot([&](ledger::State& state) {
      dropQuotaProposal(state, review.ItemID, &review.Identity);
      return Error();
    });
    // Copied before the return because the braces are evaluated left to right: by the time joinErr
    // ran, `out` would already have been moved from. The other branches do the same.
    Error own = out.err;
    return {std::move(out), joinErr(own, dropped)};
  }
  // A limit of 0 means none, so there is nothing to enforce. Otherwise the new grave may push
  // others out, and an eviction that neither purged nor failed anything leaves the outcome
  // untouched.
  if (out.Action == kBuried && first.options.GraveyardMaxBytes > 0) {
    EvictionRun run = EnforceGraveyardQuota(first, false);
    if (run.eviction.PurgedCount > 0 || run.eviction.FailedCount > 0) {
      QuotaEviction summary = run.eviction;
      // Only the totals go to the caller; the entries for single graves are cleared.
      summary.Results.clear();
      out.QuotaEviction = std::move(summary);
    }
    Error own = out.err;
    return {std::move(out), joinErr(own, run.err)};
  }
  if (out.Action == kRecycled || out.Action == kRetry) {
    // A failed commit returns at once, so no retry event is recorded for a change that did not
    // reach the ledger.
    if (Error err = commit(second, out)) return {std::move(out), err};
    Error own = out.err;
    if (out.Action == kRetry) {
      Error recorded = first.Store.RecordCommitted(
          {ledger::Event{now(first), std::string(kRetry), out.Item.ID, out.Path, out.Detail}});
      return {std::move(out), joinErr(own, recorded)};
    }
    return {std::move(out), own};
  }
  Error own = out.err;
  return {std::move(out), own};
}

// Settles a tracked automatic item through the same engine step for all reasons, after choosing
// the reason. Every return after trackChanges must call notify first, as each of them does here.
std::pair<Outcome, Error> approveAutomaticQuotaItem(const Service& s, const std::string& path,
                                                    const ledger::Proposal& p,
                                                    const ledger::Item& item) {
  auto [first, notify] = trackChanges(s);
  auto state = first.Store.Read();
  if (!state) {
    notify();
    return {pathOnly(path), state.error()};
  }
  Service second = first;
  second.op.expectedIdentity = p.QuotaReview->Identity;
  std::string_view reason = kReasonBury;
  // Three cases. A watch item with a WatchBurial is settled as an approved burial in graveyard
  // mode. Another watch item, or one already due, is settled as expired. The rest must pass
  // recheckAutomatic: an item from "cli" due tomorrow is rechecked, while one due yesterday goes
  // straight on as expired.
  if (item.Source == "watch" && p.WatchBurial) {
    second.op.approvedWatch = std::make_shared<const ledger::Proposal>(p);
    second.options.Mode = "graveyard";
  } else if (item.Source == "watch" || item.Due(now(s))) {
    reason = kReasonExpired;
  } else {
    auto [action, detail] = recheckAutomatic(s, path, item);
    // An empty action means the item still qualifies. Otherwise the recheck's action and detail
    // become the outcome, and settle is not reached.
    if (!action.empty()) {
      Outcome o = pathOnly(path);
      o.Item = item;
      o.Action = action;
      o.Detail = detail;
      notify();
      return {std::move(o), Error(detail)};
    }
  }
  std::vector<resolvedGraveyardRoot> roots = resolveGraveyardRoots(first, {path}, *state);
  Outcome out = settle(second, false, reason, roots, item);
  auto done = finishAutomaticQuotaApproval(first, second, p, std::move(out));
  notify();
  return done;
}

// The object goes into a temporary grave that never counts toward the limit.
Result<ledger::Burial> buryQuotaOnly(const Service& s, const std::string& path, bool force,
                                     const fs::Identity& identity) {
  // The copy lifts the limit, which the oversized object would otherwise run into again, and
  // forces graveyard mode so that there is a grave whose ID can be purged next.
  Service unlimited = s;
  unlimited.options.GraveyardMaxBytes = 0;
  unlimited.options.Mode = "graveyard";
  unlimited.op.expectedIdentity = identity;
  Service::BuryResults buried = bury(unlimited, {path}, force, "quota_exceeded_permanent_delete",
                                     std::string(kQuotaDecisionSource));
  if (buried.err && !onlyAudit(buried.err)) return Fail(buried.err);
  if (!buried.results.empty() && Is(buried.results[0].Err, ErrProposalChanged)) {
    return Fail(ErrProposalChanged);
  }
  // The burial record is required as well as the action, because the caller needs its ID for the
  // purge.
  if (!buried.results.empty() && buried.results[0].Action == kBuried &&
      buried.results[0].Burial) {
    return *buried.results[0].Burial;
  }
  const std::string text = buried.results.empty() ? "" : buried.results[0].Error;
  return Fail(Error(text.empty() ? "could not move oversized object into temporary grave" : text));
}

Error purgeQuotaSingleGrave(const Service& s, int64_t id) {
  // The limit is lifted here as well, so both halves of the permanent deletion run under the same
  // option.
  Service unlimited = s;
  unlimited.options.GraveyardMaxBytes = 0;
  PurgeResults purged = PurgeRefs(unlimited, {std::to_string(id)}, false);
  if (purged.err && !onlyAudit(purged.err)) return purged.err;
  // Only a clean "purged" counts. Any other action, such as "lost", is reported as a failure even
  // when the result carries no error text.
  if (!purged.results.empty() && purged.results[0].Error.empty() &&
      purged.results[0].Action == kPurged) {
    return Error();
  }
  const std::string text = purged.results.empty() ? "" : purged.results[0].Error;
  return Error(text.empty() ? fmt::format("could not purge grave #{}", id) : text);
}

// An untracked path is registered with the new lifespan, a tracked item is extended. Problems that
// leave the results usable go into `auditErr`; the Result fails only when there are no results to
// show.
Result<std::vector<ItemResult>> extendQuotaTarget(const Service& s, Duration lifespan,
                                                  const ledger::Proposal& p, Error& auditErr) {
  const ledger::QuotaBurialReview review = *p.QuotaReview;
  const std::string path = p.Candidates[0].Path;
  if (review.ItemID <= 0) {
    if (Error err = verifyQuotaLiveObject(s, path, review.Identity)) return Fail(err);
    AddOptions options;
    options.ExpiresAt = now(s) + lifespan;
    options.Source = "cli";
    options.Project = p.Project;
    options.Note = fmt::format("extended from quota decision #{}", p.ID);
    // The identity is checked again from inside the registration, since the object could be
    // swapped after the check above. `s` is captured by reference, so the hook must not outlive
    // this call.
    options.BeforeCommit = [&s, path, identity = review.Identity](ledger::State&) {
      return verifyQuotaLiveObject(s, path, identity);
    };
    AddResults added = Add(s, {path}, options);
    if (added.err && !onlyAudit(added.err)) return Fail(added.err);
    for (const ItemResult& r : added.results) {
      // Returning before the drop keeps the proposal in the ledger when the path could not be
      // registered, so it can still be decided.
      if (!r.Error.empty()) {
        auditErr = added.err;
        return added.results;
      }
    }
    Error dropped = s.Store.UpdateHot([&](ledger::State& state) {
      dropQuotaProposal(state, review.ItemID, &review.Identity);
      return Error();
    });
    auditErr = joinErr(added.err, dropped);
    return added.results;
  }
  auto tracked = verifyQuotaTrackedItem(s, p);
  if (!tracked) return Fail(tracked.error());
  // The item is named by its ID, the one whose revision was just verified, rather than by its
  // path.
  ItemResults extended = Extend(s, {std::to_string(review.ItemID)}, lifespan);
  if (extended.err && !onlyAudit(extended.err)) return Fail(extended.err);
  auditErr = extended.err;
  return extended.results;
}

}  // namespace

// Checks the proposal, then the size, then the tracked item, and only then picks a burial path.
// Unlike the purge and the extension below, it does not call lockProposals itself.
std::pair<Outcome, Error> ApproveQuotaProposal(const Service& s, const ledger::Proposal& claimed) {
  auto stored = verifyQuotaProposal(s, claimed.ID, ProposalFingerprint(claimed));
  if (!stored) return {Outcome{}, stored.error()};
  const std::string path = stored->Candidates[0].Path;
  auto size = measureLocalSize(path);
  if (!size) return {pathOnly(path), size.error()};
  // The object is measured afresh, because its size or the limit may have changed since the
  // review. A size equal to the limit passes: with a limit of 1000 bytes, 1000 is buried and 1001
  // is refused.
  if (s.options.GraveyardMaxBytes > 0 && *size > s.options.GraveyardMaxBytes) {
    Outcome o = pathOnly(path);
    o.Action = std::string(kQuotaExceeded);
    o.Size = *size;
    return {std::move(o), Error(stillExceeds(path, *size, s.options.GraveyardMaxBytes))};
  }
  auto tracked = verifyQuotaTrackedItem(s, *stored);
  if (!tracked) return {pathOnly(path), tracked.error()};
  if (*tracked && (*tracked)->Automatic()) {
    return approveAutomaticQuotaItem(s, path, *stored, **tracked);
  }
  // The pointer refers into the local `tracked`, which lives until the call has returned; null
  // stands for an untracked path.
  return approveDirectQuotaBurial(s, path, *tracked ? &**tracked : nullptr, *stored);
}

// Deletes for good in two steps, first into a grave and then purging that grave by its ID. All
// reviewed facts are checked before the first step, since that one already moves the object.
std::pair<ProposalResult, Error> PurgeQuotaProposal(const Service& s, const std::string& ref,
                                                    const std::string& fingerprint) {
  ProposalResult r;
  r.Ref = ref;
  auto id = parseProposalRef(ref);
  if (!id) {
    r.Error = id.error().Message();
    return {std::move(r), id.error()};
  }
  auto release = lockProposals(s);
  if (!release) {
    r.Error = release.error().Message();
    return {std::move(r), release.error()};
  }
  // Held until the function returns, so the checks, the burial and the purge all happen under one
  // lock.
  ScopeExit unlock([&] { (*release)(); });
  // Moves `r` away, so it may only be used as the return value.
  auto fail = [&](const Error& err) {
    quotaProposalErr(err, r);
    return std::pair<ProposalResult, Error>{std::move(r), err};
  };
  auto stored = verifyQuotaProposal(s, *id, fingerprint);
  if (!stored) return fail(stored.error());
  r.Proposal = *stored;
  const ledger::QuotaBurialReview review = *stored->QuotaReview;
  const std::string path = stored->Candidates[0].Path;
  auto tracked = verifyQuotaTrackedItem(s, *stored);
  if (!tracked) return fail(tracked.error());
  if (Error err = verifyQuotaLiveObject(s, path, review.Identity)) return fail(err);
  // An automatic item must also still qualify on its own terms; a user's confirmation does not
  // override the recheck.
  if (*tracked && (*tracked)->Automatic()) {
    auto [action, detail] = recheckAutomatic(s, path, **tracked);
    if (!action.empty()) return fail(Error(detail));
  }
  auto grave = buryQuotaOnly(s, path, *tracked ? (*tracked)->Force : false, review.Identity);
  if (!grave) return fail(grave.error());
  // The object has already left its path here. If the purge fails, the error is returned and
  // nothing in this function moves the object back.
  if (Error err = purgeQuotaSingleGrave(s, grave->ID)) return fail(err);
  ItemResult purged;
  purged.Ref = path;
  purged.Action = std::string(kPurged);
  r.Results.push_back(std::move(purged));
  return {std::move(r), Error()};
}

std::pair<ProposalResult, Error> ExtendQuotaProposal(const Service& s, const std::string& ref,
                                                     const std::string& fingerprint,
                                                     Duration lifespan) {
  ProposalResult r;
  r.Ref = ref;
  auto id = parseProposalRef(ref);
  if (!id) {
    r.Error = id.error().Message();
    return {std::move(r), id.error()};
  }
  // Both ends are allowed: one tick and exactly 87600 hours pass, zero and one tick more are
  // refused. This needs no ledger, so it comes before the lock.
  if (lifespan < Duration(1) || lifespan > kMaxQuotaLifespan) {
    // The limit as the duration grammar writes it.
    Error err("lifespan must be positive and at most 87600h0m0s");
    r.Error = err.Message();
    return {std::move(r), err};
  }
  auto release = lockProposals(s);
  if (!release) {
    r.Error = release.error().Message();
    return {std::move(r), release.error()};
  }
  ScopeExit unlock([&] { (*release)(); });
  auto stored = verifyQuotaProposal(s, *id, fingerprint);
  if (!stored) {
    quotaProposalErr(stored.error(), r);
    return {std::move(r), stored.error()};
  }
  r.Proposal = *stored;
  Error auditErr;
  auto results = extendQuotaTarget(s, lifespan, *stored, auditErr);
  if (!results) {
    quotaProposalErr(results.error(), r);
    return {std::move(r), results.error()};
  }
  r.Results = std::move(*results);
  // The first item error becomes the proposal's error, while the full list stays in Results.
  for (const ItemResult& item : r.Results) {
    if (!item.Error.empty()) {
      r.Error = item.Error;
      break;
    }
  }
  // The returned error covers only the audit and the dropping of the proposal. A failed item shows
  // in r.Error, so callers must look at both.
  return {std::move(r), auditErr};
}

}  // namespace yeld::lifecycle
