/*
 * Judges whether the current account can use the data directory on POSIX systems, and whether
 * others can get at it. CheckData runs its tests in order and returns at the first finding, so the
 * record names one problem even when several exist. Failures come before the readable-by-others
 * warning, and a pass means that no test objected. The probes open or stat what exists and create
 * nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemonipc/frames.h"
#include "doctor/checks.h"
#include "errors/syserror.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"

namespace yeld::doctor {
namespace {

constexpr std::string_view kAccessAdvice =
    "; The hook continues without blocking the agent; affected work is skipped or deferred. yeld "
    "doctor under the same account diagnoses access. A writable YELD_HOME must be explicitly "
    "configured and uses a separate ledger; no automatic fallback is created.";

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 040750 prints as
// "0750".
std::string mode(mode_t m) { return fmt::format("{:04o}", static_cast<unsigned>(m & 07777)); }

Check fail(const std::string& path, int code) {
  std::string detail = fmt::format("check data access {}: {}", path, SystemMessage(code));
  if (code == EACCES || code == EPERM) detail += kAccessAdvice;
  return Make("data", kFail, std::move(detail));
}

// Opens an object of the data directory as the programs do and closes it again; a missing one
// is no failure.
int tryOpen(const std::string& path, int flags) {
  // O_NOFOLLOW makes a symbolic link in the last path component an error, even if its target could
  // be opened.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  ::close(fd);
  return 0;
}

}  // namespace

Check CheckData(const Diagnostics& d, const std::string& data_dir) {
  const i18n::Localizer& loc = d.loc;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Make("data", kWarn, loc.Text("cli.doctor.data_directory_does_not_exist") + data_dir);
    return fail(data_dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Make("data", kFail, loc.Text("cli.doctor.data_path_is_not_a_directory_diagnosedata") + data_dir);
  }
  // The effective user must own the directory, so root also fails on one owned by uid 1000.
  if (st.st_uid != ::geteuid()) {
    return Make("data", kFail, i18n::Sprintf(loc.Text("cli.doctor.data_directory_belongs_to_another_user"),
                                             data_dir, static_cast<int64_t>(st.st_uid)));
  }
  // Group write is tolerated for the caller's own effective group: 0775 then gets past this test
  // and ends at best in the warning below, while 0777 fails here.
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())) {
    return Make("data", kFail, i18n::Sprintf(loc.Text("cli.doctor.data_directory_writable_by_others"),
                                             data_dir, mode(st.st_mode)));
  }
  // Creating an entry needs both write and search permission, which an owner can lack too, as with
  // mode 0500.
  if (::access(data_dir.c_str(), W_OK | X_OK) != 0) return fail(data_dir, errno);
  const std::string sessions = pathutil::Join({data_dir, "sessions"});
  if (int code = tryOpen(sessions, O_RDONLY | O_DIRECTORY)) return fail(sessions, code);
  const std::string lock = pathutil::Join({data_dir, "store.lock"});
  if (int code = tryOpen(lock, O_RDWR)) return fail(lock, code);
  // The daemon's socket: anyone who can connect to it can ask the daemon to act.
  const std::string socket = pathutil::Join({data_dir, daemonipc::PipeName(data_dir)});
  struct stat ss {};
  // lstat judges the entry itself, so a symbolic link to a socket is reported as not a socket.
  if (::lstat(socket.c_str(), &ss) == 0) {
    if (!S_ISSOCK(ss.st_mode) || ss.st_uid != ::geteuid() || (ss.st_mode & 077) != 0) {
      return Make("data", kFail, i18n::Sprintf(loc.Text("cli.doctor.socket_not_private"), socket,
                                               S_ISSOCK(ss.st_mode) ? mode(ss.st_mode) : std::string("not a socket")));
    }
  } else if (errno != ENOENT) {
    return fail(socket, errno);
  }
  // Tested last so that this warning cannot hide a failure: 0755 warns, 0700 passes.
  if (st.st_mode & 077) {
    return Make("data", kWarn, i18n::Sprintf(loc.Text("cli.doctor.data_directory_readable_by_others"),
                                             data_dir, mode(st.st_mode)));
  }
  return Make("data", kPass, loc.Text("cli.doctor.data_directory_grants_creation_access_existing_store") + data_dir);
}

}  // namespace yeld::doctor
