/*
 * Runs a batch of observations on the ledger state and commits the result, holding the store lock
 * only for the commit where it can. The unlocked path reads store.json, runs the batch on its own
 * state, then takes the lock and saves only if the bytes are still the same. A changed file means
 * another attempt, and cases it cannot handle go to a run wholly under the lock. The resident
 * cache pairs a state with its exact bytes to spare a decode, and its quiet mark answers
 * NoticesQuiet from file facts alone.
 */
#include <algorithm>

#include "core/fs/fs.h"
#include "core/ledger/internal.h"

namespace yeld::ledger {

namespace {

constinit const Error::Sentinel kErrNeedsLockedReplay("ledger needs a locked replay");
const Error errNeedsLockedReplay(kErrNeedsLockedReplay);
constinit const Error::Sentinel kErrReplayChanged("ledger changed during observation replay");
const Error errReplayChanged(kErrReplayChanged);

bool quietState(const State& state) {
  if (!state.Proposals.empty()) return false;
  return std::all_of(state.AutoReceipts.begin(), state.AutoReceipts.end(),
                     [](const AutoReceipt& r) { return r.Told; });
}

// store.json as it is now; a missing file reads as empty.
Result<std::string> currentBytes(const Store& s) {
  auto bytes = readData(s, kStoreFile);
  if (!bytes && Is(bytes.error(), fs::ErrNotFound)) return std::string();
  return bytes;
}

// The boundary is taken before the batch and checked after it. The handle points at the caller's
// state, so the batch must not keep it beyond the call.
Error replayRun(const Store& s, State& state, const std::function<Error(const Store&)>& batch) {
  if (state.Version < CurrentVersion && !state.graveyardLoaded) {
    if (Error err = loadGraveyard(s, state)) return err;
  }
  std::optional<coldSentinels> sentinels;
  if (!state.graveyardLoaded) sentinels = coldSentinels::Install(state);
  auto boundary = hotBoundary(state);
  if (!boundary) return boundary.error();
  Store handle = s;
  handle.replayState = &state;
  if (Error err = batch(handle)) return err;
  return checkHotMutation(*boundary, sentinels, state);
}

// Events are recorded only after the save has succeeded, so a failed save leaves none behind.
Error replayCommit(const Store& s, std::vector<Event> events, State& state) {
  if (s.ctx.Done()) return s.ctx.Err();
  Error err;
  if (state.Graveyard && state.Version >= CurrentVersion) {
    std::stable_sort(state.Items.begin(), state.Items.end(),
                     [](const Item& a, const Item& b) { return a.ExpiresAt < b.ExpiresAt; });
    Store writer = s;
    writer.rememberReplay = true;
    err = saveHot(writer, state, false);
  } else {
    err = save(s, state);
  }
  if (err) return err;
  if (events.empty()) return Error();
  return s.RecordCommitted(std::move(events));
}

Error replayUnlocked(const Store& s, const std::function<Error(const Store&)>& batch) {
  auto bytes = currentBytes(s);
  if (!bytes) return bytes.error();
  if (bytes->empty()) return errNeedsLockedReplay;
  // Taking empties the cache, so a batch that fails midway cannot leave a half-changed state for
  // the next attempt.
  auto [cached, match] = s.resident->take(&*bytes);
  State base;
  if (match) {
    base = std::move(cached);
  } else {
    auto decoded = decodeHot(s, *bytes);
    if (!decoded) return decoded.error();
    // The commit below passes no events, so a decode that yields some has to go through the locked
    // path.
    if (!decoded->events.empty()) return errNeedsLockedReplay;
    base = std::move(decoded->state);
  }
  if (base.Version != CurrentVersion || !base.Graveyard) return errNeedsLockedReplay;
  if (Error err = replayRun(s, base, batch)) return err;
  return s.WithLock(kStoreLock, true, [&]() -> Error {
    auto again = currentBytes(s);
    if (!again) return again.error();
    if (*again != *bytes) return errReplayChanged;
    return replayCommit(s, {}, base);
  });
}

Error replayLocked(const Store& s, const std::function<Error(const Store&)>& batch) {
  auto l = loadHot(s);
  if (!l) return l.error();
  (void)s.resident->take(nullptr);
  if (Error err = replayRun(s, l->state, batch)) return err;
  return replayCommit(s, std::move(l->events), l->state);
}

}  // namespace

void residentCache::put(const std::string& store_path, const std::string& bytes,
                        const State& committed) {
  std::lock_guard lock(mu);
  wire = bytes;
  state = committed;
  quiet = quietMark{};
  auto facts = statPath(store_path);
  if (facts && quietState(committed)) {
    quiet = quietMark{true, facts->Size, facts->Modified, facts->FileKey};
  }
}

// The state moves out even without a match, and a cleared cache matches no bytes, not even empty
// ones.
std::pair<State, bool> residentCache::take(const std::string* bytes) {
  std::lock_guard lock(mu);
  const bool match = !wire.empty() && bytes && *bytes == wire;
  State out = std::move(state);
  state = State{};
  wire.clear();
  return {std::move(out), match};
}

Store Store::WithResidentReplay() const {
  Store s = *this;
  s.resident = std::make_shared<residentCache>();
  return s;
}

Error Store::ReplayBatch(const std::function<Error(const Store&)>& batch) const {
  if (!resident) return Error("observation replay needs a resident store");
  Store s = *this;
  s.replayState = nullptr;
  // The batch may run up to four times, three unlocked and once locked, so effects outside the
  // state would be repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Error err = replayUnlocked(s, batch);
    if (!err) return Error();
    if (err.SameAs(errNeedsLockedReplay)) break;
    if (!err.SameAs(errReplayChanged)) return err;
  }
  return s.WithLock(kStoreLock, true, [&] { return replayLocked(s, batch); });
}

// False means only that quiet is not established: no cache, no mark, a failed stat or any changed
// fact gives it.
bool Store::NoticesQuiet() const {
  if (!resident) return false;
  quietMark mark;
  {
    std::lock_guard lock(resident->mu);
    mark = resident->quiet;
  }
  if (!mark.ok) return false;
  auto facts = statPath(PathOf(kStoreFile));
  return facts && facts->Size == mark.size && facts->Modified == mark.mod &&
         facts->FileKey == mark.file;
}

}  // namespace yeld::ledger
