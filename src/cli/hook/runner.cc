// Background work after hook events. A hook process lives for one event and must answer at
// once, yet events are when work becomes due; without a daemon the hook starts it detached, with
// small throttle files in the data directory so that a burst of events does not start a burst of
// processes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <tuple>

#include "app/daemon.h"
#include "app/open.h"
#include "cli/hook/hook_command.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "errors/quote.h"
#include "errors/scope_exit.h"
#include "hashing/sha256.h"
#include "hook/log.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "registration/engine.h"

namespace yeld::cli::hook {

namespace {

namespace stdfs = std::filesystem;
namespace gw = ::yeld::hook;

constexpr std::string_view kSessions = "sessions";
constexpr std::string_view kRecoveryStamp = "manifest-recovery.json";
constexpr std::string_view kRecoveryLock = "manifest-recovery.lock";
constexpr auto kFinishEvery = std::chrono::seconds(60);
constexpr auto kRecoverEvery = std::chrono::minutes(10);

// Goes through char8_t because Windows reads a path made from plain char in the active code page,
// not as UTF-8.
stdfs::path fsPath(const std::string& utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }

// The start of the last recovery round and the set of manifests it was for. The empty default
// digest equals no computed one, so a stamp that is absent or malformed holds nothing back.
struct recoveryStamp {
  Time at{};
  std::string digest;
};

}  // namespace
}  // namespace yeld::cli::hook

namespace yeld::jsonio {
// A specialisation has to stand in a namespace that encloses its template, hence the break in the
// surrounding one. The field names are the keys in the stored file.
template <>
struct Schema<cli::hook::recoveryStamp> {
  using T = cli::hook::recoveryStamp;
  static constexpr auto fields = std::tuple{Field("at", &T::at), Field("digest", &T::digest)};
};
}  // namespace yeld::jsonio

namespace yeld::cli::hook {

// One table for the whole process, handed out by reference so that a test can replace single
// entries.
RunnerOps& runnerOps() {
  static RunnerOps ops{
      .running = [](const std::string& home) { return app::Running(home); },
      .run_once = [](const std::string& home) { return app::RunOnce(home); },
      .spawn_self = [](const std::vector<std::string>& args) { return app::SpawnSelf(args); },
      .open_unguarded = [](const procrun::Env& env) { return app::OpenWithoutGuard(env); },
      .guard = [](const std::string& home, const procrun::Env& env) { return app::Guard(home, env); },
  };
  return ops;
}

// Asks and marks in one step: a true answer also renews the stamp, so ask only when the finish is
// going to be started.
bool finishDue(const std::string& home, const std::string& project, const std::string& session) {
  // For "/w/p" and "s1" the hash covers "/w/p|s1". Its first 16 hex digits make a short file name
  // without path separators. Only the project is folded; the session keeps its case.
  const std::string key =
      hashing::Sha256Hex(platform::FoldCase(project) + "|" + session).substr(0, 16);
  const std::string dir = pathutil::Join({home, kSessions});
  const std::string name = key + ".finish";
  std::error_code ec;
  const auto modified = stdfs::last_write_time(fsPath(pathutil::Join({dir, name})), ec);
  // A stamp from the future (the clock was set back since) throttles nothing.
  const auto age = stdfs::file_time_type::clock::now() - modified;
  // An age of 59 seconds answers false, 60 seconds true. With no stamp, ec is set and the
  // meaningless age is not looked at.
  if (!ec && age >= age.zero() && age < kFinishEvery) return false;
  // Made as a plain folder: a link in its place is not written through.
  if (registration::MakeSessionsDir(dir)) return true;
  // Failing to write the stamp does not hold the finish back; it only goes unthrottled.
  if (auto folder = fileio::OpenFolder(dir)) {
    if (auto stamp = folder->Open(name, fileio::OpenMode::kCreateTruncate)) {
      (void)stamp->Close();
      // Set explicitly, so that the throttle does not depend on whether truncating an already
      // empty file renews its time.
      stdfs::last_write_time(fsPath(pathutil::Join({dir, name})),
                             stdfs::file_time_type::clock::now(), ec);
    }
  }
  return true;
}

// Both functions hold copies, of the service or of its home, so the runner may outlive the
// reference passed in.
yeld::hook::HookRunner Runner(const lifecycle::Service& service) {
  gw::HookRunner runner;
  runner.RunTick = [service] { tickInBackground(service); };
  const std::string home = service.Store.Home;
  runner.StartFinish = [home](const std::string& project, const std::string& session, bool force) {
    // A forced finish skips finishDue altogether, so it neither obeys the stamp nor renews it.
    if (!force && !finishDue(home, project, session)) return;
    // The stamp is already renewed at this point: after a failed start the pair waits out its
    // minute unless forced.
    if (Error err = runnerOps().spawn_self(
            {"hook", "finish", "--project", project, "--session", session})) {
      gw::Logf(home, "finish {}: {}", session, err.Message());
    }
  };
  return runner;
}

// Starts at most one round per call, checking the cheaper reasons first. Failures are only logged,
// as the hook's answer does not depend on them.
void tickInBackground(const lifecycle::Service& service) {
  const std::string& home = service.Store.Home;
  const RunnerOps& ops = runnerOps();
  if (ops.running(home)) return;
  // Waiting observations are reason enough for a round, so the ledger need not be read.
  if (service.Store.HasDeferredObservations()) {
    if (Error err = ops.run_once(home)) gw::Logf(home, "background observations: {}", err.Message());
    return;
  }
  const Time now = SystemClock().Now();
  // The read gets one second at most, since a hook process must not linger; a later event tries
  // again.
  auto state = service.Store.WithDeadline(now + std::chrono::seconds(1)).Read();
  if (!state) {
    gw::Logf(home, "background tick: {}", state.error().Message());
    return;
  }
  const std::optional<Time> due = state->NextDueFor(service.options.GraveyardMaxBytes);
  // Observations are looked for again because one may have been deferred while the ledger was
  // read.
  if ((due && *due <= now) || service.Store.HasDeferredObservations()) {
    if (Error err = ops.run_once(home)) gw::Logf(home, "background tick: {}", err.Message());
    return;
  }
  if (Error err = recoverInBackground(service)) gw::Logf(home, "background recovery: {}", err.Message());
}

// Starts a round when the set of manifests has changed or the last start for it is ten minutes
// old. An empty Error also means that there was nothing to do.
Error recoverInBackground(const lifecycle::Service& service) {
  const std::string& home = service.Store.Home;
  auto lock = service.Store.TryLock(kRecoveryLock);
  if (!lock) return lock.error();
  // Another process is making this same check. The lock is held from here until the stamp is
  // written, so two hooks do not both start a round for one set.
  if (!lock->acquired) return Error();
  ScopeExit release([&] { lock->release(); });

  const stdfs::path graveyard = fsPath(pathutil::Join({home, ledger::kGraveyardFolder}));
  std::error_code ec;
  stdfs::directory_iterator it(graveyard, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return Errorf("read {}: {}", graveyard.string(), ec.message());
  }
  struct manifest {
    std::string name;
    uintmax_t size;
    int64_t modified;
  };
  std::vector<manifest> manifests;
  for (const stdfs::directory_entry& entry : it) {
    const std::u8string raw = entry.path().filename().u8string();
    std::string name(raw.begin(), raw.end());
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".json") continue;
    // Details of the entry itself: a link or folder with a manifest's name is not a manifest.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    // Size and time go into the digest, so a rewritten manifest counts as a change. A failure ends
    // the check instead of giving the digest of a partial set.
    const uintmax_t size = entry.file_size(ec);
    if (ec) return Errorf("stat {}: {}", Quote(name), ec.message());
    const auto modified = entry.last_write_time(ec);
    if (ec) return Errorf("stat {}: {}", Quote(name), ec.message());
    // The file clock's epoch differs between platforms; the time is converted to the system
    // clock's before it is hashed.
    const auto sys = std::chrono::file_clock::to_sys(modified);
    manifests.push_back({std::move(name), size,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count()});
  }
  if (manifests.empty()) return Error();
  // A folder is listed in no particular order; without sorting, one set could give different
  // digests.
  std::sort(manifests.begin(), manifests.end(), [](const manifest& a, const manifest& b) { return a.name < b.name; });
  hashing::Sha256 sha;
  // The quoted name and the closing newline keep one record from running into the next.
  for (const manifest& m : manifests) sha.Update(fmt::format("{} {} {}\n", Quote(m.name), m.size, m.modified));
  const std::string digest = hashing::HexDigest(sha.Finish());

  const std::string stamp_path = pathutil::Join({home, kRecoveryStamp});
  recoveryStamp stored;
  auto text = fileio::ReadShared(stamp_path, 1 << 16);
  // A missing stamp is normal the first time. On other read errors no round is started, as the
  // throttle could not be checked.
  if (!text && !Is(text.error(), fs::ErrNotFound)) return text.error();
  if (text) {
    if (auto value = jsonio::Parse(*text)) (void)jsonio::Decode(*value, stored);
  }
  const Time now = SystemClock().Now();
  const auto age = now - stored.at;
  // The same set is held back at nine minutes and starts again at ten; a negative age, from a
  // clock set back, holds nothing back.
  if (stored.digest == digest && age >= age.zero() && age < kRecoverEvery) return Error();
  // Comes before the stamp is written, so a failed start is tried again at the next tick.
  if (Error err = runnerOps().run_once(home)) return err;
  recoveryStamp fresh{now, digest};
  auto encoded = jsonio::Marshal(fresh);
  if (!encoded) return encoded.error();
  auto folder = fileio::OpenFolder(home);
  if (!folder) return folder.error();
  auto file = folder->Open(std::string(kRecoveryStamp), fileio::OpenMode::kCreateTruncate);
  if (!file) return file.error();
  // The list is evaluated from left to right, so the file is closed after the write, even a failed
  // one, and both errors are reported.
  return Join({file->WriteAll(*encoded), file->Close()});
}

// Replaces the service's change handler with one that only sets a flag, so several changes end in
// one round. Call the returned function once the work is done; the flag is shared, so it stays
// valid after the service is gone.
std::function<void()> DeferExplorerSync(lifecycle::Service& service) {
  auto changed = std::make_shared<bool>(false);
  service.AfterChange = [changed](const lifecycle::Service&) { *changed = true; };
  const std::string home = service.Store.Home;
  return [changed, home] {
    // The daemon is asked for only now, so one that came up in the meantime is left to do the
    // work.
    if (!*changed || runnerOps().running(home)) return;
    if (Error err = runnerOps().run_once(home)) gw::Logf(home, "background Explorer sync: {}", err.Message());
  };
}

}  // namespace yeld::cli::hook
