/*
 * Checks the tray's tree of entries: adding under a parent, editing, removing and asking which
 * click would run. One tree of a submenu, its row and a separator is built once, then a list of
 * cases changes it step by step. Every case therefore starts from what the ones before it left,
 * and their order matters.
 */
#include "tray/entries.h"

#include <gtest/gtest.h>

namespace yeld::tray {
namespace {

// A click reaches an entry only while it and every entry above it are on show and enabled; a
// removed entry takes its submenu with it.
TEST(EntriesTest, OnlyWhatTheUserCouldClickIsClicked) {
  Entries e;
  int clicks = 0;
  const int32_t recent = e.Add(0, "Recently buried", false);
  const int32_t row = e.Add(recent, "a.txt", false);
  const int32_t line = e.Add(0, "", true);
  ASSERT_GT(row, 0);
  EXPECT_EQ(e.Add(999, "orphan", false), -1);
  for (int32_t id : {row, line, recent}) e.Edit(id, [&](Entry& n) {
    n.click = [&] { ++clicks; };
    return false;
  });
  const struct {
    const char* what;
    std::function<void()> change;
    int32_t id;
    bool exists, clickable;
  } cases[] = {
      {"a row on show", [] {}, row, true, true},
      {"a separator", [] {}, line, true, false},
      {"no such entry", [] {}, 4242, false, false},
      {"its submenu hidden", [&] { e.Edit(recent, [](Entry& n) { return std::exchange(n.visible, false); }); }, row, true, false},
      {"its submenu disabled",
       [&] {
         // Shown again first, because the case before left the submenu hidden; now only the
         // disabling can stop the click.
         e.Edit(recent, [](Entry& n) {
           n.visible = true;
           return std::exchange(n.enabled, false);
         });
       },
       row, true, false},
      {"the row removed with its submenu", [&] { e.Remove(recent); }, row, false, false},
  };
  for (const auto& c : cases) {
    c.change();
    auto [exists, fn] = e.Clickable(c.id);
    EXPECT_EQ(exists, c.exists) << c.what;
    EXPECT_EQ(static_cast<bool>(fn), c.clickable) << c.what;
  }
  EXPECT_EQ(e.Find(recent), nullptr);
  // The removed submenu is also gone from the root's list of children.
  EXPECT_TRUE(e.At(0).children == std::vector<int32_t>{line});
  EXPECT_FALSE(e.Remove(0)) << "the root stays";
}

}  // namespace
}  // namespace yeld::tray
