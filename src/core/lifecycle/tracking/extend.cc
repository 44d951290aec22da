// Extending, retrying and cancelling lifespans: every reference is resolved and every change
// applied inside one update of the hot ledger; references that fail leave their items alone and
// the others are still committed.
#include "core/lifecycle/tracking/extend.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/internal.h"
#include "errors/context.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

void failed(ItemResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

std::filesystem::path nativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void clearRetryState(ledger::Item& item) {
  item.Attempts = 0;
  item.NextAttempt = Time{};
  item.LastError.clear();
}

}  // namespace

Error internal::lifespanCommitError(const Error& err) {
  if (fileio::IsCommitUnconfirmed(err)) {
    return Wrap(err,
                "commit unconfirmed: the change may already have taken effect; check yeld list "
                "before retrying");
  }
  return err;
}

Error internal::untrackedLifespanHint(const Service& s, ledger::State& state, std::string_view reference) {
  if (auto found = findBurial(s, state, reference); found && *found >= 0) {
    std::string hint = pendingRestoreHint(state.Burials[*found]);
    if (!hint.empty()) return Error(hint);
  }
  std::string_view rest = reference;
  if (rest.starts_with('#')) rest.remove_prefix(1);
  std::optional<int64_t> id;
  if (!rest.starts_with('#')) id = idReference(rest);
  if (id) {
    for (const auto& burial : state.Burials) {
      bool holds = burial.ID == *id ||
                   std::find(burial.Contains.begin(), burial.Contains.end(), *id) !=
                       burial.Contains.end();
      if (!holds) continue;
      ReferenceError ref;
      ref.Kind = std::string(kRefAlreadyBuried);
      ref.Ref = std::string(reference);
      ref.BurialID = std::to_string(burial.ID);
      ref.cause =
          Errorf("#{} was buried with #{}; yeld resurrect {}", *id, burial.ID, burial.ID);
      return Error::Typed(std::move(ref));
    }
  }
  ReferenceError ref;
  ref.Kind = std::string(kRefUntracked);
  ref.Ref = std::string(reference);
  ref.cause = Errorf("{} is not tracked", reference);
  return Error::Typed(std::move(ref));
}

Error internal::checkItemMutation(const Service& s, ledger::State& state, const ledger::Item& item,
                        const std::string& path, std::vector<resolvedGraveyardRoot>& roots) {
  if (!item.Kind.empty()) return checkExternalMutation(s, state, item);
  if (Error err = checkBurying(s, item)) return err;
  return checkBuried(s, state, path, item.Identity ? &*item.Identity : nullptr, roots);
}

ItemResults internal::mutate(const Service& caller, const std::vector<std::string>& refs,
                   std::string_view action, const LifespanChange& change,
                   const UntrackedChange& untracked) {
  auto [s, notify] = trackChanges(caller);
  ScopeExit notified([&notify] { notify(); });
  const Time at = now(s);
  std::vector<ItemResult> results;
  std::vector<ledger::Event> events;
  Error updated = s.Store.UpdateHot([&](ledger::State& state) {
    results.assign(refs.size(), ItemResult{});
    events.clear();
    auto roots = resolveGraveyardRoots(s, {}, state);
    // A hot update must not load the graveyard part into its state: the burial look-ups of the
    // checks and hints load it into a copy, once per update.
    std::optional<ledger::State> lookups;
    auto view = [&]() -> ledger::State& {
      if (!lookups) lookups = state;
      return *lookups;
    };
    // The items that leave, taken out in one pass at the end: one erase per reference would move
    // the rest of the list each time, which thousands of references over a long ledger pay for
    // with seconds.
    std::unordered_set<int64_t> leaving;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ItemResult& r = results[i];
      r.Ref = refs[i];
      auto found = find(s, state, refs[i]);
      if (!found) {
        failed(r, found.error());
        continue;
      }
      if (found->index >= 0 && leaving.contains(state.Items[found->index].ID)) found->index = -1;
      if (found->index < 0) {
        if (!untracked || !untracked(state, r)) {
          failed(r, untrackedLifespanHint(s, view(), refs[i]));
        }
        continue;
      }
      if (Error err = checkItemMutation(s, view(), state.Items[found->index], found->path, roots)) {
        failed(r, err);
        continue;
      }
      ledger::Item& item = state.Items[found->index];
      const int64_t id = item.ID;
      const std::optional<fs::Identity> identity = item.Identity;
      item.Path = found->path;
      const ledger::Item before = item;
      const bool leaves = change(state, found->index);
      if (leaves) leaving.insert(id);
      dropWatchBurial(state, id);
      dropQuotaProposal(state, id, identity ? &*identity : nullptr);
      r.Item = leaves ? before : state.Items[found->index];
      r.Action = std::string(action);
      events.push_back(ledger::Event{at, std::string(action), id, r.Item->Path,
                                     "expires " + LocalRFC3339(r.Item->ExpiresAt)});
    }
    if (!leaving.empty()) {
      std::erase_if(state.Items, [&](const ledger::Item& item) { return leaving.contains(item.ID); });
    }
    return Error();
  });
  if (updated && !onlyAudit(updated)) return {{}, lifespanCommitError(updated)};
  Error recorded;
  if (!events.empty()) recorded = s.Store.RecordCommitted(std::move(events));
  return {std::move(results), joinErr(updated, recorded)};
}

ItemResults Extend(const Service& s, const std::vector<std::string>& refs, Duration by) {
  const Time at = now(s);
  const Time cap = at + kMaxLifespan;
  return mutate(s, refs, kExtended, [&](ledger::State& state, int index) {
    ledger::Item& item = state.Items[index];
    const Time base = item.ExpiresAt < at ? at : item.ExpiresAt;
    // Compared before adding, so that no sum leaves the range of a time.
    item.ExpiresAt = (base >= cap || by >= cap - base) ? cap : base + by;
    clearRetryState(item);
    item.Rev++;
    return false;
  });
}

ItemResults Retry(const Service& s, const std::vector<std::string>& refs) {
  return mutate(s, refs, kRetryRequested, [](ledger::State& state, int index) {
    ledger::Item& item = state.Items[index];
    clearRetryState(item);
    item.Rev++;
    return false;
  });
}

namespace {

LifespanChange cancelChange(const Service& s) {
  return [&s](ledger::State& state, int index) {
    const ledger::Item item = state.Items[index];
    const fs::Identity* identity = item.Identity ? &*item.Identity : nullptr;
    spareWatchObject(s, state, item.WatchID, identity, item.Path, "spared");
    if (identity) spareAutomaticObject(s, state, *identity, item.Path);
    forgetAutoReceipt(s, state, item);
    return true;
  };
}

}  // namespace


ItemResults Cancel(const Service& s, const std::vector<std::string>& refs) {
  return mutate(s, refs, kCanceled, cancelChange(s));
}

ItemResults SparePaths(const Service& s, const std::vector<std::string>& refs) {
  // An untracked object that exists is exempted from every folder policy above it and from
  // automatic registration; nothing is recorded for a path with nothing there.
  return mutate(s, refs, kCanceled, cancelChange(s), [&](ledger::State& state, ItemResult& r) {
    auto abs = pathutil::Abs(r.Ref);
    if (!abs) return false;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(nativePath(*abs), ec))) {
      return false;
    }
    if (auto identity = s.FS->Identify(*abs)) {
      auto real = s.FS->RealPath(*abs);
      const std::string path = real ? *real : *abs;
      // The ledger records text: a name that is not UTF-8 would be written back as another.
      if (Error err = recordablePath(path)) {
        failed(r, err);
        return true;
      }
      spareWatchObject(s, state, 0, &*identity, path, "spared");
      spareAutomaticObject(s, state, *identity, path);
    }
    r.Action = std::string(kSkipped);
    ledger::Item only;
    only.Path = *abs;
    r.Item = std::move(only);
    return true;
  });
}

}  // namespace yeld::lifecycle
