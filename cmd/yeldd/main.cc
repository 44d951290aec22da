/*
 * Assembles the daemon from its modules: callbacks for the supervisor, tray, context menu, tick,
 * hook endpoint and updates go into one EntryOptions, which daemon::Main receives with the
 * arguments and whose result becomes the exit code. The lambdas capture nothing and work from what
 * they are passed, the process environment and the built-in version, so they do not depend on
 * locals of main. Label installation, the recovery of interrupted swaps and the argument check
 * come before Main.
 */
#include <cstdio>
#include <string>

#include "daemon/alerts.h"
#include "daemon/contextmenu.h"
#include "daemon/endpoint.h"
#include "daemon/entry.h"
#include "daemon/folder_watch.h"
#include "daemon/migrate/migrate.h"
#include "hook/replay.h"
#include "watch/reconcile.h"
#include "notify/notify.h"
#include "supervisor/supervisor.h"
#include "tray/tray.h"
#include "update/channel.h"
#include "update/release.h"
#include "update/swap.h"
#include "procrun/procrun.h"
#include "shellint/labels/labels.h"
#include "usage/usage.h"

int main(int argc, char** argv) {
  using namespace yeld;
  daemon::EntryOptions options;
  // The folder marks of tracked items, synchronised at the end of a round when the ledger changed.
  shellint::labels::Install();
  options.on_terminate = daemon::OnTerminate;
  options.print_error = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
  options.print_out = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
  options.version = YELD_VERSION;
  options.supervise = [](const std::string& data_dir) {
    supervisor::Options o;
    o.data_dir = data_dir;
    return supervisor::RunSupervisor(o);
  };
  // Unlike `supervise`, this passes on the work to run, and ManagedTray's error goes back to the
  // caller.
  options.managed = [](const std::string& data_dir, const std::function<Error()>& run) {
    supervisor::Options o;
    o.data_dir = data_dir;
    o.run = run;
    return supervisor::ManagedTray(o);
  };
  options.tray = tray::Run;
  options.explorer = [](daemon::ExplorerMode mode, const std::vector<std::string>& args) {
    const daemon::contextmenu::Deps deps = daemon::contextmenu::ProcessDeps();
    if (mode == daemon::ExplorerMode::kStdin) return daemon::contextmenu::RunFromStdin(args, deps);
    if (mode == daemon::ExplorerMode::kAction) return daemon::contextmenu::Run(args, deps);
    // Any mode other than the two tested above ends here, so a new ExplorerMode needs its own
    // branch before this line.
    return daemon::contextmenu::RunDropServer(args, deps);
  };
  options.usage_report = [](const std::string& reservation) {
    usage::ReportOptions o;
    o.reservation = reservation;
    o.version = YELD_VERSION;
    // The report names how this installation came: winget, the install script, the setup program.
    if (auto self = procrun::SelfExecutable()) o.channel = update::DetectChannel(*self, procrun::ProcessEnv());
    usage::RunUsageReport(o);
    // The caller gets success in every case; nothing about the report's outcome is passed on.
    return Error();
  };
  // The tick runs it under the queue's replay guard.
  options.resident.tick.replay_observations = [](const lifecycle::Service& service) {
    // The engine is built anew for each call over the service it is given, so none of it is kept
    // from one tick to the next.
    registration::Engine engine = registration::Engine::For(service);
    return hook::replayObservations(engine);
  };
  options.resident.tick.refresh_proposals = [](const lifecycle::Service& service) {
    registration::Engine engine = registration::Engine::For(service);
    return engine.RefreshProposals();
  };
  options.resident.tick.reconcile = [](const lifecycle::Service& service) {
    return watch::Reconcile(service);
  };
  options.resident.tick.switch_auto_off = [](const lifecycle::Service& service) {
    return daemon::SwitchAutoOff(service, procrun::ProcessEnv());
  };
  options.resident.tick.spare_dependencies = daemon::SpareDependencies;
  options.resident.start_ipc = [](const lifecycle::Service& service, daemon::Log& log) {
    return daemon::ServeHookEndpoint(service, log, procrun::ProcessEnv());
  };
  options.resident.start_folder_watch = daemon::StartFolderWatch;
  // Evaluated only once a notifier is registered (the tray's).
  options.resident.tick.notify = [](const lifecycle::Service& service, const config::Config& cfg) {
    notify::Sources sources = daemon::NotificationSources(service);
    // Adapts the service's own time to the Clock interface, so that notifications are judged by
    // the same clock as the rest of the service's work.
    class serviceClock : public Clock {
     public:
      explicit serviceClock(const lifecycle::Service& s) : s_(s) {}
      Time Now() const override { return lifecycle::now(s_); }

     private:
      // A reference is enough because the clock lives only for this call, within the lifetime of
      // the service passed in. For the same reason notifyTick gets a pointer that is valid only
      // until it returns.
      const lifecycle::Service& s_;
    } clock(service);
    notify::notifyTick(sources, cfg, &clock);
  };
  // The release check that keeps update.json fresh for the other programs.
  options.resident.updates.check = [](const Context& ctx, const std::string& data_dir, bool enabled) {
    // Check returns a pair; only its second half, the error, goes to the caller.
    return update::CheckerFor(data_dir, procrun::ProcessEnv(), YELD_VERSION).Check(ctx, enabled, /*force=*/false).second;
  };
  options.resident.updates.checked_at = [](const std::string& data_dir) -> std::optional<Time> {
    auto [cache, err] = update::Read(data_dir);
    // An unreadable cache and one that has no check time both come back as no value, so the caller
    // cannot tell them apart.
    if (err || IsZero(cache.CheckedAt)) return std::nullopt;
    return cache.CheckedAt;
  };
  // An update killed between two renames of the programs is undone by the next start.
  if (auto self = procrun::SelfExecutable()) (void)update::RecoverInterruptedSwaps(update::Dir(*self));
  // By now the swap recovery has been tried, even for a start whose arguments turn out to be
  // unusable; its result is ignored, so a failure there does not stop the daemon.
  auto args = daemon::ProgramArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "yeldd: %s\n", args.error().Message().c_str());
    return 1;
  }
  // The options are moved into Main and must not be used after this call.
  return daemon::Main(*args, std::move(options));
}
