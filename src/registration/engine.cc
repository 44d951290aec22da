// The rule decisions: matching a path to its project's rules, vetting the unit a rule names, and
// the batch behind `rules check` and `rules apply`.
#include "registration/engine.h"

#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifespan/lifespan.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"
#include "project/hostfs.h"
#include "registration/internal.h"

namespace yeld::registration {

namespace {

// The key of an object in Locations. It is built from the normalized identity, and the newlines
// keep the parts apart: "1" and "23" cannot be mistaken for "12" and "3".
std::string IdentityKey(const fs::Identity& id) {
  const fs::Identity n = id.Normalized();
  return fmt::format("{}\n{}\n{}", n.Volume, n.Serial, n.FileID);
}

// The conflict of an item now at `item_path` with the unit, or empty.
std::string LifespanConflict(const std::string& item_path, const std::string& unit, int64_t id) {
  // For unit /p/out, an item #7 at /p/out gives "already has a lifespan (#7)", one at /p/out/a
  // gives "holds #7", and one at /p gives "lies inside #7". Unrelated paths give an empty string.
  if (pathcheck::SamePath(item_path, unit)) return fmt::format("already has a lifespan (#{})", id);
  if (pathcheck::IsInside(item_path, unit)) {
    return fmt::format("holds #{}, which has its own lifespan", id);
  }
  if (pathcheck::IsInside(unit, item_path)) {
    return fmt::format("lies inside #{}, which already has a lifespan", id);
  }
  return "";
}

// One shared instance, so that registerDecision can recognize the error with Is when it comes back
// out of lifecycle::Add.
const Error& errObservationCompleted() {
  static const Error err("observation already completed");
  return err;
}

}  // namespace

const Error& ErrRuleProtects() { return lifecycle::ErrRuleNowProtects; }

void inspectionDecision(Decision& d, const Error& err) {
  d.Reason = err.Message();
  if (As<guard::RefusedError>(err) != nullptr || Is(err, fs::ErrUnsafeToRecycle) ||
      Is(err, fs::ErrNotFound)) {
    d.Action = std::string(kSkipped);
    // The error is dropped because a skip is lasting; its text stays in Reason.
    d.Err = Error();
    return;
  }
  d.Action = std::string(kRetry);
  d.Err = err;
}

namespace internal {

void Skip(Decision& d, std::string reason) {
  d.Action = std::string(kSkipped);
  d.Reason = std::move(reason);
  d.Err = Error();
}

void Retry(Decision& d, const Error& err) {
  d.Action = std::string(kRetry);
  d.Reason = err.Message();
  d.Err = err;
}

// Carries fs::ErrNotFound as its cause, so inspectionDecision turns it into a skip and not a
// retry.
Error NotFound(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: no such file or directory", op, path), {fs::ErrNotFound});
}

}  // namespace internal

using internal::Retry;
using internal::Skip;

Engine Engine::For(const lifecycle::Service& svc) {
  Engine e;
  e.Svc = svc;
  e.Trust.Path = pathutil::Join({svc.Store.Home, "trusted_rules.json"});
  return e;
}

Time Engine::now() const { return lifecycle::now(Svc); }

Result<RuleSetResult> Engine::RuleSet(const std::string& root) {
  auto cached = cachedRuleSet(root);
  if (!cached) return Fail(cached.error());
  return RuleSetResult{(*cached)->set, (*cached)->state};
}

// The pointer leads into sets_. Adding other roots to the map does not move it, but Apply and
// RecheckRules clear the map, so it must not be kept across those calls. A failed load is not
// stored, and the next path of the same project tries again.
Result<const Engine::cachedRules*> Engine::cachedRuleSet(const std::string& root) {
  auto long_root = pathutil::LongAbs(root);
  if (!long_root) return Fail(long_root.error());
  if (auto it = sets_.find(*long_root); it != sets_.end()) return &it->second;
  rules::Loaded loaded = rules::Load(*long_root, Trust);
  if (loaded.err) return Fail(loaded.err);
  auto [it, _] = sets_.emplace(*long_root, Engine::cachedRules{loaded.Set, loaded.State});
  return &it->second;
}

// Finds the rule for one path and claims its unit in `units`. The result is "would-register" only
// when every step succeeded; each earlier return is a skip or a retry. `root` stays empty until
// the work tree is known.
Decision Engine::matchRule(const std::string& path, std::set<std::string>& units,
                           std::string& root) {
  Decision d;
  d.Path = path;
  root.clear();
  auto long_path = Svc.FS->LongPath(path);
  if (!long_path) {
    Retry(d, long_path.error());
    return d;
  }
  d.Path = long_path->Path;
  auto kind = project::hostfs::Lstat(d.Path);
  if (!kind) {
    inspectionDecision(d, kind.error());
    return d;
  }
  // A missing entry is a normal answer of Lstat, so it is made into an error here to be classified
  // like the other failures.
  if (*kind == project::hostfs::Kind::Missing) {
    inspectionDecision(d, internal::NotFound("lstat", d.Path));
    return d;
  }
  const bool is_dir = *kind == project::hostfs::Kind::Directory;
  auto real = Svc.FS->RealPath(d.Path);
  if (!real) {
    inspectionDecision(d, Wrap(real.error(), "could not resolve its real location"));
    return d;
  }
  auto found = project::FindContext(lifecycle::storeContext(Svc), *real, Tools);
  if (!found) {
    Retry(d, Wrap(found.error(), "could not find its Git work tree"));
    return d;
  }
  if (!found->found) {
    Skip(d, "not inside a Git work tree");
    return d;
  }
  root = found->Project.Root;
  auto set = cachedRuleSet(root);
  if (!set) {
    Retry(d, Wrap(set.error(), "rules"));
    return d;
  }
  // Set before matching, so a path without a matching rule still carries the warning of its rules
  // file.
  d.Warning = (*set)->state.Warning;
  d.rulesFile = (*set)->state.Path;
  auto match = (*set)->set.MatchPath(*real, is_dir);
  if (!match) {
    Retry(d, Wrap(match.error(), "rules"));
    return d;
  }
  if (!*match) {
    d.Unit = *real;
    Skip(d, "no rule gives it a lifespan");
    return d;
  }
  d.Unit = (*match)->Unit;
  d.Lifespan = FormatLifespan((*match)->Lifespan);
  // A pattern *.tmp on the first line of .yeldrules becomes "*.tmp (.yeldrules:1)".
  d.Rule = fmt::format("{} ({}:{})", (*match)->Rule.Pattern, pathutil::Base((*match)->Rule.Source),
                       (*match)->Rule.Line);
  // Several paths can lead to the same unit, and only the first keeps it. The claim holds even if
  // vetting later refuses that unit, so the others are not vetted again.
  if (!units.insert(ledger::ProjectKey(d.Unit)).second) {
    Skip(d, "already handled in this batch");
    return d;
  }
  d.Action = std::string(kWouldRegister);
  return d;
}

void Engine::vetDecision(Decision& d, const std::string& root, const ledger::State& state,
                         Locations& locations) {
  if (d.Action != kWouldRegister) return;
  auto [reason, err] = vetUnit(root, d.Unit, state, locations);
  if (err) {
    Retry(d, err);
  } else if (!reason.empty()) {
    Skip(d, reason);
  }
}

// A reason means a lasting refusal, an error means the question could not be answered now, and
// neither means the unit may be registered. The name check needs only the two paths and comes
// first; Git is asked last, once nothing in the ledger stands in the way.
std::pair<std::string, Error> Engine::vetUnit(const std::string& root, const std::string& unit,
                                              const ledger::State& state,
                                              Locations& locations) {
  if (std::string hit = NeverAutomatic(root, unit); !hit.empty()) {
    return {"dependencies, build output and caches are never registered automatically (" + hit +
                ")",
            Error()};
  }
  auto id = Svc.FS->Identify(unit);
  if (!id) {
    if (Is(id.error(), fs::ErrNotFound) || Is(id.error(), fs::ErrUnsafeToRecycle)) {
      return {"cannot identify it: " + id.error().Message(), Error()};
    }
    return {"", Wrap(id.error(), "cannot identify it")};
  }
  // Compares the object and not its path, so an item that was registered under another name is
  // found too.
  if (int i = state.FindIdentity(*id); i >= 0) {
    return {fmt::format("already has a lifespan (#{})", state.Items[i].ID), Error()};
  }
  auto exempt = lifecycle::internal::AutomaticExempt(Svc, state, unit, *id);
  if (!exempt) return {"", exempt.error()};
  if (*exempt) return {"kept by resurrect or spare until its next write", Error()};

  auto scope = lifecycle::OpenRegistrationScope(Svc, unit, *id);
  // The loop below returns from several places, and the scope has to be closed on each of them. It
  // may be null, in which case the lineage is used to narrow the items.
  ScopeExit close([&] {
    if (scope) scope->Close();
  });
  const std::optional<lifecycle::FileLineage> lineage =
      scope ? std::nullopt : lifecycle::FileLineage::Of(Svc, unit, *id);
  const auto locate = [&](const ledger::Item& item) {
    auto where = lifecycle::internal::LocateKnown(Svc, item.Path, *item.Identity);
    return where ? location{*where, Error()} : location{"", where.error()};
  };
  for (const ledger::Item& item : state.Items) {
    if (!lifecycle::Related(scope.get(), item)) continue;
    if (Error err = lifecycle::CheckIdentity(scope.get(), item)) return {"", err};
    if (lineage && !lineage->MayOverlap(item)) continue;
    std::string current = item.Path;
    // Without a scope, only items with the unit's own volume serial are looked up; the others are
    // compared by their recorded path.
    if (item.Identity && (scope || item.Identity->Serial == id->Serial)) {
      const std::string key = IdentityKey(*item.Identity);
      auto it = locations.find(key);
      const bool cached = it != locations.end();
      location where = cached ? it->second : locate(item);
      locations[key] = where;
      // A cached place may be out of date by now. It is looked up again only when it would refuse
      // the unit, so an item that has since moved away does not block it.
      if (cached && where.err.ok() && !LifespanConflict(where.path, unit, item.ID).empty()) {
        where = locate(item);
        locations[key] = where;
      }
      // An item whose object is gone cannot overlap anything. With another failure an overlap
      // cannot be ruled out, so the unit is left for a retry.
      if (Is(where.err, fs::ErrNotFound)) continue;
      if (where.err) return {"", Wrapf(where.err, "could not locate #{}", item.ID)};
      current = where.path;
    }
    if (std::string conflict = LifespanConflict(current, unit, item.ID); !conflict.empty()) {
      return {conflict, Error()};
    }
  }

  project::Project p{root, Tools};
  auto [is_tracked, err] = tracked ? tracked(p, unit) : trackedByGit(p, unit);
  if (err) return {"", Wrap(err, "could not ask Git whether it is tracked")};
  if (is_tracked) return {"Git tracks it (or something inside it)", Error()};
  return {"", Error()};
}

// Registers one vetted unit. Problems of the unit itself go into the returned decision; `err` is
// set only when the registration gave no answer for the unit, and it ends the batch.
Decision Engine::registerDecision(Decision d, const Options& options, ledger::State& state,
                                  Error& err) {
  auto lifespan = lifespan::ParseDuration(d.Lifespan);
  if (!lifespan) {
    Retry(d, lifespan.error());
    return d;
  }
  // The work tree is looked up once more just before registering, and the item's project is taken
  // from this answer, not from the earlier match.
  auto found = project::FindContext(lifecycle::storeContext(Svc), d.Unit, Tools);
  if (!found) {
    Retry(d, found.error());
    return d;
  }
  if (!found->found) {
    Skip(d, "could not confirm its Git work tree");
    return d;
  }
  lifecycle::AddOptions add;
  add.ExpiresAt = now() + *lifespan;
  add.OnlyNew = true;
  add.Note = "rule " + d.Rule;
  add.Source = options.Source.empty() ? "rule" : options.Source;
  add.Project = found->Project.Root;
  add.Session = options.Session;
  add.AutoClass = options.AutoClass;
  if (options.Observed) {
    add.Observed = true;
    // The write that reported the path is checked and completed in the registration's own
    // update: a replaced object is left alone, and a repeated report registers nothing.
    const ledger::Observation observed = *options.Observed;
    add.BeforeCommit = [this, observed](ledger::State& st) -> Error {
      // Completion is tested first, so a repeated report is recognized as such even if the object
      // was replaced in the meantime. The observation is remembered only after its check passed.
      if (st.ObservationCompleted(&observed)) return errObservationCompleted();
      if (Error check = lifecycle::CheckObservation(Svc, &observed)) return check;
      st.RememberObservation(&observed, now());
      return Error();
    };
  }
  // A state lent for this registration alone goes back to the store: the update takes it as
  // decoded rather than decoding store.json again, while the file is still the bytes it was read
  // from. It is not looked at again.
  const bool handed = lent_ == &state;
  // After GiveBack the state has been moved from, so `handed` also decides below whether it may
  // still be used.
  if (handed) {
    lent_ = nullptr;
    Svc.Store.GiveBack(std::move(state));
  }
  lifecycle::AddResults added = lifecycle::Add(Svc, {d.Unit}, add);
  if (added.results.empty()) {
    if (options.Observed && Is(added.err, errObservationCompleted())) {
      Skip(d, "observation already completed");
      return d;
    }
    // For an observed write, an object that vanished before its registration is that path's skip;
    // without an observation the same error ends the batch.
    const bool gone = Is(added.err, fs::ErrNotFound) || Is(added.err, fs::ErrUnsafeToRecycle);
    if (options.Observed && gone) {
      inspectionDecision(d, added.err);
      return d;
    }
    err = added.err ? added.err : Error("registration gave no result");
    return d;
  }
  const lifecycle::ItemResult& r = added.results.front();
  if (!r.Error.empty() || !r.Item) {
    // A result with neither an error nor an item counts as a failure. A bare text matches none of
    // the lasting kinds, so it becomes a retry.
    inspectionDecision(d, r.Err ? r.Err : Error(r.Error.empty() ? "not registered" : r.Error));
    return d;
  }
  d.Action = std::string(kRegistered);
  d.Reason.clear();
  d.Item = r.Item;
  // Keeps the batch's state current: a later unit inside this one is then refused as overlapping,
  // without reading the ledger again.
  if (!handed) state.Items.push_back(*r.Item);
  return d;
}

std::pair<bool, Error> Engine::trackedByGit(const project::Project& p,
                                            const std::string& unit) const {
  if (auto it = trackedAhead_.find(unit); it != trackedAhead_.end()) return {it->second, Error()};
  return p.Tracked(unit);
}

// Fills trackedAhead_ for trackedByGit. With three units in one work tree and one in another, the
// three share a query and the single one is asked about when it is vetted.
void Engine::askGitAhead(const std::vector<std::pair<Decision, std::string>>& matched) {
  std::map<std::string, std::vector<std::string>> byRoot;
  for (const auto& [d, root] : matched) {
    // A unit is below its work tree's top, never the top itself.
    if (d.Action == kWouldRegister && !root.empty() && d.Unit != root) {
      byRoot[root].push_back(d.Unit);
    }
  }
  for (const auto& [root, units] : byRoot) {
    // One unit costs one query either way.
    if (units.size() < 2) continue;
    project::Project p{root, Tools};
    auto [flags, err] = p.TrackedBatch(units);
    // A failed query leaves each unit to its own, which reports its failure on that unit.
    if (err) continue;
    // The answers come in the order of the units.
    for (std::size_t i = 0; i < units.size(); ++i) trackedAhead_[units[i]] = flags[i];
  }
}

// Matches every path first, then vets and registers them one after another in the given order, so
// each unit is vetted against what the earlier ones registered.
Decisions Engine::runBatch(const std::vector<std::string>& paths, const Options& options,
                           ledger::State& state, Locations& locations) {
  Decisions out;
  std::set<std::string> units;
  std::set<std::string> warned;
  // Every path's rule first, so that Git is asked about the units of a work tree together: one
  // git process per path costs minutes for thousands of paths.
  std::vector<std::pair<Decision, std::string>> matched;
  matched.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string root;
    Decision d = matchRule(path, units, root);
    matched.emplace_back(std::move(d), std::move(root));
  }
  // When an outer batch of observed paths holds the answers, this run neither asks ahead nor
  // clears them. The flag is read once, so both decisions agree.
  const bool held = aheadHeld_;
  if (!tracked && !held) askGitAhead(matched);
  // Runs on the early return as well; otherwise a later batch would use answers from before files
  // were added to or removed from Git.
  ScopeExit forget([&] {
    if (!held) trackedAhead_.clear();
  });
  for (auto& [d, root] : matched) {
    vetDecision(d, root, state, locations);
    if (!d.Warning.empty()) {
      // The first decision for a rules file keeps the warning and later ones lose it, even if that
      // first decision is a skip.
      if (warned.count(d.rulesFile)) d.Warning.clear();
      warned.insert(d.rulesFile);
    }
    if (d.Action != kWouldRegister || options.DryRun) {
      out.decisions.push_back(std::move(d));
      continue;
    }
    Error err;
    Decision registered = registerDecision(std::move(d), options, state, err);
    // The failed path itself gets no decision; the decisions before it are returned along with the
    // error.
    if (err) {
      out.err = err;
      return out;
    }
    out.decisions.push_back(std::move(registered));
  }
  return out;
}

Decisions Engine::Apply(const std::vector<std::string>& paths, const Options& options) {
  // Rules are read again for each call, so an edit made since the last one counts. Within the
  // batch, every path of a project sees the same rules.
  sets_.clear();
  Locations locations;
  auto state = Svc.Store.ReadHot();
  if (!state) return Decisions{{}, state.error()};
  return runBatch(paths, options, *state, locations);
}

// Drops the cache first, so the answer reflects the rules as they are now. A failure to load or
// check them is returned as an error and so cannot be taken for "not protected".
Error Engine::RecheckRules(const std::string& root, const std::string& path, bool is_dir) {
  sets_.clear();
  auto set = cachedRuleSet(root);
  if (!set) return Wrap(set.error(), "could not load the project's rules");
  auto protects = (*set)->set.Protects(path, is_dir);
  if (!protects) return Wrap(protects.error(), "could not check protection rules");
  if (*protects) return ErrRuleProtects();
  return Error();
}

}  // namespace yeld::registration
