#include "core/lifecycle/graves/burial_records.h"

#include <gtest/gtest.h>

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

// What others change in the lists past the index is answered from the lists.
TEST(BurialRecordsTest, ListsChangedPastTheIndexAreReadAgain) {
  struct Case {
    const char* name;
    void (*change)(ledger::State&);
    int64_t asked;
    int expected;
  };
  const Case cases[] = {
      {"an item removed", [](ledger::State& s) { s.Items.erase(s.Items.begin()); }, 3, 1},
      {"an item added", [](ledger::State& s) {
         ledger::Item item;
         item.ID = 4;
         item.Identity = identity(7, "d4");
         s.Items.push_back(item);
       }, 4, 3},
      {"items reordered", [](ledger::State& s) { std::swap(s.Items[0], s.Items[2]); }, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::State state = threeItems();
    burialRecords records(state);
    c.change(state);
    EXPECT_EQ(records.item(c.asked), c.expected);
  }
  ledger::State state = threeItems();
  burialRecords records(state);
  ledger::Burial added;
  added.ID = 5;
  state.Burials.push_back(added);
  EXPECT_TRUE(records.burialExists(5)) << "a burial recorded past the index";
}

}  // namespace
}  // namespace yeld::lifecycle::internal
