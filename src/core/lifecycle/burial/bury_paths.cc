// Burying paths that a caller names, now, whatever their lifespan: every path gets a result,
// nothing is overwritten, and a path that cannot be buried safely stays where it is with its
// reason. Unfinished graves are settled first, under sweep.lock, before anything new is moved.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/projectkey.h"
#include "core/lifecycle/burial/bury_guarded.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/guard_later.h"
#include "core/lifecycle/model/references.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

constexpr auto kSweepPoll = std::chrono::milliseconds(100);
constexpr std::size_t kRecoveryReceipts = 20;

bool matchesRecoveredBurial(const Service& s, const std::string& path,
                            const std::vector<ledger::Burial>& burials,
                            const ledger::Burial& burial) {
  auto long_path = referencePath(s, path);
  if (!long_path) return false;
  ledger::State held;
  held.Burials = burials;
  auto index = held.FindBurial(*long_path);
  if (!index || *index < 0 || !sameBurial(held.Burials[*index], burial)) return false;
  auto there = s.FS->Identify(*long_path);
  if (!there) return Is(there.error(), fs::ErrNotFound);
  return burial.Identity && there->Serial == burial.Identity->Serial &&
         there->FileID == burial.Identity->FileID;
}

GraveResult receipt(const Outcome& out, int64_t id) {
  GraveResult r;
  r.Ref = "#" + std::to_string(id);
  r.Action = out.Action;
  r.Burial = out.Burial;
  r.Path = out.Path;
  r.Warning = out.Detail;
  return r;
}

std::vector<GraveResult> failedBuryRecovery(const Service& s,
                                            const std::vector<std::string>& paths,
                                            std::vector<GraveResult> results,
                                            const recovery& report) {
  std::vector<bool> placed(paths.size(), false);
  for (const auto& out : report.outcomes) {
    if (!out.Burial || (out.Action != kBuried && out.Action != kResurrected)) continue;
    GraveResult r = receipt(out, out.Burial->ID);
    bool put = false;
    for (std::size_t i = 0; i < paths.size() && !put; ++i) {
      if (placed[i] || !matchesRecoveredBurial(s, paths[i], report.burials, *out.Burial)) continue;
      results[i] = r;
      placed[i] = true;
      put = true;
    }
    if (!put) results.push_back(std::move(r));
  }
  return results;
}

std::pair<GraveResult, Error> buryRef(const Service& s, const std::string& path, bool force,
                                      const std::string& note, const std::string& source,
                                      recovery& report) {
  auto [cand, r] = inspectBuryRequest(s, path, force, report);
  if (!cand) return {r, Error()};
  std::vector<burialRequest> requests{{0, *cand, {}}};
  Error reservation = reserveItems(s, requests, force, note, source, nullptr);
  if (reservation && !onlyAudit(reservation)) {
    r.Action = std::string(kNotExecuted);
    r.Error = reservation.Message();
    return {r, reservation};
  }
  const ledger::Item& item = requests.front().item;
  if (report.blocked.count(item.ID)) {
    r.Action = std::string(kRetry);
    r.Error = "unverifiable burial manifest; see yeld doctor";
    return {r, reservation};
  }
  Service settling = withoutCancel(s);
  Outcome out = settle(settling, false, kReasonBury, report.roots, item);
  auto [result, err] = finishBuryRef(settling, path, false, item, out);
  if (err && !onlyAudit(err)) return {result, err};
  return {result, joinErr(reservation, err)};
}

// `later`, where given, makes the guard of `s` (its `into`) beside recovery, the first step that
// reads the ledger; nothing looks at a path before.
Service::BuryResults buryPaths(const Service& s, const std::vector<std::string>& paths,
                               bool force, const std::string& note, const std::string& source,
                               GuardLater* later) {
  Service::BuryResults r;
  for (const auto& path : paths) {
    GraveResult preset;
    preset.Ref = path;
    preset.Action = std::string(kNotExecuted);
    preset.Error = "not executed: an earlier operation failed";
    r.results.push_back(std::move(preset));
  }
  auto release = waitSweep(s);
  if (!release) {
    for (auto& res : r.results) res.Error = "not executed: " + release.error().Message();
    r.err = release.error();
    return r;
  }
  ScopeExit unlock([&held = *release] {
    if (held) held();
  });
  auto finish = [&](Service::BuryResults done) {
    if (!done.err || onlyAudit(done.err)) done.err = joinErr(done.err, applyBuryQuota(s, done.results));
    return done;
  };

  // The first paths are looked at while recovery runs: their inspection reads nothing of the
  // ledger or the graveyards, and a folder's inventory is kept under its change watch. The looks
  // serve only where recovery then took up, removed and blocked nothing; otherwise what it did
  // may have moved what they saw, and each path is looked at again in its turn.
  // A guard still to be made is made there too, first: recovery shares the service meanwhile,
  // so the looks take a copy that holds the made guard, and the guard takes its place in the
  // service once both are done. Whether the looks may go ahead is then asked of that guard.
  const bool guards = later && later->Pending();
  bool lookFirst = !paths.empty() && !recycleMode(s) && mayLookAhead(s);
  // The helper that takes the looks lives as long as the burial: a folder's watch stays open
  // until the folder is buried, and where the system gives up the waits of a thread that ends
  // (as Windows does), a watch opened on a thread gone by then would only report a change.
  std::optional<Service> guarded;
  std::optional<fs::KeptHelpers> helpers;
  if (lookFirst) helpers.emplace();
  LooksAhead first;
  RecoveryResult recovered;
  auto recover = [&] { recovered = recoverManifests(s, paths, commit, !recycleMode(s)); };
  if (guards) {
    fs::HereAndBeside(recover, [&] {
      guarded.emplace(s);
      InstallGuard(guarded->Guard, later->Make());
      lookFirst = lookFirst && mayLookAhead(*guarded);
      if (lookFirst) first.TakeFirstBatch(*guarded, paths, force);
    });
    later->Install(std::move(guarded->Guard));
  } else if (lookFirst) {
    fs::HereAndBeside(recover, [&] { first.TakeFirstBatch(s, paths, force); });
  } else {
    recover();
  }
  if (recovered.err || !recovered.report.quiet()) first.Drop();
  if (recovered.err && !onlyAudit(recovered.err)) {
    r.results = failedBuryRecovery(s, paths, std::move(r.results), recovered.report);
    r.err = recovered.err;
    return r;
  }
  recovery& report = recovered.report;
  for (const auto& out : report.outcomes) {
    if (out.Action != kResurrected) continue;
    r.results.push_back(receipt(out, out.Item.ID));
  }
  Error running = recovered.err;
  if (!recycleMode(s)) {
    // The items' texts for the first reservation are encoded while the paths are looked at,
    // unless recovery encoded them already.
    std::optional<ledger::ItemTextsAhead> texts;
    if (!recovered.itemsEncoded) texts.emplace(s.Store);
    // The batches fill the requested positions; the receipts after them stay.
    r.err = joinErr(running,
                    buryBatches(s, paths, r.results, force, note, source, report,
                                texts ? &*texts : nullptr, &first));
    return finish(std::move(r));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto [result, err] = buryRef(s, paths[i], force, note, source, report);
    r.results[i] = std::move(result);
    if (err && !onlyAudit(err)) {
      r.err = err;
      return finish(std::move(r));
    }
    running = joinErr(running, err);
  }
  r.err = running;
  return finish(std::move(r));
}

}  // namespace

Result<fs::Release> internal::waitSweep(const Service& s) {
  const auto deadline = std::chrono::system_clock::now() + s.SweepWait;
  const Context ctx = storeContext(s);
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    auto lock = lockSweep(s);
    if (lock || !Is(lock.error(), ErrSweepRunning) ||
        std::chrono::system_clock::now() >= deadline) {
      return lock;
    }
    if (ctx.WaitFor(kSweepPoll)) return Fail(ctx.Err());
  }
}

std::vector<GraveResult> internal::limitBuryRecovery(std::vector<GraveResult> results,
                                           std::size_t requested, int64_t lines) {
  if (results.size() <= requested) return results;
  const std::size_t count = results.size() - requested;
  results.front().RecoveryCount = static_cast<int64_t>(count);
  if (count > kRecoveryReceipts) {
    const std::size_t omitted = count - kRecoveryReceipts;
    GraveResult& first = results.front();
    first.RecoveryOmitted = static_cast<int64_t>(omitted);
    first.Warning = fmt::format(
        "{} additional recovery receipts omitted; use yeld log --lines {} to inspect recovered "
        "operations. {}",
        omitted, static_cast<int64_t>(results.size()) + lines, first.Warning);
    results.resize(requested + kRecoveryReceipts);
  }
  return results;
}

namespace {

// The paths buried in batches; `guard`, where given, makes the service's guard beside the first
// reading of the ledger.
Service::BuryResults buryAll(const Service& s, const std::vector<std::string>& paths, bool force,
                             const std::string& note, const std::string& source,
                             const std::function<guard::Guard()>* guard) {
  auto [tracked, notify] = trackChanges(s);
  auto begun = withBurialOperation(tracked);
  if (!begun) {
    notify();
    return {{}, begun.error()};
  }
  Service op = *begun;
  auto lines = std::make_shared<int64_t>(0);
  op.Store = op.Store.WithAuditCounter(lines.get());
  auto [batched, flush] = auditBatch(op, false);
  batched.op.confirmedOwners = std::make_shared<std::set<std::string>>();

  Service::BuryResults r;
  if (Error err = ValidateMetadata("note", note)) {
    r.err = err;
  } else {
    std::optional<GuardLater> later;
    if (guard) later.emplace(*guard, &batched.Guard);
    r = buryPaths(batched, paths, force, note, source, later ? &*later : nullptr);
  }
  r.err = joinErr(r.err, flush());
  r.results = limitBuryRecovery(std::move(r.results), paths.size(), *lines);
  notify();
  return r;
}

}  // namespace

Service::BuryResults internal::bury(const Service& s, const std::vector<std::string>& paths,
                                    bool force, const std::string& note,
                                    const std::string& source) {
  return buryAll(s, paths, force, note, source, nullptr);
}

Service::BuryResults BuryGuardedLater(const Service& s, const std::vector<std::string>& paths,
                                      bool force, const std::string& note,
                                      const std::function<guard::Guard()>& guard) {
  return buryAll(s, paths, force, note, "", &guard);
}

Service::BuryResults Service::Bury(const std::vector<std::string>& paths, bool force,
                                   const std::string& note) const {
  return bury(*this, paths, force, note, "");
}

Service::BuryResults Service::BuryDeletion(const std::vector<std::string>& paths, bool force,
                                           const std::string& note) const {
  return bury(*this, paths, force, note, "delete-command");
}

Service::BuryResults Service::BuryDeletionChecked(
    const std::vector<std::string>& paths, bool force, const std::string& note,
    std::function<std::pair<bool, ::yeld::Error>(const std::string& path)> check) const {
  Service checked = *this;
  checked.op.deletionCheck = std::move(check);
  return bury(checked, paths, force, note, "delete-command");
}

}  // namespace yeld::lifecycle
