// Observation of watched children: a snapshot of one object or of a whole (bounded) tree, the
// quiet time and expiry kept in the item's timing, and the hold on an expired file until its
// move is over.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/lifecycle/watch/internal.h"
#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal::watches {

namespace {

// One depth-first walk from root. The hash, the object count and the held releases build up across
// the recursion, so an observer serves a single walk and is not reused.
struct watchObserver {
  watchObserver(const Service& service, std::string path, bool h, bool d)
      : s(service), root(std::move(path)), hold(h), downloads(d) {}
  const Service& s;
  std::string root;
  hashing::Sha256 hash;
  bool hold = false;
  bool downloads = false;
  const siblingNames* siblings = nullptr;
  // Counts the root too, so a folder may hold at most 4095 objects below it.
  int64_t count = 0;
  std::vector<fs::Release> releases;

  // Lets go in the reverse order of taking, so children are released before the folder that holds
  // them. Clearing the list makes a second call do nothing.
  void release() {
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
      if (*it) (*it)();
    }
    releases.clear();
  }

  // Expects a path at or below root. With root "/dl/pkg", "/dl/pkg/a.txt" gives "a.txt"; a root
  // that already ends in a separator, such as "/", has no further one to skip. Relative names keep
  // the hash the same when the whole folder is moved.
  std::string relative(const std::string& path) const {
    if (path == root) return ".";
    return path.substr(root.size() + (pathutil::IsSeparator(root.back()) ? 0 : 1));
  }

  // Checks one object, adds its line to the hash and descends if it is a folder. The snapshot
  // returned for a folder carries the latest modification time found in its subtree, not merely
  // its own.
  Result<fs::WatchSnapshot> visit(const std::string& path) {
    if (Error err = storeContext(s).Err()) return Fail(err);
    // The count is raised before the test, so object 4096 still passes and object 4097 ends the
    // walk.
    if (++count > kMaxObservedObjects) {
      return Fail(Error("folder stability observation exceeds 4096 objects; retry or spare it"));
    }
    if (downloads) {
      if (watchDownload(path)) {
        return Fail(Errorf("download temporary name is still present: {}", path));
      }
      // Below the root the name alone is tested. The root is also checked against the entries of
      // the folder around it, using the listing passed in if there is one, so that many children
      // do not each cause a new listing.
      if (path == root) {
        Error err = siblings ? checkWatchDownloadAmong(path, *siblings) : checkWatchDownload(s, path);
        if (err) return Fail(err);
      }
    }
    auto observation = s.FS->ObserveWatch(path, hold);
    if (!observation) return Fail(observation.error());
    fs::WatchSnapshot snap = observation->Snapshot;
    // Under hold the release is kept until release() is called, which tests for an empty one.
    // Without hold it is called at once, so a large tree does not keep all its objects open.
    if (hold) {
      releases.push_back(std::move(observation->Release));
    } else if (observation->Release) {
      observation->Release();
    }
    // The identity is hashed without its volume's spelling: the same folder reached as its
    // grave path or its original path must hash alike.
    hash.Update(fmt::format("{} {{{} {}}} {} {}\n", Quote(relative(path)), snap.Identity.Serial,
                            snap.Identity.FileID, snap.Size,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                snap.Modified.time_since_epoch())
                                .count()));
    // The folder's line is already hashed with its own time; only now do its children raise
    // snap.Modified for the caller. The order of the names listed is the order of the hashed
    // lines, so it affects the digest.
    if (snap.Directory) {
      if (Error err = children(path, snap)) return Fail(err);
    }
    return snap;
  }

  Error children(const std::string& path, fs::WatchSnapshot& folder) {
    // One name past the bound is enough to refuse the tree.
    auto listed = fs::ListFolder(*s.FS, path, folder.Identity, static_cast<std::size_t>(kMaxObservedObjects));
    if (!listed) return listed.error();
    const std::vector<std::string>& names = *listed;
    for (const auto& name : names) {
      std::string child = pathutil::Join({path, name});
      if (Error err = pathutil::Unchanged(child)) return err;
      auto snap = visit(child);
      if (!snap) return snap.error();
      folder.Modified = std::max(folder.Modified, snap->Modified);
    }
    return Error();
  }
};

}  // namespace

// Runs the walk and then confirms that the root is the object and kind the caller expected. Each
// failure releases what the walk had taken, so a caller that receives an error has nothing to let
// go.
Result<observed> observeObjectTree(const Service& s, const std::string& path,
                                   const fs::Identity& expected, bool is_dir, bool hold,
                                   bool downloads, const siblingNames* siblings) {
  auto obs = std::make_shared<watchObserver>(s, path, hold, downloads);
  obs->siblings = siblings;
  auto snap = obs->visit(path);
  Error err;
  if (!snap) {
    err = snap.error();
  } else if (!sameObject(snap->Identity, expected) || snap->Directory != is_dir) {
    err = Error("watch observation identity changed");
  }
  if (err) {
    obs->release();
    return Fail(err);
  }
  // Only folders get a tree digest, and their holds end here; the release returned for a folder
  // then finds an empty list. A hold outlasts this call for a file only.
  if (is_dir) {
    snap->Tree = hashing::HexDigest(obs->hash.Finish());
    obs->release();
  }
  // The closure shares ownership of the observer, keeping it alive after the return. The observer
  // has no destructor that lets go, so the caller must call release.
  return observed{*snap, [obs] { obs->release(); }};
}

Result<observed> observeWatchChild(const Service& s, const std::string& path,
                                   const fs::Identity& expected, bool is_dir,
                                   std::string_view age, const siblingNames* siblings) {
  // Under first-seen the expiry is counted from CreatedAt, so the times inside a folder cannot
  // move it. The folder alone is observed and no tree digest is made; other cases walk the object
  // with download checks and without a hold.
  if (is_dir && age == "first-seen") {
    Error err = siblings ? checkWatchDownloadAmong(path, *siblings) : checkWatchDownload(s, path);
    if (err) return Fail(err);
    auto observation = s.FS->ObserveWatch(path, false);
    if (!observation) return Fail(observation.error());
    if (observation->Release) observation->Release();
    if (!sameObject(observation->Snapshot.Identity, expected) ||
        observation->Snapshot.Directory != is_dir) {
      return Fail(Error("watch observation identity changed"));
    }
    return observed{observation->Snapshot, [] {}};
  }
  return observeObjectTree(s, path, expected, is_dir, false, true, siblings);
}

// An identity without a file ID equals nothing, not even itself, so such a snapshot counts as
// changed each time.
bool sameWatchSnapshot(const fs::WatchSnapshot& a, const fs::WatchSnapshot& b) {
  return sameObject(a.Identity, b.Identity) && a.Size == b.Size && a.Modified == b.Modified &&
         a.Tree == b.Tree;
}

// Brings an item's quiet time and expiry up to date. Age and Lifespan are taken from the policy
// only when the item has no timing yet; afterwards the item's own copies decide, so a changed
// policy does not reach it through here.
Error updateWatchTiming(ledger::Item& item, Time at, const ledger::WatchPolicy& policy,
                        const fs::WatchSnapshot& snapshot) {
  const std::optional<ledger::WatchTiming> before = item.Watch;
  const Time expires_before = item.ExpiresAt;
  // The work is done on a local copy, so an unreadable lifespan or an unknown age basis returns
  // with the item untouched.
  ledger::WatchTiming timing;
  if (before) {
    timing = *before;
  } else {
    timing.Age = policy.Age;
    timing.Lifespan = policy.Lifespan;
    timing.StableSince = at;
    timing.Snapshot = snapshot;
  }
  // The quiet time starts again when it was never set, when the clock has gone back behind its
  // start, or when the object differs from the last snapshot.
  if (IsZero(timing.StableSince) || at < timing.StableSince ||
      !sameWatchSnapshot(timing.Snapshot, snapshot)) {
    timing.StableSince = at;
    timing.Snapshot = snapshot;
  }
  auto lifespan = lifespan::ParseDuration(timing.Lifespan);
  if (!lifespan) return lifespan.error();
  Time basis;
  if (timing.Age == "first-seen") {
    basis = item.CreatedAt;
  } else if (timing.Age == "modified") {
    basis = snapshot.Modified;
  } else {
    return Error("unknown watch age basis");
  }
  // A file dated near the end of the years a Time holds keeps that end as its expiry: the sum
  // must not wrap round into the past and make it due at once.
  const Time candidate = basis > Time::max() - *lifespan ? Time::max() : basis + *lifespan;
  // Both times only move later. With Automatic on the 10th, ExpiresAt on the 20th and a candidate
  // of the 15th, Automatic becomes the 15th and ExpiresAt stays on the 20th, so a longer life
  // given by other means is kept.
  if (candidate > timing.Automatic) timing.Automatic = candidate;
  if (timing.Automatic > item.ExpiresAt) item.ExpiresAt = timing.Automatic;
  item.Watch = timing;
  // Rev rises only if the timing or the expiry really changed. The retry state is cleared with it,
  // since earlier failures concerned the former state of the object; an unchanged item keeps its
  // attempts and last error.
  if (!before || !(*before == timing) || item.ExpiresAt != expires_before) {
    item.Rev++;
    item.Attempts = 0;
    item.NextAttempt = Time{};
    item.LastError.clear();
  }
  return Error();
}

// Decides whether a watched item may be moved now and, for a file, holds it meanwhile. Moves that
// are not watch moves pass with an empty release. On success the caller must call the release once
// its move is over.
Result<fs::Release> holdWatchForMove(const Service& s, ledger::State& state,
                                     const std::string& path, std::string_view reason,
                                     const ledger::Item& item) {
  if (!watchMove(s, reason, item)) return fs::Release([] {});
  if (item.IsDir) {
    // A folder is never judged by quiet time here: it needs an approved proposal that still
    // matches the state, and no hold is taken on it.
    if (s.op.approvedWatch) {
      auto matched = watchBurialItem(state, *s.op.approvedWatch);
      if (!matched) return Fail(matched.error());
      return fs::Release([] {});
    }
    return Fail(Error("directory requires burial approval"));
  }
  if (Error err = checkWatchScope(s, state, path, reason, item)) return Fail(err);
  int index = state.Index(item.ID);
  if (index < 0) return Fail(ErrLifespanChanged);
  ledger::WatchPolicy policy;
  for (const auto& w : state.Watches) {
    if (w.ID == item.WatchID) policy = w;
  }
  if (!item.Identity) return Fail(Wrap(fs::ErrUnsafeToRecycle, "watched child has no identity"));
  auto observation = observeObjectTree(s, path, *item.Identity, false, true, true);
  if (!observation) return Fail(observation.error());
  // From here on the file is held, so each failing exit must call release before it returns.
  fs::Release release = observation->release;
  // The new timing goes into the item inside state, since the item passed in is const.
  ledger::Item& stored = state.Items[index];
  const Time at = now(s);
  if (Error err = updateWatchTiming(stored, at, policy, observation->snapshot)) {
    release();
    return Fail(err);
  }
  const Duration window = watchStableWindow(s);
  // Both bounds are inclusive: quiet for exactly the window, or expiring exactly now, is enough.
  // With a window of 10 minutes and quiet since 12:00, a call at 12:04 is refused and one at 12:10
  // passes if the item has expired.
  if (at - stored.Watch->StableSince < window || stored.ExpiresAt > at) {
    auto status = WatchStatus(s, stored, at);
    release();
    // WatchStatus only supplies the wording. If it fails, the message falls back to "0s" and the
    // plain window, and the move is refused all the same.
    std::string quiet = status ? lifespan::LifespanText(status->Quiet) : "0s";
    std::string shown_window = lifespan::LifespanText(status ? status->Window : window);
    Time stable_at = stored.Watch->StableSince + window;
    return Fail(Errorf("folder child is still active; quiet for {} more (stable window {}); "
                       "stable at {}",
                       quiet, shown_window, LocalRFC3339(stable_at)));
  }
  // The scope is checked again under the hold, because it may have changed between the first check
  // and the moment the file was held.
  if (Error err = checkWatchScope(s, state, path, reason, item)) {
    release();
    return Fail(err);
  }
  return release;
}

}  // namespace yeld::lifecycle::internal::watches
