// Observed writes and leftovers: each unit a rule would register is registered at once,
// proposed to the user, or left alone, as the proposal mode and the project's consent say.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/lifecycle/proposals/exemptions.h"
#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/tracking/register.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"
#include "registration/engine.h"
#include "registration/internal.h"

namespace yeld::registration {

namespace stdfs = std::filesystem;

using internal::Retry;
using internal::Skip;

namespace {

constexpr std::string_view kOff = "automatic registration is off";

std::string Consent(const ledger::State& state, const std::string& root) {
  auto it = state.Projects.find(ledger::ProjectKey(root));
  return it == state.Projects.end() ? "" : it->second.Consent;
}

Observed AllOff(const std::vector<std::string>& paths) {
  Observed out;
  for (const std::string& p : paths) {
    Decision d;
    d.Path = p;
    Skip(d, std::string(kOff));
    out.decisions.push_back(std::move(d));
  }
  return out;
}

stdfs::path Native(const std::string& utf8) { return stdfs::u8path(utf8); }

}  // namespace

internal::Size internal::Measure(const std::string& unit) {
  Size out;
  const auto count = [&](const stdfs::directory_entry& e) {
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) return;
    ++out.files;
    const auto size = e.file_size(ec);
    if (!ec) out.bytes += static_cast<int64_t>(size);
  };
  const auto over = [&] { return out.bytes > kMaxDirectBytes || out.files > kMaxDirectFiles; };
  std::error_code ec;
  const stdfs::directory_entry top(Native(unit), ec);
  if (ec) return out;
  if (!top.is_directory(ec) || top.is_symlink(ec)) {
    count(top);
    return out;
  }
  for (stdfs::recursive_directory_iterator it(Native(unit),
                                              stdfs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end && !over(); it.increment(ec)) {
    count(*it);
  }
  return out;
}

Decision Engine::applyObservedUnit(const std::string& path, const Decision& d,
                                   ledger::State& state, Locations& locations,
                                   const Options& options) {
  Options batch = options;
  batch.DryRun = false;
  batch.Source = "rule";
  Decisions r = runBatch({d.Unit}, batch, state, locations);
  if (r.decisions.empty()) {
    Decision out = d;
    Retry(out, r.err ? r.err : Error("registration gave no decision"));
    return out;
  }
  Decision out = std::move(r.decisions.front());
  out.Path = path;
  return out;
}

Decision Engine::deferProposal(Decision d, std::string_view kind, const std::string& root,
                               int64_t size, const Options& options) {
  deferredProposal p;
  p.session = options.Session;
  p.observed = options.Observed;
  p.kind = std::string(kind);
  p.root = root;
  p.candidate.Path = d.Unit;
  p.candidate.Lifespan = d.Lifespan;
  p.candidate.Rule = d.Rule;
  p.candidate.Size = size;
  proposals_.push_back(std::move(p));
  return d;
}

void Engine::proposeDeferred(Observed& out, std::vector<Error>& errs, bool replace_notices) {
  std::vector<deferredProposal> all = std::move(proposals_);
  proposals_.clear();
  if (all.empty()) return;
  // Every deferred unit in one update of the store, each answered as its own call would have
  // been after the ones before it.
  std::vector<ProposeAnswer> answers(all.size());
  if (propose) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ledger::Observation* observation = all[i].observed ? &*all[i].observed : nullptr;
      answers[i] = propose(Svc, all[i].kind, all[i].root, all[i].session, observation, {all[i].candidate});
    }
  } else {
    std::vector<lifecycle::ProposalRequest> requests;
    for (const deferredProposal& p : all) {
      requests.push_back(lifecycle::ProposalRequest{p.kind, p.root, p.session, {p.candidate},
                                                    p.observed ? &*p.observed : nullptr});
    }
    auto each = lifecycle::ProposeEach(Svc, requests);
    for (std::size_t i = 0; i < all.size(); ++i) {
      ProposeAnswer& a = answers[i];
      if (!each) {
        a.err = each.error();
      } else if (const auto& one = (*each)[i]; !one) {
        a.err = one.error();
      } else {
        a.Proposal = std::move(one->proposal);
        a.Created = one->created;
        a.Added = static_cast<int>(one->added);
      }
    }
  }
  // A notice shows its proposal as the last answer about it has it: that answer alone carries
  // the candidates of a batch that grew the proposal.
  std::map<int64_t, std::size_t> last;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!answers[i].err && answers[i].Proposal.ID != 0) last[answers[i].Proposal.ID] = i;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    Decision& d = out.decisions[all[i].decision];
    const ProposeAnswer& a = answers[i];
    if (a.err) {
      inspectionDecision(d, a.err);
      errs.push_back(d.Err);
      continue;
    }
    d.Action = std::string(kProposed);
    d.Reason.clear();
    if (a.Proposal.ID == 0) continue;
    const auto& told = a.Proposal.Notified;
    const bool already_told = std::find(told.begin(), told.end(), all[i].session) != told.end();
    if (!a.Created && a.Added == 0 && already_told) continue;
    auto same = std::find_if(out.notices.begin(), out.notices.end(),
                             [&](const Notice& n) { return n.Proposal.ID == a.Proposal.ID; });
    if (same == out.notices.end()) {
      out.notices.push_back(Notice{a.Proposal, a.Created});
    } else if (replace_notices) {
      *same = Notice{a.Proposal, a.Created};
    } else {
      same->Proposal = a.Proposal;
    }
  }
  for (Notice& n : out.notices) {
    const auto at = last.find(n.Proposal.ID);
    if (at != last.end()) n.Proposal = std::move(answers[at->second].Proposal);
  }
}

Decision Engine::observeRegistration(Decision d, ledger::State& state, Locations& locations,
                                     Options options) {
  const std::string path = d.Path;
  auto found = project::FindContext(lifecycle::storeContext(Svc), d.Unit, Tools);
  if (!found) {
    Retry(d, found.error());
    return d;
  }
  if (!found->found) {
    Skip(d, "not inside a Git work tree");
    return d;
  }
  const std::string root = found->Project.Root;
  const std::string consent = Consent(state, root);
  if (consent == "declined") {
    Skip(d, "automatic registration declined");
    return d;
  }
  const internal::Size size = internal::Measure(d.Unit);
  const bool consents = consent == "approved";
  const bool within = size.bytes <= internal::kMaxDirectBytes &&
                      size.files <= internal::kMaxDirectFiles;
  if (consents && within) {
    return applyObservedUnit(path, d, state, locations, options);
  }
  if (consents) {
    vetDecision(d, root, state, locations);
    if (d.Action == kWouldRegister) options.AutoClass = directClass(root, d.Unit, options);
  }
  if (d.Action != kWouldRegister) return d;
  if (options.AutoClass.empty()) {
    return deferProposal(std::move(d), consents ? "large" : "onboard", root, size.bytes, options);
  }
  return applyObservedUnit(path, d, state, locations, options);
}

Decision Engine::observePath(const std::string& path, ledger::State& state, Locations& locations,
                             const Options& options) {
  if (options.Observed && state.ObservationCompleted(&*options.Observed)) {
    Decision d;
    d.Path = path;
    Skip(d, "observation already completed");
    return d;
  }
  std::set<std::string> units;
  std::string root;
  Decision d = matchRule(path, units, root);
  return observeMatched(std::move(d), root, state, locations, options);
}

Decision Engine::observeMatched(Decision d, const std::string& root, ledger::State& state,
                                Locations& locations, const Options& options) {
  const bool consents = d.Action == kWouldRegister && Consent(state, root) == "approved";
  Options opt = options;
  if (d.Action == kWouldRegister && !consents) opt.AutoClass = directClass(root, d.Unit, opt);
  if (opt.AutoClass.empty() && !consents) vetDecision(d, root, state, locations);
  if (d.Action == kWouldRegister) d = observeRegistration(std::move(d), state, locations, opt);
  if (opt.Observed && d.Action == kSkipped) {
    if (Error err = lifecycle::CheckObservation(Svc, &*opt.Observed)) inspectionDecision(d, err);
  }
  return d;
}

Observed Engine::observe(const std::vector<std::string>& paths, Locations& locations,
                         const Options& options) {
  if (Svc.Proposals() == "off") return AllOff(paths);
  auto state = Svc.Store.ReadHot();
  if (!state) {
    Observed out;
    for (const std::string& p : paths) {
      Decision d;
      d.Path = p;
      Retry(d, state.error());
      out.decisions.push_back(std::move(d));
    }
    out.err = state.error();
    return out;
  }
  return observeIn(paths, *state, locations, options);
}

Observed Engine::observeIn(const std::vector<std::string>& paths, ledger::State& state,
                           Locations& locations, const Options& options) {
  Observed out;
  std::vector<Error> errs;
  proposals_.clear();
  decideInto(out, errs, paths, state, locations, options);
  proposeDeferred(out, errs, false);
  out.err = Join(std::move(errs));
  return out;
}

void Engine::decideInto(Observed& out, std::vector<Error>& errs, const std::vector<std::string>& paths,
                        ledger::State& state, Locations& locations, const Options& options) {
  Options opt = options;
  opt.Session = lifecycle::NormalizeSession(opt.Session);
  const auto decided = [&](Decision d) {
    errs.push_back(d.Err);
    out.decisions.push_back(std::move(d));
  };
  if (paths.size() < 2 || tracked || aheadHeld_) {
    for (const std::string& path : paths) {
      const std::size_t deferred = proposals_.size();
      Decision d = observePath(path, state, locations, opt);
      if (proposals_.size() > deferred) proposals_.back().decision = out.decisions.size();
      decided(std::move(d));
    }
    return;
  }
  // Every path's rule first, so that Git is asked about the units of a work tree in one query:
  // a session's leftovers are thousands of files at times, and a git process each costs
  // seconds. The answers hold for the whole batch, the registrations within it included.
  std::vector<std::pair<Decision, std::string>> matched;
  matched.reserve(paths.size());
  for (const std::string& path : paths) {
    std::set<std::string> units;
    std::string root;
    Decision d = matchRule(path, units, root);
    matched.emplace_back(std::move(d), std::move(root));
  }
  askGitAhead(matched);
  aheadHeld_ = true;
  ScopeExit release([&] {
    aheadHeld_ = false;
    trackedAhead_.clear();
  });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t deferred = proposals_.size();
    Decision d = opt.Observed && state.ObservationCompleted(&*opt.Observed)
                     ? observePath(paths[i], state, locations, opt)
                     : observeMatched(std::move(matched[i].first), matched[i].second, state,
                                      locations, opt);
    if (proposals_.size() > deferred) proposals_.back().decision = out.decisions.size();
    decided(std::move(d));
  }
}

Observed Engine::ObserveCaptured(const std::vector<ledger::Observation>& observations) {
  sets_.clear();
  if (Svc.Proposals() == "off") {
    std::vector<std::string> paths;
    for (const auto& o : observations) paths.push_back(o.Path);
    return AllOff(paths);
  }
  Observed out;
  if (observations.empty()) return out;
  // One read of the ledger decides the whole batch; each registration or proposal re-checks
  // its observation and the ledger under the store's lock when it commits, which takes what this
  // read decoded while store.json is unchanged.
  auto state = Svc.Store.ReadHotForUpdate();
  if (!state) {
    std::vector<Error> errs;
    for (const ledger::Observation& o : observations) {
      Decision d;
      d.Path = o.Path;
      inspectionDecision(d, state.error());
      out.decisions.push_back(std::move(d));
      errs.push_back(state.error());
    }
    out.err = Join(std::move(errs));
    return out;
  }
  ledger::State current = std::move(*state);
  Locations locations;
  std::set<std::string> tokens;
  bool stale = false;
  std::vector<Error> errs;
  // The proposals of the batch go to the store together, before anything else writes to it or
  // the batch reads it again, so each sees the store as the proposals before it left it.
  proposals_.clear();
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const ledger::Observation& o = observations[i];
    // A write ends the exemption of an object the user kept; what it ended, or a report repeated
    // within the batch, is then seen in the ledger as it now is.
    if (!tokens.insert(o.Token).second) stale = true;
    if (!current.AutoExemptions.empty()) {
      proposeDeferred(out, errs, true);
      if (Error err = lifecycle::ObserveAutomaticWrite(Svc, o)) {
        Decision d;
        d.Path = o.Path;
        inspectionDecision(d, err);
        out.decisions.push_back(std::move(d));
        errs.push_back(err);
        continue;
      }
      stale = true;
    }
    if (stale) {
      proposeDeferred(out, errs, true);
      auto fresh = Svc.Store.ReadHot();
      if (!fresh) {
        Decision d;
        d.Path = o.Path;
        Retry(d, fresh.error());
        out.decisions.push_back(std::move(d));
        errs.push_back(fresh.error());
        continue;
      }
      current = std::move(*fresh);
      stale = false;
    }
    Options opt;
    opt.Session = o.Session;
    opt.Observed = o;
    opt.Written = true;
    // The last path's registration may hand the state back for its update: nothing after it
    // reads the state. A replay batch's state, or the resident's, was never lent.
    const bool lends = Svc.Store.replayState == nullptr && Svc.Store.resident == nullptr;
    lent_ = lends && i + 1 == observations.size() ? &current : nullptr;
    decideInto(out, errs, {o.Path}, current, locations, opt);
    lent_ = nullptr;
  }
  proposeDeferred(out, errs, true);
  out.err = Join(std::move(errs));
  return out;
}

Observed Engine::Observe(const std::vector<std::string>& paths, const std::string& session) {
  sets_.clear();
  if (Svc.Proposals() == "off") return AllOff(paths);
  // A capture failure leaves the paths to be decided without their observations.
  auto [captured, capture_err] = lifecycle::CaptureObservations(Svc, paths, session);
  (void)capture_err;
  Locations locations;
  Options opt;
  opt.Session = session;
  opt.Written = true;
  // Without exemptions the writes end nothing, and the ledger read here decides the paths.
  auto state = Svc.Store.ReadHot();
  if (state && state->AutoExemptions.empty()) return observeIn(paths, *state, locations, opt);
  for (const ledger::Observation& o : captured) {
    if (Error err = lifecycle::ObserveAutomaticWrite(Svc, o)) return Observed{{}, {}, err};
  }
  return observe(paths, locations, opt);
}

}  // namespace yeld::registration
