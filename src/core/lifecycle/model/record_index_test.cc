#include "core/lifecycle/model/record_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {
namespace {

fs::Identity Id(const std::string& volume, const std::string& file) {
  return fs::Identity{volume, 7, file};
}

// The answers of a plain pass over every record, as the ledger gives them.
std::vector<int> scan(const ledger::State& state, const std::string& path,
                      const fs::Identity* identity) {
  std::vector<int> out;
  for (std::size_t i = 0; i < state.Items.size(); ++i) {
    const ledger::Item& item = state.Items[i];
    if (!item.Kind.empty()) continue;
    if (pathcheck::SamePath(item.Path, path) ||
        (identity && item.Identity && *item.Identity == *identity)) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

class ItemIndexTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return pathutil::Join({root, rel}); }
  void item(int64_t id, const std::string& rel, std::optional<fs::Identity> identity,
            std::string kind = "", bool dir = false) {
    ledger::Item it;
    it.ID = id;
    it.Path = rel.empty() ? std::string() : P(rel);
    it.Identity = std::move(identity);
    it.Kind = std::move(kind);
    it.IsDir = dir;
    state.Items.push_back(std::move(it));
  }
  void expectSame(itemIndex& index) {
    const std::vector<std::string> paths = {P("a"), P("b"), P("dup"), P("d"), P("d/"),
                                            P("x/../a"), P("none"), P("moved"), P("newer")};
    const std::vector<fs::Identity> ids = {Id(vol, "1"), Id(vol, "2"), Id(vol, "9"),
                                           Id(vol, "11")};
    // Each question is asked as it is and with the keys worked out beforehand.
    for (const auto& path : paths) {
      EXPECT_EQ(index.pathRecords(path, nullptr), scan(state, path, nullptr)) << path;
      EXPECT_EQ(index.pathRecords(path, nullptr, itemIndex::keysOf(path, nullptr)),
                scan(state, path, nullptr))
          << path;
      for (const auto& id : ids) {
        EXPECT_EQ(index.pathRecords(path, &id), scan(state, path, &id)) << path << id.FileID;
        EXPECT_EQ(index.pathRecords(path, &id, itemIndex::keysOf(path, &id)),
                  scan(state, path, &id))
            << path << id.FileID;
      }
      auto want = state.FindPath(path);
      for (bool keyed : {false, true}) {
        auto got = keyed ? index.findPath(path, itemIndex::keysOf(path, nullptr))
                         : index.findPath(path);
        ASSERT_EQ(bool(got), bool(want)) << path;
        if (want) {
          EXPECT_EQ(*got, *want) << path;
        } else {
          EXPECT_EQ(got.error().Message(), want.error().Message());
        }
      }
    }
    for (const auto& id : ids) {
      EXPECT_EQ(index.findIdentity(id), state.FindIdentity(id));
      EXPECT_EQ(index.findIdentity(id, itemIndex::keysOf(root, &id)), state.FindIdentity(id));
    }
  }

  std::string root = pathutil::IsSeparator('\\') ? "C:\\w" : "/w";
  std::string vol = pathutil::IsSeparator('\\') ? "C:\\" : "/";
  ledger::State state;
};

TEST_F(ItemIndexTest, AnswersAsAPassOverEveryRecordWhileRecordsChange) {
  item(1, "a", Id(vol, "1"));
  item(2, "b", Id(vol, "2"));
  item(3, "dup", std::nullopt);
  item(4, "dup", Id(vol, "4"));
  item(5, "d", Id(vol, "5"), "", true);
  item(6, "a", Id(vol, "6"), "container");  // not a path record
  item(7, "c", Id(vol, "1"));               // the identity of #1 again
  // The first questions of an index are answered by a pass of its own, the later ones by the
  // index: both answer as the ledger does, from the first question on and from the last.
  for (int asked = 0; asked < 12; ++asked) {
    itemIndex warmed(state);
    for (int i = 0; i < asked; ++i) (void)warmed.findIdentity(Id(vol, "none"));
    expectSame(warmed);
  }
  itemIndex index(state);
  expectSame(index);

  // A record that moves, one that is added, then one that goes.
  state.Items[1].Path = P("moved");
  index.note(1);
  item(8, "none", Id(vol, "9"));
  index.note(static_cast<int>(state.Items.size()) - 1);
  expectSame(index);
  // The added record moves and gets a new identity before the next question.
  item(10, "new", Id(vol, "10"));
  index.note(static_cast<int>(state.Items.size()) - 1);
  state.Items.back().Path = P("newer");
  state.Items.back().Identity = Id(vol, "11");
  index.note(static_cast<int>(state.Items.size()) - 1);
  expectSame(index);
  // Records noted with the keys they were asked by: a new one, and one that moves.
  item(11, "keyed", Id(vol, "12"));
  const fs::Identity twelve = Id(vol, "12");
  index.note(static_cast<int>(state.Items.size()) - 1, itemIndex::keysOf(P("keyed"), &twelve));
  state.Items[0].Path = P("moved/again");
  index.note(0, itemIndex::keysOf(P("moved/again"), &*state.Items[0].Identity));
  expectSame(index);
  EXPECT_EQ(index.findIdentity(twelve), static_cast<int>(state.Items.size()) - 1);
  EXPECT_EQ(index.pathRecords(P("moved/again"), nullptr), std::vector<int>{0});
  state.Items.erase(state.Items.begin());
  index.removed();
  expectSame(index);
  // Removed and appended again before the next question: the count alone cannot tell.
  state.Items.erase(state.Items.begin() + 2);
  item(9, "b", Id(vol, "2"));
  index.removed();
  expectSame(index);
}

// Records filed one by one far past the room first made for them, many under a path or an
// identity that others share: the table grows and its chains lengthen, and every answer stays
// the pass's.
TEST_F(ItemIndexTest, AnswersStayThePasssAsTheIndexOutgrowsItsRoom) {
  item(1, "r0", Id(vol, "f0"));
  state.Items.shrink_to_fit();
  itemIndex index(state);
  // Past the first questions, which a pass answers.
  for (int i = 0; i < 9; ++i) (void)index.findIdentity(Id(vol, "none"));
  constexpr int kRecords = 600;
  for (int i = 1; i < kRecords; ++i) {
    // Every third record shares a path with an earlier one, every fifth an identity.
    const std::string rel = fmt::format("r{}", i % 3 == 0 ? i / 3 : i);
    item(i + 1, rel, Id(vol, fmt::format("f{}", i % 5 == 0 ? i / 5 : i)));
    const fs::Identity& id = *state.Items.back().Identity;
    if (i % 2 == 0) {
      index.note(i, itemIndex::keysOf(P(rel), &id));
    } else {
      index.note(i);
    }
  }
  for (int i = 0; i < kRecords + 5; ++i) {
    const std::string path = P(fmt::format("r{}", i));
    const fs::Identity id = Id(vol, fmt::format("f{}", i));
    ASSERT_EQ(index.pathRecords(path, &id), scan(state, path, &id)) << i;
    ASSERT_EQ(index.pathRecords(path, nullptr), scan(state, path, nullptr)) << i;
    ASSERT_EQ(index.findIdentity(id), state.FindIdentity(id)) << i;
  }
}

}  // namespace
}  // namespace yeld::lifecycle::internal
