/*
 * Gives the folder labels their Linux side: marks are emblems in the desktop's metadata, read and
 * written by running the gio tool. GioEmblems returns two closures, which share runGio for the
 * call and failed for turning its result into an Error. The platform functions tell permission
 * failures by errno, and Install hooks the synchronisation into the app.
 */
#include "shellint/labels/platform.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "app/open.h"
#include "errors/syserror.h"
#include "procrun/procrun.h"
#include "shellint/labels/labels.h"

namespace yeld::shellint::labels {

namespace platform {

bool HasSystemCode(const Error&, long long) { return false; }

bool IsPermissionDenied(const Error& err) {
  // An error that carries no SystemError, such as one made from text alone, gives false here.
  const SystemError* sys = As<SystemError>(err);
  return sys && (sys->Code == EACCES || sys->Code == EPERM);
}

Error CheckWritable(const std::string& folder) {
  if (::access(folder.c_str(), W_OK) == 0) return Error();
  // A read-only file system counts as a refusal too. Other causes, such as a missing folder, keep
  // the system's message.
  if (errno == EACCES || errno == EPERM || errno == EROFS) {
    return Errorf("permission denied: {} denies writing", folder);
  }
  return Errorf("{}: {}", folder, SystemMessage(errno));
}

FolderLabels InFolderLabels() { return {}; }

}  // namespace platform

namespace {

procrun::Output runGio(const procrun::Env& env, std::vector<std::string> args) {
  procrun::Command cmd;
  auto path = procrun::LookPath("gio", env);
  cmd.path = path ? *path : "gio";
  cmd.args = std::move(args);
  cmd.env = env.Entries();
  cmd.timeout = std::chrono::seconds(30);
  return procrun::RealRunner().Run(Context::Background(), cmd);
}

// Gives an empty Error on success. Otherwise the message holds stderr, or stdout if that is empty,
// cut to 4096 bytes, and keeps the run's error as its cause.
Error failed(std::string_view what, const std::string& path, const procrun::Output& out) {
  if (!out.error) return Error();
  std::string text = out.err.empty() ? out.out : out.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 4096) text.resize(4096);
  return Error(fmt::format("gio {} {}: {}{}", what, path, out.error.Message(), text.empty() ? "" : ": " + text),
               {out.error});
}

}  // namespace

EmblemStore GioEmblems(const procrun::Env& env) {
  // The closures outlive this call, so they hold their own copy of the environment.
  procrun::MapEnv copy = procrun::MapEnv::From(env);
  EmblemStore store;
  store.read = [copy](const std::string& path) -> Result<Emblems> {
    procrun::Output out = runGio(copy, {"info", "-n", "-a", "metadata::emblems", "--", path});
    if (Error err = failed("info", path, out)) return Fail(err);
    return parseGioEmblems(out.out);
  };
  store.write = [copy](const std::string& path, const Emblems& value) -> Error {
    std::vector<std::string> args = {"set", "-n"};
    if (value) {
      args.insert(args.end(), {"-t", "stringv", "--", path, "metadata::emblems"});
      args.insert(args.end(), value->begin(), value->end());
    } else {
      // No value removes the attribute, whereas an empty list would go through the branch above.
      args.insert(args.end(), {"-t", "unset", "--", path, "metadata::emblems"});
    }
    return failed("set", path, runGio(copy, std::move(args)));
  };
  return store;
}

void Install() { app::ExplorerSync() = SyncWithProcess; }

}  // namespace yeld::shellint::labels
