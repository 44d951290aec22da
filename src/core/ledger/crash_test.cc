// Real processes killed at random moments while they change the ledger, and several processes
// changing it at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/ledger/audit.h"
#include "core/ledger/crash_trials.h"
#include "core/ledger/ledger_fixture.h"
#include "support/child.h"

namespace yeld::ledger {
namespace {

using testing_support::MakeBurial;
using testing_support::MakeItem;
namespace fsys = std::filesystem;

int64_t noteNumber(const std::string& note) { return note.empty() ? 0 : std::stoll(note); }

// Changes the ledger in a loop until killed. Change k adds item k; every third change also adds
// burial k in the same transaction, and every fourth records an audit event. After each commit
// k is appended to the progress file. args: data directory, ready file, progress file.
YELD_CHILD(ledger_writer) {
  Store store{.Home = args.at(0)};
  auto start = store.ReadSnapshot();
  if (!start) return 3;
  int64_t k = 0;
  for (const Item& i : start->Items) k = std::max(k, noteNumber(i.Note));
  // A writer killed between its commit and its progress line leaves one change unrecorded;
  // recording where this one starts keeps the next kill's window at one change.
  std::ofstream(args.at(2), std::ios::app) << k << "\n";
  testing::Touch(args.at(1));
  for (;;) {
    ++k;
    Item item = MakeItem(0, "/crash/item/" + std::to_string(k));
    item.Note = std::to_string(k);
    Error err;
    if (k % 3 == 0) {
      err = store.UpdateGraveyard([&](State& s) {
        item.ID = s.NextID++;
        s.Items.push_back(item);
        Burial b = MakeBurial(s.NextID++, "/crash/burial/" + std::to_string(k));
        b.Note = item.Note;
        s.Burials.push_back(b);
        s.PendingAudit.push_back(Event{SystemClock().Now(), "buried", b.ID, b.Path, ""});
        return Error();
      });
    } else {
      err = store.UpdateHot([&](State& s) {
        item.ID = s.NextID++;
        s.Items.push_back(item);
        return Error();
      });
    }
    if (!err && k % 4 == 0) err = store.FlushAudit();
    if (err) {
      std::fprintf(stderr, "writer: %s\n", err.Message().c_str());
      return 2;
    }
    std::ofstream(args.at(2), std::ios::app) << k << "\n";
  }
}

int64_t lastCommitted(const fsys::path& progress) {
  std::ifstream in(progress);
  int64_t k = 0;
  for (int64_t v; in >> v;) k = v;
  return k;
}

TEST(LedgerCrash, AKilledWriterLeavesEveryCommittedChangeAndNoneHalfApplied) {
  std::mt19937 random(20240501);
  testing::TempDir dir;
  int trial = 0;
  for (int round = 0; trial < kCrashTrials; ++round) {
    const fsys::path home = dir / ("data" + std::to_string(round));
    const fsys::path progress = dir / ("progress" + std::to_string(round));
    const Store store{.Home = home.string()};
    for (int i = 0; i < 25 && trial < kCrashTrials; ++i, ++trial) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial);
      const fsys::path ready = dir / ("ready" + std::to_string(trial));
      auto child = testing::ChildProcess::Start(
          "ledger_writer", {home.string(), ready.string(), progress.string()});
      ASSERT_TRUE(child) << child.error().Message();
      ASSERT_TRUE(testing::WaitForFile(ready));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % kCrashWindowMicros));
      child->Kill();

      auto state = store.Read();
      ASSERT_TRUE(state) << state.error().Message();
      const int64_t committed = lastCommitted(progress);
      std::set<int64_t> items;
      std::set<int64_t> ids;
      for (const Item& item : state->Items) {
        items.insert(noteNumber(item.Note));
        ids.insert(item.ID);
      }
      const int64_t highest = items.empty() ? 0 : *items.rbegin();
      ASSERT_GE(highest, committed) << "a committed change was lost";
      ASSERT_LE(highest, committed + 1);
      ASSERT_EQ(static_cast<int64_t>(items.size()), highest) << "changes are contiguous";
      std::set<int64_t> burials;
      for (const Burial& b : state->Burials) {
        burials.insert(noteNumber(b.Note));
        ASSERT_TRUE(ids.insert(b.ID).second) << "IDs are unique";
      }
      std::set<int64_t> want;
      for (int64_t k = 3; k <= highest; k += 3) want.insert(k);
      ASSERT_EQ(burials, want) << "each burial is there exactly when its item is";
      auto [events, err] = store.History(1000);
      ASSERT_FALSE(err) << err.Message();
    }
  }
}

// Adds items one update at a time. args: data directory, count, tag.
YELD_CHILD(add_items) {
  Store store{.Home = args.at(0)};
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    Error err = store.UpdateHot([&](State& s) {
      s.Items.push_back(MakeItem(s.NextID++, "/many/" + args.at(2) + "/" + std::to_string(i)));
      return Error();
    });
    if (err) {
      std::fprintf(stderr, "add_items: %s\n", err.Message().c_str());
      return 2;
    }
  }
  return 0;
}

TEST(LedgerConcurrency, EightProcessesAddingAtOnceKeepEveryItemWithUniqueIDs) {
  testing::TempDir dir;
  const std::string home = (dir / "data").string();
  std::vector<testing::ChildProcess> children;
  for (int p = 0; p < 8; ++p) {
    auto child = testing::ChildProcess::Start(
        "add_items", {home, std::to_string(kConcurrentItems), "p" + std::to_string(p)});
    ASSERT_TRUE(child) << child.error().Message();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) EXPECT_EQ(child.Wait(), 0);
  auto state = Store{.Home = home}.ReadSnapshot();
  ASSERT_TRUE(state) << state.error().Message();
  std::set<int64_t> ids;
  std::set<std::string> paths;
  for (const Item& i : state->Items) {
    ids.insert(i.ID);
    paths.insert(i.Path);
  }
  EXPECT_EQ(state->Items.size(), 8u * kConcurrentItems);
  EXPECT_EQ(ids.size(), state->Items.size());
  EXPECT_EQ(paths.size(), state->Items.size());
}

}  // namespace
}  // namespace yeld::ledger
