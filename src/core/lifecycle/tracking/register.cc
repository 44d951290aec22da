#include "core/lifecycle/tracking/register.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/locator.h"
#include "core/fs/parallel.h"
#include "core/guard/guard.h"
#include "core/ledger/audit.h"
#include "core/ledger/datadir.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/record_index.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"
#include "errors/scope_exit.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"
#include "pathutil/posix.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

constexpr std::size_t kMetadataLimit = 4096;

// The looks at the paths of one command are independent: past a few dozen paths threads share
// them, each taking paths in turn, up to one a core (the looks mostly wait on the system's
// calls). A guard with a reader of its own is looked through on this thread alone.
constexpr std::size_t kPathsPerThread = 64;
// Paths whose real locations are taken together, folder by folder, on the thread that looks at
// them: few enough for that thread to take them alone.
constexpr std::size_t kPathsPerRun = 48;
constexpr std::size_t kMaxThreads = 16;
// Parts of the records' room that one thread faults in, and the threads that do.
constexpr std::size_t kFaultPart = 1024;
constexpr std::size_t kFaultThreads = 4;

std::size_t lookThreads(const Service& s, std::size_t paths) {
  if (s.Guard.Reader) return 1;
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMaxThreads, cores, paths / kPathsPerThread + 1});
}

Error commitError(const Error& err) {
  if (fileio::IsCommitUnconfirmed(err)) {
    return Wrap(err,
                "commit unconfirmed: the change may already have taken effect; check yeld list "
                "before retrying");
  }
  return err;
}

void SetError(ItemResult& r, const Error& err) {
  r.Error = err.Message();
  r.Err = err;
}

// What the inspection of one path found; its result is kept apart, to be handed back as it is.
struct Prepared {
  std::optional<candidate> cand;
  Result<std::string> abs;  // the path as given, made absolute
  Error err;                // why the inspection failed
  // With a candidate, the index keys of the path as given and of the candidate's own path, each
  // with the candidate's identity.
  itemKeys given;
  itemKeys held;
};

// A tracked path record (not a container, volume or other resource).
bool PathRecord(const ledger::Item& item) { return item.Kind.empty(); }

ledger::Event MakeEvent(Time at, std::string action, int64_t id, std::string path,
                        std::string detail) {
  ledger::Event e;
  e.Time = at;
  e.Action = std::move(action);
  e.ID = id;
  e.Path = std::move(path);
  e.Detail = std::move(detail);
  return e;
}

// The record follows its object to the path it was found at. A name the ledger cannot hold is
// refused: the record is not rewritten with other bytes, which would fail the whole batch's
// commit.
Error followMovedRecord(ledger::Item& record, const std::string& located, Time now,
                        std::vector<ledger::Event>& events) {
  if (Error err = recordablePath(located)) return err;
  const std::string old = record.Path;
  record.Path = located;
  ++record.Rev;
  events.push_back(MakeEvent(now, "moved", record.ID, located, "moved from " + old));
  return Error();
}

// Several records claim the path: each follows its object, goes when its object is gone, or
// stays unresolved.
Error reconcileRegistrationPaths(const Service& s, ledger::State& state, itemIndex& index,
                                 const std::string& path, Time now,
                                 std::vector<ledger::Event>& events) {
  std::vector<int64_t> unresolved;
  const std::vector<int> claims = index.pathRecords(path, nullptr);
  bool erased = false;
  for (auto at = claims.rbegin(); at != claims.rend(); ++at) {
    const int i = *at;
    ledger::Item& item = state.Items[static_cast<size_t>(i)];
    if (!item.Identity) {
      unresolved.push_back(item.ID);
      continue;
    }
    auto located = fs::LocateNear(*s.FS, *item.Identity, {item.Project, item.Path});
    if (!located) {
      if (Is(located.error(), fs::ErrNotFound)) {
        state.Items.erase(state.Items.begin() + i);
        erased = true;
      } else {
        unresolved.push_back(item.ID);
      }
      continue;
    }
    if (pathcheck::SamePath(*located, path)) {
      unresolved.push_back(item.ID);
      continue;
    }
    if (followMovedRecord(item, *located, now, events)) {
      unresolved.push_back(item.ID);
      continue;
    }
    if (!erased) index.note(i);
  }
  if (erased) index.removed();
  if (unresolved.empty()) return Error();
  std::string ids;
  for (int64_t id : unresolved) {
    if (!ids.empty()) ids += ", ";
    ids += fmt::format("#{}", id);
  }
  return Errorf(
      "{} has unresolved records {}; inspect yeld list, then yeld spare <id> before adding this "
      "path",
      path, ids);
}

// The record a new object at a tracked path goes into when no record holds its identity: -1
// for a new record. `reset` is set when an existing record is reused.
Result<int> registrationTarget(const Service& s, ledger::State& state, itemIndex& index,
                               const candidate& c, const itemKeys& keys, Time now,
                               std::vector<ledger::Event>& events, bool* reset) {
  *reset = false;
  auto found = index.findPath(c.path, keys);
  if (!found) {
    if (Error err = reconcileRegistrationPaths(s, state, index, c.path, now, events)) {
      return Fail(err);
    }
    return -1;
  }
  if (*found < 0) return -1;
  ledger::Item& record = state.Items[static_cast<size_t>(*found)];
  if (!record.Identity) {
    *reset = true;
    return *found;
  }
  auto located = fs::LocateNear(*s.FS, *record.Identity, {record.Project, record.Path});
  if (located) {
    // Renamed to a name the ledger cannot hold, this path waits until the record is spared.
    if (Error err = followMovedRecord(record, *located, now, events)) {
      return Fail(Errorf("#{} was moved: {}; yeld spare {} before adding this path", record.ID,
                         err.Message(), record.ID));
    }
    index.note(*found);
    return -1;
  }
  // Where objects cannot be found by identity (Linux), another object standing at the path
  // is all that can be told: the recorded one is treated as gone.
  if (Is(located.error(), fs::ErrNotFound) || Is(located.error(), fs::ErrUnsupported)) {
    *reset = true;
    return *found;
  }
  return Fail(Errorf("locate previous object at {}: {}", c.path, located.error().Message()));
}

Result<const ledger::Item*> saveRegistration(ledger::State& state, int index, bool reset,
                                             const candidate& c, const AddOptions& o,
                                             const std::string& source, Time now,
                                             std::string* action) {
  if (index < 0) {
    auto id = state.TakeID();
    if (!id) return Fail(id.error());
    // Made where it stays: a record is over a kilobyte.
    ledger::Item& item = state.Items.emplace_back();
    item.ID = *id;
    item.Rev = 1;
    item.Path = c.path;
    item.IsDir = c.isDir;
    item.Identity = c.identity;
    item.CreatedAt = now;
    item.ExpiresAt = o.ExpiresAt;
    item.Force = o.Force;
    item.Note = o.Note;
    item.Source = source;
    item.Project = o.Project;
    item.Session = o.Session;
    *action = "added";
    return &item;
  }
  ledger::Item& item = state.Items[static_cast<size_t>(index)];
  if (reset) {
    ledger::Item fresh;
    fresh.ID = item.ID;
    fresh.Rev = item.Rev;
    fresh.CreatedAt = now;
    fresh.Source = source;
    fresh.Project = o.Project;
    fresh.Session = o.Session;
    item = std::move(fresh);
  }
  item.Path = c.path;
  item.IsDir = c.isDir;
  item.Identity = c.identity;
  item.ExpiresAt = o.ExpiresAt;
  item.Force = o.Force;
  if (!o.Note.empty()) item.Note = o.Note;
  item.Attempts = 0;
  item.NextAttempt = Time{};
  item.LastError.clear();
  ++item.Rev;
  *action = "updated";
  return &item;
}

// With only new objects wanted, a target that changed while it was inspected is named as the
// conflict with a manual record that claims it, if there is one.
void classifyChangedRegistration(const ledger::State& state, const Prepared& p,
                                 ItemResult& result) {
  for (const auto& item : state.Items) {
    if (!PathRecord(item) || item.Automatic()) continue;
    const bool same = pathcheck::SamePath(item.Path, p.cand->path) ||
                      (item.Identity && *item.Identity == p.cand->identity);
    if (!same) continue;
    SetError(result, guard::Refuse(p.cand->path, fmt::format("conflicts with #{}, which already "
                                                             "has a lifespan",
                                                             item.ID)));
    return;
  }
}

// An observed write names the object its host wrote; one put in its place since inspection is
// another object, which the observation never saw.
Error checkObservedUnit(const Service& s, const candidate& c) {
  auto now_there = s.FS->Identify(c.path);
  if (!now_there) return now_there.error();
  if (*now_there == c.identity) return Error();
  return Wrap(fs::ErrUnsafeToRecycle, "registration unit changed");
}

void addCandidate(const Service& s, ledger::State& state, itemIndex& index, const Prepared& p,
                  ItemResult& result, const AddOptions& o, const std::string& source, Time now,
                  std::vector<resolvedGraveyardRoot>& roots, const buriedLook* look,
                  const std::string& expires, std::vector<ledger::Event>& events) {
  const Result<std::string>& abs = p.abs;
  if (!abs) return;
  const std::vector<int> claims = p.cand ? index.pathRecords(*abs, &p.cand->identity, p.given)
                                         : index.pathRecords(*abs, nullptr);
  for (int i : claims) {
    const ledger::Item& item = state.Items[static_cast<size_t>(i)];
    if (Error err = checkBurying(s, item)) {
      SetError(result, err);
      return;
    }
  }
  // A path that could not be inspected, or whose object changed while it was, ends here: nothing
  // is saved or audited for it.
  if (!result.Error.empty()) {
    if (o.OnlyNew && p.cand && Is(result.Err, errRegistrationTargetChanged())) {
      classifyChangedRegistration(state, p, result);
    }
    return;
  }
  const candidate& c = *p.cand;
  Error err = checkWatchedFolders(s, state, c.path, &c.identity, c.isDir);
  if (!err && o.Observed) err = checkObservedUnit(s, c);
  if (!err) {
    err = o.OnlyNew ? checkAutomaticNew(s, state, c, roots)
                    : checkBuried(s, state, c.path, &c.identity, roots, look);
  }
  if (err) {
    SetError(result, err);
    return;
  }
  int position = index.findIdentity(c.identity, p.held);
  bool reset = false;
  if (position < 0) {
    auto target = registrationTarget(s, state, index, c, p.held, now, events, &reset);
    if (!target) {
      result.Error = target.error().Message();
      return;
    }
    position = *target;
  }
  std::string action;
  auto registered = saveRegistration(state, position, reset, c, o, source, now, &action);
  if (!registered) {
    SetError(result, registered.error());
    return;
  }
  // The saved record has the candidate's path and identity.
  index.note(position < 0 ? static_cast<int>(state.Items.size()) - 1 : position, p.held);
  const ledger::Item& saved = **registered;
  result.Action = action;
  result.Item = saved;
  const int64_t id = saved.ID;
  dropQuotaProposal(state, id, &c.identity);
  events.push_back(MakeEvent(now, action, id, c.path, expires));
}

// The looks under the lock at the paths of one command, taken by kept helpers in blocks while the
// records are made from them: the records of a block wait for its looks, and a block no helper
// has begun is looked at by the thread that needs it. Every look is still taken under the lock,
// and the looks read nothing of the ledger, so the records are made from the same looks as when
// all were taken first.
class looksAhead {
 public:
  using paths = std::vector<std::pair<const std::string*, const fs::Identity*>>;

  looksAhead(const Service& s, paths looked, std::size_t threads)
      : s_(s),
        paths_(std::move(looked)),
        blocks_(fs::PartsOf(paths_.size(), kLookBlock)),
        state_(blocks_),
        looks_(paths_.size()) {
    if (threads <= 1 || blocks_ <= 1) return;
    running_.store(true);
    fs::ReleaseWithKeptHelpers([this, threads] {
      fs::EachBounded(blocks_, threads - 1, [this](std::size_t b) {
        if (claim(b)) take(b);
      });
      running_.store(false, std::memory_order_release);
      running_.notify_all();
    });
  }
  looksAhead(const looksAhead&) = delete;
  looksAhead& operator=(const looksAhead&) = delete;
  ~looksAhead() {
    while (running_.load(std::memory_order_acquire)) running_.wait(true);
  }

  // The look at path i, none where it has no look; paths are asked for in their order.
  const buriedLook* at(std::size_t i) {
    if (i >= paths_.size()) return nullptr;
    const std::size_t b = i / kLookBlock;
    if (!ready_ || *ready_ != b) {
      if (claim(b)) {
        take(b);
      } else {
        for (int st = state_[b].load(std::memory_order_acquire); st != kDone;
             st = state_[b].load(std::memory_order_acquire)) {
          state_[b].wait(st);
        }
      }
      ready_ = b;
    }
    return looks_[i] ? &*looks_[i] : nullptr;
  }

  // Takes, or awaits, every look.
  void all() {
    for (std::size_t b = 0; b < blocks_; ++b) (void)at(b * kLookBlock);
  }

  std::vector<std::optional<buriedLook>> release() { return std::move(looks_); }

 private:
  // Three runs of the folder-by-folder looks: the first block is in soon after the helpers start.
  static constexpr std::size_t kLookBlock = 144;
  static constexpr int kQueued = 0, kWorking = 1, kDone = 2;

  bool claim(std::size_t b) {
    int queued = kQueued;
    return state_[b].compare_exchange_strong(queued, kWorking);
  }
  void take(std::size_t b) {
    const std::size_t begin = b * kLookBlock;
    const std::size_t end = std::min(paths_.size(), begin + kLookBlock);
    const paths block(paths_.begin() + static_cast<std::ptrdiff_t>(begin),
                      paths_.begin() + static_cast<std::ptrdiff_t>(end));
    auto got = lookBuriedAll(s_, block, [](std::size_t n, const auto& work) {
      for (std::size_t k = 0; k < n; ++k) work(k);
    });
    for (std::size_t k = 0; k < got.size(); ++k) looks_[begin + k] = std::move(got[k]);
    state_[b].store(kDone, std::memory_order_release);
    state_[b].notify_all();
  }

  const Service& s_;
  const paths paths_;
  const std::size_t blocks_;
  std::vector<std::atomic<int>> state_;
  std::vector<std::optional<buriedLook>> looks_;
  std::optional<std::size_t> ready_;
  std::atomic<bool> running_{false};
};

// A root that does not exist once every path has been looked at held none of the objects looked
// at, so no path asks for it again; the roots settled so are returned. Without the looks taken
// first (each path then looks on its own, later), a root may appear in between and is asked
// again each time.
std::vector<std::string> settleMissingRoots(std::vector<resolvedGraveyardRoot>& roots) {
  std::vector<std::string> settled;
  for (auto& root : roots) {
    if (!root.err || !graves::notExist(root.err)) continue;
    root.err = Error();
    root.real.clear();
    settled.push_back(root.path);
  }
  return settled;
}

// The roots are settled while helpers still look at paths, and hold as settled only if they are
// still missing after the last look; a root that appeared meanwhile has the change made again,
// with every look taken before the roots.
const Error& errRootAppeared() {
  static const Error err("a graveyard appeared while the paths were looked at");
  return err;
}

bool anyAppeared(const Service& s, const std::vector<std::string>& settled) {
  return std::any_of(settled.begin(), settled.end(), [&](const std::string& root) {
    auto real = s.FS->RealPath(root);
    return real || !graves::notExist(real.error());
  });
}

}  // namespace

std::string NormalizeSession(std::string_view session) {
  if (session.size() <= kMetadataLimit) return std::string(session);
  return "sha256:" + hashing::Sha256Hex(session);
}

void internal::recordAutoReceipts(ledger::State& state, const std::vector<ItemResult>& results, Time now,
                        const AddOptions& options) {
  if (options.AutoClass.empty()) return;
  std::vector<ledger::AutoReceipt> receipts;
  for (const auto& r : results) {
    if (!r.Item) continue;
    ledger::AutoReceipt receipt;
    receipt.ID = r.Item->ID;
    receipt.Class = options.AutoClass;
    receipt.Project = options.Project;
    receipt.Session = options.Session;
    receipt.At = now;
    receipts.push_back(std::move(receipt));
  }
  state.AddAutoReceipts(receipts);
}

AddResults Add(const Service& service, const std::vector<std::string>& paths,
               const AddOptions& options) {
  auto tracked = trackChanges(service);
  const Service& s = tracked.first;
  ScopeExit notify([fn = tracked.second] {
    if (fn) fn();
  });

  const std::pair<std::string_view, const std::string*> metadata[] = {
      {"note", &options.Note}, {"session", &options.Session}, {"source", &options.Source}};
  for (const auto& [name, value] : metadata) {
    if (Error err = ValidateMetadata(name, *value)) return {{}, err};
  }
  const Time current = now(s);
  const std::string source = options.Source.empty() ? "cli" : options.Source;
  if (!(options.ExpiresAt > current)) return {{}, Error("expiry must be in the future")};

  std::vector<Prepared> inspected(paths.size());
  std::vector<ItemResult> results(paths.size());
  std::vector<std::optional<firstLook>> firsts(paths.size());
  // Each path is looked at first, then its real location is taken, then it is looked at again
  // and checked, as the guard takes them for one path; the real locations of a run of paths are
  // taken together. Runs are shared out to threads whole, each taken through its three steps.
  const std::size_t threads = lookThreads(s, paths.size());
  const std::size_t run = threads <= 1 ? std::max<std::size_t>(paths.size(), 1) : kPathsPerRun;
  // Relative paths are made absolute against one reading of the working directory.
  const std::optional<std::string> working = pathutil::SharedWorkingDir();
  const auto inspectRun = [&](std::size_t r) {
    const std::size_t begin = r * run;
    const std::size_t end = std::min(paths.size(), begin + run);
    std::vector<std::size_t> looked;
    std::vector<std::string> lookedPaths;
    for (std::size_t i = begin; i < end; ++i) {
      Prepared& p = inspected[i];
      results[i].Ref = paths[i];
      const std::optional<std::string> spelt =
          working ? pathutil::UnderWorkingDir(*working, paths[i]) : std::nullopt;
      p.abs = pathutil::Abs(spelt ? *spelt : paths[i]);
      auto look = lookFirst(s, paths[i], spelt ? *spelt : paths[i]);
      if (!look) {
        SetError(results[i], look.error());
        p.err = look.error();
        continue;
      }
      firsts[i] = std::move(*look);
      looked.push_back(i);
      lookedPaths.push_back(firsts[i]->path);
    }
    const std::vector<Result<std::string>> reals = s.Guard.RealLocations(lookedPaths);
    for (std::size_t k = 0; k < looked.size(); ++k) {
      const std::size_t i = looked[k];
      Prepared& p = inspected[i];
      auto [cand, err] = inspectLooked(s, *firsts[i], options.Force,
                                       reals.empty() ? nullptr : &reals[k]);
      if (err) SetError(results[i], err);
      if (!err || Is(err, errRegistrationTargetChanged())) p.cand = std::move(cand);
      p.err = std::move(err);
      if (p.cand && p.abs) {
        p.held = itemIndex::keysOf(p.cand->path, &p.cand->identity);
        p.given = *p.abs == p.cand->path ? p.held : itemIndex::keysOf(*p.abs, &p.cand->identity);
      }
    }
  };
  fs::EachBounded((paths.size() + run - 1) / run, threads, inspectRun);
  // What the command is done with is freed on a helper, here and below, while it goes on.
  fs::ReleaseLater(std::move(firsts));

  std::vector<ledger::Event> events;
  // The audit lines of the events are encoded while the ledger is written.
  std::optional<ledger::Store::AuditText> audit;
  bool ran = false;
  const std::vector<Prepared>& done = inspected;
  const auto alongside = [&] {
    audit = ledger::Store::EncodeAudit(events);
    if (options.WhileCommitting) options.WhileCommitting(results);
  };
  bool looksFirst = false;
  const auto change = [&](ledger::State& state) -> Error {
    // A change run again starts from the results of the inspection.
    if (ran) {
      for (std::size_t i = 0; i < results.size(); ++i) {
        ItemResult& r = results[i];
        r.Action.clear();
        r.Item.reset();
        r.Error.clear();
        r.Err = Error();
        if (done[i].err) SetError(r, done[i].err);
      }
    }
    ran = true;
    events.clear();
    // Under the lock, each inspected object is looked at where it stands now, by helpers
    // ahead of the records made from the looks.
    looksAhead::paths looked;
    if (!options.OnlyNew) {
      looked.resize(done.size());
      for (std::size_t i = 0; i < done.size(); ++i) {
        const Prepared& p = done[i];
        if (p.cand && results[i].Error.empty()) looked[i] = {&p.cand->path, &p.cand->identity};
      }
    }
    looksAhead looks(s, std::move(looked), threads);
    if (looksFirst) looks.all();
    // Each object's volume is the one its identity is pinned on, as for the records it goes
    // into; only an identity that names none leaves its path's folders to be examined.
    std::vector<std::string> all;
    for (const auto& p : done) {
      if (!p.cand) continue;
      const std::string& volume = p.cand->identity.Volume;
      all.push_back(volume.empty() ? p.cand->path : volume);
    }
    std::vector<resolvedGraveyardRoot> roots =
        resolveMissingGraveyardRoots(s, {}, registrationGraveyardRoots(s, all, state));
    std::vector<std::string> settled;
    if (!options.OnlyNew) settled = settleMissingRoots(roots);
    state.Items.reserve(state.Items.size() + done.size());
    // The room for the new records, over a kilobyte each, is faulted in by a few
    // threads together before the records are made in it on one; so is the room for the events.
    events.reserve(done.size());
    fs::EachPart(done.size(), kFaultPart, kFaultThreads, [&](std::size_t, std::size_t begin,
                                                            std::size_t end) {
      ledger::prefaultForWriting(state.Items.data() + state.Items.size() + begin,
                                 (end - begin) * sizeof(ledger::Item));
      ledger::prefaultForWriting(events.data() + begin, (end - begin) * sizeof(ledger::Event));
    });
    itemIndex index(state);
    const std::string expires = "expires " + LocalRFC3339(options.ExpiresAt);
    for (std::size_t i = 0; i < done.size(); ++i) {
      addCandidate(s, state, index, done[i], results[i], options, source, current, roots,
                   looks.at(i), expires, events);
    }
    if (!looksFirst && anyAppeared(s, settled)) return errRootAppeared();
    if (options.BeforeCommit) {
      if (Error before = options.BeforeCommit(state)) {
        events.clear();
        return before;
      }
    }
    if (!options.AutoClass.empty()) recordAutoReceipts(state, results, current, options);
    fs::ReleaseLater(looks.release());
    fs::ReleaseLater(std::move(all));
    return Error();
  };
  Error err = s.Store.UpdateHot(change, alongside);
  if (err.SameAs(errRootAppeared())) {
    looksFirst = true;
    err = s.Store.UpdateHot(change, alongside);
  }
  fs::ReleaseLater(std::move(inspected));
  if (err && !ledger::OnlyAuditErrors(err)) return {{}, commitError(err)};

  AddResults out;
  out.results = std::move(results);
  Error recorded = audit ? s.Store.RecordCommitted(std::move(events), *audit)
                        : s.Store.RecordCommitted(std::move(events));
  out.err = Join({err, recorded});
  return out;
}

// ---- Registration scope.

bool completeRegistrationIdentity(const std::optional<fs::Identity>& identity) {
  if (!identity || identity->Volume.empty() || identity->Serial == 0) return false;
  const std::string& id = identity->FileID;
  if (id.size() != 32) return false;
  bool nonzero = false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

RegistrationScope::~RegistrationScope() { Close(); }

void RegistrationScope::Close() {
  if (ancestry_) {
    (void)ancestry_->Close();
    ancestry_.reset();
  }
}

bool RegistrationScope::Related(const ledger::Item& item) const {
  if (!PathRecord(item)) return false;
  if (!completeRegistrationIdentity(item.Identity)) return true;
  const fs::Identity id = item.Identity->Normalized();
  if (id.Volume != file_.Volume || id.Serial != file_.Serial) return true;
  for (const auto& a : ids_) {
    if (a == id) return true;
  }
  if (item.Path.find('~') != std::string::npos) return true;
  const std::string path = ancestry_ ? ancestry_->Path() : std::string();
  return pathcheck::SamePath(item.Path, path) || pathcheck::IsInside(item.Path, path) ||
         pathcheck::IsInside(path, item.Path);
}

Error RegistrationScope::CheckIdentity(const ledger::Item& item) const {
  if (!completeRegistrationIdentity(item.Identity)) {
    return Errorf("could not locate #{}: recorded identity is incomplete", item.ID);
  }
  return Error();
}

std::unique_ptr<RegistrationScope> OpenRegistrationScope(const Service& s, const std::string& path,
                                                         const fs::Identity& identity) {
  auto* opener = dynamic_cast<fs::FileAncestryOpener*>(s.FS);
  if (opener == nullptr || !completeRegistrationIdentity(identity)) return nullptr;
  auto ancestry = opener->OpenFileAncestry(path, identity);
  if (!ancestry) return nullptr;
  std::unique_ptr<RegistrationScope> scope(new RegistrationScope());
  scope->file_ = identity.Normalized();
  for (const auto& id : (*ancestry)->Identities()) scope->ids_.push_back(id.Normalized());
  scope->ancestry_ = std::move(*ancestry);
  return scope;
}

std::optional<FileLineage> FileLineage::Of(const Service& s, const std::string& path,
                                           const fs::Identity& identity) {
  auto file = s.FS->Inspect(path);
  if (!file || (file->Mode & fs::ModeDir) != 0 || !(file->Identity == identity)) {
    return std::nullopt;
  }
  FileLineage lineage(path);
  lineage.ids_.push_back(file->Identity);
  std::string folder = pathutil::Parent(path);
  for (;;) {
    auto id = s.FS->Identify(folder);
    if (!id) return std::nullopt;
    lineage.ids_.push_back(std::move(*id));
    std::string up = pathutil::Parent(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return lineage;
}

FileLineage::FileLineage(const std::string& path) : path_(path) {
#ifndef _WIN32
  // Clean absolute paths compare as their bytes: one is the same as, inside or above the other
  // only when it begins with the other.
  prefixed_ = pathcheck::posix::Cleaned(path);
  if (!pathutil::posix::IsClean(prefixed_)) prefixed_.clear();
#endif
}

bool FileLineage::MayOverlap(const ledger::Item& item) const {
  if (!item.Identity) return true;
  for (const auto& id : ids_) {
    if (*item.Identity == id) return true;
  }
#ifndef _WIN32
  // Most recorded paths part from the file's within their first few names: told apart without
  // working out their comparison form.
  if (!prefixed_.empty() && pathutil::posix::IsClean(item.Path)) {
    const std::size_t n = std::min(item.Path.size(), prefixed_.size());
    if (std::string_view(item.Path).substr(0, n) != std::string_view(prefixed_).substr(0, n)) {
      return false;
    }
  }
#endif
  // Nothing lies inside a file, so only the recorded path can still say the record overlaps;
  // it is brought to its comparison form once for the three questions.
  const pathcheck::PreparedPath::Entry recorded(item.Path);
  return path_.Same(recorded) || path_.Holds(recorded) || path_.Inside(recorded);
}

bool Related(const RegistrationScope* scope, const ledger::Item& item) {
  if (!PathRecord(item)) return false;
  return scope == nullptr || scope->Related(item);
}

Error CheckIdentity(const RegistrationScope* scope, const ledger::Item& item) {
  return scope == nullptr ? Error() : scope->CheckIdentity(item);
}

Error internal::checkAutomaticNew(const Service& s, ledger::State& state, const candidate& c,
                        std::vector<resolvedGraveyardRoot>& roots) {
  auto exempt = AutomaticExempt(s, state, c.path, c.identity);
  if (!exempt) return exempt.error();
  if (*exempt) return guard::Refuse(c.path, "kept by resurrect or spare until its next write");
  return checkNew(s, state, c, roots);
}

Error internal::checkNew(const Service& s, ledger::State& state, const candidate& c,
               std::vector<resolvedGraveyardRoot>& roots) {
  if (Error err = checkBuried(s, state, c.path, &c.identity, roots)) return err;
  std::unique_ptr<RegistrationScope> scope =
      c.isDir ? nullptr : OpenRegistrationScope(s, c.path, c.identity);
  const std::optional<FileLineage> lineage =
      c.isDir || scope ? std::nullopt : FileLineage::Of(s, c.path, c.identity);
  auto conflict = [&](const ledger::Item& item) {
    return guard::Refuse(c.path,
                         fmt::format("conflicts with #{}, which already has a lifespan", item.ID));
  };
  for (const auto& item : state.Items) {
    if (!Related(scope.get(), item)) continue;
    if (Error err = CheckIdentity(scope.get(), item)) return err;
    if (lineage && !lineage->MayOverlap(item)) continue;
    if (item.Identity && *item.Identity == c.identity) return conflict(item);
    std::string compared = item.Path;
    if (item.Identity && (scope || item.Identity->Serial == c.identity.Serial)) {
      auto located = LocateKnown(s, item.Path, *item.Identity);
      if (!located) {
        if (Is(located.error(), fs::ErrNotFound)) continue;
        // Where objects cannot be found by identity, the recorded path is all there is.
        if (!Is(located.error(), fs::ErrUnsupported)) {
          return Errorf("could not locate #{}: {}", item.ID, located.error().Message());
        }
      } else {
        if (pathcheck::SamePath(item.Path, c.path)) return conflict(item);
        compared = *located;
      }
    }
    if (pathcheck::SamePath(compared, c.path) || pathcheck::IsInside(compared, c.path) ||
        pathcheck::IsInside(c.path, compared)) {
      return conflict(item);
    }
  }
  return Error();
}

std::pair<std::vector<ledger::Event>, Error> RegistrationLocationDiagnostics(const Service& s) {
  std::vector<ledger::Event> events;
  auto state = s.Store.Inspect();
  if (!state) return {events, state.error()};
  const Context ctx = storeContext(s);
  const Time at = now(s);
  for (const auto& item : state->Items) {
    if (!PathRecord(item)) continue;
    if (ctx.Done()) return {events, ctx.Err()};
    if (!item.Identity) {
      events.push_back(MakeEvent(at, "identity-error", item.ID, item.Path,
                                 "registration location check: recorded identity is missing; "
                                 "lifespan retained"));
      continue;
    }
    auto located = s.FS->Locate(*item.Identity);
    if (located || Is(located.error(), fs::ErrNotFound)) continue;
    // Where objects cannot be found by identity there is nothing to diagnose.
    if (Is(located.error(), fs::ErrUnsupported)) continue;
    events.push_back(MakeEvent(at, "identity-error", item.ID, item.Path,
                               fmt::format("registration location check: {}; lifespan retained "
                                           "for retry",
                                           located.error().Message())));
  }
  return {events, Error()};
}

}  // namespace yeld::lifecycle
