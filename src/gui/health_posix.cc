// The health probes on Linux. The tray is the daemon's StatusNotifierItem, whose bus name
// carries the daemon's process id; a vault is writable when this user may create entries in it
// and the data directory passes the doctor's ownership and access check; folders are opened
// through the file manager on the session bus, else xdg-open.
#include <sys/statvfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "app/daemon.h"
#include "doctor/checks.h"
#include "errors/syserror.h"
#include "gui/health.h"
#include "gui/reveal.h"
#include "i18n/format.h"
#include "i18n/localizer.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::gui {

namespace {

constexpr std::chrono::seconds kBusLimit{3};
constexpr std::chrono::seconds kOpenLimit{10};

Error run(std::string_view program, std::vector<std::string> args, std::chrono::seconds limit,
          std::string* out = nullptr) {
  const procrun::Env& env = procrun::ProcessEnv();
  auto path = procrun::LookPath(program, env);
  if (!path) return path.error();
  procrun::Command cmd{.path = *path, .args = std::move(args), .env = env.Entries()};
  cmd.timeout = limit;
  procrun::Output done = procrun::RealRunner().Run(Context::Background(), cmd);
  if (out) *out = std::move(done.out);
  return done.error;
}

Error accessError(const i18n::Localizer& texts, const std::string& path, int code) {
  return Error(i18n::Sprintf(texts.Text("gui.health.check_vault_access"), path, SystemMessageLine(code)));
}

// Whether this user may create entries in the folder; a missing one fails only when required.
Error folderWritable(const i18n::Localizer& texts, const std::string& path, bool required) {
  if (::access(path.c_str(), W_OK | X_OK) == 0) return Error();
  const int code = errno;
  if (code == ENOENT && !required) return Error();
  return accessError(texts, path, code);
}

}  // namespace

std::string ownedLabelRefusal(const std::string& dir, const i18n::Localizer& texts) {
  return i18n::Sprintf(texts.Text("gui.recovery.still_labelled_emblem"), dir);
}

bool defaultDesktopSession() {
  const procrun::Env& env = procrun::ProcessEnv();
  const auto set = [&](std::string_view name) {
    return !env.Get(name).empty();
  };
  return set("DBUS_SESSION_BUS_ADDRESS") && (set("DISPLAY") || set("WAYLAND_DISPLAY"));
}

bool defaultTrayRunning(const std::string& data_dir) {
  if (!app::Running(data_dir)) return false;
  auto receipt = app::residentProcessAlive(data_dir);
  // Without a live process record there is nothing to look for; the tray counts as up.
  if (!receipt) return true;
  if (receipt->PID == 0) return false;
  std::string reply;
  Error err = run("gdbus",
                  {"call", "--session", "--timeout", "2", "--dest", "org.freedesktop.DBus",
                   "--object-path", "/org/freedesktop/DBus", "--method",
                   "org.freedesktop.DBus.NameHasOwner",
                   fmt::format("org.kde.StatusNotifierItem-{}-1", receipt->PID)},
                  kBusLimit, &reply);
  return !err && reply.find("true") != std::string::npos;
}

VaultHealth defaultProbeVault(const std::string& data_dir, const std::string& graveyard,
                              const i18n::Localizer& texts) {
  VaultTarget t = resolveVaultProbeTarget(data_dir, graveyard, texts);
  VaultHealth v{.Path = t.reported, .Writable = true};
  const auto refuse = [&](const Error& err) {
    v.Writable = false;
    v.Error = err.Message();
    return v;
  };
  if (t.err) return refuse(t.err);
  if (Error err = folderWritable(texts, t.target, true)) return refuse(err);
  if (Error err = folderWritable(texts, graveyard, false)) return refuse(err);
  const std::string lock = pathutil::Join({data_dir, "store.lock"});
  if (const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    ::close(fd);
  } else if (errno != ENOENT) {
    return refuse(accessError(texts, lock, errno));
  }
  // A data directory another user owns or others may write is not one the programs use.
  if (t.target == graveyard || t.target == data_dir) {
    doctor::Diagnostics d{.loc = texts};
    if (doctor::Check c = doctor::CheckData(d, data_dir); c.Status == doctor::kFail) {
      return refuse(Error(c.Detail));
    }
  }
  struct statvfs st {};
  if (::statvfs(t.target.c_str(), &st) == 0) {
    v.FreeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    v.TotalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  }
  return v;
}

Error openDirectoryOS(const std::string& folder) {
  Error viaBus = run("gdbus",
                     {"call", "--session", "--timeout", "5", "--dest",
                      "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method",
                      "org.freedesktop.FileManager1.ShowFolders",
                      fmt::format("['{}']", FileURI(folder)), ""},
                  kOpenLimit);
  if (!viaBus) return Error();
  Error viaOpen = run("xdg-open", {folder}, kOpenLimit);
  if (!viaOpen) return Error();
  return Errorf("open folder {}: {}", folder, viaOpen.Message());
}

}  // namespace yeld::gui
