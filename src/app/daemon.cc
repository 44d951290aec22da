#include "app/daemon.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "daemonipc/client.h"
#include "errors/context.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"
#include "pathutil/instance.h"
#include "pathutil/native.h"
#include "pathutil/pathutil.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "userdirs/userdirs.h"

namespace yeld::jsonio {

template <>
struct Schema<app::DaemonProcess> {
  using T = app::DaemonProcess;
  static constexpr auto fields = std::tuple{
      Field("pid", &T::PID),
      Field("created", &T::Created),
      Field("closed", &T::Closed),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<app::Supervision> {
  using T = app::Supervision;
  static constexpr auto fields = std::tuple{
      Field("Open", &T::Open),
      Field("Abandoned", &T::Abandoned),
      Field("Failures", &T::Failures),
      Field("Reason", &T::Reason),
      Field("LastAttempt", &T::LastAttempt),
      Field("LastExitCode", &T::LastExitCode),
      Field("LaunchFailed", &T::LaunchFailed),
  };
};

}  // namespace yeld::jsonio

namespace yeld::app {

constinit const Error::Sentinel kErrIPCUnavailable("velmoria resident IPC unavailable");
const Error ErrIPCUnavailable(kErrIPCUnavailable);

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kSecondLaunchPause = 500ms;
constexpr auto kStabilityPause = 150ms;
constexpr auto kProbeInterval = 100ms;
constexpr auto kStartupProbe = 250ms;
constexpr auto kPipeProbe = 300ms;
constexpr auto kStopWait = 10s;
constexpr auto kStopPoll = 100ms;

// The resident has not been seen to exit; the stop file must stay for it.
struct daemonExitPending {
  Error cause;
  std::string Message() const { return cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
};

Error ExitPending(Error cause) { return Error::Typed(daemonExitPending{std::move(cause)}); }

std::string FileIn(const std::string& data_dir, std::string_view name) {
  return pathutil::Join({data_dir, name});
}

bool Exists(const std::string& path, Error* err) {
  std::error_code ec;
  bool exists = stdfs::exists(pathutil::NativePath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *err = Errorf("stat {}: {}", path, ec.message());
    return false;
  }
  return exists;
}

// Removes a file; its absence is no error.
Error RemoveIfPresent(const std::string& path) {
  std::error_code ec;
  stdfs::remove(pathutil::NativePath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return Error();
}

// Creates the file empty, readable and writable by the owner only, durably and in place of
// whatever stands at the name: a link there is replaced, never followed.
Error CreateEmpty(const std::string& path) { return fileio::WriteDurably(path, ""); }

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

Result<platform::ObjectName> Object(const std::string& data_dir, std::string_view suffix = {}) {
  auto name = DaemonMutexName(data_dir);
  if (!name) return Fail(name.error());
  return platform::ObjectName{*name + std::string(suffix), data_dir};
}

Error ChildExitError(platform::Process& child) {
  auto code = child.ExitCode();
  if (!code) return Error("process exited");
  return Errorf("process exited with code {}", *code);
}

bool ChildEnded(platform::Process* child) {
  if (child == nullptr) return false;
  auto ended = child->Wait(0ms);
  return ended && *ended;
}

Error WaitHealthy(const std::string& data_dir, std::chrono::milliseconds window,
                  platform::Process* child);

Error LaunchTray(const std::string& data_dir, const std::string& daemon_path) {
  std::vector<std::string> args = {"--tray"};
  for (auto& a : DaemonArgs(data_dir)) args.push_back(std::move(a));
  auto child = ops().start_detached(daemon_path, args);
  if (!child) return Wrapf(child.error(), "start {}", daemon_path);
  return WaitHealthy(data_dir, kHealthWindow, child->get());
}

// Waits, every 100 ms until the deadline, for pred to hold.
bool WaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

Error verifyDaemonExit(const std::string& data_dir, const DaemonProcess& before,
                       platform::Process* process) {
  if (before.PID != platform::CurrentPid() && process != nullptr) {
    auto ended = process->Wait(kStopWait);
    if (!ended) return ExitPending(ended.error());
    if (!*ended) return ExitPending(Error("daemon process did not exit"));
    auto code = process->ExitCode();
    // Where the exit code of another process cannot be read (Linux), the receipt alone tells.
    if (!code && !Is(code.error(), fs::ErrUnsupported)) return code.error();
    if (code && *code != 0) return Errorf("daemon exited with code {}", *code);
  }
  auto after = ReadDaemonProcess(FileIn(data_dir, kProcessFile));
  if (!after) return after.error();
  if (after->PID == before.PID && after->Created == before.Created && after->Closed &&
      after->Error.empty()) {
    return Error();
  }
  return Errorf("daemon shutdown was not confirmed: {}", after->Error);
}

Result<bool> stopAndVerifyResident(const std::string& data_dir,
                                   std::chrono::steady_clock::time_point deadline) {
  const std::string stop = FileIn(data_dir, kStopFile);
  Error prepare;
  DaemonProcess receipt;
  std::unique_ptr<platform::Process> process;
  if (auto read = ReadDaemonProcess(FileIn(data_dir, kProcessFile)); !read) {
    prepare = Wrap(read.error(), "cannot verify daemon process");
  } else {
    receipt = *read;
    auto opened = platform::OpenProcess(receipt.PID);
    if (!opened) {
      prepare = opened.error();
    } else {
      auto created = (*opened)->Created();
      if (!created) {
        prepare = created.error();
      } else if (*created == receipt.Created) {
        process = std::move(*opened);
      } else {
        prepare = Error("daemon process identity changed");
      }
    }
  }

  if (Error err = CreateEmpty(stop)) return Fail(err);
  if (!WaitUntil(deadline, [&] { return !Running(data_dir); })) {
    return Fail(Error("daemon did not stop"));
  }
  if (prepare) {
    if (Is(prepare, fs::ErrNotFound)) {
      prepare = Wrap(prepare, "daemon stopped; legacy resident has no shutdown receipt; cannot verify exit code");
    }
    return Fail(Join({prepare, RemoveIfPresent(stop)}));
  }
  Error err = verifyDaemonExit(data_dir, receipt, process.get());
  if (err) {
    if (As<daemonExitPending>(err) != nullptr) return Fail(err);
    return Fail(Join({err, RemoveIfPresent(stop)}));
  }
  if (Error removal = RemoveIfPresent(stop)) return Fail(removal);
  return true;
}

}  // namespace

Result<std::string> ResidentList(const std::string& data_dir, const std::string& language,
                                 bool json, Duration stable_window,
                                 std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  auto listed = daemonipc::List(ctx, data_dir, language, json, stable_window);
  cancel();
  if (!listed && Is(listed.error(), daemonipc::ErrUnavailable)) {
    return Fail(Error(listed.error().Message(), {ErrIPCUnavailable, listed.error()}));
  }
  return listed;
}

Ops& ops() {
  static Ops current = [] {
    Ops o;
    // The probe asks for the shortest listing the daemon renders; only its answer matters.
    o.list = [](const std::string& data_dir, std::chrono::milliseconds timeout) {
      return ResidentList(data_dir, "en", true, std::chrono::minutes(10), timeout);
    };
    return o;
  }();
  return current;
}

Result<std::string> DaemonMutexName(const std::string& data_dir) {
  auto user = platform::UserID();
  if (!user) return Fail(user.error());
  const std::string digest = hashing::Sha256Hex(pathutil::InstancePath(data_dir));
  return fmt::format("Local\\Velmoria-yeldd-{}-{}", *user, digest.substr(0, 32));
}

std::vector<std::string> DaemonArgs(const std::string& data_dir) {
  std::vector<std::string> args = {"--home", data_dir};
  auto config = userdirs::Config(procrun::ProcessEnv());
  if (!config.err && !config.path.empty()) {
    args.push_back("--config-dir");
    args.push_back(config.path);
  }
  return args;
}

bool Running(const std::string& data_dir) {
  auto object = Object(data_dir);
  return object && platform::MutexExists(*object);
}

Result<bool> Paused(const std::string& data_dir) {
  Error err;
  bool exists = Exists(FileIn(data_dir, kPausedFile), &err);
  if (err) return Fail(err);
  return exists;
}

Result<std::string> DaemonPath() {
  if (procrun::ProcessEnv().Get("YELD_TEST_NO_DAEMON") == "1") {
    return Fail(Errorf("{} not used: YELD_TEST_NO_DAEMON is 1", platform::DaemonFileName()));
  }
  auto self = procrun::SelfExecutable();
  if (!self) return Fail(self.error());
  const std::string candidate = pathutil::Join({pathutil::Dir(*self), platform::DaemonFileName()});
  std::error_code ec;
  if (!stdfs::is_regular_file(pathutil::NativePath(candidate), ec)) {
    return Fail(Errorf("{} not found next to {}", platform::DaemonFileName(), *self));
  }
  return candidate;
}

bool ResidentEnabled(const std::string& data_dir) {
  auto config = userdirs::Config(procrun::ProcessEnv());
  if (config.err) return false;
  auto daemon = DaemonPath();
  if (!daemon || !ops().login_task) return false;
  auto task = ops().login_task(data_dir, *daemon, config.path);
  return task && task->installed;
}

Result<bool> waitDaemonStartup(const std::string& data_dir, std::chrono::milliseconds timeout) {
  auto object = Object(data_dir);
  if (!object) return Fail(object.error());
  if (timeout < 0ms) timeout = 0ms;
  auto waited = ops().wait_mutex(*object, timeout);
  if (!waited) return Fail(waited.error());
  switch (*waited) {
    case platform::MutexWait::kMissing:
      return false;
    case platform::MutexWait::kAcquired:
      return true;
    case platform::MutexWait::kAbandoned:
      return Fail(Error("daemon abandoned startup"));
    case platform::MutexWait::kTimedOut:
      return Fail(Error("daemon did not finish startup"));
  }
  return false;
}

Result<DaemonProcess> residentProcessAlive(const std::string& data_dir) {
  auto receipt = ReadDaemonProcess(FileIn(data_dir, kProcessFile));
  if (!receipt) return Fail(receipt.error());
  if (receipt->Closed) {
    if (!receipt->Error.empty()) {
      return Fail(Errorf("resident exited during startup: {}", receipt->Error));
    }
    return Fail(Error("resident already closed"));
  }
  if (!receipt->Error.empty()) return Fail(Errorf("resident startup error: {}", receipt->Error));
  if (receipt->PID == 0) return Fail(Error("resident process receipt has empty PID"));
  auto process = platform::OpenProcess(receipt->PID);
  if (!process) return Fail(Wrapf(process.error(), "open resident process {}", receipt->PID));
  auto created = (*process)->Created();
  if (!created) return Fail(created.error());
  if (*created != receipt->Created) return Fail(Error("resident process identity changed"));
  auto ended = (*process)->Wait(0ms);
  if (!ended) return Fail(ended.error());
  if (*ended) return Fail(Errorf("resident process {} exited", receipt->PID));
  return *receipt;
}

Error checkResidentHealth(const std::string& data_dir) {
  if (!Running(data_dir)) return Error("resident mutex not found");
  auto started = waitDaemonStartup(data_dir, kStartupProbe);
  if (!started) return started.error();
  if (!*started) return Error("resident startup not completed");
  if (auto alive = residentProcessAlive(data_dir); !alive) return alive.error();
  if (procrun::ProcessEnv().Get("YELD_TEST_NO_RESIDENT_IPC") != "1" && ops().list) {
    auto listed = ops().list(data_dir, kPipeProbe);
    if (!listed && !Is(listed.error(), ErrIPCUnavailable)) {
      return Wrap(listed.error(), "resident IPC probe");
    }
  }
  return Error();
}

namespace {

Error WaitHealthy(const std::string& data_dir, std::chrono::milliseconds window,
                  platform::Process* child) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  Error last;
  for (;;) {
    if (ChildEnded(child)) {
      if (!ops().health(data_dir)) return Error();
      return Wrap(ChildExitError(*child), "daemon exited before becoming healthy");
    }
    Error probe = ops().health(data_dir);
    if (!probe) {
      std::this_thread::sleep_for(kStabilityPause);
      probe = ops().health(data_dir);
      if (probe && ChildEnded(child)) {
        probe = Wrap(ChildExitError(*child), "daemon exited right after startup");
      }
      if (!probe) return Error();
    }
    last = probe;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Wrapf(last, "daemon did not pass health probe within {}", Seconds(window));
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace

Error waitResidentHealthy(const std::string& data_dir, std::chrono::milliseconds window,
                          uint32_t pid) {
  std::unique_ptr<platform::Process> child;
  if (pid > 0) {
    if (auto opened = platform::OpenProcess(pid)) child = std::move(*opened);
  }
  return WaitHealthy(data_dir, window, child.get());
}

Error Start(const std::string& data_dir) {
  if (Running(data_dir)) return Error();
  auto daemon = DaemonPath();
  if (!daemon) return daemon.error();
  return startAt(data_dir, *daemon);
}

Error startAt(const std::string& data_dir, const std::string& daemon_path) {
  const std::string stop = FileIn(data_dir, kStopFile);
  if (Error err = RemoveIfPresent(stop)) return Wrap(err, "clear stale stop request");
  auto config = userdirs::Config(procrun::ProcessEnv());
  if (config.err) return config.err;

  if (ops().login_task) {
    auto task = ops().login_task(data_dir, daemon_path, config.path);
    if (!task) {
      logSupervisionFailure(
          data_dir, Wrap(task.error(), "login task check failed; falling back to direct tray launch"));
    } else if (task->installed) {
      std::string output;
      Error ran = ops().run_task ? ops().run_task({"/Run", "/TN", task->name, "/HRESULT"}, &output)
                                 : fs::ErrUnsupported;
      while (!output.empty() && (output.back() == '\n' || output.back() == '\r' ||
                                 output.back() == ' ')) {
        output.pop_back();
      }
      if (ran) {
        logSupervisionFailure(
            data_dir, Error(fmt::format("supervised login task run failed; falling back to direct "
                                        "tray launch: {}: {}",
                                        ran.Message(), output),
                            {ran}));
      } else if (Error err = waitResidentHealthy(data_dir, kHealthWindow, 0)) {
        logSupervisionFailure(
            data_dir,
            Wrap(err, "supervised login task did not pass health probe; falling back to direct tray launch"));
      } else {
        return Error();
      }
    }
  }

  Error last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      std::this_thread::sleep_for(kSecondLaunchPause);
      (void)RemoveIfPresent(stop);
      if (!ops().health(data_dir)) return Error();
    }
    last = LaunchTray(data_dir, daemon_path);
    if (!last) return Error();
    logSupervisionFailure(data_dir, Wrapf(last, "tray launch attempt {} failed", attempt));
  }
  return last;
}

Error runDaemonFlag(const std::string& data_dir, const std::string& first) {
  auto daemon = DaemonPath();
  if (!daemon) return daemon.error();
  std::vector<std::string> args = {first};
  for (auto& a : DaemonArgs(data_dir)) args.push_back(std::move(a));
  auto child = platform::StartDetached(*daemon, args);
  if (!child) return Wrapf(child.error(), "start {}", *daemon);
  return Error();
}

Error RunOnce(const std::string& data_dir) { return runDaemonFlag(data_dir, "--once"); }

Error SpawnSelf(const std::vector<std::string>& args) {
  auto self = procrun::SelfExecutable();
  if (!self) return self.error();
  auto child = platform::StartDetached(*self, args);
  if (!child) return child.error();
  return Error();
}

Result<bool> signalSupervisor(const std::string& data_dir, std::string_view suffix, bool set) {
  auto object = Object(data_dir, suffix);
  if (!object) return Fail(object.error());
  return platform::SignalEvent(*object, set);
}

void logSupervisionFailure(const std::string& data_dir, const Error& err) {
  if (!err) return;
  // Opened beneath the data directory as a regular file only: a link at the log's name would
  // have the line written to (and the mode set on) whatever it points at, and a FIFO would hold
  // the start until a reader came.
  auto folder = fileio::OpenFolder(data_dir);
  if (!folder) return;
  auto out = folder->Open(std::string(kDaemonLog), fileio::OpenMode::kCreateAppend);
  if (!out) return;
  (void)out->WriteAll(LocalRFC3339(SystemClock().Now()) + " supervisor: " + err.Message() + "\n");
  (void)out->Close();
}

// The supervisor's event goes with its last handle, a moment before its process has ended: a stop
// is reported once the process its receipt records has ended too. Without a receipt, or when the
// recorded process is gone or its ID belongs to another one by now, there is nothing to wait for.
Error waitSupervisorExit(const std::string& data_dir, std::chrono::steady_clock::time_point deadline) {
  auto receipt = ReadDaemonProcess(FileIn(data_dir, kSupervisorFile));
  if (!receipt || receipt->PID == platform::CurrentPid()) return Error();
  auto opened = platform::OpenProcess(receipt->PID);
  if (!opened) return Error();
  auto created = (*opened)->Created();
  if (!created || *created != receipt->Created) return Error();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto ended = (*opened)->Wait(std::max(left, std::chrono::milliseconds(0)));
  if (!ended) return ended.error();
  if (!*ended) return Error("supervisor process did not exit");
  return Error();
}

Result<bool> stopForHandoff(const std::string& data_dir) {
  auto supervised = signalSupervisor(data_dir, "-supervisor", true);
  if (!supervised) return Fail(supervised.error());
  const std::string stop = FileIn(data_dir, kStopFile);
  if (*supervised) {
    if (Error err = CreateEmpty(stop)) return Fail(err);
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    const bool gone = WaitUntil(until, [&] {
      auto exists = signalSupervisor(data_dir, "-supervisor", false);
      return exists && !*exists;
    });
    if (!gone) return Fail(Error("supervisor did not stop"));
    if (Error err = waitSupervisorExit(data_dir, until)) return Fail(err);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto started = waitDaemonStartup(data_dir, left);
  if (!started) return Fail(started.error());
  if (*started) return stopAndVerifyResident(data_dir, deadline);
  if (Error err = RemoveIfPresent(stop)) return Fail(err);
  return *supervised;
}

Error SetPaused(const std::string& data_dir, bool paused) {
  const std::string marker = FileIn(data_dir, kPausedFile);
  if (!paused) return RemoveIfPresent(marker);
  std::error_code ec;
  if (stdfs::create_directories(stdfs::path(data_dir), ec)) {
    stdfs::permissions(stdfs::path(data_dir), stdfs::perms::owner_all, stdfs::perm_options::replace,
                       ec);
  } else if (ec) {
    return Errorf("create {}: {}", data_dir, ec.message());
  }
  if (Error err = CreateEmpty(marker)) return err;
  auto signalled = signalSupervisor(data_dir, "-backoff", true);
  if (!signalled) return signalled.error();
  return Error();
}

Error Stop(const std::string& data_dir) {
  auto stopped = stopForHandoff(data_dir);
  return stopped ? Error() : stopped.error();
}

Result<DaemonProcess> ReadDaemonProcess(const std::string& path) {
  auto data = fileio::ReadShared(path);
  if (!data) return Fail(data.error());
  DaemonProcess receipt;
  if (Error err = jsonio::Unmarshal(*data, receipt)) return Fail(err);
  return receipt;
}

Error WriteDaemonProcess(const std::string& path, const DaemonProcess& receipt) {
  auto data = jsonio::Marshal(receipt);
  if (!data) return data.error();
  return fileio::WriteDurably(path, *data);
}

Result<Supervision> ReadSupervision(const std::string& path) {
  auto data = fileio::ReadSharedIfPresent(path);
  if (!data) return Fail(data.error());
  if (!*data) return Supervision{};
  Supervision record;
  if (Error err = jsonio::Unmarshal(**data, record)) return Fail(err);
  return record;
}

Error WriteSupervision(const std::string& path, const Supervision& record) {
  auto data = jsonio::Marshal(record);
  if (!data) return data.error();
  return fileio::WriteDurably(path, *data);
}

namespace {

std::string SupervisionDetails(const Supervision& s) {
  std::string out = fmt::format("failures={}/{}", s.Failures.size(), 3);
  if (!IsZero(s.LastAttempt)) out += ", last attempt=" + LocalRFC3339(s.LastAttempt);
  if (s.LastExitCode) out += fmt::format(", last exit code={}", *s.LastExitCode);
  if (!s.Reason.empty()) out += ", reason=" + s.Reason;
  return out;
}

}  // namespace

Result<std::string> SupervisorProblem(const std::string& data_dir) {
  auto paused = Paused(data_dir);
  if (!paused) return Fail(paused.error());
  if (*paused) return std::string("resident supervision is paused; fallback maintenance is paused too");
  auto record = ReadSupervision(FileIn(data_dir, kSupervisionFile));
  if (!record) return Fail(record.error());
  const std::string details = SupervisionDetails(*record);
  if (record->Abandoned) {
    return "resident supervision gave up after 3 failures in 15 minutes (" + details + ")";
  }
  if (record->LaunchFailed) return "resident supervisor could not launch the tray (" + details + ")";
  if (record->Reason == "paused") {
    return "resident supervision is paused; fallback maintenance is paused too (" + details + ")";
  }
  if (record->Reason == "stopped intentionally" || record->Reason == "stopped normally") {
    return "resident daemon was intentionally stopped; fallback schedule remains independent (" +
           details + ")";
  }
  auto backoff = signalSupervisor(data_dir, "-backoff", false);
  if (!backoff) return Fail(backoff.error());
  auto supervisor = signalSupervisor(data_dir, "-supervisor", false);
  if (!supervisor) return Fail(supervisor.error());
  if (*supervisor) {
    if (*backoff) return "resident supervisor is waiting to retry the tray in 60 seconds (" + details + ")";
    return std::string();
  }
  Error err;
  if (Exists(FileIn(data_dir, kStopFile), &err)) {
    return std::string("resident daemon was intentionally stopped; fallback schedule remains independent");
  }
  if (err) return Fail(err);
  auto receipt = ReadDaemonProcess(FileIn(data_dir, kSupervisorFile));
  if (!receipt) {
    if (Is(receipt.error(), fs::ErrNotFound)) return std::string();
    return Fail(receipt.error());
  }
  if (!receipt->Closed) {
    return std::string("resident supervisor stopped unexpectedly; ") +
           (Running(data_dir) ? "tray is still running without its supervisor" : "tray is not running") +
           "; no restart until the next login; fallback schedule is independent (" + details + ")";
  }
  if (!receipt->Error.empty()) return "resident supervisor exited: " + receipt->Error + " (" + details + ")";
  return std::string();
}

}  // namespace yeld::app
