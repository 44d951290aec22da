/*
 * Runs the whole menu on the test's own thread, with recording entries in place of the icon and
 * plain fields in place of the daemon. A test fills a Fixture, calls make to build and draw the
 * menu, then fires an entry's click and calls Step to have the queued work done. Results are read
 * back from the entries' titles and from the lists of balloons, started programs, restored ids and
 * pause changes. Changing a source field shows only after another refresh.
 */
#include "tray/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/native.h"

namespace yeld::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An entry that records what the menu made of it.
struct FakeItem : MenuItem, std::enable_shared_from_this<FakeItem> {
  std::string title, tooltip;
  bool enabled = true, visible = true, removed = false;
  std::vector<std::shared_ptr<FakeItem>> children;
  // Tests call this directly. Neither Disable nor Hide blocks it, so a test can fire an entry that
  // a user could not reach.
  std::function<void()> click;

  std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& t, const std::string& tip) override {
    auto c = std::make_shared<FakeItem>();
    c->title = t;
    c->tooltip = tip;
    children.push_back(c);
    return c;
  }
  void Disable() override { enabled = false; }
  void Hide() override { visible = false; }
  void Show() override { visible = true; }
  // The child stays in its parent's list with a mark, so pointers and handlers taken before a
  // refresh remain usable.
  void Remove() override { removed = true; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  void OnClick(std::function<void()> fn) override { click = std::move(fn); }

  // The titles of the children on show.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& c : children) {
      // Removed children are left out, hidden ones are not.
      if (!c->removed) out.push_back(c->title);
    }
    return out;
  }
  // Counts only children that were not removed, and gives null past the end. With one removed
  // child followed by A and B, row(1) is B.
  FakeItem* row(size_t i) const {
    size_t n = 0;
    for (const auto& c : children) {
      if (!c->removed && n++ == i) return c.get();
    }
    return nullptr;
  }
};

// A fixed zone keeps the expected times the same on every machine.
const Location kZone = Location::Fixed(0);
// Noon leaves twelve hours to either midnight, so a shift of an hour stays within the day and one
// of 13 hours crosses it.
const Time kNow = kZone.Date(2026, 7, 14, 12, 0);

// Sets just the three fields that a recent row is built from.
ledger::Burial burial(int64_t id, std::string path, Time at) {
  ledger::Burial b;
  b.ID = id;
  b.Path = std::move(path);
  b.BuriedAt = at;
  return b;
}

ledger::Item item(int64_t id, std::string path, Time at) {
  ledger::Item i;
  i.ID = id;
  i.Path = std::move(path);
  i.ExpiresAt = at;
  return i;
}

// A menu over fakes: its entries in `top` in the order made, its balloons, the programs it
// started and the ledger it reads.
struct Fixture {
  std::vector<std::shared_ptr<FakeItem>> top;
  std::vector<std::pair<std::string, std::string>> balloons;
  std::vector<std::vector<std::string>> started;
  std::string icon_tooltip;
  bool paused = false;
  // Records what was asked for and leaves paused alone, so a test plays the resident's part by
  // setting paused itself.
  std::vector<bool> set_paused;
  std::vector<ledger::Burial> recent;
  std::vector<ledger::Item> upcoming;
  // Fails the reads of recent, counts and upcoming together; paused and attention still answer.
  Error read_error;
  // Waiting decisions, then recovery alerts.
  std::pair<int, int> attention{0, 0};
  std::optional<std::string> newer;
  std::vector<int64_t> restored;
  // Handed back together with restore_error, whichever id is restored.
  lifecycle::GraveResult restore_result;
  Error restore_error;
  std::string language = "en";
  bool gui = true;
  // Declared last and so destroyed first, while the fields that its callbacks use still exist.
  std::unique_ptr<Menu> menu;

  // The callbacks hold this, so the fixture must not be moved afterwards. They read the fields at
  // each call, but gui is copied once and has to be set before. batch and log stay empty, which
  // takes the paths that do without them.
  Menu& make() {
    MenuUI ui;
    ui.addItem = [this](const std::string& t, const std::string& tip) {
      auto i = std::make_shared<FakeItem>();
      i->title = t;
      i->tooltip = tip;
      top.push_back(i);
      return i;
    };
    // Separators leave no trace in top, so they do not shift the positions used below.
    ui.addSeparator = [] {};
    ui.tooltip = [this](const std::string& t) { icon_tooltip = t; };
    ui.notify = [this](const std::string& t, const std::string& b) {
      balloons.emplace_back(t, b);
      return Error();
    };
    Source s;
    s.paused = [this]() -> Result<bool> { return paused; };
    s.set_paused = [this](bool p) {
      set_paused.push_back(p);
      return Error();
    };
    s.recent = [this]() -> Result<std::vector<ledger::Burial>> {
      if (read_error) return std::unexpected(read_error);
      return recent;
    };
    s.counts = [this](Time) -> Result<std::pair<int64_t, int64_t>> {
      if (read_error) return std::unexpected(read_error);
      // The numbers follow from the lists: items due first, burials second.
      return std::pair<int64_t, int64_t>{static_cast<int64_t>(upcoming.size()), static_cast<int64_t>(recent.size())};
    };
    s.upcoming = [this](Time) -> Result<std::vector<ledger::Item>> {
      if (read_error) return std::unexpected(read_error);
      return upcoming;
    };
    s.attention = [this]() -> Result<std::pair<int, int>> { return attention; };
    s.restore = [this](int64_t id) {
      restored.push_back(id);
      return std::pair{restore_result, restore_error};
    };
    s.newer_version = [this] { return newer; };
    s.open_directory = [] { return Error(); };
    s.now = [] { return kNow; };
    s.language = [this] { return i18n::Language(language); };
    s.zone = kZone;
    GuiAction g;
    g.path = "/opt/c/yeld-gui";
    g.enabled = gui;
    g.start = [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> run = {program};
      // One list per start, the program first and its arguments after it.
      run.insert(run.end(), args.begin(), args.end());
      started.push_back(run);
      return Error();
    };
    menu = std::make_unique<Menu>(ui, s, g);
    // The constructor draws no rows, so the first refresh is made here.
    menu->refresh();
    return *menu;
  }
  // The fixed entries, in the order the menu makes them.
  FakeItem& gui_entry() { return *top[0]; }
  // These positions repeat the order of addItem calls in the Menu constructor; an entry added
  // there shifts the ones after it. Position 8 is the data directory's entry.
  FakeItem& update() { return *top[1]; }
  FakeItem& radar() { return *top[2]; }
  FakeItem& status() { return *top[3]; }
  FakeItem& decisions() { return *top[4]; }
  FakeItem& recents() { return *top[5]; }
  FakeItem& upcomings() { return *top[6]; }
  FakeItem& pause() { return *top[7]; }
  FakeItem& quit() { return *top[9]; }
};

TEST(TrayMenu, RowsFollowTheLedger) {
  Fixture f;
  // Noon minus 3 hours plus 5 minutes is 09:05 today. Minus 50 hours is 10:00 two days back, which
  // is too far for a word and shows as 07-12.
  f.recent = {burial(7, "/home/u/work/report & notes.txt", kNow - 3h + 5min),
              burial(6, "/home/u/old_draft", kNow - 50h)};
  // The line break in the first name must come out as a blank. Noon plus 13 hours is 01:00 the
  // next day, hence "Tomorrow".
  f.upcoming = {item(1, "/home/u/tmp/a\nb", kNow - 1h), item(2, "/srv/x", kNow + 13h)};
  f.make();
  EXPECT_EQ(f.status().title, "Next 24 hours: 2 to bury · 2 in the graveyard");
  EXPECT_FALSE(f.status().enabled);
  EXPECT_EQ(f.icon_tooltip, "Cairnbox");
  const char mark = AcceleratorMark();
  const std::string doubled = std::string(2, mark);
  // The mark differs by platform, so the expected title is doubled with whatever mark applies
  // here, such as the & in the first name.
  const auto marked = [&](std::string s) {
    std::string out;
    for (char c : s) out += c == mark ? doubled : std::string(1, c);
    return out;
  };
  EXPECT_THAT(f.recents().rows(),
              ElementsAre(marked("Today 09:05   report & notes.txt  ·  work"), marked("07-12 10:00   old_draft  ·  u"),
                          "Open graveyard in window…"));
  // The tooltip is the path as it is, without the doubling done for titles.
  EXPECT_EQ(f.recents().row(0)->tooltip, "/home/u/work/report & notes.txt");
  EXPECT_THAT(f.upcomings().rows(), ElementsAre("Today 11:00   a b  ·  tmp", "Tomorrow 01:00   x  ·  srv",
                                                "Open upcoming in window…"));
  // A refresh replaces the rows; the entries that held them are gone.
  f.recent.clear();
  f.upcoming.clear();
  f.menu->refresh();
  EXPECT_THAT(f.recents().rows(), ElementsAre("No graveyard records", "Open graveyard in window…"));
  EXPECT_FALSE(f.recents().row(0)->enabled);
  EXPECT_THAT(f.upcomings().rows(), ElementsAre("No items expire within 24 hours", "Open upcoming in window…"));
}

TEST(TrayMenu, AFailedReadShowsInTheStatusLine) {
  Fixture f;
  f.read_error = Error("store.json: locked");
  f.make();
  // summary, recentRows and upcomingRows all fail here and write the status line in turn; the last
  // one stays.
  EXPECT_EQ(f.status().title, "Could not read upcoming items: store.json: locked");
  // Not even the row that opens the page is added after a failed read.
  EXPECT_TRUE(f.recents().rows().empty());
  EXPECT_TRUE(f.upcomings().rows().empty());
}

TEST(TrayMenu, ClickingARecentBurialResurrectsIt) {
  // A result of "resurrected" gives a balloon with path and warning, "skipped" gives none, and an
  // error gives the failure balloon. The third status text survives because fail writes it after
  // the refresh.
  struct Case {
    std::string action, error;
    std::vector<std::pair<std::string, std::string>> balloons;
    std::string status;
  } cases[] = {
      {"resurrected", "", {{"Resurrected", "/w/a.txt (renamed)"}}, "Next 24 hours: 0 to bury · 1 in the graveyard"},
      {"skipped", "", {}, "Next 24 hours: 0 to bury · 1 in the graveyard"},
      {"", "#7: grave missing", {{"Not completed", "#7: grave missing"}}, "Not completed: #7: grave missing"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.recent = {burial(7, "/w/a.txt", kNow - 1h)};
    f.restore_result.Action = c.action;
    f.restore_result.Path = "/w/a.txt";
    f.restore_result.Warning = "(renamed)";
    if (!c.error.empty()) f.restore_error = Error(c.error);
    f.make();
    f.recents().row(0)->click();
    // The click only queued the restore; this call runs it.
    EXPECT_TRUE(f.menu->Step(0ms));
    EXPECT_THAT(f.restored, ElementsAre(7)) << c.action;
    EXPECT_EQ(f.balloons, c.balloons) << c.action;
    EXPECT_EQ(f.status().title, c.status) << c.action;
  }
}

TEST(TrayMenu, ClicksOpenTheWindowAtTheirPages) {
  Fixture f;
  f.upcoming = {item(1, "/w/x", kNow + 1h)};
  f.attention = {2, 0};
  f.make();
  // A click alone starts nothing, so each one is followed by the Step that handles it.
  const auto clickAndStep = [&](FakeItem& e) {
    e.click();
    f.menu->Step(0ms);
  };
  clickAndStep(f.gui_entry());
  clickAndStep(f.radar());
  clickAndStep(f.decisions());
  clickAndStep(*f.upcomings().row(0));
  // With no burials, row 0 is the line saying so and row 1 opens the graveyard page.
  clickAndStep(*f.recents().row(1));
  f.menu->TriggerPage("graveyard");
  f.menu->Step(0ms);
  using V = std::vector<std::string>;
  EXPECT_THAT(f.started, ElementsAre(V{"/opt/c/yeld-gui"}, V{"/opt/c/yeld-gui", "--page", "radar"},
                                     V{"/opt/c/yeld-gui", "--page", "decisions"},
                                     V{"/opt/c/yeld-gui", "--page", "upcoming"},
                                     V{"/opt/c/yeld-gui", "--page", "graveyard"},
                                     V{"/opt/c/yeld-gui", "--page", "graveyard"}));
  // Two double-clicks while the first waits open the window once.
  f.started.clear();
  f.menu->TriggerOpenGUI();
  f.menu->TriggerOpenGUI();
  f.menu->Step(0ms);
  // The two requests shared one flag, so this second call finds nothing to do.
  f.menu->Step(0ms);
  EXPECT_EQ(f.started.size(), 1u);
}

TEST(TrayMenu, WithoutTheWindowProgramItsEntriesFail) {
  Fixture f;
  f.gui = false;
  f.recent = {burial(3, "/w/r", kNow - 1h)};
  f.upcoming = {item(1, "/w/x", kNow + 1h)};
  f.make();
  // The burial's own row is all there is, since addOpenPage adds nothing without the window
  // program.
  EXPECT_THAT(f.recents().rows().size(), 1u);  // no page entry
  EXPECT_THAT(f.upcomings().rows().size(), 1u);
  EXPECT_FALSE(f.upcomings().row(0)->enabled);
  EXPECT_FALSE(f.update().enabled);
  const std::string missing = "No usable yeld-gui.exe; place it beside yeldd.exe: /opt/c/yeld-gui. Run yeld doctor to check.";
  EXPECT_EQ(f.gui_entry().tooltip, missing);
  // This entry stays enabled; its click fails with the tooltip's text, which goes to both the
  // status line and the balloon.
  f.gui_entry().click();
  f.menu->Step(0ms);
  EXPECT_EQ(f.status().title, "Not completed: " + missing);
  ASSERT_EQ(f.balloons.size(), 1u);
  EXPECT_EQ(f.balloons[0].second, missing);
  EXPECT_TRUE(f.started.empty());
  // The resurrect rows still work.
  f.recents().row(0)->click();
  f.menu->Step(0ms);
  EXPECT_THAT(f.restored, ElementsAre(3));
}

TEST(TrayMenu, PauseFollowsTheMarker) {
  Fixture f;
  f.make();
  EXPECT_EQ(f.pause().title, "Pause");
  f.pause().click();
  f.menu->Step(0ms);
  EXPECT_THAT(f.set_paused, ElementsAre(true));
  // Only the resident's refresh, once it saw the marker, changes the entry.
  EXPECT_EQ(f.pause().title, "Pause");
  f.paused = true;
  f.menu->RequestRefresh();
  f.menu->Step(0ms);
  EXPECT_EQ(f.pause().title, "Resume");
  EXPECT_EQ(f.icon_tooltip, "Cairnbox (paused)");
  EXPECT_EQ(f.status().title, "Paused, nothing is buried · 0 in the graveyard");
  // With paused now true, the same entry asks for the opposite.
  f.pause().click();
  f.menu->Step(0ms);
  EXPECT_THAT(f.set_paused, ElementsAre(true, false));
}

TEST(TrayMenu, BadgeAndUpdateNotice) {
  // An empty title stands for a hidden badge. The first number is the sum: 1 waiting and 2
  // recovery show as 3.
  struct Case {
    int waiting, recovery;
    std::string lang, title;
  } cases[] = {
      {3, 0, "en", "Needs attention (3)"},
      {2, 1, "en", "⚠ Needs attention (3 · 1 recovery)"},
      {1, 0, "ja", "確認待ち (1)"},
      {1, 2, "zh-CN", "⚠ 待你决定 (3 · 含 2 项异常)"},
      {4, 0, "zh-TW", "待你決定 (4)"},
      {0, 0, "en", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.attention = {c.waiting, c.recovery};
    f.language = c.lang;
    f.make();
    EXPECT_EQ(f.decisions().visible, !c.title.empty()) << c.title;
    if (!c.title.empty()) {
      EXPECT_EQ(f.decisions().title, c.title);
    }
  }
  Fixture f;
  f.make();
  EXPECT_FALSE(f.update().visible);
  f.newer = "2.5.0";
  f.menu->refresh();
  EXPECT_TRUE(f.update().visible);
  EXPECT_EQ(f.update().title, "New version available: 2.5.0");
  // With no newer version reported, the next refresh hides the notice again.
  f.newer.reset();
  f.menu->refresh();
  EXPECT_FALSE(f.update().visible);
  // A change of language shows at the next refresh.
  f.language = "ja";
  f.menu->refresh();
  EXPECT_EQ(f.quit().title, i18n::Japanese.Text(i18n::TrayQuit));
}

TEST(TrayMenu, ReplacedRowsAndAFloodOfClicksDoNothingMore) {
  Fixture f;
  f.recent = {burial(5, "/w/a", kNow - 1h)};
  f.make();
  // Copied from a row that the next refresh replaces, as if the click had come just too late.
  auto old_click = f.recents().row(0)->click;
  f.menu->refresh();
  old_click();
  // The old handler queued nothing, so this call returns true with no work done.
  EXPECT_TRUE(f.menu->Step(0ms));
  EXPECT_TRUE(f.restored.empty());
  // Clicks beyond the room for row actions are dropped, not queued without end.
  for (int i = 0; i < 1000; ++i) f.recents().row(0)->click();
  // Of the 1000 clicks 16 were queued, and each Step runs one restore, so the loop ends at the
  // limit.
  while (f.restored.size() < 1000 && f.menu->Step(0ms)) {
    if (f.restored.size() >= Menu::kActionRoom) break;
  }
  // Further calls would run anything left over and push the count past the limit.
  for (int i = 0; i < 40; ++i) f.menu->Step(0ms);
  EXPECT_LE(f.restored.size(), Menu::kActionRoom);
  // Quit ends the task.
  f.quit().click();
  // The first call handles the quit and reports the end; the second finds the task already ended.
  EXPECT_FALSE(f.menu->Step(0ms));
  EXPECT_FALSE(f.menu->Step(0ms));
}

TEST(TrayMenuText, DayTimeRowTitleAndLabel) {
  // Tomorrow 23:59 is almost 36 hours after noon and yesterday 00:00 is 36 hours before it, yet
  // each is one calendar day away. Dates further off look the same in every language.
  struct Case {
    std::string lang;
    Time at;
    std::string want;
  } cases[] = {
      {"en", kZone.Date(2026, 7, 14, 9, 5), "Today 09:05"},
      {"en", kZone.Date(2026, 7, 15, 23, 59), "Tomorrow 23:59"},
      {"en", kZone.Date(2026, 7, 13, 0, 0), "Yesterday 00:00"},
      {"ja", kZone.Date(2026, 7, 12, 9, 5), "07-12 09:05"},
      {"zh-TW", kZone.Date(2026, 12, 1, 18, 0), "12-01 18:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(dayTime(c.lang, c.at, kNow, kZone), c.want);
  EXPECT_EQ(rowTitle("en", "/a/b/c.txt", kZone.Date(2026, 7, 14, 9, 5), kNow, kZone), "Today 09:05   c.txt  ·  b");
  // A bare name has no folder to show.
  EXPECT_EQ(rowTitle("en", "c.txt", kZone.Date(2026, 7, 14, 9, 5), kNow, kZone), "Today 09:05   c.txt");
  const std::string mark(1, AcceleratorMark());
  // "\r\n" gives two blanks, one for each character, and the tab gives one.
  EXPECT_EQ(label("a\r\nb\tc " + mark), "a  b c " + mark + mark);
}

}  // namespace
}  // namespace yeld::tray
