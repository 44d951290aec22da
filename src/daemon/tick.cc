/*
 * Runs one round of timed work over a lifecycle service and gathers its outcomes and errors. A
 * round ends early when the daemon is paused, the pause state cannot be read or the configuration
 * fails to load. Past that point a failing step does not stop the ones after it, and their errors
 * are joined at the end. Order matters: the migration comes before the configuration is loaded,
 * and replay, proposals and reconciling come before the sweep.
 */
#include "daemon/tick.h"

#include <filesystem>

#include "app/daemon.h"
#include "app/open.h"
#include "config/bytesize.h"
#include "core/fileio/fileio.h"
#include "core/lifecycle/burial/vanished.h"
#include "core/lifecycle/purge/purge.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/tracking/tick.h"
#include "daemon/proposal_log.h"
#include "pathutil/native.h"
#include "pathutil/pathutil.h"

namespace yeld::daemon {

namespace stdfs = std::filesystem;

namespace {

const procrun::Env& EnvOf(const TickOptions& options) {
  return options.env != nullptr ? *options.env : procrun::ProcessEnv();
}

// Another program sweeping is no failure of this round.
Error DropSweepRunning(const Error& err) {
  // The busy sweep can come alone, wrapped, or joined with other errors. The first two vanish
  // whole; a joined error is rebuilt from its causes, each filtered in turn, so real failures
  // beside it survive.
  if (!Is(err, lifecycle::ErrSweepRunning)) return err;
  if (err.SameAs(lifecycle::ErrSweepRunning)) return Error();
  std::vector<Error> kept;
  bool joined = err.Causes().size() > 1;
  if (!joined) return Error();
  for (const Error& c : err.Causes()) kept.push_back(DropSweepRunning(c));
  return Join(std::move(kept));
}

Error Replay(const lifecycle::Service& configured, const TickOptions& options) {
  if (!options.replay_observations) return Error();
  return configured.Store.WithObservationReplay(
      [&] { return options.replay_observations(configured); });
}

// Accepts 64 lowercase hex digits, then .bak, then optionally a dot and decimal digits. After the
// 64 digits, .bak and .bak.12 pass, while .bak2, .bak.x and a bare .bak. fail.
bool IsBackupName(const std::string& name) {
  if (name.size() < 68) return false;
  for (size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest(name);
  rest.remove_prefix(64);
  if (!rest.starts_with(".bak")) return false;
  rest.remove_prefix(4);
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '.') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int64_t currentGraveyardMaxBytes(const lifecycle::Service& service, const procrun::Env& env) {
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return service.options.GraveyardMaxBytes;
  auto parsed = config::ParseByteSize(loaded.Config.Graveyard.MaxSize);
  return parsed ? *parsed : 0;
}

Error migrateAutoOff(const lifecycle::Service& service, const TickOptions& options) {
  if (!options.switch_auto_off || !options.spare_dependencies) return Error();
  const std::string marker = pathutil::Join({service.Store.Home, kMigrationMarker});
  std::error_code ec;
  const bool present = stdfs::exists(stdfs::symlink_status(pathutil::NativePath(marker), ec));
  // A missing marker may also show up as an error code, so that code counts as absence. With any
  // other the marker's state is unknown, and the migration does not run.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("stat {}: {}", marker, ec.message());
  }
  if (present) return Error();
  if (Error err = options.switch_auto_off(service)) {
    return Wrap(err, "turn automatic registration off");
  }
  if (Error err = options.spare_dependencies(service)) {
    return Wrap(err, "spare dependencies and build output");
  }
  // Written last: a failure in either step leaves no marker, so the next round runs both again,
  // and both must bear being repeated.
  return fileio::WriteDurably(marker, "");
}

Error PruneBackups(const std::string& data_dir, Time now) {
  const stdfs::path dir = pathutil::NativePath(data_dir) / std::string(kIntegrationBackups);
  std::error_code ec;
  // Nothing inside the data directory follows a link: a link in the folder's place would have
  // the prune delete files of that name wherever it points.
  if (stdfs::is_symlink(stdfs::symlink_status(dir, ec))) {
    return Errorf("list {}: it is a symbolic link, which is not followed", dir.string());
  }
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return Errorf("list {}: {}", dir.string(), ec.message());
  }
  std::vector<Error> errs;
  // ec belongs to the listing alone; st and rm take the errors of single entries, so one
  // unreadable file does not end the loop. A failed increment does, and is reported after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!IsBackupName(name)) continue;
    std::error_code st;
    // is_regular_file follows links, so the second test is what keeps out a link to a regular
    // file.
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
    const auto mtime = stdfs::last_write_time(it->path(), st);
    if (st) continue;
    const auto modified = std::chrono::time_point_cast<Duration>(
        std::chrono::file_clock::to_sys(mtime));
    // A backup exactly 2592000 seconds (30 days) old goes; one second younger stays, as does one
    // with a modification time ahead of now.
    if (now - modified < std::chrono::seconds(2592000)) continue;
    std::error_code rm;
    stdfs::remove(it->path(), rm);
    if (rm && rm != std::errc::no_such_file_or_directory) {
      errs.push_back(Errorf("remove {}: {}", it->path().string(), rm.message()));
    }
  }
  if (ec) errs.push_back(Errorf("list {}: {}", dir.string(), ec.message()));
  return Join(std::move(errs));
}

bool explorerStale(const std::string& data_dir, const std::string& language) {
  const std::string expected = app::explorerStamp(data_dir, language);
  // With no stamp to expect there is nothing to synchronise. Otherwise a stamp file that is
  // missing or unreadable counts as stale.
  if (expected.empty()) return false;
  auto stamp = fileio::ReadShared(pathutil::Join({data_dir, "explorer.stamp"}));
  return !stamp || *stamp != expected;
}

Error ReplayObservations(const lifecycle::Service& service, const TickOptions& options) {
  app::ConfiguredService configured = app::Configured(service, EnvOf(options));
  if (configured.err) return configured.err;
  return Replay(*configured.service, options);
}

TickResult Tick(const lifecycle::Service& service, const TickOptions& options) {
  TickResult r;
  const procrun::Env& env = EnvOf(options);
  const std::string& home = service.Store.Home;
  auto paused = app::Paused(home);
  if (!paused) {
    r.err = paused.error();
    return r;
  }
  if (*paused) return r;

  Error migrated = migrateAutoOff(service, options);
  // Loaded after the migration, so whatever that changes in the configuration already holds in
  // this round.
  app::ConfiguredService configured = app::Configured(service, env);
  if (configured.err) {
    r.err = configured.err;
    return r;
  }
  const lifecycle::Service& s = *configured.service;

  Error replayed = Replay(s, options);
  Error proposals = options.refresh_proposals ? options.refresh_proposals(s) : Error();
  Error reconciled = options.reconcile ? options.reconcile(s) : Error();

  lifecycle::TickResults ticked = lifecycle::Tick(s, lifecycle::AutoPurge);
  r.outcomes = std::move(ticked.outcomes);
  r.graves = std::move(ticked.purged);
  Error lifecycle_err = DropSweepRunning(ticked.err);

  lifecycle::Outcomes vanished = lifecycle::SettleVanished(s);
  for (auto& o : vanished.outcomes) r.outcomes.push_back(std::move(o));
  Error settle_err = DropSweepRunning(vanished.err);

  auto [events, located] = lifecycle::RegistrationLocationDiagnostics(s);
  Error recorded = events.empty() ? Error() : s.Store.Record(std::move(events));
  Error diagnostics = Join({located, recorded});

  const Time now = lifecycle::now(s);
  Error pruned = Join({s.Store.PruneMigrationBackups(now), PruneBackups(home, now)});

  if (options.notify) options.notify(s, configured.config);

  // Proposal errors are handed over apart from the rest and end the joined message; the others are
  // listed in the order of their steps.
  r.err = JoinTickErrors(proposals, {migrated, replayed, reconciled, lifecycle_err, settle_err,
                                     diagnostics, pruned});

  // The callback runs only when the stamp no longer fits the data directory and language, and not
  // once the store's context is cancelled.
  if (s.AfterChange && !s.Store.Context().Done() &&
      explorerStale(home, config::UILanguage(env))) {
    s.AfterChange(s);
  }
  return r;
}

}  // namespace yeld::daemon
