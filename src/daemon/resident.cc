#include "daemon/resident.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/daemon.h"
#include "core/ledger/store.h"
#include "daemon/proposal_log.h"
#include "daemonipc/frames.h"
#include "pathutil/native.h"
#include "pathutil/pathutil.h"
#include "supervisor/supervisor.h"
#include "textutil/textutil.h"

namespace yeld::daemon {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadDeadline = 5s;
// How soon a data directory whose watch could not be made again is tried again.
constexpr std::chrono::milliseconds kRewatchRetry = 500ms;

Time FileModTime(const std::string& path) {
  std::error_code ec;
  const auto t = stdfs::last_write_time(pathutil::NativePath(path), ec);
  if (ec) return Time{};
  return std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(t));
}

bool FileExists(const std::string& path, Error* err) {
  std::error_code ec;
  const bool exists = stdfs::exists(stdfs::symlink_status(pathutil::NativePath(path), ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *err = Errorf("stat {}: {}", path, ec.message());
  }
  return exists;
}

}  // namespace

GravesSummary Summarize(const ledger::State& full, int64_t limit) {
  GravesSummary g;
  g.ref = full.Graveyard;
  g.count = static_cast<int64_t>(full.Burials.size());
  ledger::State graves_only;
  graves_only.Burials = full.Burials;
  graves_only.ContainerIntents = full.ContainerIntents;
  graves_only.ExternalIntents = full.ExternalIntents;
  g.next = graves_only.NextDueFor(limit);
  // The ten latest, without sorting every burial.
  std::vector<const ledger::Burial*> order;
  order.reserve(full.Burials.size());
  for (const auto& b : full.Burials) order.push_back(&b);
  const size_t keep = std::min<size_t>(order.size(), 10);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [](const ledger::Burial* a, const ledger::Burial* b) {
                      return a->BuriedAt != b->BuriedAt ? a->BuriedAt > b->BuriedAt : a->ID > b->ID;
                    });
  for (size_t i = 0; i < keep; ++i) g.recent.push_back(*order[i]);
  return g;
}

Resident::Resident(const lifecycle::Service& service, Log& log, ResidentOptions options)
    : service_(service),
      log_(log),
      options_(std::move(options)),
      errs_(&log, [this] { return now(); }),
      home_(service.Store.Home),
      observations_(service.Store.ObservationDir()) {
  // The program's test clock was checked when the service was opened.
  auto clock = app::TestClockFile(options_.tick.env ? *options_.tick.env : procrun::ProcessEnv());
  if (clock) testClock_ = *clock;
}

Resident::~Resident() { Close(); }

Time Resident::now() const { return lifecycle::now(service_); }

Error Resident::writeReceipt(bool closed, const Error& err) {
  app::DaemonProcess receipt;
  receipt.PID = app::platform::CurrentPid();
  auto created = app::platform::CurrentCreated();
  if (!created) return created.error();
  receipt.Created = *created;
  receipt.Closed = closed;
  if (err) receipt.Error = err.Message();
  return app::WriteDaemonProcess(pathutil::Join({home_, app::kProcessFile}), receipt);
}

Result<std::unique_ptr<Resident>> Resident::New(const lifecycle::Service& service, Log& log,
                                                ResidentOptions options) {
  const std::string home = service.Store.Home;
  if (Error err = ledger::createDataDir(home)) return Fail(err);
  auto name = app::DaemonMutexName(home);
  if (!name) return Fail(name.error());
  bool existed = false;
  auto mutex = app::platform::CreateOwnedMutex({*name, home}, &existed);
  if (!mutex) return Fail(mutex.error());
  if (existed) return std::unique_ptr<Resident>();

  std::unique_ptr<Resident> r(new Resident(service, log, std::move(options)));
  auto watcher = NewWatcher();
  if (!watcher) {
    (void)(*mutex)->Release();
    return Fail(watcher.error());
  }
  r->watcher_ = std::move(*watcher);
  if (Error err = r->watcher_->Add(home)) {
    (void)r->watcher_->Close();
    (void)(*mutex)->Release();
    return Fail(err);
  }
  if (Error err = r->writeReceipt(false, Error())) {
    (void)r->watcher_->Close();
    (void)(*mutex)->Release();
    return Fail(err);
  }
  // A resident that runs again is no longer the one that stopped: the reason an earlier run left
  // in the supervision record goes, unless a supervisor holds its attempt (it writes the record).
  (void)supervisor::clearStoppedSupervisionReason(home);
  log.Line(fmt::format("yeldd started (pid {}, home {})", app::platform::CurrentPid(), home));
  std::error_code ec;
  stdfs::create_directories(pathutil::NativePath(r->observations_), ec);
  Error watched = ec ? Errorf("create {}: {}", r->observations_, ec.message())
                     : r->watcher_->Add(r->observations_);
  if (watched) log.Line("queued writes wait for the next check: " + watched.Message());
  r->service_.Store = r->service_.Store.WithResidentReplay();
  if (r->options_.start_ipc) {
    auto stop = r->options_.start_ipc(r->service_, log);
    if (!stop) {
      (void)r->watcher_->Close();
      (void)(*mutex)->Release();
      return Fail(stop.error());
    }
    r->stopIPC_ = std::move(*stop);
  }
  if (r->options_.start_folder_watch) {
    r->stopFolderWatch_ = r->options_.start_folder_watch(r->service_, log);
  }
  if (Error err = (*mutex)->Release()) log.Line("release instance mutex: " + err.Message());
  r->mutex_ = std::move(*mutex);
  r->watchLockFolders();
  return r;
}

void Resident::watchLockFolders() {
  // A runtime folder removed under the daemon (as at the end of a session) takes the instance
  // lock with it, and the next session makes the folder again without it: both must be seen, or
  // `yeld daemon stop` would take this daemon for stopped and the next start would make another.
  lockWatches_ = app::platform::ObjectFolderWatches(home_);
  for (const std::string& dir : lockWatches_) {
    std::error_code ec;
    if (!stdfs::is_directory(pathutil::NativePath(dir), ec)) continue;
    if (Error err = watcher_->Add(dir)) log_.Line("watch " + textutil::Escape(dir) + ": " + err.Message());
  }
}

void Resident::rewatch() {
  // The data directory was removed (or moved away) under the daemon: make it again, watch it
  // again and write the receipt again, so that the other programs still see a healthy daemon.
  if (Error err = ledger::createDataDir(home_)) {
    errs_.Report("watch", err.Message());
    return;
  }
  if (Error err = watcher_->Add(home_)) {
    errs_.Report("watch", err.Message());
    return;
  }
  std::error_code ec;
  stdfs::create_directories(pathutil::NativePath(observations_), ec);
  if (!ec) (void)watcher_->Add(observations_);
  if (Error err = writeReceipt(false, Error())) errs_.Report("watch", err.Message());
  errs_.Clear("watch");
  lostWatch_ = false;
  hot_.reset();
  graves_.reset();
  serveAgain();
}

bool Resident::remakeLock() {
  // Without the instance lock file where the other programs look for it, they would take the
  // daemon for stopped and start a second one.
  if (app::Running(home_)) return true;
  auto name = app::DaemonMutexName(home_);
  bool existed = false;
  auto mutex = name ? app::platform::CreateOwnedMutex({*name, home_}, &existed)
                    : Result<std::unique_ptr<app::platform::OwnedMutex>>(Fail(name.error()));
  if (!mutex) {
    errs_.Report("instance", "make the instance lock again: " + mutex.error().Message());
    return false;
  }
  if (!*mutex) return true;  // another took it between the look and the making
  if (Error err = (*mutex)->Release()) log_.Line("release instance mutex: " + err.Message());
  mutex_ = std::move(*mutex);
  errs_.Clear("instance");
  log_.Line("made the instance lock again");
  return true;
}

void Resident::serveAgain() {
  // Without XDG_RUNTIME_DIR the instance lock file went with the folder.
  (void)remakeLock();
  // The socket went with the folder too: the old server is stopped and a new one listens.
  if (!options_.start_ipc) return;
  if (stopIPC_) (void)stopIPC_();
  stopIPC_ = nullptr;
  auto stop = options_.start_ipc(service_, log_);
  if (!stop) {
    errs_.Report("serve", stop.error().Message());
    return;
  }
  errs_.Clear("serve");
  stopIPC_ = std::move(*stop);
}

bool Resident::readState() {
  const Time before = read_;
  read_ = service_.Store.ModTime();
  explorerRead_ = FileModTime(pathutil::Join({home_, "explorer.json"}));
  const ledger::Store store = service_.Store.WithDeadline(SystemClock().Now() + kReadDeadline);
  auto hot = store.ReadHot();
  if (!hot) {
    hot_.reset();
    graves_.reset();
    errs_.Report("read store", textutil::EscapeMessage(hot.error()));
    return false;
  }
  if (!hot->Graveyard || !graves_ || graves_->ref != hot->Graveyard) {
    auto full = store.Read();
    if (!full) {
      hot_.reset();
      graves_.reset();
      errs_.Report("read store", textutil::EscapeMessage(full.error()));
      return false;
    }
    graves_ = Summarize(*full, currentGraveyardMaxBytes(service_, options_.tick.env ? *options_.tick.env : procrun::ProcessEnv()));
  }
  errs_.Clear("read store");
  // A read that finds store.json as the last one did changes nothing the views work out.
  if (read_ != before || !hot_) ++reads_;
  hot_ = std::move(*hot);
  return true;
}

std::optional<Time> Resident::nextDue() {
  std::optional<Time> due = hot_->NextDueFor(currentGraveyardMaxBytes(service_, options_.tick.env ? *options_.tick.env : procrun::ProcessEnv()));
  if (graves_ && graves_->next && (!due || *graves_->next < *due)) due = graves_->next;
  return due;
}

void Resident::tick() {
  TickResult r = Tick(service_, options_.tick);
  Error remaining = ProposalLogErrors(home_, log_, r.err);
  if (remaining) {
    errs_.Report("tick", textutil::EscapeMessage(remaining));
  } else {
    errs_.Clear("tick");
  }
  for (const auto& o : r.outcomes) {
    const std::string key = fmt::format("#{}", o.Item.ID);
    if (o.Action == "blocked" || o.Action == "retry") {
      errs_.Report(key, o.Action + " " + textutil::Escape(o.Path) + " " + textutil::Escape(o.Detail));
    } else {
      errs_.Clear(key);
      log_.Line(fmt::format("#{} {} {} {}", o.Item.ID, o.Action, textutil::Escape(o.Path),
                            textutil::Escape(o.Detail)));
    }
  }
  for (const auto& g : r.graves) {
    log_.Line(fmt::format("{} {} {}", g.Ref, g.Action, textutil::Escape(g.Error)));
  }
}

Resident::Step Resident::step() {
  std::lock_guard lock(mu_);
  const auto limit = options_.limit;
  if (lostWatch_) rewatch();
  if (lostLock_) {
    lostLock_ = !remakeLock();
    watchLockFolders();
  }
  Step s = [&]() -> Step {
    Error err;
    if (FileExists(pathutil::Join({home_, app::kStopFile}), &err)) return Step{{}, true, Error()};
    if (err) return Step{{}, false, err};
    if (!testClock_.empty()) {
      if (Error unread = app::RefreshTestClock(testClock_)) {
        errs_.Report("test clock", unread.Message());
      } else {
        errs_.Clear("test clock");
      }
    }
    auto paused = app::Paused(home_);
    if (!paused) return Step{{}, false, paused.error()};
    if (*paused) return Step{limit, false, Error()};
    if (!readState()) return Step{limit, false, Error()};
    std::optional<Time> due = nextDue();
    const Time start = now();
    bool worked = false;
    // A last tick later than now means the clock was set back: how long ago it really ran is
    // unknown, and waiting for the clock to catch up with it would stop the rounds for as long
    // as the clock went back.
    if (IsZero(lastTick_) || lastTick_ > start || start - lastTick_ >= limit ||
        (due && *due <= start)) {
      tick();
      lastTick_ = start;
      worked = true;
    } else if (service_.Store.HasDeferredObservations()) {
      if (Error replayed = ReplayObservations(service_, options_.tick)) {
        errs_.Report("replay", textutil::EscapeMessage(replayed));
      } else {
        errs_.Clear("replay");
      }
      worked = true;
    }
    if (worked) {
      if (!readState()) return Step{limit, false, Error()};
      due = nextDue();
    }
    const Time after = now();
    Duration wait = lastTick_ + limit - after;
    if (due) wait = std::min<Duration>(wait, *due - after);
    if (wait <= Duration::zero()) {
      return Step{(due && *due > start) ? 1ms : limit, false, Error()};
    }
    return Step{std::chrono::ceil<std::chrono::milliseconds>(wait), false, Error()};
  }();
  // A watch that could not be made again (the folder went once more while it was being made, or
  // something stands in its place) is tried again soon: without it no change wakes the loop, and
  // the daemon would stay deaf until its next round.
  if ((lostWatch_ || lostLock_) && !s.stop && s.wait > kRewatchRetry) s.wait = kRewatchRetry;
  return s;
}

bool Resident::wakes(const ChangeEvent& ev) {
  if (ev.overflow) return true;
  if (std::find(lockWatches_.begin(), lockWatches_.end(), ev.dir) != lockWatches_.end()) {
    // The runtime folder's own end, or any entry made or removed in it or beside it: the lock is
    // looked for where the other programs look.
    if (ev.gone || ((ev.op == ChangeOp::kCreate || ev.op == ChangeOp::kRemove) && !app::Running(home_))) {
      lostLock_ = true;
      return true;
    }
    return false;
  }
  if (ev.gone) {
    // A lost watch is renewed by the next step; only the data directory's own loss wakes it.
    lostWatch_ = true;
    return ev.dir == home_;
  }
  if (ev.dir == observations_) return ev.op == ChangeOp::kCreate;
  if (ev.dir != home_) return false;
  const std::string& n = ev.name;
  if (!testClock_.empty() && pathutil::Join({home_, n}) == testClock_) return true;
  if (n == app::kStopFile || n == "update.json" || n == app::kPausedFile) return true;
  if (ev.op == ChangeOp::kRemove && (n == app::kProcessFile || n == daemonipc::PipeName(home_))) {
    // The daemon's own socket and lock files hold on to the folder they lie in, so the removal
    // of the data directory is seen first as the removal of its files, and its own watch ends
    // only once the socket is closed: their loss renews the watch, the receipt and the socket.
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(pathutil::NativePath(pathutil::Join({home_, n})), ec))) {
      lostWatch_ = true;
      return true;
    }
  }
  if (n == "store.json") return service_.Store.ModTime() != read_;
  if (n == "explorer.json") return FileModTime(pathutil::Join({home_, n})) != explorerRead_;
  if (n == "observations.jsonl") return ev.op == ChangeOp::kCreate || ev.op == ChangeOp::kWrite;
  return false;
}

Error Resident::wait(const Context& ctx, std::chrono::milliseconds d) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + d;
  std::optional<clock::time_point> quiet, ceiling;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto next = deadline;
    if (quiet) next = std::min(next, *quiet);
    if (ceiling) next = std::min(next, *ceiling);
    const auto current = clock::now();
    if (current >= next) return Error();
    auto events = watcher_->Next(std::chrono::ceil<std::chrono::milliseconds>(next - current));
    if (!events) return Wrap(events.error(), "watch data directory");
    for (const ChangeEvent& ev : *events) {
      if (!wakes(ev)) continue;
      quiet = clock::now() + options_.quiet;
      if (!ceiling) ceiling = clock::now() + options_.ceiling;
    }
  }
}

Error Resident::Run(const Context& ctx) {
  auto stop_updates = StartUpdateChecks(ctx, home_, options_.updates);
  Error result;
  for (;;) {
    Step s = step();
    if (s.err || s.stop) {
      result = s.err;
      break;
    }
    if (options_.changed) options_.changed();
    Error err = wait(ctx, s.wait);
    if (err) {
      if (ctx.Done()) break;
      result = err;
      break;
    }
  }
  stop_updates();
  runErr_ = result;
  return result;
}

void Resident::Interrupt() {
  if (watcher_) watcher_->Interrupt();
}

void Resident::Close() {
  if (closed_) return;
  closed_ = true;
  if (stopFolderWatch_) stopFolderWatch_();
  if (stopIPC_) (void)stopIPC_();
  Error closing = watcher_ ? watcher_->Close() : Error();
  if (Error err = writeReceipt(true, Join({runErr_, closing}))) {
    log_.Line("shutdown receipt: " + err.Message());
  }
  mutex_.reset();
}

Error Serve(const lifecycle::Service& service, Log& log, ResidentOptions options,
            const Context& ctx, const std::function<void(Resident*)>& running) {
  auto r = Resident::New(service, log, std::move(options));
  if (!r) return r.error();
  if (!*r) return Error();
  if (running) running(r->get());
  Error err = (*r)->Run(ctx);
  if (running) running(nullptr);
  (*r)->Close();
  return err;
}

}  // namespace yeld::daemon
