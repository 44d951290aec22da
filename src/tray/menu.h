// The tray's menu: a status line, the recent burials (a click resurrects one), the items due
// within 24 hours, a decisions badge, the update notice, and the everyday actions (open the
// window at a page, pause or resume, open the data directory, quit). The logic reaches the icon
// only through MenuItem and MenuUI, and the daemon only through Source, so that all of it runs
// with doubles; every change to the entries happens on the menu task (Run), one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/kept_helpers.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "i18n/language.h"
#include "i18n/native.h"
#include "timeutil/time.h"

namespace yeld::tray {

// One entry of the icon's menu.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void Disable() = 0;
  virtual void Hide() = 0;
  virtual void Remove() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Show() = 0;
  // Called for each click of the entry, on any thread; it must not wait.
  virtual void OnClick(std::function<void()> fn) = 0;
};

struct MenuUI {
  std::function<std::shared_ptr<MenuItem>(const std::string& title, const std::string& tooltip)> addItem;
  std::function<void()> addSeparator;
  std::function<void(const std::string& text)> tooltip;
  std::function<Error(const std::string& title, const std::string& body)> notify;
  // Runs fn so that the panel reads the menu as it was before or after, never halfway; may be
  // empty where the menu is read only while it is shown.
  std::function<void(const std::function<void()>& fn)> batch;
};

// Opening the window program yeld-gui, found beside the daemon.
struct GuiAction {
  std::string path;
  std::string title, tooltip;
  bool enabled = false;
  std::string detail;  // why it is not usable; may be empty
  std::function<Error(const std::string& program, const std::vector<std::string>& args)> start;

  void localize(const i18n::Language& lang);
  // The window at page; no page opens it as it opens by itself.
  Error openPage(const std::string& page) const;
};
// The action for the window program beside self (the daemon's own path); disabled with the
// error's text when self is an error.
GuiAction NewGuiAction(const Result<std::string>& self,
                       std::function<Error(const std::string&, const std::vector<std::string>&)> start);

// What the menu reads and changes.
struct Source {
  std::function<Result<bool>()> paused;
  std::function<Error(bool paused)> set_paused;
  std::function<Result<std::vector<ledger::Burial>>()> recent;
  std::function<Result<std::pair<int64_t, int64_t>>(Time now)> counts;
  std::function<Result<std::vector<ledger::Item>>(Time now)> upcoming;
  std::function<Result<std::pair<int, int>>()> attention;
  std::function<std::pair<lifecycle::GraveResult, Error>(int64_t id)> restore;
  // The newer release in the release-check cache, if any.
  std::function<std::optional<std::string>()> newer_version;
  std::function<Error()> open_directory;
  std::function<Time()> now;
  std::function<i18n::Language()> language;
  std::function<void(const std::string& line)> log;
  // The zone of the rows' times; the local zone when unset.
  std::optional<Location> zone;
};

// Menu-safe text: line breaks and tabs become blanks, and the platform's accelerator mark is
// doubled.
std::string label(std::string_view text);
// "Today 09:05", "Tomorrow 09:05", "Yesterday 09:05", else "07-14 09:05".
std::string dayTime(const i18n::Language& lang, Time t, Time now, const Location& zone);
// The day and time, three blanks, the base name, and "  ·  " with the folder's name.
std::string rowTitle(const i18n::Language& lang, std::string_view path, Time t, Time now, const Location& zone);
// The badge's title and tooltip for waiting decisions and recovery alerts.
std::pair<std::string, std::string> decisionsBadgeTitle(const i18n::Language& lang, int waiting, int recovery);
// The title of a row that opens the window at "graveyard" or "upcoming".
std::string pageTitle(const i18n::Language& lang, std::string_view page);

// The platform's accelerator mark in menu titles.
char AcceleratorMark();
// The window program's file name on this platform.
std::string GuiFileName();

class Menu {
 public:
  static constexpr size_t kActionRoom = 16;

  Menu(MenuUI ui, Source source, GuiAction gui);

  // Requests, from any thread; each waits for nothing. A request of a kind already pending is
  // merged into it; row actions beyond kActionRoom are dropped.
  void RequestRefresh();
  void TriggerOpenGUI();
  void TriggerPage(const std::string& page);
  void Quit();

  // The menu task: a refresh, then one event at a time until Quit. Returns when it ends.
  void Run();
  // One event, waiting at most wait: false once the task has ended. Run is refresh and Step in a
  // loop; tests drive it themselves.
  bool Step(std::chrono::milliseconds wait);
  void refresh();
  bool ended();

 private:
  // The rows and titles drawn again from the sources; refresh runs it as one batch.
  void redraw();
  enum class Kind { kAction, kPause, kDecisions, kRadar, kOpenGUI, kOpenData, kQuit };
  struct Event {
    Kind kind;
    std::function<Error()> action;
  };
  void push(Event e);
  void handle(const Event& e);
  void fail(const Error& err);
  void tell(i18n::Key title, const std::string& body);
  void localize();
  void showPaused(bool paused);
  std::string summary();
  void refreshUpdate();
  void refreshDecisions();
  Error recentRows();
  Error upcomingRows();
  void addInfo(MenuItem& parent, const std::string& text);
  void addOpenPage(MenuItem& parent, std::string_view page);
  void listen(MenuItem& item, std::function<Error()> action);
  std::string text(i18n::Key key) const;
  Location zone() const;

  // The helpers that the reads behind a refresh share their work with (the graves' looks, the
  // ledger's decoding), kept for as long as the menu is: each refresh wakes them rather than
  // starting threads of its own, and the resident's reads meanwhile use them too.
  fs::KeptHelpers helpers_;
  MenuUI ui_;
  Source src_;
  GuiAction gui_;
  i18n::Language language_ = i18n::English;
  std::shared_ptr<MenuItem> guiItem_, update_, radar_, status_, decisions_, recent_, upcoming_, pause_, open_, quit_;
  std::vector<std::shared_ptr<MenuItem>> rows_;
  // The rows' generation: a click of a row that a refresh replaced does nothing.
  std::atomic<uint64_t> generation_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  size_t actions_ = 0;
  bool refresh_ = false;
  bool activate_ = false;
  std::optional<std::string> page_;
  bool ended_ = false;
};

}  // namespace yeld::tray
