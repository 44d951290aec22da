/*
 * Runs the resident daemon together with a tray icon, or plainly through daemon::Serve when no
 * backend can be made. Run keeps the backend's loop on the calling thread and starts three tasks
 * from its setup callback: the resident, the menu and the watch on the configuration that shows or
 * hides the icon. They share one cancellable context, and the end of the resident or of the menu
 * stops the loop. Run then cancels, joins the tasks and only afterwards takes down what they use.
 * Notifications become balloons, and the last page is kept for a click.
 */
#include "tray/tray.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/daemon.h"
#include "app/instance.h"
#include "config/config.h"
#include "daemon/alerts.h"
#include "daemon/watcher.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "tray/views.h"
#include "update/release.h"
#include "update/version.h"

#ifndef YELD_VERSION
// Used when the build defines no version; it is what the cached release is compared with.
#define YELD_VERSION "0.0.0"
#endif

namespace yeld::tray {

namespace {

using namespace std::chrono_literals;

// Compares byte by byte. The casts matter because std::tolower is undefined for negative char
// values.
bool sameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Starts a program without waiting for it; its end is collected in the background.
Error startProgram(const std::string& program, const std::vector<std::string>& args) {
  auto proc = app::platform::StartDetached(program, args);
  if (!proc) return proc.error();
  // The process handle moves into the detached thread, which waits up to 365 days for the end, so
  // the caller gets its answer as soon as the start succeeded.
  std::thread([p = std::move(*proc)]() mutable { (void)p->Wait(std::chrono::hours(24 * 365)); }).detach();
  return Error();
}

}  // namespace

std::string normalizeNotificationPage(std::string_view page) {
  std::string p;
  for (char c : page) p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A blank page has to leave here, as the substr below needs a first character. For " Upcoming\n"
  // first is 1 and the last is 8, which gives length 8 and "upcoming".
  const auto first = p.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  p = p.substr(first, p.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (p == "settings" || p == "upcoming" || p == "decisions" || p == "graveyard") return p;
  return "";
}

Error TrayNotifier::Notify(const notify::Notification& n) {
  {
    std::lock_guard lock(mu_);
    // The page is set before the balloon appears, so a quick click already finds it. The lock is
    // released before balloon_ runs, so LatestPage is not held up by it.
    page_ = normalizeNotificationPage(n.Page);
  }
  Error err = balloon_(n.Title, n.Body);
  if (err) {
    std::lock_guard lock(mu_);
    // No balloon was shown, so no page is left for a click to open.
    page_.clear();
  }
  return err;
}

std::string TrayNotifier::LatestPage() {
  std::lock_guard lock(mu_);
  return page_;
}

Error SetPaused(const std::string& data_dir, bool paused) { return app::SetPaused(data_dir, paused); }

void followVisibility(const Context& ctx, const std::function<Error(bool)>& set_visible, daemon::Log& log) {
  const procrun::Env& env = procrun::ProcessEnv();
  auto path = config::Path(env);
  if (!path) {
    log.Line("tray visibility: " + path.error().Message());
    return;
  }
  // Rereads the whole configuration each time. A load error takes the place of the call to
  // set_visible, so the icon stays as it was.
  const auto apply = [&] {
    config::Loaded loaded = config::Load(env);
    Error err = loaded.err ? loaded.err : set_visible(loaded.Config.UI.Tray);
    if (err) log.Line("tray visibility: " + err.Message());
  };
  auto watcher = daemon::NewWatcher();
  if (!watcher) {
    // Without a watcher the setting is applied once, and later changes are not followed.
    apply();
    log.Line("tray visibility: " + watcher.error().Message());
    return;
  }
  // The folder is watched instead of the file, so a file created later or replaced by a rename is
  // noticed too. That is why the folder is created first.
  const std::string folder = pathutil::Dir(*path), name = pathutil::Base(*path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) log.Line(fmt::format("tray visibility: create {}: {}", folder, ec.message()));
  if (Error err = (*watcher)->Add(folder)) log.Line("tray visibility: " + err.Message());
  // Applied after the watch is added: a change made between the two steps would otherwise be
  // missed.
  apply();
  while (!ctx.Done()) {
    // The short wait lets the loop notice the end of ctx, which Run relies on when it joins this
    // task.
    auto events = (*watcher)->Next(500ms);
    if (!events) {
      log.Line("tray visibility: " + events.error().Message());
      // Changes may have gone unseen while the watch failed, so the setting is read again.
      apply();
      std::this_thread::sleep_for(500ms);  // a watch that keeps failing is not a busy loop
      continue;
    }
    const auto touches = [&](const std::vector<daemon::ChangeEvent>& batch) {
      for (const auto& ev : batch) {
        // After an overflow the names of the changed files are not known, so it counts as a change
        // of the configuration.
        if (ev.overflow || sameNameFolded(ev.name, name)) return true;
      }
      return false;
    };
    if (!touches(*events)) continue;
    // An editor or a script may truncate the file before writing it: read it once the writes
    // have been quiet for a moment (at most two seconds after the first), never half-written.
    const auto first = std::chrono::steady_clock::now();
    while (!ctx.Done() && std::chrono::steady_clock::now() - first < 2s) {
      auto more = (*watcher)->Next(300ms);
      if (!more || !touches(*more)) break;
    }
    apply();
  }
  (void)(*watcher)->Close();
}

Error Run(const lifecycle::Service& service, daemon::Log& log, daemon::ResidentOptions& options, const Context& ctx,
          const std::function<void(daemon::Resident*)>& running) {
  auto backend = NewBackend();
  if (!backend) {
    log.Line("tray: " + backend.error().Message() + "; the daemon runs without an icon");
    return daemon::Serve(service, log, options, ctx, running);
  }
  Backend& ui = **backend;
  // Empty until the menu exists, so a change reported by the resident before that is dropped
  // without harm to the callback.
  std::atomic<Menu*> menu_in_force{nullptr};
  options.changed = [&menu_in_force] {
    if (Menu* m = menu_in_force.load()) m->RequestRefresh();
  };
  auto made = daemon::Resident::New(service, log, options);
  if (!made) return made.error();
  // No resident and no error: there is nothing to run, which counts as success.
  if (!*made) return Error();
  daemon::Resident& resident = **made;
  if (running) running(&resident);

  auto notifier = std::make_shared<TrayNotifier>(
      [&ui](const std::string& title, const std::string& body) { return ui.ShowBalloon(title, body); });
  notify::SetNotifier(notifier);

  auto [lifetime, cancel] = Context::WithCancel(ctx);
  // The source callbacks below hold references to views and resident, so both must outlive the
  // menu task; the joins further down see to that.
  Views views(resident, daemon::NotificationSources(resident.service()));
  const std::string home = resident.service().Store.Home;
  Source src;
  src.paused = [home] { return app::Paused(home); };
  src.set_paused = [home](bool paused) { return SetPaused(home, paused); };
  src.recent = [&views] { return views.RecentBurials(); };
  src.counts = [&views](Time now) { return views.Counts(now); };
  src.upcoming = [&views](Time now) { return views.Upcoming(now); };
  src.attention = [&views] { return views.AttentionCounts(); };
  src.restore = [&views](int64_t id) { return views.Restore(id); };
  src.newer_version = [home]() -> std::optional<std::string> {
    auto [cache, err] = update::Read(home);
    // An unreadable cache is treated like having no newer release, so the menu gets no error from
    // it.
    if (err || !update::Newer(YELD_VERSION, cache.Latest.Version)) return std::nullopt;
    return cache.Latest.Version;
  };
  src.open_directory = [home] { return OpenDirectory(home); };
  src.now = [&resident] { return lifecycle::now(resident.service()); };
  src.language = [] { return i18n::Language(config::UILanguage(procrun::ProcessEnv())); };
  src.log = [&log](const std::string& line) { log.Line(line); };

  std::unique_ptr<Menu> menu;
  Error resident_err;
  std::thread resident_task, menu_task, visibility_task;
  // Blocks until the loop is stopped. The tasks start inside the callback, after the menu is built
  // and its handlers are set.
  Error loop_err = ui.Run([&] {
    menu = std::make_unique<Menu>(ui.UI(), src, NewGuiAction(procrun::SelfExecutable(), startProgram));
    ui.OnActivate([m = menu.get()] { m->TriggerOpenGUI(); });
    ui.OnBalloonClick([m = menu.get(), notifier] { m->TriggerPage(notifier->LatestPage()); });
    menu_in_force.store(menu.get());
    visibility_task = std::thread([&, l = lifetime] {
      followVisibility(l, [&ui](bool visible) { return ui.SetVisible(visible); }, log);
    });
    resident_task = std::thread([&, l = lifetime] {
      // resident_err is written on this thread and read after the join, so it needs no lock.
      resident_err = resident.Run(l);
      ui.Stop();
    });
    menu_task = std::thread([&] {
      menu->Run();
      // Quitting the menu ends the resident as well: the context is cancelled and Interrupt wakes
      // a resident that is waiting.
      cancel();
      resident.Interrupt();
      ui.Stop();
    });
  });
  // Repeated here for a loop that ended by itself or because the resident stopped; the tasks still
  // running must be told to end before they are joined.
  cancel();
  resident.Interrupt();
  // menu is null if the loop failed before its callback ran, and then no task was started either,
  // hence the joinable checks.
  if (menu) menu->Quit();
  if (menu_task.joinable()) menu_task.join();
  if (resident_task.joinable()) resident_task.join();
  if (visibility_task.joinable()) visibility_task.join();
  // Cleared after the joins and before menu is destroyed. The notifier, whose balloon callback
  // refers to ui, is withdrawn next, and running(nullptr) takes back the resident before it
  // closes.
  menu_in_force.store(nullptr);
  notify::SetNotifier(nullptr);
  if (running) running(nullptr);
  resident.Close();
  // The resident's error wins; the loop's is returned when the resident reported none.
  if (loop_err && !resident_err) return loop_err;
  return resident_err;
}

}  // namespace yeld::tray
