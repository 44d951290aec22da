// Automatic registration: what an agent session wrote or left behind gets a lifespan from its
// project's trusted rules, waits as a proposal for the user, or is left alone, decided path by
// path. One Engine per command, request or task; it keeps only per-call caches and is never
// shared between tasks.
//
// Nothing is registered without a matching rule, inside a Git work tree, for an object Git does
// not track and that no other item already covers. Per-path problems never fail a call: a
// lasting refusal is "skipped" with a reason, a passing failure is "retry" with the error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/decisions.h"
#include "core/ledger/observation.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/proposals/proposals.h"
#include "errors/error.h"
#include "i18n/language.h"
#include "project/project.h"
#include "rules/ruleset.h"
#include "rules/trust.h"
#include "timeutil/time.h"

namespace yeld::registration {

// "a rule now protects it (or something inside it)": the answer of RecheckRules when a rule
// protects the item; the lifecycle refuses the burial for exactly this error.
const Error& ErrRuleProtects();

// The five actions of a decision.
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kWouldRegister = "would-register";
inline constexpr std::string_view kProposed = "proposed";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kRetry = "retry";

// The outcome for one path. JSON keys, in order: path, unit, lifespan, rule, action, reason,
// warning, item (all but path and action left out when empty).
struct Decision {
  std::string Path;      // after matching: its long form
  std::string Unit;      // what would get (or got) the lifespan
  std::string Lifespan;  // FormatLifespan of the rule's duration
  std::string Rule;      // "pattern (file:line)"
  std::string Action;
  std::string Reason;
  std::string Warning;   // the rules file's warning, once per file and call
  std::optional<ledger::Item> Item;
  Error Err;             // behind a "retry"; never written
  std::string rulesFile; // whose warning this is; never written
};

// The settings of one batch.
struct Options {
  std::string Source;   // stored on registered items; empty means "rule"
  std::string Session;
  bool DryRun = false;  // decide only: "would-register" instead of registering
  std::optional<ledger::Observation> Observed;  // the write observation behind the path
  bool Written = false;  // the path was reported as written in this session
  std::string AutoClass; // "created" or "auto", recorded with the registration
};

// A proposal to tell the agent about, and whether this call created it.
struct Notice {
  ledger::Proposal Proposal;
  bool Created = false;
};

struct Decisions {
  std::vector<Decision> decisions;
  Error err;
};

struct Observed {
  std::vector<Decision> decisions;
  std::vector<Notice> notices;
  Error err;
};

struct Notices {
  std::vector<Notice> notices;
  Error err;
};

// The rules in force for a project root.
struct RuleSetResult {
  rules::Set Set;
  rules::FileState State;
};

// A temporary directory made by MkTemp: the path (empty when nothing was left behind), the
// registered item, and an error (with an item: only audit-log failures).
struct TempDir {
  std::string Path;
  std::optional<ledger::Item> Item;
  Error err;
};

// What proposing one unit answered: the stored proposal (ID 0 when nothing was proposed),
// whether it was created, how many candidates were new to it.
struct ProposeAnswer {
  ledger::Proposal Proposal;
  bool Created = false;
  int Added = 0;
  Error err;
};
using ProposeFunc = std::function<ProposeAnswer(
    const lifecycle::Service& svc, std::string_view kind, const std::string& project,
    const std::string& session, const ledger::Observation* observation,
    const std::vector<ledger::Candidate>& candidates)>;

// The session snapshot: which paths Git reported as untracked when the session started.
struct Snapshot {
  std::string Project;
  std::string Session;
  Time At{};
  std::optional<std::vector<std::string>> Paths;  // null when the project had none
  bool Git = false;                                // left out when false
};

class Engine {
 public:
  // The lifecycle service, and the trust store (trusted_rules.json in the data directory).
  lifecycle::Service Svc;
  rules::TrustStore Trust;

  // Where git is found and run; tests give their own.
  project::Tools Tools;
  // Replaces the question whether Git tracks a path or something inside it; tests only.
  std::function<std::pair<bool, Error>(const project::Project&, const std::string&)> tracked;
  // How a unit is proposed; the proposal store (ProposeObserved) when unset.
  ProposeFunc propose;
  // The system's temporary folder for MkTemp outside a project; the platform's when unset.
  std::function<Result<std::string>()> tempDir;

  // The engine over a service, its trust store in the service's data directory.
  static Engine For(const lifecycle::Service& svc);

  // ---- Rule decisions.
  // One decision per path, in order. The call fails only when the ledger cannot be read (no
  // decisions) or a registration fails without a per-path answer (the decisions before it).
  Decisions Apply(const std::vector<std::string>& paths, const Options& options);
  // The cached rules of a project.
  Result<RuleSetResult> RuleSet(const std::string& root);
  // ErrRuleProtects when a rule now protects the path or something inside it.
  Error RecheckRules(const std::string& root, const std::string& path, bool is_dir);

  // ---- Observed writes.
  Observed ObserveCaptured(const std::vector<ledger::Observation>& observations);
  Observed Observe(const std::vector<std::string>& paths, const std::string& session);

  // ---- Session snapshots and leftovers.
  Error Snapshot(const std::string& project, const std::string& session);
  Notices Leftovers(const std::string& project, const std::string& session);
  // The start of a session outside a Git project, so that its time window is known at its end;
  // the first start of a session wins.
  Error SnapshotSession(const std::string& project, const std::string& session);
  // The containers the session's engines made during it, not yet known to the ledger, proposed
  // one proposal per project (and approved at once where the proposal mode allows). Engines that
  // cannot be asked are passed over; nothing is done without a snapshot of the session's start.
  Notices ExternalLeftovers(const std::string& project, const std::string& session);

  // ---- Proposal decisions.
  // The language of refusals that name a container engine to start.
  i18n::Language UILanguage = i18n::English;
  // One result per reference, in order; a claim failure is that reference's error only. The
  // call's error joins the candidate failures that leave candidates pending.
  lifecycle::ProposalResults Approve(const std::vector<std::string>& refs);
  // The same, each proposal only while its fingerprint is the one the user reviewed.
  lifecycle::ProposalResults ApproveReviewed(const std::vector<std::string>& refs,
                                             const std::vector<std::string>& fingerprints);
  // Withdraws stale candidates of pending proposals, then approves what the tiers allow.
  Error RefreshProposals();
  // Approves, in every pending proposal, the candidates the proposal mode lets in by itself.
  Error AutoApprovePending();
  // The notice with its proposal as it stands after the tiers ran; none when nothing is left.
  std::pair<std::optional<Notice>, Error> settleNotice(Error err, Notice notice);

  // ---- Temporary directories.
  TempDir MkTemp(Duration lifespan, const std::string& name, const std::string& cwd,
                 const std::string& session);

  // ---- Shared with the rest of the subsystem.
  struct location {
    std::string path;
    Error err;
  };
  using Locations = std::map<std::string, location>;
  // Why a unit may not get a lifespan automatically: a reason, an error, or neither.
  std::pair<std::string, Error> vetUnit(const std::string& root, const std::string& unit,
                                        const ledger::State& state, Locations& locations);
  Observed observe(const std::vector<std::string>& paths, Locations& locations,
                   const Options& options);
  // The same over a ledger state already read for the batch, which it keeps current with what
  // it registers.
  Observed observeIn(const std::vector<std::string>& paths, ledger::State& state,
                     Locations& locations, const Options& options);
  Time now() const;

 private:
  struct cachedRules {
    rules::Set set;
    rules::FileState state;
  };
  std::map<std::string, cachedRules> sets_;
  // The units of the paths being observed that go into proposals: one update of the proposal
  // store per project and kind once every path is decided, rather than one per unit.
  struct deferredProposal {
    std::size_t decision = 0;  // in the batch's decisions
    std::string kind, root, session;
    ledger::Candidate candidate;
    std::optional<ledger::Observation> observed;
  };
  std::vector<deferredProposal> proposals_;
  // The state the batch's first reading lent, while only its last registration is left to use it:
  // that registration hands it back to the store for its own update.
  ledger::State* lent_ = nullptr;
  // Git's answers for the units of the batch being applied, asked for ahead in one query per
  // work tree; a unit not in it is asked about by itself. While `aheadHeld_`, the answers belong
  // to a batch of observed paths, and the registrations within it leave them in place.
  std::map<std::string, bool> trackedAhead_;
  bool aheadHeld_ = false;

  Result<const cachedRules*> cachedRuleSet(const std::string& root);
  Decision matchRule(const std::string& path, std::set<std::string>& units, std::string& root);
  void vetDecision(Decision& d, const std::string& root, const ledger::State& state,
                   Locations& locations);
  Decision registerDecision(Decision d, const Options& options, ledger::State& state, Error& err);
  Decisions runBatch(const std::vector<std::string>& paths, const Options& options,
                     ledger::State& state, Locations& locations);
  // Asks Git in one query per work tree whether it tracks the units the decisions would register.
  void askGitAhead(const std::vector<std::pair<Decision, std::string>>& matched);
  std::pair<bool, Error> trackedByGit(const project::Project& p, const std::string& unit) const;
  Decision observePath(const std::string& path, ledger::State& state, Locations& locations,
                       const Options& options);
  // The same for a path whose rule was matched already (`d`, with its work tree's `root`).
  Decision observeMatched(Decision d, const std::string& root, ledger::State& state,
                          Locations& locations, const Options& options);
  Decision observeRegistration(Decision d, ledger::State& state, Locations& locations,
                               Options options);
  Decision applyObservedUnit(const std::string& path, const Decision& d, ledger::State& state,
                             Locations& locations, const Options& options);
  Decision deferProposal(Decision d, std::string_view kind, const std::string& root,
                         int64_t size, const Options& options);
  // Proposes the deferred units and sets their decisions; a notice of a proposal already listed
  // replaces it wholly when `replace_notices`, else only its proposal (its Created flag stays).
  void proposeDeferred(Observed& out, std::vector<Error>& errs, bool replace_notices);
  void decideInto(Observed& out, std::vector<Error>& errs, const std::vector<std::string>& paths,
                  ledger::State& state, Locations& locations, const Options& options);
  std::string directClass(const std::string& root, const std::string& unit,
                          const Options& options);
  bool createdThisSession(const std::string& root, const std::string& session,
                          const std::string& path);

  // Approval (approve.cc).
  using Claim = std::function<Result<lifecycle::ProposalClaim>(std::size_t index,
                                                               const std::string& ref)>;
  lifecycle::ProposalResults approve(const std::vector<std::string>& refs, const Claim& claim);
  struct CandidateApproval {
    std::vector<lifecycle::ItemResult> results;
    std::vector<ledger::Candidate> kept;
    Error err;
  };
  CandidateApproval approveCandidates(Locations& locations, const std::string& cls,
                                      const ledger::Proposal& proposal);
  struct OneApproval {
    std::vector<lifecycle::ItemResult> results;
    bool pending = false;
    Error err;
  };
  OneApproval approveCandidate(Locations& locations, const std::string& cls,
                               const ledger::Proposal& proposal, const ledger::Candidate& c);
  OneApproval approveEngineResource(const std::string& cls, const ledger::Proposal& proposal,
                                    const ledger::Candidate& c);
  std::pair<std::string, Error> vetCandidate(Locations& locations,
                                             const ledger::Proposal& proposal,
                                             const ledger::Candidate& c);
  Error checkApprovalRules(const std::string& project);

  // Refresh (refresh.cc).
  std::vector<Error> refreshProjectProposals(const std::vector<ledger::Proposal>& proposals);
  std::vector<Error> pruneDeletedProposals(const std::vector<ledger::Proposal>& proposals,
                                           const Error& inaccessible);

  // Tiers (tiers.cc).
  struct Pending {
    ledger::Proposal proposal;
    ledger::State state;
    bool found = false;
  };
  Result<Pending> pendingProposal(int64_t id);
  std::pair<std::vector<ledger::Candidate>, std::string> autoCandidates(
      const ledger::Proposal& proposal, const ledger::State& state);
  std::vector<ledger::Candidate> sessionContainers(const ledger::Proposal& proposal,
                                                   const ledger::State& state);
  std::pair<std::optional<ledger::Proposal>, Error> autoApprove(int64_t id);
};

// An error bound to one proposal project: the text and chain of Err.
struct ProposalProjectError {
  std::string Project;
  Error Err;
  std::string Message() const { return Err.Message(); }
  std::vector<Error> Causes() const { return {Err}; }
};
Error NewProposalProjectError(std::string project, Error err);

// Why a proposal project cannot be refreshed now; none when it can.
Error accessibleProposalProject(const lifecycle::Service& svc, const std::string& project);

// Whether the object at path (all of its tree) was created in the session the snapshot stands
// for: inside the Git project, not listed at session start, every object born since then.
bool createdIn(const std::string& project, const std::string& path,
               const registration::Snapshot& snapshot);

// Classifies an error into the decision: "retry" with its text, or "skipped" (the error
// dropped) for a guard refusal, an unsafe object or a missing one.
void inspectionDecision(Decision& d, const Error& err);

// ---- Regenerable names.
// The full path of the first regenerable component between root (exclusive) and path
// (inclusive); empty when there is none or the path lies outside the root.
std::string NeverAutomatic(std::string_view root, std::string_view path);
// Whether the last component has a regenerable name or ending.
bool Regenerable(std::string_view path);

// ---- Lifespan texts: the largest of w, d, h, m dividing the duration, else whole seconds.
std::string FormatLifespan(Duration d);

// ---- Session files.
// The stem of a project's session files: 12 hexadecimal digits of the project key's SHA-256,
// "-", and the cleaned session (with the first 16 hexadecimal digits of the session's SHA-256
// appended when cleaning changed it or it is longer than 64 bytes).
std::string SessionStem(std::string_view project, std::string_view session);
// The snapshot's path in the data directory's sessions folder.
std::string SnapshotPath(std::string_view data_dir, std::string_view project,
                         std::string_view session);
// Makes the data directory's sessions folder when missing and refuses it when it is not a
// folder of its own: a link planted in its place would lead the session files, and the pruning
// of old ones, into whatever folder it names.
Error MakeSessionsDir(const std::string& dir);
// Writes the snapshot atomically, first pruning the folder of entries older than 30 days.
Error SaveSnapshot(const std::string& path, const registration::Snapshot& snapshot, Time now);
Result<registration::Snapshot> ReadSnapshot(const std::string& path);

// ---- Temporary directory names: runs of characters other than A-Z, a-z, 0-9, '.', '_' and '-'
// become one '-'; '-' and '.' trimmed from both ends; "tmp" when nothing is left.
std::string CleanTempName(std::string_view name);

}  // namespace yeld::registration
