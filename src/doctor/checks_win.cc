/*
 * Judges on Windows whether this account can create entries in the data directory and open its
 * store lock for reading and writing. CheckData first settles whether the path exists and is a
 * directory, then has tryOpen request the needed rights on each object in turn. The first refusal
 * becomes the record; nothing is created or written.
 */
#include <windows.h>

#include <fmt/format.h>

#include "doctor/checks.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"

namespace yeld::doctor {
namespace {

constexpr std::string_view kAccessAdvice =
    "; The hook continues without blocking the agent; affected work is skipped or deferred. yeld "
    "doctor under the same account diagnoses access. A writable YELD_HOME must be explicitly "
    "configured and uses a separate ledger; no automatic fallback is created.";

// Opens the object as the programs do and closes it again: the error code, 0 when it opened,
// or when it is absent and absence is allowed.
DWORD tryOpen(const std::string& path, DWORD access, bool folder, bool absent_ok) {
  // Opening a directory handle requires FILE_FLAG_BACKUP_SEMANTICS. Sharing read, write and delete
  // keeps the probe from blocking other programs' opens while its handle exists.
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, since a later API call could overwrite the thread's last error.
    const DWORD code = GetLastError();
    if (absent_ok && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) return 0;
    return code;
  }
  CloseHandle(h);
  return 0;
}

}  // namespace

Check CheckData(const Diagnostics& d, const std::string& data_dir) {
  const DWORD attrs = GetFileAttributesW(utf16::ExtendedPath(data_dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return Make("data", kWarn, d.loc.Text("cli.doctor.data_directory_does_not_exist") + data_dir);
    }
    return Make("data", kFail, SystemMessage(code));
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Make("data", kFail, d.loc.Text("cli.doctor.data_path_is_not_a_directory_diagnosedata") + data_dir);
  }
  // The add-file and add-subdirectory rights are requested at open, so access is tested without
  // making a file. The sessions folder and store.lock may be absent, but the data directory was
  // just found, so its disappearance by now counts as a failure.
  const struct {
    std::string path;
    DWORD access;
    bool folder;
    bool absent_ok;
  } objects[] = {
      {data_dir, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, true, false},
      {pathutil::Join({data_dir, "sessions"}), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, true, true},
      {pathutil::Join({data_dir, "store.lock"}), GENERIC_READ | GENERIC_WRITE, false, true},
  };
  for (const auto& o : objects) {
    // Zero means opened or acceptably absent; any other code ends the loop, and only access denied
    // adds the advice.
    if (DWORD code = tryOpen(o.path, o.access, o.folder, o.absent_ok)) {
      std::string detail = fmt::format("check data access {}: {}", o.path, SystemMessage(code));
      if (code == ERROR_ACCESS_DENIED) detail += kAccessAdvice;
      return Make("data", kFail, std::move(detail));
    }
  }
  return Make("data", kPass, d.loc.Text("cli.doctor.data_directory_grants_creation_access_existing_store") + data_dir);
}

}  // namespace yeld::doctor
