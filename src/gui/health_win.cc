// The health probes on Windows: the tray is the daemon's notification window of class
// SystrayClass, a vault is writable when its folders can be opened for adding entries and
// store.lock for reading and writing, and folders open in Explorer.
#include <windows.h>

#include <fmt/format.h>

#include "app/daemon.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "gui/health.h"
#include "i18n/format.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::gui {

namespace {

// Opens the object with the access asked and closes it again; a missing object is fine only
// when allowed.
Error tryOpen(const i18n::Localizer& texts, const std::string& path, DWORD access, DWORD flags,
              bool missing_ok) {
  // The converted text is used only to turn away a path that does not convert; the open below goes
  // through ExtendedPath instead.
  auto wide = utf16::WidenStrict(path);
  if (!wide) return wide.error();
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing parent folder comes back as ERROR_PATH_NOT_FOUND, so both codes count as missing.
    // Other failures, such as a sharing violation, are reported even when missing_ok is set.
    if (missing_ok && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      return Error();
    }
    return Error(i18n::Sprintf(texts.Text("gui.health.check_vault_access"), path, SystemMessageLine(code)));
  }
  CloseHandle(h);
  return Error();
}

struct WindowSearch {
  DWORD pid = 0;
  bool found = false;
};

// EnumWindows calls this for each top-level window: TRUE moves on to the next, FALSE ends the
// search. Class and owning process must both match, so a tray window of some other process does
// not count.
BOOL CALLBACK findTray(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<WindowSearch*>(param);
  wchar_t cls[64] = {};
  if (GetClassNameW(w, cls, 64) == 0 || std::wstring_view(cls) != L"SystrayClass") return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  if (owner != s->pid) return TRUE;
  s->found = true;
  return FALSE;
}

}  // namespace

std::string ownedLabelRefusal(const std::string& dir, const i18n::Localizer& texts) {
  return i18n::Sprintf(texts.Text("gui.recovery.still_labelled_desktop_ini"), dir);
}

bool defaultDesktopSession() { return true; }

// Narrows down in steps: no running daemon means no tray, a running daemon whose receipt cannot be
// read is taken to have one, and a receipt with PID 0 means none. The windows are searched only
// once a process ID is known.
bool defaultTrayRunning(const std::string& data_dir) {
  if (!app::Running(data_dir)) return false;
  auto receipt = app::residentProcessAlive(data_dir);
  if (!receipt) return true;
  if (receipt->PID == 0) return false;
  WindowSearch s{.pid = receipt->PID};
  EnumWindows(findTray, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

VaultHealth defaultProbeVault(const std::string& data_dir, const std::string& graveyard,
                              const i18n::Localizer& texts) {
  VaultTarget t = resolveVaultProbeTarget(data_dir, graveyard, texts);
  VaultHealth v{.Path = t.reported, .Writable = true};
  Error err = t.err;
  if (!err) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Asking for the rights to
    // add entries tests them without writing anything into the folder.
    err = tryOpen(texts, t.target, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, FILE_FLAG_BACKUP_SEMANTICS, false);
  }
  if (!err) {
    err = tryOpen(texts, graveyard, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, FILE_FLAG_BACKUP_SEMANTICS, true);
  }
  if (!err) {
    // OPEN_EXISTING never creates the lock file, and a vault without one passes. A program holding
    // it open without sharing makes this open fail, which reports the vault as unwritable.
    err = tryOpen(texts, pathutil::Join({data_dir, "store.lock"}), GENERIC_READ | GENERIC_WRITE, 0, true);
  }
  if (err) {
    v.Writable = false;
    v.Error = err.Message();
    return v;
  }
  if (auto wide = utf16::WidenStrict(t.target)) {
    ULARGE_INTEGER free{}, total{};
    // The first figure is what the calling user may still use, quotas included. If the query
    // fails, the vault stays writable and the byte counts keep their defaults.
    if (GetDiskFreeSpaceExW(wide->c_str(), &free, &total, nullptr)) {
      v.FreeBytes = free.QuadPart;
      v.TotalBytes = total.QuadPart;
    }
  }
  return v;
}

Error openDirectoryOS(const std::string& folder) {
  wchar_t windows[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Errorf("locate the Windows folder: {}", SystemMessageLine(GetLastError()));
  auto wide = utf16::WidenStrict(folder);
  if (!wide) return wide.error();
  std::wstring program = std::wstring(windows) + L"\\explorer.exe";
  // CreateProcessW may write into the command line, so it needs this mutable string. The full
  // program path is also passed separately, which avoids a search for the executable.
  std::wstring line = L"\"" + program + L"\" " + utf16::Widen(procrun::QuoteWindowsArg(folder));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Errorf("start explorer: {}", SystemMessageLine(GetLastError()));
  }
  // Closing the handles does not end Explorer; success means only that it was started.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error();
}

}  // namespace yeld::gui
