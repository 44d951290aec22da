/*
 * Keeps the tray's menu in step with the ledger and turns clicks into work on the thread that
 * calls Step. Clicks and requests only leave an event or a flag under mu_ and wake that thread;
 * Step takes one at a time and runs it with mu_ released. A refresh writes the titles again,
 * removes the old rows and builds new ones from Source, while generation_ makes clicks on removed
 * rows fall away. A failed event ends in the status line, which the next refresh overwrites.
 */
#include "tray/menu.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "i18n/format.h"
#include "pathutil/pathutil.h"

namespace yeld::tray {

namespace {

using namespace std::chrono_literals;

// The views point into string literals, so they stay valid while the program runs. badge takes one
// number, the total; badge_recovery takes two, the total and then the recovery count, and a new
// language must keep that order.
struct Texts {
  std::string_view badge, badge_recovery, badge_tip, graveyard_page, upcoming_page;
};

const Texts& textsFor(const i18n::Language& lang) {
  static const Texts ja{"確認待ち (%d)", "⚠ 確認待ち (%d · 異常 %d 件)",
                        "「確認待ち」を開いて承認・大容量ファイル・復元異常を確認", "ウィンドウで墓地を開く →",
                        "ウィンドウで期限間近を見る →"};
  static const Texts zhCN{"待你决定 (%d)", "⚠ 待你决定 (%d · 含 %d 项异常)", "打开「待你决定」处理审批、超大文件或恢复异常",
                          "在窗口中打开墓地 →", "在窗口中查看即将下葬 →"};
  static const Texts zhTW{"待你決定 (%d)", "⚠ 待你決定 (%d · 含 %d 項異常)", "開啟「待你決定」處理核准、大型檔案或復原異常",
                          "在視窗中開啟墓地 →", "在視窗中檢視即將下葬 →"};
  static const Texts en{"Needs attention (%d)", "⚠ Needs attention (%d · %d recovery)",
                        "Open Decisions to review pending items and recovery alerts", "Open graveyard in window…",
                        "Open upcoming in window…"};
  if (lang.str() == "ja") return ja;
  if (lang.str() == "zh-CN") return zhCN;
  if (lang.str() == "zh-TW") return zhTW;
  return en;
}

i18n::Language supported(const i18n::Language& lang) { return i18n::IsSupported(lang) ? lang : i18n::English; }

// The cast matters: std::isspace is undefined for a negative char, and UTF-8 bytes beyond ASCII
// are negative where char is signed.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string label(std::string_view text) {
  const char mark = AcceleratorMark();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      out += ' ';
    } else {
      // With '&' as the mark, "a&b" goes out as "a&&b".
      if (c == mark) out += c;
      out += c;
    }
  }
  return out;
}

std::string dayTime(const i18n::Language& lang, Time t, Time now, const Location& zone) {
  // Calendar days in zone are compared, not the hours between: seen from 23:59, a time two minutes
  // later is already tomorrow.
  const Civil row = zone.CivilOf(t), today = zone.CivilOf(now);
  const std::string hm = fmt::format("{:02}:{:02}", row.hour, row.minute);
  const Time a = zone.Date(row.year, row.month, row.day), b = zone.Date(today.year, today.month, today.day);
  // Whole days, the nearest (a half away from zero), so that days of 23 or 25 hours count as one.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(a - b).count();
  // A day of 23 hours has 82800 seconds: (82800 + 43200) / 86400 gives 1, where plain division
  // gives 0. Negative spans are negated first because integer division cuts toward zero, and
  // (-82800 + 43200) / 86400 would give 0 instead of -1.
  const int64_t rounded = seconds >= 0 ? (seconds + 43200) / 86400 : -((-seconds + 43200) / 86400);
  const i18n::Language l = supported(lang);
  if (rounded == 0) return i18n::Sprintf(l.Text(i18n::TrayTodayAt), hm);
  if (rounded == 1) return i18n::Sprintf(l.Text(i18n::TrayTomorrowAt), hm);
  if (rounded == -1) return i18n::Sprintf(l.Text(i18n::TrayYesterdayAt), hm);
  return fmt::format("{:02}-{:02} {}", row.month, row.day, hm);
}

std::string rowTitle(const i18n::Language& lang, std::string_view path, Time t, Time now, const Location& zone) {
  std::string out = dayTime(lang, t, now, zone);
  out += "   ";
  out += pathutil::Base(path);
  const std::string folder = pathutil::Dir(path);
  // The folder part is left out for a bare file name, whose folder is ".", and for a path that is
  // its own folder, such as a root.
  if (folder != "." && folder != path) {
    out += "  \u00B7  ";
    out += pathutil::Base(folder);
  }
  return out;
}

std::pair<std::string, std::string> decisionsBadgeTitle(const i18n::Language& lang, int waiting, int recovery) {
  const Texts& t = textsFor(lang);
  // The first number includes the recovery alerts: 2 waiting and 1 recovery show as 3, 1 of them
  // recovery.
  const int total = waiting + recovery;
  if (recovery <= 0) return {i18n::Sprintf(t.badge, total), std::string(t.badge_tip)};
  return {i18n::Sprintf(t.badge_recovery, total, recovery), std::string(t.badge_tip)};
}

std::string pageTitle(const i18n::Language& lang, std::string_view page) {
  const Texts& t = textsFor(lang);
  return std::string(page == "graveyard" ? t.graveyard_page : t.upcoming_page);
}

// The file is looked up once, here. A program put in place later is noticed only when a new action
// is made.
GuiAction NewGuiAction(const Result<std::string>& self,
                       std::function<Error(const std::string&, const std::vector<std::string>&)> start) {
  GuiAction g;
  g.start = std::move(start);
  if (!self) {
    g.detail = self.error().Message();
    return g;
  }
  g.path = pathutil::Join({pathutil::Dir(*self), GuiFileName()});
  std::error_code ec;
  const auto st = std::filesystem::status(g.path, ec);
  // A missing file leaves detail empty and the action disabled; other errors keep their text for
  // the tooltip.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    g.detail = fmt::format("stat {}: {}", g.path, ec.message());
  } else {
    g.enabled = std::filesystem::exists(st) && !std::filesystem::is_directory(st);
  }
  return g;
}

void GuiAction::localize(const i18n::Language& lang) {
  title = lang.Text(i18n::TrayOpenGUI);
  if (enabled) {
    tooltip = path;
    return;
  }
  // This text is also the error that openPage returns while disabled, so localize must run before
  // openPage; the Menu constructor sees to that.
  tooltip = i18n::Sprintf(lang.Text(i18n::TrayMissingGUI), path);
  if (!detail.empty()) tooltip += fmt::format(" ({})", detail);
}

Error GuiAction::openPage(const std::string& page) const {
  if (!enabled) return Error(tooltip);
  std::vector<std::string> args;
  if (!page.empty()) args = {"--page", page};
  return start(path, args);
}

// Entries appear in the order they are added, with empty titles until localize at the end. The
// rows need a refresh to be drawn. The click handlers hold this, so the menu must stay at its
// address for as long as clicks can arrive.
Menu::Menu(MenuUI ui, Source source, GuiAction gui) : ui_(std::move(ui)), src_(std::move(source)), gui_(std::move(gui)) {
  guiItem_ = ui_.addItem("", "");
  update_ = ui_.addItem("", "");
  update_->Hide();
  if (!gui_.enabled) update_->Disable();
  radar_ = ui_.addItem("", "");
  status_ = ui_.addItem("", "");
  status_->Disable();
  decisions_ = ui_.addItem("", "");
  decisions_->Hide();
  ui_.addSeparator();
  recent_ = ui_.addItem("", "");
  upcoming_ = ui_.addItem("", "");
  ui_.addSeparator();
  pause_ = ui_.addItem("", "");
  open_ = ui_.addItem("", "");
  ui_.addSeparator();
  quit_ = ui_.addItem("", "");
  // A click only queues the kind of work. The action is null because handle calls it for kAction
  // alone.
  const auto on = [this](const std::shared_ptr<MenuItem>& item, Kind kind) {
    item->OnClick([this, kind] { push(Event{kind, nullptr}); });
  };
  on(guiItem_, Kind::kOpenGUI);
  on(update_, Kind::kOpenGUI);
  on(radar_, Kind::kRadar);
  on(decisions_, Kind::kDecisions);
  on(pause_, Kind::kPause);
  on(open_, Kind::kOpenData);
  on(quit_, Kind::kQuit);
  localize();
}

std::string Menu::text(i18n::Key key) const { return supported(language_).Text(key); }

Location Menu::zone() const { return src_.zone ? *src_.zone : Location::Local(); }

// At most 16 row actions wait, and another kind is taken only while fewer than 32 events wait in
// all, so the queue never exceeds 48.
void Menu::push(Event e) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (e.kind == Kind::kAction) {
      if (actions_ >= kActionRoom) return;
      ++actions_;
    } else if (events_.size() >= kActionRoom * 2) {
      return;  // a flood of clicks: the ones on hold already do what these would
    }
    events_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void Menu::RequestRefresh() {
  {
    std::lock_guard lock(mu_);
    // A flag rather than an event: ten requests before the next Step make one refresh.
    refresh_ = true;
  }
  cv_.notify_one();
}

void Menu::TriggerOpenGUI() {
  {
    std::lock_guard lock(mu_);
    activate_ = true;
  }
  cv_.notify_one();
}

void Menu::TriggerPage(const std::string& page) {
  if (page.empty()) return;
  {
    std::lock_guard lock(mu_);
    // The first page waiting is kept; another request, even for a different page, is dropped until
    // Step has taken it.
    if (page_) return;
    page_ = page;
  }
  cv_.notify_one();
}

void Menu::Quit() { push(Event{Kind::kQuit, nullptr}); }

bool Menu::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void Menu::Run() {
  refresh();
  // The wait is only an upper limit: events and requests end it early, and one that runs out
  // returns true and starts over.
  while (Step(std::chrono::hours(24))) {
  }
}

// Clicks go first, then opening the window, then a page, then a refresh. What is not taken stays
// pending, and the next call finds it without waiting.
bool Menu::Step(std::chrono::milliseconds wait) {
  std::optional<Event> event;
  bool refresh = false, activate = false;
  std::optional<std::string> page;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return ended_ || !events_.empty() || refresh_ || activate_ || page_; });
    if (ended_) return false;
    if (!events_.empty()) {
      event = std::move(events_.front());
      events_.pop_front();
      // Counted down when taken, not when done, so the limit covers only actions still waiting.
      if (event->kind == Kind::kAction) --actions_;
    } else if (activate_) {
      activate = std::exchange(activate_, false);
    } else if (page_) {
      page = std::exchange(page_, std::nullopt);
    } else if (refresh_) {
      refresh = std::exchange(refresh_, false);
    } else {
      return true;
    }
  }
  // mu_ must be free here: handle locks it for kQuit and ended locks it below, and a std::mutex
  // cannot be locked twice by one thread. It also lets clicks queue up while the work runs.
  if (event) {
    handle(*event);
  } else if (activate) {
    if (Error err = gui_.openPage("")) fail(err);
  } else if (page) {
    if (Error err = gui_.openPage(*page)) fail(err);
  } else if (refresh) {
    this->refresh();
  }
  return !ended();
}

void Menu::handle(const Event& e) {
  Error err;
  switch (e.kind) {
    case Kind::kAction:
      err = e.action();
      // This comes before fail, since redraw writes the status line anew and would wipe out the
      // failure text.
      refresh();
      break;
    case Kind::kPause: {
      // No refresh here: the marker wakes the resident, whose step asks for one.
      auto paused = src_.paused();
      // The state is read at this moment rather than taken from the drawn title, which may be
      // older.
      err = paused ? src_.set_paused(!*paused) : paused.error();
      break;
    }
    case Kind::kDecisions: err = gui_.openPage("decisions"); break;
    case Kind::kRadar: err = gui_.openPage("radar"); break;
    case Kind::kOpenGUI: err = gui_.openPage(""); break;
    case Kind::kOpenData: err = src_.open_directory(); break;
    case Kind::kQuit: {
      std::lock_guard lock(mu_);
      ended_ = true;
      events_.clear();
      // Clicks on the rows still on show now fail the check in listen.
      ++generation_;
      return;
    }
  }
  if (err) fail(err);
}

void Menu::fail(const Error& err) {
  status_->SetTitle(label(i18n::Sprintf(text(i18n::TrayIncomplete), err.Message())));
  if (src_.log) src_.log("tray: " + err.Message());
  tell(i18n::TrayNotCompleted, err.Message());
}

void Menu::tell(i18n::Key title, const std::string& body) {
  if (ui_.notify) (void)ui_.notify(text(title), body);
}

void Menu::localize() {
  language_ = supported(src_.language ? src_.language() : i18n::English);
  gui_.localize(language_);
  guiItem_->SetTitle(label(gui_.title));
  guiItem_->SetTooltip(gui_.tooltip);
  radar_->SetTitle(label(text(i18n::TraySpaceRadar)));
  radar_->SetTooltip(gui_.enabled ? text(i18n::TraySpaceRadarHint) : gui_.tooltip);
  recent_->SetTitle(label(text(i18n::TrayRecent)));
  recent_->SetTooltip(text(i18n::TrayRecentHint));
  upcoming_->SetTitle(label(text(i18n::TrayUpcoming)));
  pause_->SetTooltip(text(i18n::TrayPauseHint));
  open_->SetTitle(label(text(i18n::TrayOpenData)));
  quit_->SetTitle(label(text(i18n::TrayQuit)));
  quit_->SetTooltip(text(i18n::TrayQuitHint));
  // A starting value until summary reads the real state; if that read fails, the entry keeps this
  // title.
  showPaused(false);
}

void Menu::showPaused(bool paused) {
  pause_->SetTitle(label(text(paused ? i18n::TrayResume : i18n::TrayPause)));
  if (ui_.tooltip) ui_.tooltip(text(paused ? i18n::TrayPausedTooltip : i18n::TrayAppName));
}

// Besides returning the status text, this sets the pause entry and the icon's tooltip, so it has
// to run after localize.
std::string Menu::summary() {
  auto paused = src_.paused();
  if (!paused) return paused.error().Message();
  showPaused(*paused);
  auto counts = src_.counts(src_.now());
  if (!counts) return i18n::Sprintf(text(i18n::TrayReadGravesFailed), counts.error().Message());
  // The pair holds the items due and then the burials; while paused only the second is shown.
  if (*paused) return i18n::Sprintf(text(i18n::TraySummaryPaused), counts->second);
  return i18n::Sprintf(text(i18n::TraySummary), counts->first, counts->second);
}

void Menu::refreshUpdate() {
  std::optional<std::string> newer = src_.newer_version ? src_.newer_version() : std::nullopt;
  if (!newer) {
    update_->Hide();
    return;
  }
  update_->SetTitle(label(i18n::Sprintf(text(i18n::TrayUpdateAvailable), *newer)));
  update_->SetTooltip(gui_.tooltip);
  update_->Show();
}

void Menu::refreshDecisions() {
  auto counts = src_.attention();
  // A failed read hides the badge just as a count of zero does.
  if (!counts || counts->first + counts->second == 0) {
    decisions_->Hide();
    return;
  }
  auto [title, tip] = decisionsBadgeTitle(language_, counts->first, counts->second);
  decisions_->SetTitle(label(title));
  decisions_->SetTooltip(tip);
  decisions_->Show();
}

void Menu::refresh() {
  if (ui_.batch) {
    ui_.batch([this] { redraw(); });
  } else {
    redraw();
  }
}

void Menu::redraw() {
  // First, because the titles and rows below are written in language_.
  localize();
  refreshUpdate();
  refreshDecisions();
  // Raised before the old rows go, so that a click arriving in between no longer matches; the new
  // rows record the new number.
  ++generation_;
  for (auto& row : rows_) row->Remove();
  rows_.clear();
  status_->SetTitle(label(summary()));
  if (Error err = recentRows()) {
    status_->SetTitle(label(i18n::Sprintf(text(i18n::TrayReadGravesFailed), err.Message())));
  }
  // When both reads fail, this later write is the one that stays in the status line.
  if (Error err = upcomingRows()) {
    status_->SetTitle(label(i18n::Sprintf(text(i18n::TrayReadUpcomingFailed), err.Message())));
  }
}

// The generation is compared when the click arrives, not when the action runs: an action already
// queued is still carried out after a refresh.
void Menu::listen(MenuItem& item, std::function<Error()> action) {
  const uint64_t gen = generation_.load();
  item.OnClick([this, gen, action = std::move(action)] {
    if (generation_.load() == gen) push(Event{Kind::kAction, action});
  });
}

void Menu::addInfo(MenuItem& parent, const std::string& info) {
  auto row = parent.AddSubMenuItem(label(info), "");
  row->Disable();
  rows_.push_back(row);
}

void Menu::addOpenPage(MenuItem& parent, std::string_view page) {
  if (!gui_.enabled) return;
  auto row = parent.AddSubMenuItem(label(pageTitle(language_, page)), gui_.tooltip);
  rows_.push_back(row);
  listen(*row, [this, p = std::string(page)] { return gui_.openPage(p); });
}

Error Menu::recentRows() {
  auto burials = src_.recent();
  // On an error no row is added, not even the one that opens the page.
  if (!burials) return burials.error();
  if (burials->empty()) addInfo(*recent_, text(i18n::TrayNoGraves));
  // Read once, so that all rows agree on which day is today.
  const Time now = src_.now();
  for (const ledger::Burial& b : *burials) {
    auto row = recent_->AddSubMenuItem(label(rowTitle(language_, b.Path, b.BuriedAt, now, zone())), b.Path);
    rows_.push_back(row);
    // The id is copied because the list is gone by the time of a click.
    listen(*row, [this, id = b.ID]() -> Error {
      auto [result, err] = src_.restore(id);
      // Without a warning the joined text ends in a blank, which trimmed takes off.
      if (result.Action == "resurrected") tell(i18n::TrayResurrected, trimmed(result.Path + " " + result.Warning));
      return err;
    });
  }
  addOpenPage(*recent_, "graveyard");
  return Error();
}

Error Menu::upcomingRows() {
  const Time now = src_.now();
  auto items = src_.upcoming(now);
  if (!items) return items.error();
  if (items->empty()) addInfo(*upcoming_, text(i18n::TrayNoUpcoming));
  for (const ledger::Item& i : *items) {
    auto row = upcoming_->AddSubMenuItem(label(rowTitle(language_, i.Path, i.ExpiresAt, now, zone())), i.Path);
    rows_.push_back(row);
    if (gui_.enabled) {
      // A click changes nothing about the item; it opens the window at the list.
      listen(*row, [this] { return gui_.openPage("upcoming"); });
    } else {
      row->Disable();
    }
  }
  addOpenPage(*upcoming_, "upcoming");
  return Error();
}

}  // namespace yeld::tray
