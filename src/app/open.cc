/*
 * Assembles the lifecycle service from environment, configuration and platform, and keeps the
 * Explorer labels in step with it. Open builds the service through OpenWithoutGuard and adds the
 * Guard for its data directory; Configured later applies a freshly read configuration to a copy.
 * The service carries syncCurrentExplorer as its after-change callback, which calls the function
 * held in ExplorerSync, then records a stamp on success or writes to the log on failure.
 */
#include "app/open.h"

#include <cstdio>
#include <system_error>
#include <filesystem>

#include <fmt/format.h>

#include "app/clock.h"
#include "core/fileio/fileio.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/proposals/exemptions.h"
#include "docker/provider.h"
#include "docker/volume_provider.h"
#include "core/lifecycle/extres/volumes.h"
#include "pathutil/native.h"
#include "procrun/env.h"
#include "nerdctl/provider.h"
#include "podman/provider.h"
#include "core/lifecycle/quota/quota.h"
#include "i18n/language.h"
#include "pathutil/pathutil.h"
#include "registration/engine.h"
#include "registration/owners.h"
#include "userdirs/userdirs.h"

namespace yeld::app {

namespace {

namespace stdfs = std::filesystem;

// Volumes through the same client; their helper image is the pinned one, unless a test that
// cannot pull it offline names one it built (YELD_TEST_DOCKER_VOLUME_IMAGE).
std::shared_ptr<const docker::VolumeClient> volumeClient() {
  auto client = std::make_shared<docker::VolumeCLI>();
  client->Image = procrun::ProcessEnv().Get("YELD_TEST_DOCKER_VOLUME_IMAGE");
  return client;
}

// Containers through the docker, podman and nerdctl clients found on the search path, bound to
// the engine their environment selects.
std::shared_ptr<const lifecycle::ExternalSteps> containerSteps() {
  // Built at the first call and shared by the services of this process, so applying a
  // configuration again does not create new clients. The volume steps wrap the container steps,
  // which take docker as the first provider and podman and nerdctl as further ones.
  static const auto steps = lifecycle::VolumeSteps(
      lifecycle::ContainerSteps(
          std::make_shared<docker::ContainerProvider>(std::make_shared<docker::CLI>()),
          {std::make_shared<podman::ContainerProvider>(std::make_shared<podman::CLI>()),
           std::make_shared<nerdctl::ContainerProvider>(std::make_shared<nerdctl::CLI>())}),
      std::make_shared<docker::VolumeProvider>(volumeClient()));
  return steps;
}

// Used both when a service is opened and when Configured refreshes a copy. A setting that comes
// from the configuration belongs here; set elsewhere, it would keep its old value after a refresh.
void ApplyConfig(lifecycle::Service& s, const config::Config& cfg) {
  s.options = OptionsFrom(cfg);
  s.Quota = lifecycle::GraveyardQuota();
  s.External = containerSteps();
}

// The path as given comes first, followed by its canonical form if it has one. A path that cannot
// be resolved is still listed as written, and a path that is already canonical appears twice.
void AppendWithCanonical(std::vector<std::string>& list, const std::string& path) {
  list.push_back(path);
  if (auto canonical = Canonical(path)) list.push_back(*canonical);
}

}  // namespace

lifecycle::Service::Options OptionsFrom(const config::Config& cfg) {
  lifecycle::Service::Options o;
  o.Mode = cfg.Graveyard.Mode;
  o.Retention = cfg.Graveyard.Retention();
  o.GraveyardMaxBytes = cfg.Graveyard.MaxBytes();
  o.WatchStableWindow = cfg.Watch.Stability();
  // Just the value "propose" turns this on; "quiet", for instance, leaves it false.
  o.WatchFileProposals = cfg.Watch.FileExpiry == "propose";
  o.SessionSummary = cfg.Hooks.SessionSummary;
  o.SessionCleanup = cfg.Hooks.SessionCleanup;
  o.ProposalMode = cfg.Proposals.Mode;
  return o;
}

// Collects the folders first, lets DefaultGuard build the guard from them, and then extends its
// lists. Folders open to watches are also in the protected list: a watch on Downloads is allowed
// while the folder itself stays protected.
guard::Guard Guard(const std::string& data_dir, const procrun::Env& env) {
  std::vector<std::string> protected_dirs, watch_allowed, desktops;
  for (const auto& [which, path] : KnownFolders(env)) {
    protected_dirs.push_back(path);
    if (which == KnownFolder::kDownloads || which == KnownFolder::kDesktop ||
        which == KnownFolder::kScreenshots) {
      watch_allowed.push_back(path);
    }
    if (which == KnownFolder::kDesktop) desktops.push_back(path);
  }
  // The folders userdirs finds through env are added beside the known folders above. When the
  // environment moves Downloads, both the account's own folder and the moved one are protected. A
  // folder that cannot be found is skipped without failing the guard.
  const userdirs::Dir downloads = userdirs::Downloads(env);
  if (!downloads.err && !downloads.path.empty()) {
    protected_dirs.push_back(downloads.path);
    watch_allowed.push_back(downloads.path);
  }
  const userdirs::Dir desktop = userdirs::Desktop(env);
  if (!desktop.err && !desktop.path.empty()) {
    protected_dirs.push_back(desktop.path);
    watch_allowed.push_back(desktop.path);
    desktops.push_back(desktop.path);
  }
  const userdirs::Dir screenshots = userdirs::Screenshots(env);
  if (!screenshots.err && !screenshots.path.empty()) {
    protected_dirs.push_back(screenshots.path);
    watch_allowed.push_back(screenshots.path);
  }

  // The configuration folder is the system's own, as the data directory is: refused with
  // everything inside it and every folder that holds it.
  const userdirs::Dir config = userdirs::Config(env);
  if (!config.err && !config.path.empty()) protected_dirs.push_back(config.path);

  guard::Guard g = guard::DefaultGuard(data_dir, protected_dirs, env);
  // Being in protected_dirs puts the folder in the protected list; the System entry is what makes
  // its contents refused as well, with the same reason as for the data directory.
  if (!config.err && !config.path.empty()) g.System.push_back(pathutil::Clean(config.path));
  // The platform's defaults may free folders of their own; the reports folder joins them.
  g.Exempt.push_back(pathutil::Join({data_dir, "reports"}));
  g = g.WithCanonical([](const std::string& path) { return Canonical(path); });
  g.CanonicalAll = [](const std::vector<std::string>& paths) { return CanonicalAll(paths); };
  for (const auto& p : watch_allowed) AppendWithCanonical(g.WatchAllowed, p);
  for (const auto& p : desktops) AppendWithCanonical(g.DesktopDirs, p);
  // Comes last, when the lists are filled and both canonical functions are set. Entries added to
  // the lists belong above this call.
  g.Prepare();
  return g;
}

Result<lifecycle::Service> Open(const procrun::Env& env) {
  auto s = OpenWithoutGuard(env);
  // The guard is built from the data directory just found, so it has to follow a successful
  // OpenWithoutGuard.
  if (s) s->Guard = Guard(s->Store.Home, env);
  return s;
}

Result<lifecycle::Service> OpenWithoutGuard(const procrun::Env& env) {
  // The first of three steps that can fail, ahead of finding the data directory and loading the
  // configuration. The service is put together after all three, so a failure leaves no half-built
  // one.
  if (Error err = InstallTestClock(env)) return Fail(err);
  const userdirs::Dir data = userdirs::Data(env);
  if (data.err) return Fail(data.err);
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return Fail(loaded.err);

  lifecycle::Service s;
  s.Store.Home = data.path;
  s.FS = &PlatformFS();
  // Asks for the system clock at each call instead of keeping one, so a clock put in place later
  // is used as well.
  s.Now = [] { return SystemClock().Now(); };
  s.AfterChange = syncCurrentExplorer;
  lifecycle::InstallAutomaticExemptions(s);
  // Before an item a rule registered is buried, the project's rules are read again: one that now
  // protects it stops the burial.
  s.Recheck = [home = data.path](const std::string& project, const std::string& path, bool dir) {
    registration::Engine engine;
    engine.Trust.Path = pathutil::Join({home, "trusted_rules.json"});
    return engine.RecheckRules(project, path, dir);
  };
  // Automatic items are buried only while Git does not track them and they stay in their project.
  registration::InstallOwners(s);
  ApplyConfig(s, loaded.Config);
  return s;
}

ConfiguredService Configured(const lifecycle::Service& service, const procrun::Env& env) {
  ConfiguredService out;
  config::Loaded loaded = config::Load(env);
  // The configuration is handed back even when loading failed; callers must test err, or the
  // presence of service, before relying on it.
  out.config = loaded.Config;
  if (loaded.err) {
    out.err = loaded.err;
    return out;
  }
  // Changes go into a copy, so the service passed in keeps its settings and work that uses it is
  // not disturbed.
  lifecycle::Service copy = service;
  copy.Store = copy.Store.WithContext(service.Store.Context());
  ApplyConfig(copy, loaded.Config);
  out.service = std::move(copy);
  return out;
}

ExplorerSyncFunc& ExplorerSync() {
  // One slot for the whole process, empty until a program assigns a function. While it is empty,
  // syncExplorer returns before reading the configuration.
  static ExplorerSyncFunc sync;
  return sync;
}

// Sums up the state the labels depend on. A 14-byte store.json and English give "14 <nanoseconds>
// en"; a change of size, modification time or language gives a different stamp.
std::string explorerStamp(const std::string& data_dir, const std::string& language) {
  const stdfs::path store = pathutil::NativePath(data_dir) / "store.json";
  std::error_code ec;
  const auto size = stdfs::file_size(store, ec);
  if (ec) return "";
  const auto mtime = stdfs::last_write_time(store, ec);
  if (ec) return "";
  // The epoch of file_clock differs between standard libraries, so the time is converted to the
  // system clock before it is counted.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(mtime).time_since_epoch());
  return fmt::format("{} {} {}", size, since_epoch.count(), language);
}

void writeExplorerStamp(const std::string& data_dir, const std::string& stamp) {
  // Opened beneath the data directory without following a link at the name: a link planted
  // there never has the stamp written through it.
  auto folder = fileio::OpenFolder(data_dir);
  // Failures are dropped on purpose of the void result: the labels are already in step, and what
  // is missing is just the record of it.
  if (!folder) return;
  auto out = folder->Open("explorer.stamp", fileio::OpenMode::kCreateTruncate);
  if (!out) return;
  (void)out->WriteAll(stamp);
}

void logExplorerError(const std::string& data_dir, const Error& err) {
  const stdfs::path log = pathutil::NativePath(data_dir) / "explorer.log";
  std::error_code ec;
  // The limit is exclusive: 524288 bytes stay, 524289 turn the log over. When file_size fails it
  // returns the largest value, which would pass the comparison, so ec is tested after it.
  if (stdfs::exists(log, ec) && stdfs::file_size(log, ec) > 524288 && !ec) {
    // Replaces an earlier explorer.log.1, so one older log is kept. If the rename fails, the line
    // is still appended to the current log.
    stdfs::rename(log, pathutil::NativePath(data_dir) / "explorer.log.1", ec);
  }
  const Civil c = Location::Local().CivilOf(SystemClock().Now());
  const std::string when = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                       c.day, c.hour, c.minute, c.second);
  // Appended beneath the data directory without following a link at the name.
  Error failed;
  if (auto folder = fileio::OpenFolder(data_dir); !folder) {
    failed = folder.error();
  } else if (auto out = folder->Open("explorer.log", fileio::OpenMode::kCreateAppend); !out) {
    failed = out.error();
  } else {
    failed = Wrapf(out->WriteAll(fmt::format("{} Explorer labels: {}\n", when, err.Message())),
                   "write {}", log.string());
  }
  if (!failed) return;
  // Carries both the label error and the reason the log could not be written, so neither is lost.
  const std::string line =
      fmt::format("{} Explorer labels: {}; log: {}\n", when, err.Message(), failed.Message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void syncCurrentExplorer(const lifecycle::Service& service) {
  syncExplorer(service, procrun::ProcessEnv());
}

// Reads the configuration afresh at each call, so label settings changed since the service was
// opened take effect. Errors go to the log and are not returned, because the change that led here
// has already been made.
void syncExplorer(const lifecycle::Service& service, const procrun::Env& env) {
  const ExplorerSyncFunc& sync = ExplorerSync();
  if (!sync) return;
  const std::string& data_dir = service.Store.Home;
  config::Loaded loaded = config::Load(env);
  if (loaded.err) {
    logExplorerError(data_dir, loaded.err);
    return;
  }
  const config::Explorer& labels = loaded.Config.Explorer;
  const std::string language = config::UILanguage(env);
  // Taken before the sync. If store.json changes while the sync runs, the recorded stamp describes
  // the older state and does not claim that the newer one was labelled.
  const std::string stamp = explorerStamp(data_dir, language);
  std::vector<std::string> folders;
  // The folder list is filled for the case between the two extremes: labels switched on, but not
  // everywhere. Otherwise it is passed on empty.
  if (labels.Enabled && !labels.Everywhere) {
    std::string downloads, desktop;
    for (const auto& [which, path] : KnownFolders(env)) {
      if (which == KnownFolder::kDownloads) downloads = path;
      if (which == KnownFolder::kDesktop) desktop = path;
    }
    // KnownFolders leaves out folders it cannot resolve, so either may be missing. Both are
    // required; if both are missing, the message names Downloads.
    if (downloads.empty() || desktop.empty()) {
      logExplorerError(data_dir, Error(downloads.empty() ? "resolve known folder Downloads"
                                                         : "resolve known folder Desktop"));
      return;
    }
    folders = {downloads, desktop};
  }
  // On failure the old stamp stays as it was, so it still describes the last successful sync.
  if (Error err = sync(service, labels.Enabled, labels.InGit, labels.Everywhere, folders, language)) {
    logExplorerError(data_dir, err);
    return;
  }
  if (!stamp.empty()) writeExplorerStamp(data_dir, stamp);
}

}  // namespace yeld::app
