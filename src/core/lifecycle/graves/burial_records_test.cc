#include "core/lifecycle/graves/burial_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace yeld::lifecycle::internal {
namespace {

fs::Identity identity(std::uint64_t serial, const char* file, const char* volume = "/") {
  fs::Identity id;
  id.Volume = volume;
  id.Serial = serial;
  id.FileID = file;
  return id;
}

ledger::State threeItems() {
  ledger::State state;
  for (int64_t id : {1, 2, 3}) {
    ledger::Item item;
    item.ID = id;
    item.Path = "/w/f" + std::to_string(id);
    item.Identity = identity(7, id == 1 ? "a1" : id == 2 ? "b2" : "c3");
    state.Items.push_back(item);
  }
  ledger::Burial old;
  old.ID = 9;
  state.Burials.push_back(old);
  return state;
}

std::vector<int64_t> ids(const ledger::State& state) {
  std::vector<int64_t> out;
  for (const auto& item : state.Items) out.push_back(item.ID);
  return out;
}

// Items buried in a run are gone to every look-up at once, and leave the list together, the
// others keeping their order.
TEST(BurialRecordsTest, BuriedItemsAreGoneAtOnceAndLeaveTheListTogether) {
  ledger::State state = threeItems();
  burialRecords records(state);
  EXPECT_EQ(records.item(2), 1);
  EXPECT_TRUE(records.holdsIdentity(identity(7, "b2")));
  EXPECT_FALSE(records.holdsIdentity(identity(8, "b2"))) << "another volume's file";
  EXPECT_TRUE(records.burialExists(9));

  ledger::Burial b;
  b.ID = 2;
  b.Children.push_back(ledger::BuriedChild{0, 3, identity(7, "c3")});
  records.buried(b);
  EXPECT_EQ(records.item(2), -1);
  EXPECT_EQ(records.item(3), -1) << "a child buried with its folder";
  EXPECT_FALSE(records.holdsIdentity(identity(7, "b2")));
  EXPECT_TRUE(records.burialExists(2));
  EXPECT_EQ(ids(state), (std::vector<int64_t>{1, 2, 3})) << "nothing leaves before settling";

  records.settle();
  EXPECT_EQ(ids(state), (std::vector<int64_t>{1}));
  EXPECT_EQ(records.item(1), 0);
}

// Of items that share an identity the first in the list answers, and once it is buried the next,
// however the question is answered: by a look through the list, an index, or a pass expected.
TEST(BurialRecordsTest, TheFirstItemWithAnIdentityAnswersUntilItIsBuried) {
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "way " << way);
    ledger::State state = threeItems();
    state.Items[2].Identity = identity(7, "a1");  // the third shares the first's identity
    burialRecords records(state, way == 0 ? 1 : 100);
    if (way == 2) records.expect({}, {identity(7, "a1"), identity(7, "zz")});
    EXPECT_EQ(records.firstWithIdentity(identity(7, "a1")), 0);
    EXPECT_EQ(records.firstWithIdentity(identity(7, "zz")), -1);
    ledger::Burial b;
    b.ID = 1;
    records.buried(b);
    EXPECT_EQ(records.firstWithIdentity(identity(7, "a1")), 2);
    b.ID = 3;
    records.buried(b);
    EXPECT_EQ(records.firstWithIdentity(identity(7, "a1")), -1);
  }
}

// What others change in the lists past the index is answered from the lists, whether the index
// was filed before the change or only after it.
TEST(BurialRecordsTest, ListsChangedPastTheIndexAreReadAgain) {
  struct Case {
    const char* name;
    void (*change)(ledger::State&);
    int64_t asked;
    int expected;
    const char* file;  // of serial 7
    bool held;
  };
  const Case cases[] = {
      {"an item removed", [](ledger::State& s) { s.Items.erase(s.Items.begin()); }, 3, 1, "a1",
       false},
      {"an item added", [](ledger::State& s) {
         ledger::Item item;
         item.ID = 4;
         item.Identity = identity(7, "d4");
         s.Items.push_back(item);
       }, 4, 3, "d4", true},
      {"items reordered", [](ledger::State& s) { std::swap(s.Items[0], s.Items[2]); }, 1, 2, "a1",
       true},
      {"an identity taken away", [](ledger::State& s) { s.Items[1].Identity.reset(); }, 2, 1, "b2",
       false},
  };
  for (const Case& c : cases) {
    for (const int mode : {0, 1, 2, 3, 4}) {
      // 0: asked first after the change; 1: asked before it; 2: a run of many members, whose
      // indexes are filed at its first question, asked first after the change; 3 and 4: the
      // questions expected, answered by one pass made after the change (3) or before it (4).
      const bool asked_before = mode == 1 || mode == 4;
      SCOPED_TRACE(testing::Message() << c.name << " (way " << mode << ")");
      ledger::State state = threeItems();
      burialRecords records(state, mode == 2 ? 100 : 1);
      if (mode >= 3) {
        records.expect({1, 2, 3, 4, c.asked},
                       {identity(7, "a1"), identity(7, "b2"), identity(7, "d4"),
                        identity(7, c.file)});
      }
      if (asked_before) {
        // Asked often enough that the answers come from the indexes.
        for (int k = 0; k < 8; ++k) {
          EXPECT_EQ(records.item(3), 2);
          EXPECT_TRUE(records.holdsIdentity(identity(7, "b2")));
        }
      }
      c.change(state);
      // Expected questions are asked identity first, so that each kind of answer meets the
      // change on its own.
      if (mode >= 3) {
        EXPECT_EQ(records.holdsIdentity(identity(7, c.file)), c.held);
      }
      EXPECT_EQ(records.item(c.asked), c.expected);
      EXPECT_EQ(records.holdsIdentity(identity(7, c.file)), c.held);
    }
  }
  ledger::State state = threeItems();
  burialRecords records(state);
  ledger::Burial added;
  added.ID = 5;
  state.Burials.push_back(added);
  EXPECT_TRUE(records.burialExists(5)) << "a burial recorded past the index";
}

// A long list, its IDs consecutive and spread, some identities shared by serial or file ID
// alone: every answer is the one a look through the list gives, before and after a settlement,
// whether the indexes are filed after a few passes or at the first question of a run of many.
TEST(BurialRecordsTest, ALongListIsAnsweredAsALookThroughItGives) {
  for (const int way : {0, 1, 2}) {
    // 0: a run of one member; 1: a run of many; 2: a run of many that expects some of the
    // questions, present, absent and buried alike.
    SCOPED_TRACE(testing::Message() << "way " << way);
    const std::size_t members = way == 0 ? 1 : 100;
    ledger::State state;
    for (int64_t i = 0; i < 5000; ++i) {
      ledger::Item item;
      item.ID = i < 4000 ? i + 1 : 100000 + i * 977;
      const std::string file = fmt::format("f{}", i % 4500);
      if (i % 7 != 0) item.Identity = identity(static_cast<std::uint64_t>(i % 3), file.c_str());
      state.Items.push_back(item);
    }
    // The first item with the identity, not buried, or -1.
    auto look = [&](const fs::Identity& id, const std::set<int64_t>& gone) {
      auto it = std::find_if(state.Items.begin(), state.Items.end(), [&](const ledger::Item& i) {
        return i.Identity && *i.Identity == id && !gone.count(i.ID);
      });
      return it == state.Items.end() ? -1 : static_cast<int>(it - state.Items.begin());
    };
    burialRecords records(state, members);
    if (way == 2) {
      std::vector<int64_t> ids;
      std::vector<fs::Identity> identities;
      for (int64_t id : {int64_t{1}, int64_t{4}, int64_t{4001}, int64_t{100000 + 4500 * 977}}) {
        ids.push_back(id);
      }
      for (int f : {0, 13, 1300, 4498, 4555}) {
        for (std::uint64_t serial = 0; serial < 4; ++serial) {
          identities.push_back(identity(serial, fmt::format("f{}", f).c_str()));
        }
      }
      records.expect(ids, identities);
    }
    std::set<int64_t> gone;
    auto check = [&] {
      for (std::size_t i = 0; i < state.Items.size(); ++i) {
        ASSERT_EQ(records.item(state.Items[i].ID), gone.count(state.Items[i].ID) ? -1 : int(i));
      }
      for (int64_t absent : {int64_t{0}, int64_t{4001}, int64_t{100001}, int64_t{-3}}) {
        ASSERT_EQ(records.item(absent), -1) << absent;
      }
      for (std::uint64_t serial = 0; serial < 4; ++serial) {
        for (int f = 0; f < 4600; f += 13) {
          const fs::Identity id = identity(serial, fmt::format("f{}", f).c_str());
          ASSERT_EQ(records.firstWithIdentity(id), look(id, gone)) << serial << " f" << f;
          ASSERT_EQ(records.holdsIdentity(id), look(id, gone) >= 0) << serial << " f" << f;
        }
      }
    };
    check();
    for (std::size_t i = 0; i < state.Items.size(); i += 3) {
      ledger::Burial b;
      b.ID = state.Items[i].ID;
      records.buried(b);
      gone.insert(b.ID);
    }
    check();
    records.settle();
    gone.clear();
    ASSERT_EQ(state.Items.size(), 3333u);
    check();
  }
}

}  // namespace
}  // namespace yeld::lifecycle::internal
