/*
 * Carries out one update and records how it ended. Apply works out the channel and plan, takes the
 * lock in home, opens a fresh log and gives install a Session with all that the channel's
 * installer needs. Whether that succeeds or fails, finishApply then restarts, saves the outcome as
 * JSON in home, relaunches and sets the tracker's last phase. ReadLastApply reads that record
 * back. The version checks before and after an install ask the program itself by running it with
 * --version.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "update/platform.h"
#include "update/release.h"
#include "update/version.h"

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

// The casts matter: std::isspace is undefined for a negative char, which a byte of 0x80 or more
// may be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Takes last by value, so the success and error set here reach the file but not the caller's copy.
Error saveLastApply(const std::string& home, LastApply last, const Error& err) {
  last.Success = !err;
  last.Error = err ? err.Message() : std::string();
  return fileio::WriteDurably(Join(home, kApplyFile), EncodeLastApply(last));
}

// The order carries the result: each step's error is joined to err, so the record tells of
// everything that failed before it was written.
Error finishApply(const std::string& home, LastApply& last, Log* log, const std::string& exe, Error err,
                  const ApplyHooks& hooks, Tracker& tracker) {
  // Runs after a failed install as well.
  if (hooks.Restart) err = yeld::Join({err, hooks.Restart(exe)});
  if (err) log->Write(err.Message() + "\n");
  // Closed before the record is written, so that a failed close is part of it. Nothing can be
  // logged after this.
  err = yeld::Join({err, log->Close()});
  // Written before Relaunch, so that a program started there finds the outcome of this update.
  // Only a failed relaunch makes a second write necessary.
  Error save_err = saveLastApply(home, last, err);
  if (hooks.Relaunch) {
    if (Error relaunch = hooks.Relaunch(exe)) {
      err = yeld::Join({err, relaunch});
      save_err = yeld::Join({save_err, saveLastApply(home, last, err)});
    }
  }
  // A failure to save cannot be in the saved record; it shows in last, the tracker and the
  // returned error.
  Error final_err = yeld::Join({err, save_err});
  last.Success = !final_err;
  last.Error = final_err ? final_err.Message() : std::string();
  if (!final_err) {
    tracker.phase("done");
    return Error();
  }
  tracker.set("failed", 0, 0, final_err.Message());
  return Error(fmt::format("{} (update log: {})", final_err.Message(), last.result.LogPath), {final_err});
}

// Installs by running the channel's own command, with a downloaded script where the plan needs
// one.
Result<std::string> installGeneric(const Context& ctx, const Plan& plan, const Session& s) {
  s.tracker->phase("ready");
  if (s.hooks.Wait) {
    if (Error err = s.hooks.Wait()) return Fail(err);
  }
  // Comes after the wait, during which the installed program may have been replaced.
  if (Error err = verifyBeforeInstall(ctx, plan, s.exe, s.current, s.log, s.run)) return Fail(err);
  // The ten minutes cover the download and the command together. The final verify gets ctx
  // instead, so a slow install does not use up its time.
  auto [limited, cancel] = Context::WithTimeout(ctx, 600s);
  auto script = downloadScript(limited, plan, s);
  if (!script) {
    cancel();
    return Fail(script.error());
  }
  // A lambda, so that each way out of it still passes the cancel and the removal of the script
  // below.
  auto out = [&]() -> Result<std::string> {
    // Stops the resident only once the script is here: a failed download leaves it running.
    if (Error err = s.stop()) return Fail(err);
    s.tracker->phase("installing");
    s.log->Write(fmt::format("Updating {} from {} to {}\n", plan.channel, s.current, plan.version));
    std::string output;
    Error run_err = s.run(limited, &output, plan.argv(*script));
    // Logged before the error is looked at, since the output of a failed command is what explains
    // it.
    s.log->Write(output);
    if (run_err) return Fail(Wrapf(run_err, "run {} update", plan.channel));
    return verify(ctx, plan, s.exe, s.current, s.log, s.run);
  }();
  cancel();
  // An empty path means there is no script to remove. A file that is already gone sets no error
  // either.
  if (!script->empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(*script), ec);
    if (ec) {
      Error removed = Errorf("remove {}: {}", *script, ec.message());
      // A script that cannot be removed makes even a successful install return an error.
      return Fail(out ? removed : yeld::Join({out.error(), removed}));
    }
  }
  return out;
}

Result<std::string> install(const Context& ctx, const Plan& plan, const Session& s) {
  // The handoff is acknowledged before any channel starts; if that fails, nothing is installed.
  if (s.hooks.Acknowledge) {
    if (Error err = s.hooks.Acknowledge(s.result.TargetVersion, s.result.LogPath)) {
      return Fail(Wrap(err, "acknowledge update handoff"));
    }
  }
  if (plan.channel == "manual") return installManual(ctx, plan, s);
  if (plan.channel == "installer") return installInstallerFor(ctx, plan, s, OS(), Arch());
  if (plan.channel == "appbundle") return installAppBundleFor(ctx, plan, s, OS(), Arch());
  // Every channel not named above is updated by its command.
  return installGeneric(ctx, plan, s);
}

}  // namespace

// Creates a new file and never opens an existing one: a name already taken leads to another random
// number, up to eight tries.
Result<std::unique_ptr<Log>> Log::Create(const std::string& home) {
  std::random_device rd;
  auto log = std::make_unique<Log>();
  for (int attempt = 0; attempt < 8; ++attempt) {
    log->path_ = Join(home, "update-" + std::to_string(rd()) + ".log");
#ifdef O_CLOEXEC
    // O_EXCL makes the call fail if the name exists, 0600 lets only the owner read the log, and
    // O_CLOEXEC keeps the descriptor from programs the update starts.
    const int fd = ::open(log->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) log->f_ = fdopen(fd, "w");
#else
    log->f_ = std::fopen(log->path_.c_str(), "wx");
#endif
    if (log->f_ != nullptr) return log;
    // Another name helps only against a collision; a missing directory, say, would fail every
    // time.
    if (errno != EEXIST) break;
  }
  return Fail(Errorf("open {}: {}", log->path_, std::strerror(errno)));
}

Log::~Log() {
  // Closes the file on paths that never reached Close, which sets f_ to null.
  if (f_ != nullptr) std::fclose(f_);
}

void Log::Write(std::string_view text) {
  if (f_ == nullptr || text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), f_);
  // Flushed each time, so the text has left this process's buffer if the update is cut short.
  std::fflush(f_);
}

Error Log::Close() {
  if (f_ == nullptr) return Error();
  const int rc = std::fclose(f_);
  // Cleared before the result is checked: the stream is gone even when fclose fails, and a second
  // close would be undefined.
  f_ = nullptr;
  if (rc != 0) return Errorf("close {}: {}", path_, std::strerror(errno));
  return Error();
}

// Writes version and error only when they are not empty; reading a record without them leaves
// those fields at their defaults.
std::string EncodeLastApply(const LastApply& last) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("targetVersion");
  w.String(last.result.TargetVersion);
  w.Key("logPath");
  w.String(last.result.LogPath);
  w.Key("at");
  w.String(jsonio::FormatTime(last.At));
  if (!last.Version.empty()) {
    w.Key("version");
    w.String(last.Version);
  }
  w.Key("success");
  w.Bool(last.Success);
  if (!last.Error.empty()) {
    w.Key("error");
    w.String(last.Error);
  }
  w.EndObject();
  return w.Take() + "\n";
}

// An absent file is no error but an empty optional: no update has been recorded. Unknown keys and
// values of another type are passed over, while a time that does not parse fails the whole read.
Result<std::optional<LastApply>> ReadLastApply(const std::string& home) {
  auto data = fileio::ReadSharedIfPresent(Join(home, kApplyFile), 1 << 20);
  if (!data) return Fail(data.error());
  if (!*data) return std::optional<LastApply>();
  auto doc = jsonio::Parse(**data);
  if (!doc) return Fail(Wrap(doc.error(), "read last update"));
  if (doc->type() != jsonio::Type::kObject) return Fail(Error("read last update: not an object"));
  LastApply last;
  for (const auto& m : doc->members()) {
    const auto& v = m.value;
    if (v.type() == jsonio::Type::kString) {
      if (m.key == "targetVersion") last.result.TargetVersion = v.AsString();
      if (m.key == "logPath") last.result.LogPath = v.AsString();
      if (m.key == "version") last.Version = v.AsString();
      if (m.key == "error") last.Error = v.AsString();
      if (m.key == "at") {
        auto t = jsonio::ParseTime(v.AsString());
        if (!t) return Fail(Wrap(t.error(), "read last update"));
        last.At = *t;
      }
    }
    if (m.key == "success" && v.type() == jsonio::Type::kBool) last.Success = v.AsBool();
  }
  return std::optional<LastApply>(last);
}

Error Session::stop() const {
  if (!hooks.Stop) return Error();
  return Wrap(hooks.Stop(), "stop resident");
}

// Asks for a lifespan for the replaced programs under swap.root. A failure is only logged, as the
// update itself does not depend on it.
void Session::retire(const Swap& swap) const {
  if (swap.stranded || !hooks.Retire) return;
  if (Error err = hooks.Retire({swap.root})) {
    log->Write(fmt::format("The previous programs stay in {}; giving them a lifespan failed: {}\n", swap.root, err.Message()));
  }
}

// Resolves and plans as Apply does, but takes the wanted version from the release cached in home.
Result<std::string> Target(const std::string& home, const std::string& exe, std::string_view current,
                           const procrun::Env& env) {
  auto resolved = resolve(exe, current, env);
  if (!resolved) return Fail(resolved.error());
  auto [cache, err] = Read(home);
  if (err) return Fail(err);
  auto plan = newPlan(resolved->channel, resolved->exe, current, cache.Latest.Version);
  if (!plan) return Fail(plan.error());
  return plan->version;
}

// Returns the bare version: "yeld version 1.4.0" and a newline give "1.4.0". Anything without that
// prefix, or with no valid version after it, is an error.
Result<std::string> installedVersion(const Context& ctx, const std::string& exe, Log* log, const CommandRunner& run) {
  // Ten seconds, so that a program that hangs cannot hold up the update.
  auto [limited, cancel] = Context::WithTimeout(ctx, 10s);
  std::string out;
  Error err = run(limited, &out, {exe, "--version"});
  cancel();
  if (log != nullptr) log->Write(out);
  if (err) return Fail(Wrap(err, "verify installed version"));
  const std::string text = trim(out);
  // The whole output is in the log; the message goes into the outcome records, which their
  // readers take only up to 1 MiB, so it quotes the beginning of a long one.
  constexpr size_t kQuoted = 1024;
  const auto unreadable = [&] {
    const std::string shown = text.size() > kQuoted ? text.substr(0, kQuoted) + "..." : text;
    return Errorf("cannot read installed version from {}", Quote(shown));
  };
  constexpr std::string_view prefix = "yeld version ";
  if (!text.starts_with(prefix)) return Fail(unreadable());
  const std::string rest(TrimV(std::string_view(text).substr(prefix.size())));
  if (!ParseSemVer("v" + rest)) return Fail(unreadable());
  return rest;
}

Error verifyBeforeInstall(const Context& ctx, const Plan& plan, const std::string& exe, std::string_view current,
                          Log* log, const CommandRunner& run) {
  auto v = installedVersion(ctx, plan.installedExe(exe), log, run);
  if (!v) return v.error();
  if (!SameVersion(*v, current)) {
    return Errorf("installed version changed from {} to {}; open the installed version and try again", current, *v);
  }
  return Error();
}

// Accepts the planned version or a later one. Going from 1.2.0 to a planned 1.3.0, a result of
// 1.3.1 passes and 1.2.5 fails, though it is newer than before.
Result<std::string> verify(const Context& ctx, const Plan& plan, const std::string& exe, std::string_view current,
                           Log* log, const CommandRunner& run) {
  auto v = installedVersion(ctx, plan.installedExe(exe), log, run);
  if (!v) return Fail(v.error());
  const auto got = ParseSemVer("v" + *v), want = ParseSemVer("v" + plan.version);
  if (!Newer(current, *v) || !got || !want || Compare(*got, *want) < 0) {
    return Fail(Errorf("expected installed version {} or newer, got {}", plan.version, Quote(*v)));
  }
  return *v;
}

// Errors up to the creation of the log return an empty LastApply and leave the saved record as it
// was; from then on every outcome goes through finishApply.
std::pair<LastApply, Error> Apply(const Context& ctx, const std::string& home, const std::string& exe,
                                  std::string_view current, std::string_view target, const ApplyHooks& hooks,
                                  const ApplyOptions& options) {
  const procrun::Env& env = options.env != nullptr ? *options.env : procrun::ProcessEnv();
  auto resolved = resolve(exe, current, env);
  if (!resolved) return {LastApply{}, resolved.error()};
  auto plan = newPlan(resolved->channel, resolved->exe, current, target);
  if (!plan) return {LastApply{}, plan.error()};
  auto lock = fileio::TryLockExclusive(Join(home, kApplyLock));
  if (!lock) return {LastApply{}, lock.error()};
  // Does not wait for the other update to end.
  if (!lock->acquired) return {LastApply{}, Error("an update is already in progress")};
  auto log = Log::Create(home);
  if (!log) {
    lock->release();
    return {LastApply{}, Wrap(log.error(), "create update log")};
  }
  LastApply last;
  last.result = {plan->version, (*log)->path()};
  Tracker tracker(home);
  Session s;
  s.exe = resolved->exe;
  s.current = std::string(current);
  s.result = last.result;
  // The session only borrows the log and the tracker; both are declared before it and so outlive
  // it.
  s.log = log->get();
  s.hooks = hooks;
  s.run = options.runner ? options.runner : CommandRunner(runCommand);
  s.sources = options.sources ? options.sources(plan->version) : releaseSources(plan->version, env);
  s.tracker = &tracker;
  s.swap_step = options.swap_step;
  tracker.phase("starting");
  auto installed = install(ctx, *plan, s);
  if (installed) last.Version = *installed;
  // Set after a failed install too, so a record always carries its time.
  last.At = SystemClock().Now();
  Error err = finishApply(home, last, log->get(), plan->finishExe(resolved->exe, installed.has_value()),
                          installed ? Error() : installed.error(), hooks, tracker);
  // Held until the outcome is saved, so that no second update can write its record in between.
  lock->release();
  return {last, err};
}

}  // namespace yeld::update
