#include "core/ledger/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/handed.h"
#include "core/ledger/internal.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace yeld::ledger {
namespace {

namespace fsys = std::filesystem;
using std::chrono::milliseconds;

// Holds store.lock exclusively in another process. args: data directory, file touched once the
// lock is held, and either a file whose appearance releases it or a hold time in milliseconds
// (then a file "released" is touched just before the lock goes).
YELD_CHILD(hold_store_lock) {
  Store store{.Home = args.at(0)};
  Error err = store.WithLock(kStoreLock, true, [&]() -> Error {
    testing::Touch(args.at(1));
    if (args.at(2).starts_with("ms:")) {
      std::this_thread::sleep_for(milliseconds(std::stoi(args.at(2).substr(3))));
      testing::Touch(fsys::path(args.at(0)) / "released");
    } else if (!testing::WaitForFile(args.at(2))) {
      return Error("never released");
    }
    return Error();
  });
  return err ? 1 : 0;
}

TEST(LedgerStoreLock, ADeadlineEndsTheWaitForALockHeldElsewhere) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  auto child = testing::ChildProcess::Start(
      "hold_store_lock", {home, (dir / "ready").string(), (dir / "release").string()});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(testing::WaitForFile(dir / "ready"));

  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  Store store{.Home = home};
  Error err =
      store.WithDeadline(SystemClock().Now() + milliseconds(50)).WithLock(kStoreLock, false, [&] {
        ran = true;
        return Error();
      });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "lock store.lock: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_FALSE(ran);
  EXPECT_GE(waited, milliseconds(45));

  testing::Touch(dir / "release");
  EXPECT_EQ(child->Wait(), 0);
  // Once released, the same store takes the lock at once.
  EXPECT_FALSE(store.WithDeadline(SystemClock().Now() + std::chrono::seconds(10))
                   .WithLock(kStoreLock, false, [] { return Error(); }));
}

TEST(LedgerStoreLock, WithoutADeadlineTheLockIsAwaited) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  auto child =
      testing::ChildProcess::Start("hold_store_lock", {home, (dir / "ready").string(), "ms:300"});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(testing::WaitForFile(dir / "ready"));

  bool released_first = false;
  Store store{.Home = home};
  Error err = store.WithLock(kStoreLock, false, [&] {
    released_first = fsys::exists(fsys::path(home) / "released");
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(released_first);
  EXPECT_EQ(child->Wait(), 0);
}

TEST(LedgerStoreLock, ACancellableContextIsPolledUntilItEnds) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  auto child = testing::ChildProcess::Start(
      "hold_store_lock", {home, (dir / "ready").string(), (dir / "release").string()});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(testing::WaitForFile(dir / "ready"));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  Error err =
      Store{.Home = home}.WithContext(ctx).WithLock(kStoreLock, true, [] { return Error(); });
  canceller.join();
  EXPECT_EQ(err.Message(), "lock store.lock: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));

  testing::Touch(dir / "release");
  EXPECT_EQ(child->Wait(), 0);
}

TEST(LedgerStoreLock, AnEndedContextFailsBeforeTouchingAnyFile) {
  testing::TempDir dir;
  const fsys::path home = dir / "missing";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  Error err = Store{.Home = home.string()}.WithContext(ctx).WithLock(kGraveyardLock, true, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err.SameAs(ErrCanceled)) << err.Message();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fsys::exists(home));

  // A deadline already passed is the same.
  err = Store{.Home = home.string()}
            .WithDeadline(SystemClock().Now() - milliseconds(1))
            .WithLock(kStoreLock, false, [] { return Error(); });
  EXPECT_TRUE(err.SameAs(ErrDeadlineExceeded)) << err.Message();
  EXPECT_FALSE(fsys::exists(home));
}

TEST(LedgerStoreLock, CreatesTheDataDirectoryAndTheLockFile) {
  testing::TempDir dir;
  const fsys::path home = dir / "a" / "b" / "data";
  Error err = Store{.Home = home.string()}.WithLock(kSweepLock, true, [] { return Error(); });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(fsys::is_directory(home));
  EXPECT_TRUE(fsys::is_regular_file(home / "sweep.lock"));
  EXPECT_EQ(fsys::file_size(home / "sweep.lock"), 0u);

  // A data directory that is a file cannot be made.
  testing::WriteFileBytes(dir / "file", "x");
  err = Store{.Home = (dir / "file").string()}.WithLock(kStoreLock, true, [] { return Error(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create data directory: ")) << err.Message();
}

TEST(LedgerStoreLock, TheFunctionsErrorComesBackAndTheLockIsReleased) {
  testing::TempDir dir;
  Store store{.Home = dir.str()};
  const Error refused("refused");
  Error err = store.WithLock(kStoreLock, true, [&] { return refused; });
  EXPECT_TRUE(err.SameAs(refused));
  auto again = TryLockExclusive(store.PathOf(kStoreLock));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->acquired);
  again->release();
}

TEST(LedgerStoreLock, TheObserverLearnsOnlyHowLongStoreLockWasHeld) {
  testing::TempDir dir;
  std::vector<Duration> seen;
  Store store = Store{.Home = dir.str()}.WithLockObserver([&](Duration d) { seen.push_back(d); });
  EXPECT_FALSE(store.WithLock(kGraveyardLock, true, [] { return Error(); }));
  EXPECT_FALSE(store.WithLock(kAuditLock, true, [] { return Error(); }));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(store.WithLock(kStoreLock, false, [] {
    std::this_thread::sleep_for(milliseconds(20));
    return Error();
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0], milliseconds(20));
}

TEST(LedgerStoreLock, OptionsChangeACopyAndShareWhatTheyPointTo) {
  bool changed = false;
  int64_t lines = 0;
  const Store base{.Home = "home"};
  const Time deadline = Location::UTC().Date(2030, 1, 1);
  Store copy = base.WithChangeFlag(&changed).WithAuditCounter(&lines).WithDeadline(deadline);
  EXPECT_EQ(copy.LockDeadline(), deadline);
  EXPECT_TRUE(IsZero(base.LockDeadline()));
  EXPECT_EQ(base.changed, nullptr);
  Store again = copy;
  *again.changed = true;
  *again.auditLines += 3;
  EXPECT_TRUE(changed);
  EXPECT_EQ(lines, 3);
  EXPECT_FALSE(base.Context().CanEnd());
}

}  // namespace
}  // namespace yeld::ledger

namespace yeld::ledger {
namespace {

// The reading that tells a hook whether anything concerns it: the proposals, the projects and the
// receipts of a current store.json, without its items; none wherever a full reading must decide.
TEST(LedgerStoreNotices, ReadsWhatCanBeToldWithoutTheItemsAndNothingElse) {
  testing::TempDir dir;
  Store store{.Home = (dir / "data").string()};
  auto absent = store.ReadNotices();
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(*absent) << "a missing store.json is the full reading's to create";

  ASSERT_FALSE(store.UpdateHot([](State& st) {
    Item item;
    item.ID = st.NextID++;
    item.Rev = 1;
    item.Path = "/work/a.log";
    st.Items.push_back(item);
    AutoReceipt r;
    r.ID = item.ID;
    r.Class = "auto";
    r.Project = "/work";
    r.Session = "s1";
    st.AutoReceipts.push_back(r);
    st.Projects["/work"].Consent = "auto";
    return Error();
  }));
  auto read = store.ReadNotices();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(*read);
  EXPECT_TRUE((*read)->Items.empty());
  ASSERT_EQ((*read)->AutoReceipts.size(), 1u);
  EXPECT_EQ((*read)->AutoReceipts[0].Session, "s1");
  EXPECT_EQ((*read)->Projects.count("/work"), 1u);

  const std::filesystem::path file = dir / "data" / "store.json";
  const struct {
    const char* what;
    std::string bytes;
  } unread[] = {
      {"null", "null"},
      {"cut short", R"({"version":18,"items":[{"id":1,)"},
      {"an older version", R"({"version":3,"items":[]})"},
      {"an array", "[]"},
  };
  for (const auto& c : unread) {
    testing::WriteFileBytes(file, c.bytes);
    auto got = store.ReadNotices();
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_FALSE(*got) << c.what;
  }
}

// After a commit, the next load of the same store.json takes the state the commit wrote instead of
// decoding the bytes again: it must be exactly the state a decoding gives, whatever the records
// hold, through both kinds of update.
TEST(LedgerWrittenState, TheNextLoadSeesWhatADecodingOfTheBytesGives) {
  testing::TempDir dir;
  const Store store{.Home = (dir.path() / "data").string()};
  // Created at a time with nanoseconds, as the clock gives them.
  const Time created = FromUnix(1700000000) + std::chrono::nanoseconds(123456789);
  auto item = [&](std::string path) {
    Item i;
    i.Path = std::move(path);
    i.CreatedAt = created;
    i.ExpiresAt = created + std::chrono::hours(2);
    i.Source = "cli";
    i.Identity = fs::Identity{"/", 7, "0000000000000000000000000000abcd"};
    return i;
  };
  struct Case {
    const char* what;
    bool graveyard;  // through UpdateGraveyard rather than UpdateHot
    bool refused;    // text that cannot be recorded exactly: nothing is written
    std::function<void(Item&)> edit;
  };
  const Case cases[] = {
      {"a plain file", false, false, [](Item&) {}},
      {"escaped characters", false, false,
       [](Item& i) { i.Path = "/w/a<b>&\t\"q\"\\\n\u2028\u2029 c"; }},
      {"a name that is not UTF-8", false, true, [](Item& i) { i.Path = "/w/bad\xff\xfe name"; }},
      {"a note that is not UTF-8", true, true, [](Item& i) { i.Note = "n\xc3"; }},
      {"no identity, never retried", false, false,
       [](Item& i) {
         i.Identity.reset();
         i.NextAttempt = NeverRetry;
         i.LastError = "gone";
       }},
      {"a folder policy's timing", true, false,
       [](Item& i) {
         i.Source = "watch";
         i.WatchID = 0;
         i.Watch = WatchTiming{"modified", "7d", i.ExpiresAt, i.CreatedAt, {}};
       }},
      {"CJK and a project", true, false,
       [](Item& i) {
         i.Path = "/w/\u6587\u4ef6.txt";
         i.Project = "/w";
         i.Session = "s-1";
       }},
  };
  uint64_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto add = [&](State& s) -> Error {
      auto id = s.TakeID();
      if (!id) return id.error();
      Item i = item("/w/f" + std::to_string(*id));
      i.ID = *id;
      i.Identity = fs::Identity{"/", serial++, fmt::format("{:032x}", *id)};
      c.edit(i);
      s.Items.push_back(std::move(i));
      // A second item with its expiry before the first's, so that the write reorders them.
      Item early = item("/w/early" + std::to_string(*id));
      auto second = s.TakeID();
      if (!second) return second.error();
      early.ID = *second;
      early.Identity = fs::Identity{"/", serial++, fmt::format("{:032x}", *second)};
      early.ExpiresAt = created - std::chrono::hours(1);
      s.Items.push_back(std::move(early));
      return Error();
    };
    Error err = c.graveyard ? store.UpdateGraveyard(add) : store.UpdateHot(add);
    ASSERT_EQ(static_cast<bool>(err), c.refused) << err.Message();
    // Then an update of each kind that changes nothing, which keeps the state it loaded.
    const std::function<Error()> steps[] = {
        [] { return Error(); },
        [&] { return store.UpdateHot([](State&) { return Error(); }); },
        [&] { return store.UpdateGraveyard([](State&) { return Error(); }); },
    };
    for (const auto& step : steps) {
      const std::string before = testing::ReadFileBytes(dir.path() / "data" / "store.json");
      ASSERT_FALSE(step());
      const std::string bytes = testing::ReadFileBytes(dir.path() / "data" / "store.json");
      EXPECT_EQ(bytes, before);
      auto decoded = decodeHot(store, bytes);
      ASSERT_TRUE(decoded) << decoded.error().Message();
      auto next = loadHot(store);
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_TRUE(next->events.empty());
      EXPECT_TRUE(next->state == decoded->state);
      ASSERT_EQ(next->state.Items.size(), decoded->state.Items.size());
      for (size_t k = 0; k < next->state.Items.size(); ++k) {
        EXPECT_EQ(next->state.Items[k].Path, decoded->state.Items[k].Path) << k;
        EXPECT_EQ(next->state.Items[k].Note, decoded->state.Items[k].Note) << k;
      }
      EXPECT_EQ(next->state.NextID, decoded->state.NextID);
    }
  }
  forgetHot();
}

// The kept state serves only the bytes it was written as: a change made by another process in
// between is read from the file.
TEST(LedgerWrittenState, ARewriteByAnotherWriterIsReadFromTheFile) {
  testing::TempDir dir;
  const Store store{.Home = (dir.path() / "data").string()};
  ASSERT_FALSE(store.UpdateHot([](State& s) {
    Item i;
    i.ID = *s.TakeID();
    i.Path = "/w/one";
    i.Source = "cli";
    s.Items.push_back(i);
    return Error();
  }));
  const fsys::path file = dir.path() / "data" / "store.json";
  std::string bytes = testing::ReadFileBytes(file);
  const size_t at = bytes.find("/w/one");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 6, "/w/two");
  testing::WriteFileBytes(file, bytes);
  auto read = store.ReadHot();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->Items.size(), 1u);
  EXPECT_EQ(read->Items[0].Path, "/w/two");
  forgetHot();
}

// A store with one item "/w/one", written by this process.
struct handedFixture {
  testing::TempDir dir;
  Store store{.Home = (dir.path() / "data").string()};
  fsys::path file = dir.path() / "data" / "store.json";

  handedFixture() {
    EXPECT_FALSE(store.UpdateHot([](State& s) { return addItem(s, "/w/one"); }));
  }
  ~handedFixture() { forgetHot(); }

  static Error addItem(State& s, std::string path) {
    auto id = s.TakeID();
    if (!id) return id.error();
    Item i;
    i.ID = *id;
    i.Path = std::move(path);
    i.Source = "cli";
    s.Items.push_back(std::move(i));
    return Error();
  }
  // The paths a fresh decoding of store.json gives, and those the next load gives.
  std::vector<std::string> decodedPaths() const {
    auto decoded = decodeHot(store, testing::ReadFileBytes(file));
    EXPECT_TRUE(decoded) << decoded.error().Message();
    return decoded ? paths(decoded->state) : std::vector<std::string>{};
  }
  std::vector<std::string> loadedPaths() const {
    auto next = loadHot(store);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? paths(next->state) : std::vector<std::string>{};
  }
  static std::vector<std::string> paths(const State& state) {
    std::vector<std::string> out;
    for (const Item& i : state.Items) out.push_back(i.Path);
    return out;
  }
};

// What may come between the hand-out of a state and its return: whatever it is, a state handed
// back must not stand in for store.json as it is then. The state handed back is marked stale, so
// that a load that took it would show it.
struct between {
  const char* what;
  std::function<void(handedFixture&)> step;
};

const between kBetween[] = {
    {"an update of the store", [](handedFixture& f) {
       EXPECT_FALSE(f.store.UpdateHot([](State& s) { return handedFixture::addItem(s, "/w/two"); }));
     }},
    {"an update that writes nothing", [](handedFixture& f) {
       EXPECT_FALSE(f.store.UpdateGraveyard([](State&) { return Error(); }));
     }},
    {"a rewrite by another writer", [](handedFixture& f) {
       std::string bytes = testing::ReadFileBytes(f.file);
       const size_t at = bytes.find("/w/one");
       ASSERT_NE(at, std::string::npos);
       bytes.replace(at, 6, "/w/own");
       testing::WriteFileBytes(f.file, bytes);
     }},
    {"a reading", [](handedFixture& f) { EXPECT_TRUE(f.store.ReadHot()); }},
};

TEST(LedgerHandedState, AnUpdatesStateHandedBackServesOnlyTheNextLoadOfItsOwnBytes) {
  {
    SCOPED_TRACE("nothing between");
    handedFixture f;
    UpdatedState after;
    ASSERT_FALSE(UpdateHotKeeping(
        f.store, [](State& s) { return handedFixture::addItem(s, "/w/two"); }, &after));
    EXPECT_NE(after.ticket, 0u);
    EXPECT_EQ(handedFixture::paths(after.state), (std::vector<std::string>{"/w/one", "/w/two"}));
    KeepUpdated(f.store, std::move(after));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
  for (const between& b : kBetween) {
    SCOPED_TRACE(b.what);
    handedFixture f;
    UpdatedState after;
    ASSERT_FALSE(UpdateHotKeeping(f.store, [](State&) { return Error(); }, &after));
    after.state.Items[0].Path = "/w/stale";
    b.step(f);
    KeepUpdated(f.store, std::move(after));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
  {
    SCOPED_TRACE("a second hand-out before the first comes back");
    handedFixture f;
    UpdatedState first, second;
    ASSERT_FALSE(UpdateHotKeeping(f.store, [](State&) { return Error(); }, &first));
    ASSERT_FALSE(UpdateHotKeeping(
        f.store, [](State& s) { return handedFixture::addItem(s, "/w/two"); }, &second));
    first.state.Items[0].Path = "/w/stale";
    KeepUpdated(f.store, std::move(first));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
}

// A reader beside an update sees the state the change left before a byte of it is written, and
// learns whether the update then put the items in another order.
TEST(LedgerHandedState, AReaderBesideAnUpdateSeesItsStateBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    bool lateFirst;  // the change makes the first item expire after the one it adds
    bool reordered;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"the order kept", false, false, {"/w/one", "/w/two"}},
      {"the first item now expiring last", true, true, {"/w/two", "/w/one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handedFixture f;
    const std::string before = testing::ReadFileBytes(f.file);
    int calls = 0;
    std::vector<std::string> seen;
    std::string onDisk;
    UpdatedState after;
    ASSERT_FALSE(UpdateHotKeeping(
        f.store,
        [&](State& s) {
          if (c.lateFirst) s.Items[0].ExpiresAt = Time{} + std::chrono::hours(1);
          return handedFixture::addItem(s, "/w/two");
        },
        &after,
        [&](const State& s) {
          ++calls;
          seen = handedFixture::paths(s);
          onDisk = testing::ReadFileBytes(f.file);
        }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"/w/one", "/w/two"}));
    EXPECT_EQ(onDisk, before) << "store.json was written while the reader read";
    EXPECT_EQ(after.reordered, c.reordered);
    EXPECT_EQ(handedFixture::paths(after.state), c.left);
    EXPECT_EQ(f.decodedPaths(), c.left);
  }
}

TEST(LedgerHandedState, ALentReadingGivenBackServesOnlyTheNextLoadOfItsOwnBytes) {
  {
    SCOPED_TRACE("nothing between");
    handedFixture f;
    auto read = f.store.ReadLent();
    ASSERT_TRUE(read) << read.error().Message();
    f.store.GiveBack(std::move(*read));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
  for (const between& b : kBetween) {
    SCOPED_TRACE(b.what);
    handedFixture f;
    auto read = f.store.ReadLent();
    ASSERT_TRUE(read) << read.error().Message();
    read->Items[0].Path = "/w/stale";
    b.step(f);
    f.store.GiveBack(std::move(*read));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
  {
    SCOPED_TRACE("a reading changed before it came back");
    handedFixture f;
    auto read = f.store.ReadLent();
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_FALSE(handedFixture::addItem(*read, "/w/added"));
    f.store.GiveBack(std::move(*read));
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
}

// An update that changes nothing writes nothing, also when store.json is not in this program's
// own layout; one that changes only records other than the items is written.
TEST(LedgerHandedState, AnUpdateWritesOnlyWhatChangedWhateverTheLayoutOfTheFile) {
  handedFixture f;
  // The same records, spaced out as another writer might leave them.
  std::string spaced;
  for (char c : testing::ReadFileBytes(f.file)) {
    spaced.push_back(c);
    if (c == ',') spaced.push_back(' ');
  }
  testing::WriteFileBytes(f.file, spaced);
  forgetHot();
  ASSERT_FALSE(f.store.UpdateGraveyard([](State&) { return Error(); }));
  EXPECT_EQ(testing::ReadFileBytes(f.file), spaced);
  ASSERT_FALSE(f.store.UpdateGraveyard([](State& s) {
    s.Projects["/w"] = ProjectState{"approved", FromUnix(1700000000)};
    return Error();
  }));
  EXPECT_NE(testing::ReadFileBytes(f.file), spaced);
  auto read = f.store.ReadHot();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Projects.count("/w"), 1u);
  EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
}

// A change that declares it left the state as loaded: nothing is written, whatever the file's
// layout, and the next update starts from the file as it stands. A change that raised the flag
// but changed the records, or a ledger that loading normalised, is still written.
TEST(LedgerHandedState, AnUpdateDeclaredUntouchedWritesOnlyWhatMustBeWritten) {
  struct declared {
    std::string name;
    bool spaced;  // the file laid out as another writer might leave it
    std::function<Error(State&)> change;
    bool written;
    std::string error;
  };
  const std::vector<declared> cases = {
      {"the state left alone", false, [](State&) { return Error(); }, false, ""},
      {"the state left alone, another layout", true, [](State&) { return Error(); }, false, ""},
      {"an item added all the same", false,
       [](State& s) { return handedFixture::addItem(s, "/w/two"); }, true, ""},
      {"a refusal", false, [](State&) { return Error("refused"); }, false, "refused"},
  };
  for (const declared& c : cases) {
    SCOPED_TRACE(c.name);
    handedFixture f;
    if (c.spaced) {
      std::string spaced;
      for (char ch : testing::ReadFileBytes(f.file)) {
        spaced.push_back(ch);
        if (ch == ',') spaced.push_back(' ');
      }
      testing::WriteFileBytes(f.file, spaced);
      forgetHot();
    }
    const std::string before = testing::ReadFileBytes(f.file);
    const auto names = [&] {
      std::vector<std::string> out;
      for (const auto& e : fsys::directory_iterator(f.dir.path() / "data")) {
        out.push_back(e.path().filename().string());
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto files = names();
    const bool untouched = true;
    Error err = UpdateGraveyardUnlessUntouched(f.store, c.change, &untouched);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(testing::ReadFileBytes(f.file) != before, c.written);
    if (!c.written) {
      EXPECT_EQ(names(), files);
    }
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
    // The next update, from whatever the last one kept, commits on the file as it stands.
    ASSERT_FALSE(
        f.store.UpdateGraveyard([](State& s) { return handedFixture::addItem(s, "/w/next"); }));
    EXPECT_EQ(f.decodedPaths().back(), "/w/next");
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
}

TEST(LedgerHandedState, AnUpdateDeclaredUntouchedStillSavesWhatLoadingMerged) {
  handedFixture f;
  const fs::Identity same{"/", 7, "0000000000000000000000000000000a"};
  ASSERT_FALSE(f.store.UpdateHot([&](State& s) {
    for (const char* path : {"/w/a", "/w/b"}) {
      if (Error err = handedFixture::addItem(s, path)) return err;
      s.Items.back().Identity = same;
    }
    return Error();
  }));
  forgetHot();
  const std::string before = testing::ReadFileBytes(f.file);
  ASSERT_NE(before.find("/w/b"), std::string::npos);
  const bool untouched = true;
  ASSERT_FALSE(
      UpdateGraveyardUnlessUntouched(f.store, [](State&) { return Error(); }, &untouched));
  EXPECT_NE(testing::ReadFileBytes(f.file), before);
  EXPECT_EQ(testing::ReadFileBytes(f.file).find("/w/b"), std::string::npos);
  EXPECT_NE(testing::ReadFileBytes(f.dir.path() / "data" / "audit.jsonl").find("merged"),
            std::string::npos);
}

// A state whose update declared that it only takes IDs is handed on as the next load would read
// it: when the change took only IDs, and when it did more all the same (items of one identity,
// which reading merges), for the declaration is held against what the change left.
TEST(LedgerHandedState, AStateDeclaredToTakeOnlyIDsIsTakenBackAsTheFileReads) {
  const fs::Identity same{"/", 7, "0000000000000000000000000000000b"};
  struct declared {
    const char* name;
    std::function<Error(State&)> change;
  };
  const declared cases[] = {
      {"IDs taken",
       [](State& s) {
         for (int k = 0; k < 2; ++k) {
           if (auto id = s.TakeID(); !id) return id.error();
         }
         return Error();
       }},
      {"items of one identity added",
       [&](State& s) {
         for (const char* path : {"/w/a", "/w/b"}) {
           if (Error err = handedFixture::addItem(s, path)) return err;
           s.Items.back().Identity = same;
         }
         return Error();
       }},
  };
  for (const declared& c : cases) {
    SCOPED_TRACE(c.name);
    handedFixture f;
    UpdatedState after;
    ASSERT_FALSE(UpdateHotKeeping(f.store, c.change, &after, {}, true));
    KeepUpdated(f.store, std::move(after));
    auto decoded = decodeHot(f.store, testing::ReadFileBytes(f.file));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto next = loadHot(f.store);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(handedFixture::paths(next->state), handedFixture::paths(decoded->state));
    EXPECT_EQ(next->state.NextID, decoded->state.NextID);
  }
}

// What an update declared untouched keeps of the state it loaded serves the next load only while
// store.json holds the bytes it was loaded from: records another writer put in their place, even
// in a text of the same length, are read as they stand.
TEST(LedgerHandedState, WhatAnUntouchedUpdateKeepsServesOnlyTheBytesItWasLoadedFrom) {
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "rewritten" : "as it was");
    handedFixture f;
    const bool untouched = true;
    ASSERT_FALSE(
        UpdateGraveyardUnlessUntouched(f.store, [](State&) { return Error(); }, &untouched));
    if (rewritten) {
      std::string other = testing::ReadFileBytes(f.file);
      const size_t at = other.find("/w/one");
      ASSERT_NE(at, std::string::npos);
      other.replace(at, 6, "/w/two");
      testing::WriteFileBytes(f.file, other);
    }
    EXPECT_EQ(f.loadedPaths(), std::vector<std::string>{rewritten ? "/w/two" : "/w/one"});
    EXPECT_EQ(f.loadedPaths(), f.decodedPaths());
  }
}

// A file holds a text only when it has each of its bytes, no fewer and no more: a small file is
// compared through one buffer, a large one in parts at once.
TEST(LedgerDataDir, AFileHoldsOnlyItsExactText) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  Store store{.Home = home};
  ASSERT_FALSE(store.WithLock(kStoreLock, true, [] { return Error(); }));
  auto d = dataDir::Open(home);
  ASSERT_TRUE(d) << d.error().Message();
  for (const size_t size : {size_t{0}, size_t{1}, size_t{5000}, (size_t{9} << 20) + 3}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    std::ofstream(store.PathOf("f.json"), std::ios::binary) << text;
    struct Case {
      const char* name;
      std::string given;
      bool holds;
    };
    std::vector<Case> cases{{"the same text", text, true},
                            {"a byte more", text + "x", false}};
    if (size > 0) {
      cases.push_back({"a byte fewer", text.substr(0, size - 1), false});
      std::vector<size_t> places{0, size / 2, size - 1};
      // Where a large file's compare moves from one part, or one read of a part, to the next.
      if (size > (size_t{4} << 20)) {
        for (const size_t edge : {size / 4, size_t{128} << 10, size_t{1} << 20}) {
          places.push_back(edge - 1);
          places.push_back(edge);
        }
      }
      for (const size_t at : places) {
        std::string changed = text;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        cases.push_back({"one byte other", changed, false});
      }
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + c.name);
      auto holds = d->Holds("f.json", c.given);
      ASSERT_TRUE(holds) << holds.error().Message();
      EXPECT_EQ(*holds, c.holds);
    }
  }
  auto missing = d->Holds("gone.json", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << missing.error().Message();
}

}  // namespace
}  // namespace yeld::ledger
