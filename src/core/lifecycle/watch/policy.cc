// Folder policies: preparation, the merge into an existing policy, the two roads to consent,
// changes of lifespan and age basis, and the listing.
#include <algorithm>

#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/ledger/watchfilter.h"
#include "core/lifecycle/watch/internal.h"
#include "core/lifespan/lifespan.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal::watches;

namespace {

// The sentinel is constant-initialized, so it is ready before the Error below is built from it
// during start-up.
constinit const Error::Sentinel kErrNoLongerPending("folder policy proposal is no longer pending");
const Error errNoLongerPending(kErrNoLongerPending);

// The parsed length is thrown away: this only tests the text, which is what the policy stores.
Error checkSettings(const std::string& lifespan, const std::string& age) {
  if (auto d = lifespan::ParseDuration(lifespan); !d) return d.error();
  if (age != "first-seen" && age != "modified") return Error("age must be first-seen or modified");
  return Error();
}

Error replaced() {
  return Wrap(fs::ErrUnsafeToRecycle, "watched directory was replaced");
}

// std::unique removes only neighbouring duplicates, hence the sort first. {b, a} merged with {a}
// gives {a, b}.
std::vector<std::string> mergedAliases(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// Compares lengths, not spellings. A text that cannot be parsed equals nothing, not even the same
// text.
bool sameDuration(const std::string& a, const std::string& b) {
  auto da = lifespan::ParseDuration(a);
  auto db = lifespan::ParseDuration(b);
  return da && db && *da == *db;
}

// Rev and ApprovedRev must be set together: WatchApproved accepts a policy only while the two are
// equal.
void approveAt(ledger::WatchPolicy& p, int64_t rev) {
  p.Rev = rev;
  p.Consent = "approved";
  p.ApprovedRev = rev;
}

// An ApprovedRev of 0 cannot match, since WatchApproved also requires Rev to be above 0.
void makePending(ledger::WatchPolicy& p, int64_t rev) {
  p.Rev = rev;
  p.Consent = "pending";
  p.ApprovedRev = 0;
}

ledger::Event policyEvent(const Service& s, const ledger::WatchPolicy& p, std::string action,
                          std::string detail) {
  return ledger::Event{now(s), std::move(action), p.ID, p.Path, std::move(detail)};
}

// Called once the ledger update has succeeded, so an error from here means that the policy was
// saved but its audit event was not.
Error recordEvent(const Service& s, const std::optional<ledger::Event>& event) {
  if (!event) return Error();
  return s.Store.RecordCommitted({*event});
}

// The merge of an incoming policy into the folder's existing one, in place of the existing.
Result<std::optional<ledger::Event>> mergeWatchPolicy(const Service& s, ledger::State& state,
                                                      const ledger::WatchFilterPatch* patch,
                                                      int index, ledger::WatchPolicy n) {
  // A copy, because the slot is overwritten further down while the old values are still needed for
  // comparison.
  const ledger::WatchPolicy e = state.Watches[index];
  n.Exclusions = e.Exclusions;
  // A patch is laid over the folder's current filters. Without one they carry over unchanged, so
  // setting a lifespan again does not lose them.
  if (patch) {
    auto filters = patch->Apply(e.Filters());
    if (!filters) return Fail(filters.error());
    n.ApplyFilters(*filters);
  } else {
    n.ApplyFilters(e.Filters());
  }
  n.Aliases = mergedAliases(e.Aliases, n.Aliases);
  const bool same = sameObject(e.Identity, n.Identity) && e.Project == n.Project &&
                    sameDuration(e.Lifespan, n.Lifespan) && e.Age == n.Age;
  const bool filters_equal = e.Filters().Equal(n.Filters());
  // The result takes path, identity, settings and filters from the incoming policy, and ID,
  // revision, consent and creation time from the existing one. The branches below then decide
  // whether that consent still holds.
  ledger::WatchPolicy r = n;
  r.ID = e.ID;
  r.Rev = e.Rev;
  r.Consent = e.Consent;
  r.ApprovedRev = e.ApprovedRev;
  r.CreatedAt = e.CreatedAt;
  const bool approved = WatchApproved(e);
  std::optional<ledger::Event> event;
  // Nothing of substance changed. A policy marked "approved" for another revision than its current
  // one is kept out of this branch, so that it is proposed anew.
  if (same && filters_equal && (approved || e.Consent != "approved")) {
    bool keep = true;
    // A pending policy may stay only while a proposal describes it exactly; otherwise nothing
    // would be left for the user to approve. A declined policy is kept as it is, without a new
    // proposal.
    if (r.Consent == "pending") {
      keep = std::any_of(state.Proposals.begin(), state.Proposals.end(),
                         [&](const ledger::Proposal& q) {
                           return q.WatchID == r.ID && !checkWatchReview(q, r);
                         });
    }
    if (keep) {
      // Stored even though Rev stays the same, since the path spelling or the aliases may be new.
      state.Watches[index] = std::move(r);
      return event;
    }
  } else if (same && approved && ledger::WatchFiltersTighterOrEqual(e.Filters(), n.Filters())) {
    // Narrower filters under the same settings need no new consent: at Rev 3 approved, the policy
    // becomes Rev 4 with ApprovedRev 4. Proposals for the former revision go, as they no longer
    // describe it.
    approveAt(r, e.Rev + 1);
    dropWatchProposals(state, r.ID);
    state.Watches[index] = r;
    event = policyEvent(s, r, "watch-filters-updated", "folder policy filters tightened");
    return event;
  }
  // Reached when settings changed, filters widened, the approval was out of date, or a pending
  // policy had lost its proposal. Old proposals are dropped before the new one is made, since
  // dropping goes by policy ID and would take the new one too.
  makePending(r, e.Rev + 1);
  dropWatchProposals(state, r.ID);
  if (Error err = ledger::ProposeWatch(state, now(s), r)) return Fail(err);
  state.Watches[index] = std::move(r);
  return event;
}

// Stores a prepared policy approved; no proposal is made.
Result<ledger::WatchPolicy> upsertApprovedWatch(ledger::State& state, Time at,
                                                bool replace_filters, ledger::WatchPolicy p) {
  // Revision 1 and the present time suit a new policy; for an existing one both are replaced
  // below.
  approveAt(p, 1);
  p.CreatedAt = at;
  int index = findWatchPolicy(state, p);
  if (index < 0) {
    auto id = state.TakeID();
    if (!id) return Fail(id.error());
    p.ID = *id;
    state.Watches.push_back(p);
    return p;
  }
  // This refers to the slot itself, so ID, creation time, exclusions, filters, aliases and
  // revision must be taken from it before the slot is assigned.
  const ledger::WatchPolicy& e = state.Watches[index];
  p.ID = e.ID;
  p.CreatedAt = e.CreatedAt;
  p.Exclusions = e.Exclusions;
  // Unless the caller asked for replacement, the stored filters win over those in the prepared
  // policy.
  if (!replace_filters) p.ApplyFilters(e.Filters());
  p.Aliases = mergedAliases(e.Aliases, p.Aliases);
  approveAt(p, e.Rev + 1);
  dropWatchProposals(state, p.ID);
  state.Watches[index] = p;
  return p;
}

// Returns -1 for an unknown ID, which callers must test before using it as an index.
int policyIndex(const ledger::State& state, int64_t id) {
  for (size_t i = 0; i < state.Watches.size(); ++i) {
    if (state.Watches[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

struct consentAction {
  std::string action;
  std::string detail;
};

// The consent of a policy whose filters changed; `before` is the policy as it was.
Result<consentAction> applyWatchFilterConsent(const Service& s, ledger::State& state,
                                              ledger::WatchPolicy& p, bool tighter,
                                              bool explicit_consent,
                                              const ledger::WatchPolicy& before) {
  // Consent carries over only from a policy that was in force. Explicit consent to a filter change
  // does not approve a policy that was still pending or declined; that one goes on to a proposal.
  if (WatchApproved(before) && (tighter || explicit_consent)) {
    approveAt(p, before.Rev + 1);
    return consentAction{"watch-filters-updated",
                         tighter ? "folder policy filters tightened"
                                 : "folder policy filters widened (explicit consent)"};
  }
  // The revision must be set before the proposal is made from p, so that the proposal describes
  // the revision it asks about.
  makePending(p, before.Rev + 1);
  if (Error err = ledger::ProposeWatch(state, now(s), p)) return Fail(err);
  // Both cases leave the policy pending; the wording tells a policy that lost its approval from
  // one that had none.
  if (WatchApproved(before)) {
    return consentAction{"watch-filters-pending",
                         "folder policy filters widened; approval required"};
  }
  return consentAction{"watch-filters-updated", "pending folder policy filters updated"};
}

Result<consentAction> applyWatchCombinedConsent(const Service& s, ledger::State& state,
                                                ledger::WatchPolicy& p, bool settings_changed,
                                                bool filters_changed, bool tighter,
                                                bool explicit_consent,
                                                const ledger::WatchPolicy& before) {
  // With the settings unchanged this is a plain filter change and gets that change's wording.
  if (!settings_changed) {
    return applyWatchFilterConsent(s, state, p, tighter, explicit_consent, before);
  }
  const std::string settings = fmt::format("{} from {}", p.Lifespan, p.Age);
  // The caller passes tighter as true when the filters did not change, so a new lifespan or age
  // basis alone keeps an approved policy approved. Widened filters beside it need explicit
  // consent.
  if (WatchApproved(before) && (tighter || explicit_consent)) {
    approveAt(p, before.Rev + 1);
    return consentAction{"watch-updated",
                         "folder policy updated: " + settings +
                             (filters_changed ? " (filters updated)" : "")};
  }
  makePending(p, before.Rev + 1);
  if (Error err = ledger::ProposeWatch(state, now(s), p)) return Fail(err);
  if (WatchApproved(before)) {
    return consentAction{"watch-filters-pending",
                         "folder policy updated with widened filters; approval required"};
  }
  return consentAction{"watch-updated", "pending folder policy updated: " + settings};
}

// The change of filters (and, when `settings` is given, lifespan and age basis) of the policy
// `id` in one update, and its audit event after the commit.
WatchResult changeWatch(const Service& s, int64_t id,
                        const std::optional<std::pair<std::string, std::string>>& settings,
                        const ledger::WatchFilters& wanted, bool explicit_consent) {
  // Normalized before the ledger is touched, so invalid filters cost no update, and the comparison
  // with the stored filters is made on the normal form.
  auto filters = ledger::NormalizeWatchFilters(wanted);
  if (!filters) return {ledger::WatchPolicy{}, filters.error()};
  ledger::WatchPolicy result;
  std::optional<ledger::Event> event;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    // Cleared at the start so that a repeated run of the callback could not leave behind the event
    // of an earlier one.
    event.reset();
    int index = policyIndex(state, id);
    if (index < 0) return Errorf("no folder policy #{}", id);
    // Called only for its check: the change is refused if the policy's path no longer leads to the
    // same ordinary, allowed folder.
    if (auto path = WatchPath(s, state.Watches[index]); !path) return path.error();
    const ledger::WatchPolicy before = state.Watches[index];
    // Compares text, unlike mergeWatchPolicy, so another spelling of the same length counts as a
    // change and raises the revision.
    const bool settings_changed =
        settings && (settings->first != before.Lifespan || settings->second != before.Age);
    const bool filters_changed = !before.Filters().Equal(*filters);
    // Success without a new revision or an event; existing proposals stay valid because the policy
    // they describe is untouched.
    if (!settings_changed && !filters_changed) {
      result = before;
      return Error();
    }
    ledger::WatchPolicy p = before;
    if (settings) {
      p.Lifespan = settings->first;
      p.Age = settings->second;
    }
    p.ApplyFilters(*filters);
    const bool tighter =
        !filters_changed || ledger::WatchFiltersTighterOrEqual(before.Filters(), *filters);
    // Must come before the consent step, which may add a proposal with the same WatchID that this
    // call would otherwise remove.
    dropWatchProposals(state, p.ID);
    auto consent = applyWatchCombinedConsent(s, state, p, settings_changed, filters_changed,
                                             tighter, explicit_consent, before);
    if (!consent) return consent.error();
    // p is a copy, so the policy in the state keeps its old form until the consent step has
    // succeeded.
    state.Watches[policyIndex(state, id)] = p;
    result = p;
    event = policyEvent(s, p, consent->action, consent->detail);
    return Error();
  });
  if (err) return {ledger::WatchPolicy{}, err};
  return {result, recordEvent(s, event)};
}

// Gives each of these four fields a value, so that applying the patch replaces the stored ones,
// whereas a patch naming a single field leaves the others alone.
ledger::WatchFilterPatch wholePatch(const ledger::WatchFilters& f) {
  ledger::WatchFilterPatch patch;
  patch.IgnoreExts = f.IgnoreExts;
  patch.OnlyExts = f.OnlyExts;
  patch.MinSizeBytes = f.MinSizeBytes;
  patch.MaxSizeBytes = f.MaxSizeBytes;
  return patch;
}

}  // namespace

namespace internal::watches {

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and multi-byte characters stay intact.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty file ID means that the object is unknown, so two such identities are not taken for the
// same object.
bool sameObject(const fs::Identity& a, const fs::Identity& b) {
  return a.Serial == b.Serial && !a.FileID.empty() && a.FileID == b.FileID;
}

// Climbs until Dir returns its own argument, which happens at the root. For "/a/.GIT/hooks" it
// passes hooks and stops at .GIT; "/a/.github" does not match, because whole names are compared.
bool insideGitMetadata(std::string_view path) {
  std::string current = pathutil::Clean(path);
  for (;;) {
    std::string parent = pathutil::Dir(current);
    if (parent == current) return false;
    if (lowerAscii(pathutil::Base(current)) == ".git") return true;
    current = std::move(parent);
  }
}

// The checks build on each other: the object as named must be an ordinary folder, then its final
// path is tested against Git metadata and the guard, and that same path supplies the identity
// returned.
Result<preparedFolder> watchDirectory(const Service& s, const std::string& path) {
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return Fail(long_path.error());
  auto inspected = s.FS->Inspect(long_path->Path);
  if (!inspected) return Fail(inspected.error());
  const fs::Mode mode = inspected->Mode;
  // Tested before RealPath, which follows links: afterwards a link to a folder could no longer be
  // told from the folder.
  if ((mode & fs::ModeDir) == 0 || (mode & (fs::ModeSymlink | fs::ModeIrregular)) != 0) {
    return Fail(Wrap(fs::ErrUnsafeToRecycle, "watch requires an ordinary directory"));
  }
  auto real = s.FS->RealPath(long_path->Path);
  if (!real) return Fail(real.error());
  std::string cleaned = pathutil::Clean(*real);
  // Uses the final path, so a folder reached through a link higher up is still recognized as lying
  // below .git.
  if (insideGitMetadata(cleaned)) {
    return Fail(guard::Refuse(cleaned, "Git metadata cannot have a folder policy"));
  }
  if (std::string reason = watchGuard(s).ProtectedReason(cleaned); !reason.empty()) {
    return Fail(guard::Refuse(cleaned, reason));
  }
  auto identity = s.FS->Identify(cleaned);
  if (!identity) return Fail(identity.error());
  return preparedFolder{cleaned, *identity};
}

Result<ledger::WatchPolicy> prepareWatchPolicy(const Service& s, const std::string& path,
                                               const std::string& lifespan,
                                               const std::string& age) {
  // The settings are checked first because that needs no access to the file system.
  if (Error err = checkSettings(lifespan, age)) return Fail(err);
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return Fail(long_path.error());
  auto folder = watchDirectory(s, path);
  if (!folder) return Fail(folder.error());
  ledger::WatchPolicy p;
  if (s.Owner) {
    // Asks about the .git entry inside the folder rather than the folder itself. A failed answer
    // stops the preparation; without an Owner function Project stays unset.
    OwnerAnswer answer = s.Owner(pathutil::Join({folder->path, ".git"}));
    if (answer.Err) return Fail(answer.Err);
    p.Project = answer.Root;
  }
  p.Path = folder->path;
  p.Identity = folder->identity;
  p.Lifespan = lifespan;
  p.Age = age;
  // Keeps the path as the user gave it, in long form, since the stored Path is the final one with
  // links resolved and may be spelled differently.
  p.Aliases = {long_path->Path};
  return p;
}

// Identity is tried over the whole list before any path. A renamed folder thus finds its policy
// again, and an identity match late in the list beats a path match early in it. A new folder at an
// old path takes over that path's policy.
int findWatchPolicy(const ledger::State& state, const ledger::WatchPolicy& incoming) {
  for (size_t i = 0; i < state.Watches.size(); ++i) {
    if (sameObject(state.Watches[i].Identity, incoming.Identity)) return static_cast<int>(i);
  }
  for (size_t i = 0; i < state.Watches.size(); ++i) {
    if (pathcheck::SamePath(state.Watches[i].Path, incoming.Path)) return static_cast<int>(i);
  }
  return -1;
}

Error checkWatchReview(const ledger::Proposal& proposal, const ledger::WatchPolicy& policy) {
  // Builds the proposal that the policy would yield now, under the same ID, and compares. A change
  // to the policy after the proposal was made therefore shows up as ErrProposalChanged.
  ledger::Proposal fresh = ledger::WatchProposal(proposal.ID, policy);
  if (proposal.Kind != fresh.Kind || proposal.WatchID != policy.ID || !proposal.WatchReview ||
      !proposal.WatchReview->Equal(*fresh.WatchReview) || proposal.Candidates.size() != 1 ||
      !(proposal.Candidates[0] == fresh.Candidates[0])) {
    return ErrProposalChanged;
  }
  return Error();
}

void dropWatchProposals(ledger::State& state, int64_t policy) {
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) { return p.WatchID == policy; });
}

WatchResult saveWatchPolicy(const Service& s, const ledger::WatchFilterPatch* patch,
                            ledger::WatchPolicy incoming) {
  ledger::WatchPolicy saved;
  std::optional<ledger::Event> event;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    event.reset();
    // Works on a copy, so `incoming` stays as prepared for another run of the callback.
    ledger::WatchPolicy n = incoming;
    n.Rev = 1;
    n.Consent = "pending";
    n.ApprovedRev = 0;
    n.CreatedAt = now(s);
    int index = findWatchPolicy(state, n);
    // The values set above are only a start; for a known folder the merge puts back ID, creation
    // time, revision and consent and decides what becomes of them.
    if (index >= 0) {
      auto merged = mergeWatchPolicy(s, state, patch, index, n);
      if (!merged) return merged.error();
      event = *merged;
      saved = state.Watches[index];
      return Error();
    }
    // A new folder has no filters to build on, so the patch is applied to empty ones.
    if (patch) {
      auto filters = patch->Apply(ledger::WatchFilters{});
      if (!filters) return filters.error();
      n.ApplyFilters(*filters);
    }
    auto id = state.TakeID();
    if (!id) return id.error();
    // The ID must be in place before ProposeWatch runs, because the proposal is tied to its policy
    // by WatchID.
    n.ID = *id;
    if (Error proposed = ledger::ProposeWatch(state, now(s), n)) return proposed;
    state.Watches.push_back(n);
    saved = n;
    return Error();
  });
  if (err) return {ledger::WatchPolicy{}, err};
  // Policy and error are returned together: an error here comes with a policy that is already
  // saved.
  return {saved, recordEvent(s, event)};
}

WatchResult commitApprovedWatch(const Service& s, bool replace_filters,
                                ledger::WatchPolicy prepared) {
  ledger::WatchPolicy stored;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    // Looked up again inside the update, since the folder may have been replaced between the
    // preparation and this point. Consent given for one folder must not pass to another at the
    // same path.
    auto folder = watchDirectory(s, prepared.Path);
    if (!folder) return folder.error();
    if (!(folder->identity == prepared.Identity)) return replaced();
    auto saved = upsertApprovedWatch(state, now(s), replace_filters, prepared);
    if (!saved) return saved.error();
    stored = *saved;
    return Error();
  });
  if (err) return {ledger::WatchPolicy{}, err};
  Error audit = recordEvent(
      s, policyEvent(s, stored, "watch-approved",
                     fmt::format("folder policy approved: {} from {} (explicit consent, volume={:x})",
                                 stored.Lifespan, stored.Age, stored.Identity.Serial)));
  return {stored, audit};
}

}  // namespace internal::watches

// The word alone is not enough: with Consent "approved", Rev 4 and ApprovedRev 3 the policy is not
// in force. Each change must therefore either renew ApprovedRev or lose the approval.
bool WatchApproved(const ledger::WatchPolicy& policy) {
  return policy.Consent == "approved" && policy.Rev > 0 && policy.ApprovedRev == policy.Rev;
}

std::pair<std::vector<ledger::WatchPolicy>, Error> Watches(const Service& s) {
  auto state = s.Store.ReadHot();
  if (!state) return {{}, state.error()};
  return {state->Watches, Error()};
}

// The road through a proposal: a new folder gets a pending policy. The null patch makes the merge
// keep the filters of a policy that already exists.
WatchResult SetWatch(const Service& s, const std::string& path, const std::string& lifespan,
                     const std::string& age) {
  auto prepared = prepareWatchPolicy(s, path, lifespan, age);
  if (!prepared) return {ledger::WatchPolicy{}, prepared.error()};
  return saveWatchPolicy(s, nullptr, *prepared);
}

WatchResult SetWatchWithFilterPatch(const Service& s, const std::string& path,
                                    const std::string& lifespan, const std::string& age,
                                    const ledger::WatchFilterPatch& patch) {
  if (Error err = patch.Validate()) return {ledger::WatchPolicy{}, err};
  auto prepared = prepareWatchPolicy(s, path, lifespan, age);
  if (!prepared) return {ledger::WatchPolicy{}, prepared.error()};
  return saveWatchPolicy(s, &patch, *prepared);
}

// The road of explicit consent: the policy is in force at once and no proposal is made. Passing
// false keeps the filters an existing policy has.
WatchResult SetWatchApproved(const Service& s, const std::string& path,
                             const std::string& lifespan, const std::string& age) {
  auto prepared = prepareWatchPolicy(s, path, lifespan, age);
  if (!prepared) return {ledger::WatchPolicy{}, prepared.error()};
  return commitApprovedWatch(s, false, *prepared);
}

WatchResult SetWatchWithFilters(const Service& s, const std::string& path,
                                const std::string& lifespan, const std::string& age,
                                const ledger::WatchFilters& filters) {
  auto normal = ledger::NormalizeWatchFilters(filters);
  if (!normal) return {ledger::WatchPolicy{}, normal.error()};
  // Filters go in as a full patch on the road through a proposal, so an approved policy stays
  // approved if they are the same or tighter and becomes pending if they are wider.
  return SetWatchWithFilterPatch(s, path, lifespan, age, wholePatch(*normal));
}

WatchResult SetWatchApprovedWithFilters(const Service& s, const std::string& path,
                                        const std::string& lifespan, const std::string& age,
                                        const ledger::WatchFilters& filters) {
  auto normal = ledger::NormalizeWatchFilters(filters);
  if (!normal) return {ledger::WatchPolicy{}, normal.error()};
  auto prepared = prepareWatchPolicy(s, path, lifespan, age);
  if (!prepared) return {ledger::WatchPolicy{}, prepared.error()};
  prepared->ApplyFilters(*normal);
  // Passing true makes the filters just applied replace the stored ones; with false they would be
  // overwritten by them.
  return commitApprovedWatch(s, true, *prepared);
}

WatchResult UpdateWatchFilters(const Service& s, int64_t id, const ledger::WatchFilters& filters) {
  // Without explicit consent, widening the filters of an approved policy sends it back to pending.
  return changeWatch(s, id, std::nullopt, filters, false);
}

WatchResult UpdateWatchFiltersApproved(const Service& s, int64_t id,
                                       const ledger::WatchFilters& filters) {
  return changeWatch(s, id, std::nullopt, filters, true);
}

WatchResult UpdateWatchWithFilters(const Service& s, int64_t id, const std::string& lifespan,
                                   const std::string& age, const ledger::WatchFilters& filters,
                                   bool explicit_consent) {
  if (Error err = checkSettings(lifespan, age)) return {ledger::WatchPolicy{}, err};
  return changeWatch(s, id, std::pair{lifespan, age}, filters, explicit_consent);
}

// Returns the folder's current final path, but only if the same folder is still there. A different
// folder at the stored path is an error, not a match.
Result<std::string> WatchPath(const Service& s, const ledger::WatchPolicy& policy) {
  auto folder = watchDirectory(s, policy.Path);
  if (!folder) return Fail(folder.error());
  if (!(folder->identity == policy.Identity)) return Fail(replaced());
  return folder->path;
}

WatchResult UpdateWatch(const Service& s, int64_t id, const std::string& lifespan,
                        const std::string& age) {
  if (Error err = checkSettings(lifespan, age)) return {ledger::WatchPolicy{}, err};
  ledger::WatchPolicy result;
  // Tells the code after the commit whether an event is due, since an unchanged policy also
  // returns success.
  bool changed = false;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    changed = false;
    int index = policyIndex(state, id);
    if (index < 0) return Errorf("no folder policy #{}", id);
    if (auto path = WatchPath(s, state.Watches[index]); !path) return path.error();
    ledger::WatchPolicy p = state.Watches[index];
    if (p.Lifespan == lifespan && p.Age == age) {
      result = p;
      return Error();
    }
    const bool approved = WatchApproved(p);
    p.Lifespan = lifespan;
    p.Age = age;
    dropWatchProposals(state, p.ID);
    // A change of lifespan or age basis keeps an approval, at the next revision. A policy not in
    // force becomes pending with a new proposal, even if it had been declined.
    if (approved) {
      approveAt(p, p.Rev + 1);
    } else {
      makePending(p, p.Rev + 1);
      if (Error proposed = ledger::ProposeWatch(state, now(s), p)) return proposed;
    }
    state.Watches[policyIndex(state, id)] = p;
    result = p;
    changed = true;
    return Error();
  });
  if (err) return {ledger::WatchPolicy{}, err};
  if (!changed) return {result, Error()};
  return {result, recordEvent(s, policyEvent(s, result, "watch-updated",
                                             fmt::format("folder policy updated: {} from {}",
                                                         result.Lifespan, result.Age)))};
}

// Approval puts a policy in force without raising its revision: ApprovedRev is brought up to Rev.
// The reviewed proposal must match the policy, then the stored proposal, and the folder must still
// be the same one.
Error ApproveWatch(const Service& s, const ledger::Proposal& reviewed) {
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    int index = policyIndex(state, reviewed.WatchID);
    int stored = state.ProposalIndex(reviewed.ID);
    // A missing policy and a missing stored proposal give the same answer, as does a reviewed
    // proposal without exactly one candidate.
    if (index < 0 || reviewed.Candidates.size() != 1 || stored < 0) return errNoLongerPending;
    ledger::WatchPolicy& policy = state.Watches[index];
    if (Error err = checkWatchReview(reviewed, policy)) return err;
    // What the user reviewed must be exactly what is stored; only the marks of who was told
    // about it may differ.
    ledger::Proposal have = state.Proposals[stored];
    ledger::Proposal seen = reviewed;
    have.Notified.clear();
    seen.Notified.clear();
    if (!(have == seen)) return ErrProposalChanged;
    // Checked last before the consent is written, because the folder may have been replaced while
    // the user was reading the proposal.
    auto folder = watchDirectory(s, policy.Path);
    if (!folder) return folder.error();
    if (!(folder->identity == policy.Identity)) return replaced();
    policy.Consent = "approved";
    policy.ApprovedRev = policy.Rev;
    return Error();
  });
}

// Changing Consent is enough to take the policy out of force; Rev and ApprovedRev stay. If the
// policy is already gone, the proposal is still removed, and proposals with other IDs are left
// alone.
void RejectWatchPolicy(ledger::State& state, const ledger::Proposal& proposal) {
  int index = policyIndex(state, proposal.WatchID);
  if (index >= 0) state.Watches[index].Consent = "declined";
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) { return p.ID == proposal.ID; });
}

}  // namespace yeld::lifecycle
