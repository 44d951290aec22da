#include "core/lifecycle/view/graveyard_view.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/fs/parallel.h"
#include "core/ledger/audit.h"
#include "core/ledger/shown.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

bool finishing(const std::string& status) {
  return status == kPendingResurrected || status == kPendingRestoreCommitted ||
         status == kPendingRestoreReady || status == kPendingRestoreAbandoned;
}

// Finishes one resurrection state into the view; the error is joined into the read's.
Error finish(const Service& s, GraveyardView& view, const PendingGrave& pending) {
  RestoreRecovery settled = recoverRestoreIntent(withoutCancel(s), pending);
  if (settled.err && !ledger::OnlyAuditErrors(settled.err)) {
    PendingGrave kept = pending;
    kept.Error = settled.err.Message();
    view.Pending.push_back(std::move(kept));
    return settled.err;
  }
  if (settled.warning) {
    PendingGrave kept = pending;
    kept.Error = settled.warning.Message();
    if (settled.settled) {
      kept.Status = kPendingRestoreCommitted;
      kept.Path = settled.path;
    }
    view.Pending.push_back(std::move(kept));
  }
  if (settled.settled) {
    GraveResult r;
    r.Ref = fmt::format("#{}", pending.Number());
    r.Burial = pending.Burial;
    r.Path = settled.path;
    if (settled.warning) r.Warning = settled.warning.Message();
    view.Restored.push_back(std::move(r));
    auto it = std::find_if(view.Burials.begin(), view.Burials.end(),
                           [&](const ledger::Burial& b) { return b.ID == pending.Number(); });
    if (it != view.Burials.end()) view.Burials.erase(it);
  }
  return settled.err;
}

}  // namespace

GraveyardRead ReadGraveyard(const Service& s, const BesideScan& beside) {
  auto [batched, flush] = auditBatch(withVolumeRoots(s), false);
  GraveyardRead r;
  std::vector<Error> errs;
  // The ledger's files are read under graveyard.lock, and the graves are scanned after it, so
  // that a long listing holds up no burial. The snapshot is decoded once the lock is let go. The
  // data directory's own root, which holds the graves, is listed on a helper from the moment the
  // locks are taken, beside the whole reading: the grave of every burial the reading finds was
  // made before that burial was committed, and so before the locks were taken. Only a
  // resurrection to finish needs the lock again, and then the scan is made again under it, since
  // another command may have moved on meanwhile.
  std::optional<ledger::State> read;
  std::optional<listedHome> listed;
  Error locked;
  {
    auto state = ledger::ReadGraveyardViewUnlocking(
        batched.Store, nullptr, [&] { listed = listHomeGraves(batched); });
    if (state) {
      read = std::move(*state);
    } else {
      locked = state.error();
    }
  }
  std::optional<PendingList> pending;
  if (!locked) {
    // The caller's work on the burials needs none of the scan's answers.
    fs::EachBounded(beside ? 2 : 1, 2, [&](size_t task) {
      if (task == 0) {
        pending = pendingGraves(batched, *read, listed ? &*listed : nullptr);
      } else {
        beside(read->Burials);
      }
    });
    if (std::any_of(pending->graves.begin(), pending->graves.end(),
                    [](const PendingGrave& pg) { return finishing(pg.Status); })) {
      pending.reset();
    }
  }
  auto present = [&](ledger::State& state, PendingList scanned) {
    errs.push_back(scanned.err);
    GraveyardView view;
    view.Burials = std::move(state.Burials);
    for (const PendingGrave& pg : scanned.graves) {
      if (!finishing(pg.Status)) {
        view.Pending.push_back(pg);
        continue;
      }
      if (Error ended = batched.Store.Context().Err()) {
        errs.push_back(ended);
        break;
      }
      errs.push_back(finish(batched, view, pg));
    }
    r.view = std::move(view);
  };
  if (pending) {
    // Nothing was finished, so the burials are those read.
    present(*read, std::move(*pending));
    r.view->BurialsAsGiven = beside != nullptr;
  } else if (!locked) {
    locked = batched.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      auto state = batched.Store.ReadGraveyardView();
      if (!state) return state.error();
      present(*state, pendingGraves(batched, *state));
      return Error();
    });
  }
  if (locked) errs.insert(errs.begin(), locked);
  errs.push_back(flush());
  r.err = Join(std::move(errs));
  return r;
}

Error FilterGraveyard(const Service& s, GraveyardView& view, const std::string& directory) {
  auto resolved = referencePath(s, directory);
  if (!resolved) return resolved.error();
  const std::string target = pathutil::ComparisonPath(pathutil::Clean(*resolved));

  std::vector<const ledger::Burial*> entries;
  for (const auto& b : view.Burials) entries.push_back(&b);
  for (const auto& p : view.Pending) entries.push_back(p.Burial ? &*p.Burial : nullptr);
  for (const auto& r : view.Restored) entries.push_back(r.Burial ? &*r.Burial : nullptr);

  std::vector<std::string> prefixes;
  for (const ledger::Burial* b : entries) {
    std::string original;
    if (b) original = b->IsExternal() ? b->Project : b->Path;
    if (original.empty()) {
      prefixes.emplace_back();
      continue;
    }
    auto abs = pathutil::Abs(original);
    if (!abs) return abs.error();
    std::string path = *abs;
    if (!b->LongNames) {
      auto verified = referencePath(s, path);
      if (!verified) return verified.error();
      path = *verified;
    }
    const std::string cmp = pathutil::ComparisonPath(pathutil::Clean(path));
    bool below = cmp.size() >= target.size() &&
                 (cmp.size() == target.size() ||
                  (!target.empty() && pathutil::IsSeparator(target.back())) ||
                  pathutil::IsSeparator(cmp[target.size()]));
    prefixes.push_back(below ? cmp.substr(0, target.size()) : std::string());
  }

  pathcheck::PathMatches matches = pathcheck::MatchingPaths(prefixes, target);
  if (!matches.Exact && !matches.Indexes.empty()) {
    const std::string& first = prefixes[matches.Indexes.front()];
    for (std::size_t i : matches.Indexes) {
      if (prefixes[i] != first) {
        return Error(
            "directory matches multiple spellings; use yeld graveyard without a directory filter");
      }
    }
  }
  std::vector<bool> keep(entries.size(), false);
  for (std::size_t i : matches.Indexes) keep[i] = true;

  GraveyardView narrowed;
  std::size_t i = 0;
  for (const auto& b : view.Burials) {
    if (keep[i++]) narrowed.Burials.push_back(b);
  }
  for (const auto& p : view.Pending) {
    if (keep[i++]) narrowed.Pending.push_back(p);
  }
  for (const auto& r : view.Restored) {
    if (keep[i++]) narrowed.Restored.push_back(r);
  }
  view = std::move(narrowed);
  return Error();
}

}  // namespace yeld::lifecycle
