#include "update/handoff.h"

#include <filesystem>

#include "app/daemon.h"
#include "app/open.h"
#include "core/lifecycle/tracking/register.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "registration/engine.h"
#include "update/platform.h"
#include "userdirs/userdirs.h"

namespace yeld::update {

namespace {

using namespace std::chrono_literals;

std::string programName(std::string_view base) { return OS() == "windows" ? std::string(base) + ".exe" : std::string(base); }

Result<std::string> copyUpdater(const std::string& home, const std::string& exe, const procrun::Env& env) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(home), ec);
  if (ec) return Fail(Errorf("create data directory {}: {}", home, ec.message()));
  auto service = app::Open(env);
  if (!service) return Fail(service.error());
  registration::Engine engine = registration::Engine::For(*service);
  engine.Tools.env = &env;
  registration::TempDir made = engine.MkTemp(std::chrono::hours(2), "yeld-update", home, "");
  if (made.Path.empty()) return Fail(Wrap(made.err ? made.err : Error("no folder made"), "prepare updater copy"));
  const std::string copy = Join(made.Path, programName("yeld"));
  if (Error err = copyProgram(exe, copy)) return Fail(err);
  return copy;
}

Error retireUpdateFiles(const std::vector<std::string>& paths, const procrun::Env& env) {
  auto service = app::Open(env);
  if (!service) return service.error();
  lifecycle::AddOptions options;
  options.ExpiresAt = SystemClock().Now() + std::chrono::hours(24);
  options.Source = "update";
  options.Note = "Velmoria update: previous programs";
  lifecycle::AddResults added = lifecycle::Add(*service, paths, options);
  std::vector<Error> errs{added.err};
  for (const auto& r : added.results) {
    if (!r.Error.empty()) errs.push_back(Errorf("{}: {}", r.Ref, r.Error));
  }
  return yeld::Join(errs);
}

}  // namespace

std::string installedSibling(const std::string& installed, const std::string& origin, const std::string& name) {
  const std::string beside = Join(Dir(installed), name);
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(std::filesystem::u8path(beside), ec);
  if (st.type() == std::filesystem::file_type::not_found) return Join(Dir(origin), name);
  return beside;
}

std::optional<std::string_view> firstJSONValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n')) {
    ++start;
  }
  if (start == text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      const std::string_view value = text.substr(0, i + 1);
      if (!jsonio::Valid(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

Result<ApplyResult> decodeReceipt(std::string_view text) {
  if (text.size() > 8192) return Fail(Error("update handoff receipt exceeds 8192 bytes"));
  if (auto first = firstJSONValue(text)) text = *first;
  auto doc = jsonio::Parse(text);
  if (!doc) return Fail(doc.error());
  ApplyResult r;
  std::string failure;
  for (const auto& m : doc->members()) {
    if (m.value.type() != jsonio::Type::kString) continue;
    if (m.key == "targetVersion") r.TargetVersion = m.value.AsString();
    if (m.key == "logPath") r.LogPath = m.value.AsString();
    if (m.key == "Error") failure = m.value.AsString();
  }
  if (!failure.empty()) return Fail(Error(failure));
  if (r.TargetVersion.empty() || r.LogPath.empty()) return Fail(Error("missing update handoff receipt"));
  return r;
}

Result<ApplyResult> StartUpdater(const Context& ctx, const std::string& exe, std::string_view version, bool relaunch,
                                 const procrun::Env& env) {
  userdirs::Dir data = userdirs::Data(env);
  if (data.err) return Fail(data.err);
  auto target = Target(data.path, exe, version, env);
  if (!target) return Fail(target.error());
  userdirs::Dir config = userdirs::Config(env);
  if (config.err) return Fail(config.err);
  auto copy = copyUpdater(data.path, exe, env);
  if (!copy) return Fail(copy.error());
  std::vector<std::string> args{"update", "--apply", "--wait-pid", std::to_string(selfPid())};
  if (relaunch) args.emplace_back("--relaunch-gui");
  procrun::MapEnv child = procrun::MapEnv::From(env);
  child.Set("YELD_UPDATE_ORIGIN", exe);
  child.Set("YELD_HOME", data.path);
  child.Set("YELD_CONFIG_DIR", config.path);
  auto started = spawnWithPipe(*copy, args, child.Entries(), data.path);
  if (!started) return Fail(started.error());
  auto [limited, cancel] = Context::WithTimeout(ctx, 10s);
  auto text = readPipe(limited, started->read_end, 8192);
  const bool late = limited.Done();
  cancel();
  closePipe(started->read_end);
  Result<ApplyResult> receipt = text ? decodeReceipt(*text) : Result<ApplyResult>(Fail(text.error()));
  if (!receipt) {
    if (late) killProcess(started->pid);
    return Fail(Wrap(receipt.error(), "start update helper"));
  }
  return receipt;
}

Error checkWaitPID(long long pid) {
  // A number beyond 32 bits would name another process once cut down to the system's width.
  if (pid <= 0 || pid == selfPid() || pid > 0xffffffffLL) return Errorf("invalid update wait PID {}", pid);
  return Error();
}

Error runUpdater(const Context& ctx, const std::string& home, const std::string& origin, std::string_view version,
                 long long wait_pid, bool relaunch, const Writer& out, const procrun::Env& env) {
  bool acknowledged = false;
  auto fail = [&](const Error& err) {
    if (!acknowledged) {
      jsonio::Writer w;
      w.BeginObject();
      w.Key("Error");
      w.String(err.Message());
      w.EndObject();
      (void)out(w.Take() + "\n");
    }
    return err;
  };
  unsetOrigin();
  procrun::MapEnv own = procrun::MapEnv::From(env);
  own.Unset("YELD_UPDATE_ORIGIN");
  auto target = Target(home, origin, version, own);
  if (!target) return fail(target.error());
  if (Error err = checkWaitPID(wait_pid)) return fail(err);
  bool stopped = false, restarted = false;
  ApplyHooks hooks;
  hooks.Acknowledge = [&](const std::string& v, const std::string& log) {
    jsonio::Writer w;
    w.BeginObject();
    w.Key("targetVersion");
    w.String(v);
    w.Key("logPath");
    w.String(log);
    w.EndObject();
    Error err = out(w.Take() + "\n");
    acknowledged = !err;
    return err;
  };
  hooks.Wait = [wait_pid] { return waitProcess(wait_pid, 30s); };
  hooks.Stop = [&]() -> Error {
    auto was = app::stopForHandoff(home);
    if (!was) return was.error();
    stopped = *was;
    return Error();
  };
  hooks.Restart = [&](const std::string& installed) -> Error {
    if (!stopped || restarted) return Error();
    restarted = true;
    if (!app::checkResidentHealth(home)) return Error();
    if (Error err = app::startAt(home, installedSibling(installed, origin, programName("yeldd")))) {
      app::logSupervisionFailure(home, Wrap(err, "updater restart resident failed"));
      return Wrap(err, "restart resident");
    }
    return Error();
  };
  if (relaunch) {
    hooks.Relaunch = [&, wait_pid](const std::string& installed) -> Error {
      if (processRunning(wait_pid)) return Error();
      return Wrap(spawnDetached(installedSibling(installed, origin, programName("yeld-gui")), {}), "relaunch GUI");
    };
  }
  hooks.Retire = [&own](const std::vector<std::string>& paths) { return retireUpdateFiles(paths, own); };
  ApplyOptions options;
  options.env = &own;
  auto [last, err] = Apply(ctx, home, origin, version, *target, hooks, options);
  if (err) return fail(err);
  return Error();
}

Error ApplyUpdate(const Context& ctx, const std::string& home, const std::string& exe, std::string_view version,
                  long long wait_pid, bool relaunch, const Writer& out, const procrun::Env& env) {
  const auto origin = env.Lookup("YELD_UPDATE_ORIGIN");
  if (origin && !origin->empty() && wait_pid > 0) {
    return runUpdater(ctx, home, *origin, version, wait_pid, relaunch, out, env);
  }
  if (wait_pid > 0) {
    if (Error err = checkWaitPID(wait_pid)) return err;
    if (Error err = waitProcess(wait_pid, 30s)) return err;
  }
  auto started = StartUpdater(ctx, exe, version, relaunch, env);
  if (!started) return started.error();
  return out(fmt::format("Update to {} scheduled; progress log: {}\n", started->TargetVersion, started->LogPath));
}

}  // namespace yeld::update
