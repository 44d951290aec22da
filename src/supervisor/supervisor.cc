#include "pathutil/native.h"
#include "supervisor/supervisor.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/instance.h"
#include "core/fileio/fileio.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::supervisor {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockWaitLimit = 2s;
constexpr auto kLockWaitStep = 100ms;

std::string fileIn(const std::string& dir, std::string_view name) { return pathutil::Join({dir, name}); }

Error makeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(pathutil::NativePath(dir), ec);
  if (ec) return Errorf("create {}: {}", dir, ec.message());
  return Error();
}

Error save(const std::string& data_dir, const app::Supervision& record) {
  return app::WriteSupervision(fileIn(data_dir, app::kSupervisionFile), record);
}

Result<app::Supervision> read(const std::string& data_dir) {
  return app::ReadSupervision(fileIn(data_dir, app::kSupervisionFile));
}

void log(const std::string& data_dir, const std::string& message) {
  app::logSupervisionFailure(data_dir, Error(message));
}

void finishAttempt(app::Supervision& record, Time t, const Error& err) {
  record.Open = false;
  record.LastExitCode.reset();
  if (const TrayLaunchError* launch = As<TrayLaunchError>(err)) {
    record.LaunchFailed = true;
    record.Reason = launch->Message();
    return;
  }
  if (err) {
    record.Reason = err.Message();
    record.Failures.push_back(t);
    prune(record, t);
    if (const ExitStatusError* exit = As<ExitStatusError>(err)) record.LastExitCode = exit->code;
    return;
  }
  record.LastExitCode = 0;
  record.Reason.clear();
}

Error recordSupervisionReason(const std::string& data_dir, const std::string& reason) {
  if (Error err = makeDir(data_dir)) return err;
  auto lock = fileio::TryLockExclusive(fileIn(data_dir, kAttemptLock));
  if (!lock) return lock.error();
  if (!lock->acquired) return Error();
  auto record = read(data_dir);
  Error err;
  if (!record) {
    err = record.error();
  } else {
    record->Reason = reason;
    err = save(data_dir, *record);
  }
  lock->release();
  return err;
}

void waitAttemptLockRelease(const std::string& data_dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto lock = fileio::TryLockExclusive(fileIn(data_dir, kAttemptLock));
    if (!lock) return;
    if (lock->acquired) {
      lock->release();
      return;
    }
    std::this_thread::sleep_for(kLockWaitStep);
  }
}

// (retry, error)
std::pair<bool, Error> waitSupervisorRetry(const Options& o, const Events& events, Event& supervisor) {
  bool existed = false;
  auto backoff = events.Create("-backoff", &existed);
  if (!backoff) return {false, backoff.error()};
  if (existed) return {false, Error()};
  auto paused = app::Paused(o.data_dir);
  if (!paused) return {false, paused.error()};
  if (*paused) return {false, Error()};
  auto set = events.Wait(supervisor, **backoff, o.retry_delay);
  if (!set) return {false, set.error()};
  return {!*set, Error()};
}

// The window printed as a compact duration: 15m0s.
std::string compactDuration(std::chrono::seconds d) {
  const auto total = d.count();
  if (total >= 3600) return fmt::format("{}h{}m{}s", total / 3600, total % 3600 / 60, total % 60);
  if (total >= 60) return fmt::format("{}m{}s", total / 60, total % 60);
  return fmt::format("{}s", total);
}

Error superviseLoop(const Options& o, const Events& events, Event& supervisor, const RunFunc& run) {
  const Clock& clock = o.clock != nullptr ? *o.clock : SystemClock();
  for (;;) {
    if (supervisor.IsSet()) {
      (void)recordSupervisionReason(o.data_dir, "stopped intentionally");
      log(o.data_dir, "resident supervision stopped intentionally");
      return Error();
    }
    auto paused = app::Paused(o.data_dir);
    if (!paused) return paused.error();
    if (*paused) {
      (void)recordSupervisionReason(o.data_dir, "paused");
      log(o.data_dir, "resident supervision paused");
      return Error();
    }
    Error err = managedAttempt(o.data_dir, clock, run);
    if (!err) {
      (void)recordSupervisionReason(o.data_dir, "stopped normally");
      log(o.data_dir, "resident stopped normally");
      return Error();
    }
    log(o.data_dir, err.Message());
    auto record = read(o.data_dir);
    if (!record) return Join({err, record.error()});
    if (record->Open || record->LaunchFailed || record->Failures.empty()) return err;
    if (record->Abandoned) {
      log(o.data_dir, fmt::format("resident supervision gave up after {} failures in {}: {}", record->Failures.size(),
                                  compactDuration(kWindow), record->Reason));
      return Error();
    }
    auto [retry, wait_err] = waitSupervisorRetry(o, events, supervisor);
    if (wait_err) return wait_err;
    if (!retry) return Error();
  }
}

}  // namespace

void prune(app::Supervision& record, Time t) {
  std::vector<Time> kept;
  // A failure after t was recorded by a clock that has been set back since: it lies outside the
  // last fifteen minutes, and left in, it would count against the budget until the clock caught
  // up with it.
  for (Time f : record.Failures) {
    if (f > t - kWindow && f <= t) kept.push_back(f);
  }
  record.Failures = std::move(kept);
  record.Abandoned = record.Failures.size() >= static_cast<size_t>(kBudget);
}

Error managedAttempt(const std::string& data_dir, const Clock& clock, const RunFunc& run) {
  if (Error err = makeDir(data_dir)) return err;
  auto lock = fileio::TryLockExclusive(fileIn(data_dir, kAttemptLock));
  if (!lock) return lock.error();
  if (!lock->acquired) return Error();
  auto release = [&](Error err) {
    lock->release();
    return err;
  };
  auto record = read(data_dir);
  if (!record) return release(record.error());
  Time t = clock.Now();
  prune(*record, t);
  if (record->Open) {
    // The process that made the previous attempt ended before finishing it.
    record->LastExitCode.reset();
    record->Open = false;
    record->Reason = "previous resident did not close its receipt";
    record->Failures.push_back(t);
    prune(*record, t);
  }
  if (record->Abandoned) return release(save(data_dir, *record));
  record->Open = true;
  record->LaunchFailed = false;
  record->Reason.clear();
  record->LastAttempt = t;
  if (Error err = save(data_dir, *record)) return release(err);
  Error err = run();
  finishAttempt(*record, clock.Now(), err);
  Error saved = save(data_dir, *record);
  return release(Join({err, saved}));
}

Error runTrayProcess(const std::string& program, const std::vector<std::string>& args) {
  auto child = app::platform::StartDetached(program, args);
  if (!child) return Error::Typed(TrayLaunchError{child.error()});
  for (;;) {
    auto ended = (*child)->Wait(std::chrono::hours(1));
    if (!ended) return ended.error();
    if (*ended) break;
  }
  auto code = (*child)->ExitCode();
  if (!code) return Error::Typed(ExitStatusError{-1});
  if (*code == 0) return Error();
  return Error::Typed(ExitStatusError{*code});
}

Error RunSupervisor(const Options& o) {
  if (Error err = makeDir(o.data_dir)) return err;
  std::unique_ptr<Events> own;
  const Events* events = o.events;
  if (events == nullptr) {
    own = PlatformEvents(o.data_dir);
    events = own.get();
  }
  bool existed = false;
  auto supervisor = events->Create("-supervisor", &existed);
  if (!supervisor) return supervisor.error();
  // Another supervisor runs for this data directory.
  if (existed) return Error();

  const std::string receipt_path = fileIn(o.data_dir, app::kSupervisorFile);
  app::DaemonProcess receipt;
  receipt.PID = app::platform::CurrentPid();
  if (auto created = app::platform::CurrentCreated()) receipt.Created = *created;
  if (Error err = app::WriteDaemonProcess(receipt_path, receipt)) return err;
  auto finish = [&](Error err) {
    receipt.Closed = true;
    receipt.Error = err ? err.Message() : "";
    return Join({err, app::WriteDaemonProcess(receipt_path, receipt)});
  };

  RunFunc run = o.run;
  if (!run) {
    std::string program = o.program;
    if (program.empty()) {
      auto self = procrun::SelfExecutable();
      if (!self) return finish(self.error());
      program = *self;
    }
    std::vector<std::string> args = {"--tray"};
    for (auto& a : app::DaemonArgs(o.data_dir)) args.push_back(std::move(a));
    run = [program, args] { return runTrayProcess(program, args); };
  }
  waitAttemptLockRelease(o.data_dir, kLockWaitLimit);
  return finish(superviseLoop(o, *events, **supervisor, run));
}

Error ManagedTray(const Options& o) {
  auto paused = app::Paused(o.data_dir);
  if (!paused) return paused.error();
  if (*paused) return Error();
  Error err = managedAttempt(o.data_dir, o.clock != nullptr ? *o.clock : SystemClock(), o.run);
  if (!err) (void)recordSupervisionReason(o.data_dir, "stopped normally");
  return err;
}

Error clearStoppedSupervisionReason(const std::string& data_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(pathutil::NativePath(fileIn(data_dir, app::kSupervisionFile)), ec)) return Error();
  auto lock = fileio::TryLockExclusive(fileIn(data_dir, kAttemptLock));
  if (!lock) return lock.error();
  if (!lock->acquired) return Error();
  auto record = read(data_dir);
  Error err;
  if (!record) {
    err = record.error();
  } else if (!record->Open && (record->Reason == "stopped normally" || record->Reason == "stopped intentionally")) {
    record->Reason.clear();
    err = save(data_dir, *record);
  }
  lock->release();
  return err;
}

}  // namespace yeld::supervisor
