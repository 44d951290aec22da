// The resident daemon with its icon: the resident loop on a thread of its own, the menu task
// following every step, the resident's notifications shown as balloons on the icon, and the icon
// shown or hidden by the ui.tray setting. Where no icon can be made (no desktop session) the
// resident runs without one.
#pragma once

#include <functional>
#include <string>

#include "core/lifecycle/model/service.h"
#include "daemon/log.h"
#include "daemon/resident.h"
#include "errors/context.h"
#include "errors/error.h"
#include "notify/notify.h"
#include "tray/backend.h"

namespace yeld::tray {

// Runs until the menu's quit, the end of ctx, a stop file or the resident's failure (returned).
Error Run(const lifecycle::Service& service, daemon::Log& log, daemon::ResidentOptions& options, const Context& ctx,
          const std::function<void(daemon::Resident*)>& running);

// The page a click on the last notification balloon opens: "settings", "upcoming",
// "decisions" or "graveyard" (trimmed, any case), else none.
std::string normalizeNotificationPage(std::string_view page);

// The tray's notifier: each notification a balloon; its page is what a balloon click opens.
class TrayNotifier : public notify::Notifier {
 public:
  explicit TrayNotifier(std::function<Error(const std::string&, const std::string&)> balloon)
      : balloon_(std::move(balloon)) {}
  Error Notify(const notify::Notification& n) override;
  std::string LatestPage();

 private:
  std::function<Error(const std::string&, const std::string&)> balloon_;
  std::mutex mu_;
  std::string page_;
};

// Applies ui.tray of the configuration at path and again at every change of that file, until
// ctx ends. A configuration that does not load leaves the icon as it is and is logged.
void followVisibility(const Context& ctx, const std::function<Error(bool)>& set_visible, daemon::Log& log);

// Opens the data directory in the file manager.
Error OpenDirectory(const std::string& dir);

// Pauses or resumes the daemon as the window does (app::SetPaused).
Error SetPaused(const std::string& data_dir, bool paused);

}  // namespace yeld::tray
