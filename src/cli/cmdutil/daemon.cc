/*
 * Connects the commands to the application through a table of replaceable functions, and uses that
 * table to open the service and to keep a daemon running. The table is filled on first use and
 * shared by the process, so a hook replaced through the returned reference affects all later
 * calls.
 */
#include "app/daemon.h"
#include "app/open.h"
#include "app/schedule/schedule.h"
#include "cli/cmdutil/cmdutil.h"
#include "core/fs/fs.h"
#include "i18n/format.h"
#include "registration/engine.h"
#include "textutil/textutil.h"

namespace yeld::cli::cmdutil {

// The initialiser runs once, on the first call, and the schedule wiring runs with it.
Hooks& hooks() {
  static Hooks current = [] {
    Hooks h;
    h.open = [](const procrun::Env& env) { return app::Open(env); };
    h.open_unguarded = [](const procrun::Env& env) { return app::OpenWithoutGuard(env); };
    h.running = [](const std::string& data_dir) { return app::Running(data_dir); };
    h.start = [](const std::string& data_dir) { return app::Start(data_dir); };
    app::schedule::Wire();
    h.autostart = [](const std::string& data_dir) { return app::schedule::Autostart(data_dir); };
    h.schedule_serves = [](const std::string& data_dir) {
      return app::schedule::ScheduleServes(data_dir);
    };
    h.resident_list = [](const std::string& data_dir, const std::string& language, bool json,
                         Duration stable_window) {
      return app::ResidentList(data_dir, language, json, stable_window, std::chrono::seconds(2));
    };
    h.refresh_proposals = [](const lifecycle::Service& service, const std::string& trust_store) {
      registration::Engine engine = registration::Engine::For(service);
      // Set before the refresh, so that the engine works with the caller's trust store.
      engine.Trust.Path = trust_store;
      return engine.RefreshProposals();
    };
    return h;
  }();
  return current;
}

Result<lifecycle::Service> Open(const IO& io) {
  auto service = hooks().open(*io.env);
  if (!service) return service;
  return service->WithContext(io.ctx);
}

Result<lifecycle::Service> OpenToRead(const IO& io) {
  auto service = hooks().open_unguarded(*io.env);
  if (!service) return service;
  return service->WithContext(io.ctx);
}

// Returns at the first sign that the directory is served: a running daemon, then a schedule. A
// start is tried when both are absent.
Error EnsureDaemon(const std::string& data_dir, bool quiet, const IO& io) {
  if (hooks().running(data_dir)) return Error();
  if (hooks().schedule_serves(data_dir)) return Error();
  Error err = hooks().start(data_dir);
  if (err) {
    if (quiet) return err;
    const i18n::Localizer loc = Localizer(*io.env);
    // Where starting is unsupported, a note replaces the failure warning, but the error is still
    // returned.
    if (Is(err, fs::ErrUnsupported)) {
      (void)io.err->Write(loc.Text("cli.daemon.no_timer") + "\n");
    } else {
      (void)io.err->Write(
          i18n::Sprintf(loc.Text("cli.daemon.start_failed"), textutil::EscapeMessage(err)));
    }
    return err;
  }
  // The hint is for a start that nothing will repeat; with a sign-in start configured, success is
  // silent.
  if (!quiet && hooks().autostart(data_dir).empty()) {
    (void)io.err->Write(Localizer(*io.env).Text("cli.daemon.started_temporarily") + "\n");
  }
  return Error();
}

}  // namespace yeld::cli::cmdutil
