#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ledger/ledger_fixture.h"

namespace yeld::ledger {
namespace {

using testing_support::At;
using testing_support::LedgerDir;

class LedgerObservations : public LedgerDir {
 protected:
  // An observation of the object `name` in a folder whose absolute path the platform accepts.
  Observation Make(const std::string& name, std::string token) const {
    Observation o;
    o.Path = (dir_ / "w").string() + std::string(1, std::filesystem::path::preferred_separator) +
             name;
    o.Session = "session";
    o.Token = std::move(token);
    o.Identity = fs::Identity{"/", 42, fmt::format("{:032x}", 7)};
    o.ObservedAt = At(1700000000);
    return o;
  }
};

// A queued path comes back as the bytes that were observed, or it is not queued at all.
TEST_F(LedgerObservations, APathThatIsNotUTF8IsNotQueued) {
  Error err = store().DeferObservations({Make("bad\xFF.txt", "t1"), Make("good", "t2")});
  EXPECT_NE(err.Message().find(R"(\xff.txt" is not valid UTF-8)"), std::string::npos)
      << err.Message();
  auto [queued, read] = store().DeferredObservations();
  ASSERT_FALSE(read) << read.Message();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Path, Make("good", "t2").Path);
}

// A failure whose text holds a raw name is still counted, so the observation reaches its limit
// instead of being retried for ever.
TEST_F(LedgerObservations, AFailureWhoseTextIsNotUTF8IsCountedAndKeptEscaped) {
  ASSERT_FALSE(store().DeferObservations({Make("a", "t1")}));
  auto queued = store().DeferredObservations().first;
  ASSERT_EQ(queued.size(), 1u);
  auto [quarantined, err] =
      store().RetryObservation(queued[0], At(1700000060), Error("stat /w/bad\xFF: gone"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(quarantined);
  auto again = store().DeferredObservations().first;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Attempts, 1);
  EXPECT_EQ(again[0].LastError, R"(stat /w/bad\xff: gone)");
}

// Whether anything waits, from the queue's file and the folder of deferred observations as they
// are found, missing ones included.
TEST_F(LedgerObservations, SomethingWaitsOnlyWhereTheQueueHoldsALineOrTheFolderAnObservation) {
  namespace stdfs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void()> lay;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"no data directory", [] {}, false},
      {"a data directory without either", [&] { write("store.json", "{}"); }, false},
      {"an empty queue", [&] { write("observations.jsonl", ""); }, false},
      {"a queue with a line", [&] { write("observations.jsonl", "{}\n"); }, true},
      {"an empty folder", [&] { stdfs::create_directories(file("observations")); }, false},
      {"a folder with other names only",
       [&] {
         stdfs::create_directories(file("observations"));
         write("observations/note.txt", "x");
       },
       false},
      {"a file where the folder belongs", [&] { write("observations", "x"); }, false},
      {"an observation deferred",
       [&] { ASSERT_FALSE(store().DeferObservations({Make("a", "t1")})); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_ / "data");
    c.lay();
    EXPECT_EQ(store().HasDeferredObservations(), c.waits);
  }
}

}  // namespace
}  // namespace yeld::ledger
