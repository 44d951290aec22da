#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fs/kept_helpers.h"
#include "core/ledger/handed.h"
#include "core/fs/parallel.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/internal.h"
#include "core/ledger/mapped.h"
#include "core/ledger/spare_text.h"
#include "core/ledger/wellformed.h"
#include "errors/scope_exit.h"

namespace yeld::ledger {

namespace {

// The fields that tie store.json to its snapshot, serialised together for comparison.
struct boundaryRecord {
  int64_t Version = 0;
  std::string DataID;
  std::optional<GraveyardReference> Ref;
  std::optional<GraveyardReference> Previous;
  std::optional<graveyardIndex> Index;
  std::vector<ContainerIntent> Intents;
  std::vector<ExternalIntent> ExternalIntents;
  std::string GCCursor;
};

// What an agent may be told of the ledger, read from store.json without decoding its items.
struct noticesRecord {
  int64_t Version = 0;
  std::vector<Proposal> Proposals;
  std::map<std::string, ProjectState> Projects;
  std::vector<AutoReceipt> AutoReceipts;
};

}  // namespace
}  // namespace yeld::ledger

namespace yeld::jsonio {
template <>
struct Schema<ledger::noticesRecord> {
  using T = ledger::noticesRecord;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),
      Field("proposals", &T::Proposals, kOmitEmpty),
      Field("projects", &T::Projects, kOmitEmpty),
      Field("autoReceipts", &T::AutoReceipts, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::boundaryRecord> {
  using T = ledger::boundaryRecord;
  static constexpr auto fields = std::tuple{
      Field("Version", &T::Version),
      Field("DataID", &T::DataID),
      Field("Ref", &T::Ref),
      Field("Previous", &T::Previous),
      Field("Index", &T::Index),
      Field("Intents", &T::Intents),
      Field("ExternalIntents", &T::ExternalIntents),
      Field("GCCursor", &T::GCCursor),
  };
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

constinit const Error::Sentinel kErrHotEvidence(
    "hot transaction changed graveyard evidence; use UpdateGraveyard");
const Error errHotEvidence(kErrHotEvidence);

Result<std::string> hotBoundary(const State& state) {
  boundaryRecord b{state.Version,          state.DataID,           state.Graveyard,
                   state.PreviousGraveyard, state.GraveyardIndex,  state.ContainerIntents,
                   state.ExternalIntents,   state.GraveyardGCCursor};
  return jsonio::Marshal(b);
}

Result<std::string> hotImage(const State& state) {
  auto bytes = marshalHot(state);
  if (bytes && !bytes->empty()) bytes->pop_back();
  return bytes;
}

coldSentinels coldSentinels::Install(State& state) {
  state.Burials = std::vector<Burial>();
  state.Burials.reserve(1);
  state.RestoreCleanups = std::vector<RestoreCleanup>();
  state.RestoreCleanups.reserve(1);
  return coldSentinels{state.Burials.data(), state.RestoreCleanups.data()};
}

bool coldSentinels::Intact(const State& state) const {
  return state.Burials.data() == burials && state.Burials.empty() &&
         state.Burials.capacity() == 1 && state.RestoreCleanups.data() == cleanups &&
         state.RestoreCleanups.empty() && state.RestoreCleanups.capacity() == 1;
}

Error checkHotMutation(const std::string& before, const std::optional<coldSentinels>& sentinels,
                       const State& after) {
  auto boundary = hotBoundary(after);
  if (!boundary) return boundary.error();
  bool evidence_changed;
  // A change may load the cold part to read it (a registration checks the burials at its paths):
  // what it loaded is then judged by its fingerprint, as a state loaded beforehand is.
  if (sentinels && !after.graveyardLoaded) {
    evidence_changed = !sentinels->Intact(after);
  } else {
    auto fp = graveyardFingerprint(after);
    if (!fp) return fp.error();
    evidence_changed = *fp != after.graveyardOriginal;
  }
  if (evidence_changed || *boundary != before) return errHotEvidence;
  return Error();
}

namespace {

// Whether the change left every field that ties store.json to its snapshot as it was. The
// intents hold identities, which compare equal across spellings of a volume, so they are
// compared as the text they are written as.
Result<bool> sameBoundary(const State& before, const State& after) {
  if (after.Version != before.Version || after.DataID != before.DataID ||
      after.Graveyard != before.Graveyard || after.PreviousGraveyard != before.PreviousGraveyard ||
      after.GraveyardIndex != before.GraveyardIndex ||
      after.GraveyardGCCursor != before.GraveyardGCCursor) {
    return false;
  }
  if (after.ContainerIntents.empty() && before.ContainerIntents.empty() &&
      after.ExternalIntents.empty() && before.ExternalIntents.empty()) {
    return true;
  }
  auto a = jsonio::Marshal(before.ContainerIntents);
  auto b = jsonio::Marshal(after.ContainerIntents);
  auto c = jsonio::Marshal(before.ExternalIntents);
  auto d = jsonio::Marshal(after.ExternalIntents);
  for (const auto* r : {&a, &b, &c, &d}) {
    if (!*r) return Fail(r->error());
  }
  return *a == *b && *c == *d;
}

Error checkHotChange(const State& before, const std::optional<coldSentinels>& sentinels,
                     const State& after) {
  auto same = sameBoundary(before, after);
  if (!same) return same.error();
  bool evidence_changed;
  // A change may load the cold part to read it (a registration checks the burials at its paths):
  // what it loaded is then judged by its fingerprint, as a state loaded beforehand is.
  if (sentinels && !after.graveyardLoaded) {
    evidence_changed = !sentinels->Intact(after);
  } else {
    auto fp = graveyardFingerprint(after);
    if (!fp) return fp.error();
    evidence_changed = *fp != after.graveyardOriginal;
  }
  if (evidence_changed || !*same) return errHotEvidence;
  return Error();
}

// The records as loaded, for telling after the change whether it changed them. Comparing them
// costs far less than encoding them, and copying them costs more than decoding them again is
// needed: for a current ledger whose cold part was not loaded, only each item's ID and revision
// are kept, with the count of pending audit events, the next ID and the few records an agent's
// hook marks once it told them (receipts, proposals, the projects' consent), which tell most
// changes apart, and the records are decoded again from the bytes read only when those cannot.
// Anything else is copied.
class loadedRecords {
 public:
  loadedRecords(const Store& s, const std::string& stored, const loaded& l) : s_(s), stored_(stored) {
    const State& state = l.state;
    if (!stored.empty() && state.Version == CurrentVersion && !state.graveyardLoaded &&
        l.events.empty()) {
      revisions_.reserve(state.Items.size());
      for (const Item& item : state.Items) revisions_.emplace_back(item.ID, item.Rev);
      pending_ = state.PendingAudit.size();
      next_id_ = state.NextID;
      receipts_ = state.AutoReceipts;
      proposals_ = state.Proposals;
      projects_ = state.Projects;
    } else {
      copy_.emplace(state);
    }
  }

  // Whether the state may be the one loaded with only IDs taken: the same items in the same
  // order with the same revisions, the same pending events and hook records, and a next ID no
  // lower. False wherever the loaded records were kept whole (a ledger loading changed).
  bool onlyIDsTaken(const State& state) const {
    if (copy_ || state.Items.size() != revisions_.size() || state.PendingAudit.size() != pending_ ||
        state.NextID < next_id_ || state.AutoReceipts != receipts_ ||
        state.Proposals != proposals_ || state.Projects != projects_) {
      return false;
    }
    for (std::size_t i = 0; i < revisions_.size(); ++i) {
      const Item& item = state.Items[i];
      if (item.ID != revisions_[i].first || item.Rev != revisions_[i].second) return false;
    }
    return true;
  }

  // The loaded state's own text when the state equals it, else none.
  Result<std::optional<std::string>> imageIfSame(const State& state) const {
    if (copy_) return imageIfEqual(state, *copy_);
    // The audit outbox's delivery changes only the pending events, a reservation only the next ID.
    if (state.Items.size() != revisions_.size() || state.PendingAudit.size() != pending_ ||
        state.NextID != next_id_ || state.AutoReceipts != receipts_ ||
        state.Proposals != proposals_ || state.Projects != projects_) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < revisions_.size(); ++i) {
      const Item& item = state.Items[i];
      if (item.ID != revisions_[i].first || item.Rev != revisions_[i].second) return std::nullopt;
    }
    auto again = decodeHot(s_, stored_);
    if (!again) return Fail(again.error());
    (void)coldSentinels::Install(again->state);
    return imageIfEqual(state, again->state);
  }

 private:
  static Result<std::optional<std::string>> imageIfEqual(const State& state, const State& loaded) {
    if (!(state == loaded)) return std::nullopt;
    auto image = hotImage(loaded);
    if (!image) return Fail(image.error());
    return std::optional<std::string>(std::move(*image));
  }

  const Store& s_;
  const std::string& stored_;
  std::optional<State> copy_;
  std::vector<std::pair<int64_t, int64_t>> revisions_;
  std::size_t pending_ = 0;
  int64_t next_id_ = 0;
  std::vector<AutoReceipt> receipts_;
  std::vector<Proposal> proposals_;
  std::map<std::string, ProjectState> projects_;
};

// Whether the changed state is written as the loaded one would be: as the bytes read (`stored`,
// empty when there were none), or, when loading normalised what it read and the records are
// unchanged, as the loaded state's own text.
Result<bool> writtenAsLoaded(const std::string& stored, const loadedRecords& loaded,
                             const State& state, std::string_view image) {
  if (!stored.empty() && image.size() + 1 == stored.size() && stored.starts_with(image)) {
    return true;
  }
  auto before = loaded.imageIfSame(state);
  if (!before) return Fail(before.error());
  return *before && **before == image;
}

// `unwritten` is raised when the state is written as the stored bytes already are. `beside`, where
// given, reads the state while its text is made, and has returned before anything moves or is
// written; *reordered tells whether the items were then put in another order.
Error commitHot(const Store& s, const std::string& stored, const loadedRecords& loaded,
                std::vector<Event> events, State& state, bool& unwritten,
                const std::function<void(const State&)>& beside, bool* reordered) {
  const bool may_skip = state.Version == CurrentVersion && events.empty() && !stored.empty();
  const bool hot_only = state.Graveyard && state.Version >= CurrentVersion;
  // A full save encodes the state it prepares itself; the text here is only for the comparison
  // or for writing store.json alone.
  Result<hotText> text = hotText();
  auto encode = [&] {
    if (may_skip || hot_only) text = marshalHotText(state);
  };
  if (beside) {
    fs::HereAndBeside(encode, [&] { beside(std::as_const(state)); });
  } else {
    encode();
  }
  if (!text) return text.error();
  // A full save puts the records in its own order.
  if (reordered) *reordered = !may_skip && !hot_only;
  if (may_skip) {
    const std::string_view image(text->bytes.data(), text->bytes.size() - 1);
    auto same = writtenAsLoaded(stored, loaded, state, image);
    if (!same) return same.error();
    if (*same) {
      unwritten = true;
      keepSpareText(std::move(text->bytes));
      return Error();
    }
  }
  if (s.ctx.Done()) return s.ctx.Err();
  Error err;
  if (hot_only) {
    // Sorting moves whole items; their texts are moved the same way.
    const std::vector<size_t> order = expiryOrder(state);
    if (reordered) *reordered = !order.empty();
    std::string bytes =
        order.empty() ? std::move(text->bytes) : reorderedHot(std::move(*text), order);
    text = hotText();
    reorderItems(state, order);
    if (s.auditPending && !state.PendingAudit.empty()) *s.auditPending = true;
    err = writeHot(s, state, bytes, false, {});
    if (!err) noteWrittenHot(s, state, std::move(bytes));
  } else {
    if (reordered) *reordered = true;
    err = save(s, state);
  }
  if (err) return err;
  if (events.empty()) return Error();
  return s.RecordCommitted(std::move(events));
}

}  // namespace

namespace {

Error updateHot(const Store& store, const Change& change, const std::function<void()>& alongside,
                UpdatedState* after, const std::function<void(const State&)>& beside = {},
                bool takesOnlyIDs = false) {
  if (store.replayState) {
    if (Error err = change(*store.replayState)) return err;
    if (beside) beside(std::as_const(*store.replayState));
    if (alongside) alongside();
    if (after) after->state = *store.replayState;
    return Error();
  }
  Store s = store;
  s.replayState = nullptr;
  return s.WithLock(kStoreLock, true, [&]() -> Error {
    std::string stored;
    // What was read is let go of as this write's text is written, and its memory serves the
    // next write's text.
    ScopeExit spare_stored([&] { keepSpareText(std::move(stored)); });
    auto l = loadHot(s, &stored);
    if (!l) return l.error();
    State& state = l->state;
    if (state.Version < CurrentVersion && !state.graveyardLoaded) {
      if (Error err = loadGraveyard(s, state)) return err;
    }
    std::optional<coldSentinels> sentinels;
    if (!state.graveyardLoaded) sentinels = coldSentinels::Install(state);
    const loadedRecords loaded(s, stored, *l);
    // What ties store.json to its snapshot, as loaded; the cold part is empty or checked by its
    // fingerprint.
    State boundary;
    boundary.Version = state.Version;
    boundary.DataID = state.DataID;
    boundary.Graveyard = state.Graveyard;
    boundary.PreviousGraveyard = state.PreviousGraveyard;
    boundary.GraveyardIndex = state.GraveyardIndex;
    boundary.GraveyardGCCursor = state.GraveyardGCCursor;
    boundary.ContainerIntents = state.ContainerIntents;
    boundary.ExternalIntents = state.ExternalIntents;
    if (Error err = change(state)) return err;
    if (Error err = checkHotChange(boundary, sentinels, state)) return err;
    // Told before the commit puts the items in order of expiry.
    const bool only_ids = takesOnlyIDs && after && state.Graveyard && loaded.onlyIDsTaken(state);
    Error committed;
    bool unwritten = false;
    bool reordered = false;
    if (!alongside) {
      committed = commitHot(s, stored, loaded, std::move(l->events), state, unwritten, beside,
                            &reordered);
    } else {
      fs::EachBounded(2, 2, [&](std::size_t task) {
        if (task == 0) {
          committed = commitHot(s, stored, loaded, std::move(l->events), state, unwritten, beside,
                                &reordered);
        } else {
          alongside();
        }
      });
    }
    if (after) {
      // The caller reads the state on and gives it back for the next load of the same bytes.
      if (!committed && unwritten && !state.graveyardLoaded && !stored.empty()) {
        noteWrittenHot(s, state, std::move(stored));
      }
      after->ticket = committed ? 0 : handWrittenHot(s, only_ids && !unwritten);
      after->reordered = reordered;
      after->state = std::move(state);
      return committed;
    }
    // The state written, or left as the bytes stand, serves the next load of the same bytes;
    // otherwise the records, tens of thousands in a large ledger, are freed on a helper while the
    // command goes on.
    if (!committed && unwritten && !state.graveyardLoaded) {
      keepReadHot(s, std::move(stored), std::move(state));
    } else if (committed || !keepWrittenHot(s, state)) {
      fs::ReleaseLater(std::move(static_cast<std::vector<Item>&>(state.Items)));
    }
    return committed;
  });
}

}  // namespace

Error Store::UpdateHot(const Change& change) const {
  return updateHot(*this, change, nullptr, nullptr);
}

Error Store::UpdateHot(const Change& change, const std::function<void()>& alongside) const {
  return updateHot(*this, change, alongside, nullptr);
}

Error UpdateHotKeeping(const Store& store, const Change& change, UpdatedState* after,
                       const std::function<void(const State&)>& beside, bool takesOnlyIDs) {
  return updateHot(store, change, nullptr, after, beside, takesOnlyIDs);
}

Result<State> Store::ReadHot() const {
  if (replayState) return State(*replayState);
  Result<loaded> l = Fail(Error("unread"));
  Error err = WithLock(kStoreLock, false, [&]() -> Error {
    l = loadHot(*this);
    return l ? Error() : l.error();
  });
  if (err) return Fail(err);
  return std::move(l->state);
}

Result<State> Store::ReadHotForUpdate() const {
  if (replayState) return State(*replayState);
  Result<State> out = Fail(Error("unread"));
  Error err = WithLock(kStoreLock, false, [&]() -> Error {
    std::string bytes;
    auto l = loadHot(*this, &bytes);
    if (!l) return l.error();
    // A reading that raised events leaves them to the update's own reading, which records them.
    if (l->events.empty()) keepDecodedHot(*this, std::move(bytes), l->state);
    out = std::move(l->state);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<State> Store::ReadCommittedHot() const {
  auto l = loadHot(*this);
  if (l && l->state.Version == CurrentVersion && l->events.empty()) return std::move(l->state);
  return ReadHot();
}

namespace {

// The threads that check the items of the notices' read: they build no records, so their heaps
// are not grown for them as the decoding threads' are.
const jsonio::Parallel& checkingThreads() {
  static const jsonio::Parallel parallel{
      .run = [](size_t n, const std::function<void(size_t)>& work) { fs::EachBounded(n, n, work); },
      .parts = 4,
      .min_bytes = size_t{1} << 20,
  };
  return parallel;
}

}  // namespace

namespace {

// The notices of a text the stream reader reads as a whole: all of store.json's, or what is left
// of it without its items, which it would only have skipped.
std::optional<State> noticesRead(std::string_view text, const jsonio::Parallel* threads) {
  noticesRecord record;
  const Error err = threads ? jsonio::Unmarshal(text, record, {.parallel = threads})
                            : jsonio::Unmarshal(text, record);
  if (err || record.Version != CurrentVersion) return std::nullopt;
  State state;
  state.Version = record.Version;
  state.Proposals = std::move(record.Proposals);
  state.Projects = std::move(record.Projects);
  state.AutoReceipts = std::move(record.AutoReceipts);
  return state;
}

bool beginsAnObject(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

std::optional<State> noticesChecked(std::string_view text, bool quick,
                                    const jsonio::Parallel* threads, itemsSpan* span) {
  if (!threads) threads = &checkingThreads();
  if (!beginsAnObject(text)) return std::nullopt;
  // The items, the bulk of the text, are only checked: quickly where the check vouches for
  // them, else by the stream reader, in parts on a few threads.
  const std::string reduced = quick ? textWithoutItems(text, *threads, span) : std::string();
  return reduced.empty() ? noticesRead(text, threads) : noticesRead(reduced, nullptr);
}

}  // namespace

std::optional<State> noticesOfText(std::string_view text, bool quick,
                                   const jsonio::Parallel* threads) {
  return noticesChecked(text, quick, threads, nullptr);
}

namespace {

// The notices of the held file `text` when its items were checked before, in this very file:
// only what lies around them is read. False when nothing sound is remembered of it.
bool noticesRecalled(const Store& s, const mappedText& text, std::optional<State>* notices) {
  const std::string_view t = text.Text();
  const std::optional<heldSpan> known = recallSpan(text, s, kStoreFile);
  if (!known || !beginsAnObject(t)) return false;
  const std::string around = textAroundItems(t, {known->begin, known->end});
  if (around.empty()) return false;
  *notices = noticesRead(around, nullptr);
  return true;
}

// The notices of the held file `text`, its items checked, and where they are remembered for the
// next read when the check vouches for them.
std::optional<State> noticesCheckedHeld(const Store& s, const mappedText& text) {
  itemsSpan span;
  std::optional<State> notices = noticesChecked(text.Text(), true, nullptr, &span);
  if (span.end > span.begin) rememberSpan(text, s, kStoreFile, {span.begin, span.end});
  return notices;
}

}  // namespace

std::optional<State> noticesOfHeld(const Store& s, const mappedText& text) {
  std::optional<State> notices;
  if (noticesRecalled(s, text, &notices)) return notices;
  return noticesCheckedHeld(s, text);
}

struct NoticesAhead::read {
  std::string home;
  std::mutex mu;
  std::condition_variable finished;
  // Begun by a helper, or given up by whoever asked first: the one that comes second leaves it.
  bool begun = false;
  bool given_up = false;
  bool done = false;
  // Read at once, its pages but a few: let go of where it is taken.
  bool light = false;
  std::optional<mappedText> text;
  std::optional<State> notices;

  void finish(std::optional<mappedText> t, std::optional<State> n) {
    {
      std::lock_guard lock(mu);
      begun = true;
      text = std::move(t);
      notices = std::move(n);
      done = true;
    }
    finished.notify_all();
  }

  // On the helper: the check of the file mapped ahead, unless it was given up before the helper
  // came to it.
  void run(const Store& store, std::optional<mappedText> t) {
    {
      std::lock_guard lock(mu);
      if (given_up) return;
      begun = true;
    }
    std::optional<State> n;
    try {
      n = noticesCheckedHeld(store, *t);
    } catch (...) {
      t.reset();  // whoever asks reads the file itself
    }
    finish(std::move(t), std::move(n));
  }

  // For the one who asks: true with the read done, false with it given up (never begun).
  bool await() {
    std::unique_lock lock(mu);
    if (!begun) {
      given_up = true;
      return false;
    }
    finished.wait(lock, [&] { return done; });
    return true;
  }
};

namespace {

// The notices of store.json's `text` when it is exactly what this process last wrote: told as it
// wrote them, without checking the items again; else nullopt.
std::optional<State> noticesAsWritten(const Store& s, std::string_view text) {
  std::optional<State> kept;
  lookAtWrittenHot(s, text, [&](const State& written) {
    State state;
    state.Version = written.Version;
    state.Proposals = written.Proposals;
    state.Projects = written.Projects;
    state.AutoReceipts = written.AutoReceipts;
    kept = std::move(state);
  });
  return kept;
}

// The read ahead not taken yet; at most one at a time.
std::mutex aheadMu;
std::shared_ptr<NoticesAhead::read> ahead;

// The read ahead of this data directory, once, awaited: null when there is none, or when its
// helper had not begun it (it is then read here, at once, rather than waited for).
std::shared_ptr<NoticesAhead::read> takeAhead(const std::string& home) {
  std::shared_ptr<NoticesAhead::read> r;
  {
    std::lock_guard lock(aheadMu);
    if (ahead == nullptr || ahead->home != home) return nullptr;
    r = std::move(ahead);
    ahead.reset();
  }
  if (!r->await()) return nullptr;
  return r;
}

}  // namespace

NoticesAhead::NoticesAhead(const Store& s) {
  if (s.replayState || !mapsHeld()) return;
  auto r = std::make_shared<read>();
  r->home = s.Home;
  {
    std::lock_guard lock(aheadMu);
    if (ahead != nullptr) return;
    ahead = r;
  }
  read_ = r;
  // With no file to map, or one whose items were checked before, the read costs less than
  // starting a helper for it: it is made here and now. Otherwise the check goes on on a kept
  // helper while the command goes on (where none can be had, here and now).
  auto held = std::make_shared<std::optional<mappedText>>();
  try {
    *held = mapHeld(s, kStoreFile);
    std::optional<State> n;
    if (!*held || noticesRecalled(s, **held, &n)) {
      r->light = true;
      r->finish(std::move(*held), std::move(n));
      return;
    }
  } catch (...) {
    r->finish(std::nullopt, std::nullopt);  // whoever asks reads the file itself
    return;
  }
  fs::ReleaseWithKeptHelpers([r, store = s, held] { r->run(store, std::move(*held)); });
}

NoticesAhead::~NoticesAhead() {
  if (!read_) return;
  {
    std::lock_guard lock(aheadMu);
    if (ahead == read_) ahead.reset();
  }
  // Not asked for: a read not begun is given up, one under way is awaited, so that the mapping
  // and its lease go with the scope.
  if (read_->await()) {
    std::lock_guard lock(read_->mu);
    read_->text.reset();
  }
}

Result<std::optional<State>> Store::ReadNotices() const {
  if (replayState) return std::optional<State>();
  // Read ahead: the file read then is still the one named, so its text and notices are as the
  // read below would find them.
  if (const std::shared_ptr<NoticesAhead::read> r = takeAhead(Home)) {
    if (r->text && stillHeld(*r->text, *this, kStoreFile)) {
      // Letting go of a mapping whose pages were all read in is left to a helper.
      auto text = std::make_shared<mappedText>(std::move(*r->text));
      r->text.reset();
      struct letGo {
        std::shared_ptr<mappedText>& text;
        bool here;
        ~letGo() {
          if (here) return;
          fs::ReleaseWithKeptHelpers([held = std::move(text)]() mutable { held.reset(); });
        }
      } later{text, r->light};
      if (auto written = noticesAsWritten(*this, text->Text())) return written;
      return std::exchange(r->notices, std::nullopt);
    }
    r->text.reset();  // the file read ahead is let go; the one named now is read below
  }
  // Only looked at once: the file's own pages are read rather than a copy of them.
  auto bytes = mapData(*this, kStoreFile);
  if (!bytes) {
    if (Is(bytes.error(), fs::ErrNotFound)) return std::optional<State>();
    return Fail(Wrap(bytes.error(), "read store"));
  }
  const std::string_view text = bytes->Text();
  if (auto written = noticesAsWritten(*this, text)) return written;
  return noticesOfHeld(*this, *bytes);
}

Error Store::ViewItems(const std::function<Error(const std::vector<Item>&)>& view) const {
  return WithLock(kStoreLock, false, [&]() -> Error {
    auto l = loadHot(*this);
    if (!l) return l.error();
    return view(l->state.Items);
  });
}

Result<State> Store::Inspect() const {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto first = loadHot(*this);
    if (!first) return Fail(first.error());
    State state = std::move(first->state);
    const auto ref = state.Graveyard;
    Error err = loadGraveyard(*this, state);
    if (!err) {
      auto events = normalizeState(*this, state);
      if (!events) return Fail(events.error());
      return state;
    }
    auto second = loadHot(*this);
    if (!second) return Fail(Join({err, second.error()}));
    if (second->state.Graveyard == ref) return Fail(err);
  }
  return Fail(Error("graveyard snapshot changed repeatedly; retry inspection"));
}

}  // namespace yeld::ledger
