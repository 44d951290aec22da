/*
 * Wraps Win32 file calls for the tests, builds links, and probes which calls the system really
 * supports. Paths arrive as narrow strings and go through Wide, and the file helpers turn a failed
 * call into an Error taken from the last error code. The link makers and probes return text
 * instead: empty when the thing worked, otherwise a reason for skipping the test. Most probes try
 * the real call on small objects they create in the given folder, and they close their handles
 * before cleaning up by name.
 */
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstring>
#include <vector>

#include "support/second_volume.h"
#include "winfs/internal.h"
#include "winfs/test_helpers.h"

namespace yeld::winfs::testing {

using detail::LastError;
using detail::Wide;

Result<Held> Open(const std::string& path, std::uint32_t access, std::uint32_t share) {
  auto w = Wide(path);
  if (!w) return Fail(w.error());
  // Without backup semantics CreateFileW refuses to open folders.
  HANDLE h = CreateFileW(w->c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  return Held(h);
}

// Makes the last folder of the path only, and fails when it already exists.
Error MakeDir(const std::string& path) {
  auto w = Wide(path);
  if (!w) return w.error();
  if (!CreateDirectoryW(w->c_str(), nullptr)) return LastError();
  return Error();
}

Error WriteFile(const std::string& path, const std::string& content) {
  auto w = Wide(path);
  if (!w) return w.error();
  // CREATE_ALWAYS empties an existing file. Sharing is 0, so this fails while someone else has the
  // file open for reading or writing.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  detail::OwnedHandle owned(h);
  DWORD written = 0;
  // The leading :: picks the Win32 function; without it the name would find this helper.
  BOOL ok = ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  return ok ? Error() : LastError();
}

Result<std::string> ReadFile(const std::string& path) {
  auto w = Wide(path);
  if (!w) return Fail(w.error());
  // 7 shares reading, writing and deleting, so a file that a test holds open can still be read if
  // that holder shares reading.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError());
  detail::OwnedHandle owned(h);
  std::string out;
  // A file of 5000 bytes arrives as 4096, then 904, then a read of 0 bytes that ends the loop.
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

// Looks at the entry itself, so a link whose target is gone still exists. A name that cannot be
// converted or queried counts as absent.
bool Exists(const std::string& path) {
  auto w = Wide(path);
  return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error Remove(const std::string& path) {
  auto w = Wide(path);
  if (!w) return w.error();
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError();
  // The attributes are those of the link itself, so a junction is removed as a folder and its
  // target stays. A real folder has to be empty.
  BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w->c_str())
                                               : DeleteFileW(w->c_str());
  return ok ? Error() : LastError();
}

Error Rename(const std::string& from, const std::string& to) {
  auto a = Wide(from);
  auto b = Wide(to);
  if (!a || !b) return Error("bad name");
  // With flags 0 an existing target makes the move fail, and a move to another volume is not
  // turned into a copy.
  if (!MoveFileExW(a->c_str(), b->c_str(), 0)) return LastError();
  return Error();
}

Error HardLink(const std::string& link, const std::string& target) {
  auto a = Wide(link);
  auto b = Wide(target);
  if (!a || !b) return Error("bad name");
  if (!CreateHardLinkW(a->c_str(), b->c_str(), nullptr)) return LastError();
  return Error();
}

Error SetAttributes(const std::string& path, std::uint32_t attributes) {
  auto w = Wide(path);
  if (!w) return w.error();
  // Replaces the whole set: passing only the read-only bit also clears a hidden bit.
  if (!SetFileAttributesW(w->c_str(), attributes)) return LastError();
  return Error();
}

Result<std::uint32_t> Attributes(const std::string& path) {
  auto w = Wide(path);
  if (!w) return Fail(w.error());
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastError());
  return static_cast<std::uint32_t>(attrs);
}

std::string MakeJunction(const std::string& link, const std::string& target) {
  // Reparse data is attached to an existing empty folder, so the folder comes first.
  if (Error err = MakeDir(link)) return "cannot make the junction folder: " + err.Message();
  auto w = Wide(link);
  std::wstring substitute = L"\\??\\" + *Wide(target);
  std::wstring print = *Wide(target);
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open the junction folder";
  detail::OwnedHandle owned_h(h);
  // A mount-point reparse buffer: tag, data length, reserved, then the substitute and print
  // names with their offsets and lengths.
  auto subBytes = static_cast<USHORT>(substitute.size() * 2);
  auto printBytes = static_cast<USHORT>(print.size() * 2);
  // 8 bytes for the four offset and length fields, and 2 for each terminator. For `C:\t` the names
  // take 16 and 8 bytes, giving 8 + 16 + 2 + 8 + 2 = 36, and a buffer of 44 with the header.
  auto dataLength = static_cast<USHORT>(8 + subBytes + 2 + printBytes + 2);
  std::vector<std::uint8_t> buf(8 + dataLength, 0);
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, &dataLength, 2);
  // Offsets count from byte 16 of the buffer and lengths leave out the terminators. In the same
  // example the fields are 0, 16, 18 and 8, so the print name starts at byte 34 and ends with its
  // terminator at 44.
  USHORT fields[4] = {0, subBytes, static_cast<USHORT>(subBytes + 2), printBytes};
  std::memcpy(buf.data() + 8, fields, 8);
  std::memcpy(buf.data() + 16, substitute.c_str(), subBytes + 2);
  std::memcpy(buf.data() + 16 + subBytes + 2, print.c_str(), printBytes + 2);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                            static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  // Read before the handle closes, since closing may change the last error.
  DWORD code = GetLastError();
  // The handle shares nothing, so the folder could not be removed while it is open.
  owned_h.reset();
  if (!ok) {
    RemoveDirectoryW(w->c_str());
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
      return "FSCTL_SET_REPARSE_POINT is missing under Wine";
    }
    return "cannot make a junction: error " + std::to_string(code);
  }
  return "";
}

std::string MakeSymlink(const std::string& link, const std::string& target, bool directory) {
  auto a = Wide(link);
  auto b = Wide(target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  BOOL ok = CreateSymbolicLinkW(a->c_str(), b->c_str(), flags);
  // The call can report success without making a link, so the result is checked on disk. The
  // link's own attributes are read, so a missing target does not matter.
  DWORD attrs = GetFileAttributesW(a->c_str());
  if (ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  if (ok) return "CreateSymbolicLinkW is missing under Wine";
  return "symbolic links need developer mode or the privilege to create them";
}

std::string OtherVolumeRoot(const std::string& path) {
  // The test run's own second drive before any drive of the machine.
  if (std::string named = yeld::testing::SecondVolumeRoot(path); !named.empty()) return named;
  // Gives 0 when the volume cannot be opened or has no such information; the loop below skips
  // drives that give 0.
  auto serialOf = [](const std::wstring& root) -> ULONGLONG {
    HANDLE h = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    detail::OwnedHandle owned_h(h);
    FILE_ID_INFO info{};
    BOOL ok = GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof(info));
    owned_h.reset();
    return ok ? info.VolumeSerialNumber : 0;
  };
  // Expects a drive-letter path: `C:\dir\f` gives `C:\`.
  std::wstring own = *Wide(path.substr(0, 3));
  ULONGLONG mine = serialOf(own);
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    std::wstring root = {letter, L':', L'\\'};
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    ULONGLONG serial = serialOf(root);
    // Compares serials rather than letters, so a second letter for the same volume is not taken
    // for another volume.
    if (serial != 0 && serial != mine) return detail::Narrow(root);
  }
  return "";
}

std::string PosixDeleteMissing(const std::string& dir) {
  std::string probe = dir + "\\posix-delete-probe";
  if (Error err = WriteFile(probe, "x")) return "cannot probe: " + err.Message();
  HANDLE h = CreateFileW(Wide(probe)->c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  detail::OwnedHandle owned_h(h);
  DWORD flags = 0x3;
  // 21 is FileDispositionInfoEx, and the flags 0x3 ask for deletion with POSIX semantics.
  BOOL ok = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags, 4);
  DWORD code = GetLastError();
  owned_h.reset();
  // After a success, closing the handle has already removed the probe. Otherwise it is deleted by
  // name, which works only after the close because the handle shares reading alone.
  if (ok) return "";
  DeleteFileW(Wide(probe)->c_str());
  if (code == ERROR_INVALID_PARAMETER) return "FileDispositionInfoEx is missing under Wine";
  return "POSIX delete by handle failed: error " + std::to_string(code);
}

std::string RenameExMissing(const std::string& dir) {
  std::string probe = dir + "\\rename-ex-probe";
  if (Error err = WriteFile(probe, "x")) return "cannot probe: " + err.Message();
  HANDLE h = CreateFileW(Wide(probe)->c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  detail::OwnedHandle owned_h(h);
  std::wstring target = *Wide(probe + "-renamed");
  // The layout for 64-bit: flags at 0, root folder handle at 8, name length at 16, name at 20. A
  // target of 10 characters gives a length of 20 and a buffer of 42 bytes. Flags and root stay
  // zero.
  std::vector<std::uint8_t> buf(20 + 2 * (target.size() + 1), 0);
  auto length = static_cast<std::uint32_t>(2 * target.size());
  std::memcpy(buf.data() + 16, &length, 4);
  std::memcpy(buf.data() + 20, target.c_str(), 2 * target.size() + 2);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()),
                                     static_cast<FILE_INFORMATION_CLASS>(65));
  owned_h.reset();
  // The file has one name or the other depending on the rename, so both are tried and the failure
  // of one is ignored.
  DeleteFileW(Wide(probe)->c_str());
  DeleteFileW(target.c_str());
  if (NT_SUCCESS(st)) return "";
  return "FileRenameInformationEx is missing under Wine";
}

std::string CaseSensitiveInfoMissing(const std::string& dir) {
  HANDLE h = CreateFileW(Wide(dir)->c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  detail::OwnedHandle owned_h(h);
  FILE_CASE_SENSITIVE_INFO info{};
  // Only the success of the query counts; whether the folder is case-sensitive is not looked at.
  BOOL ok = GetFileInformationByHandleEx(h, FileCaseSensitiveInfo, &info, sizeof(info));
  owned_h.reset();
  return ok ? "" : "FileCaseSensitiveInfo is missing under Wine";
}

std::string RecycleBinMissing() {
  std::string reason;
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  IFileOperation* op = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOperation, reinterpret_cast<void**>(&op));
  if (FAILED(hr)) {
    reason = "CoCreateInstance(CLSID_FileOperation) is missing under Wine";
  } else {
    // Setting flags shows whether the object is a stub without deleting anything, as no item is
    // ever queued.
    if (op->SetOperationFlags(0x186654) == E_NOTIMPL) {
      reason = "IFileOperation::DeleteItem is missing under Wine";
    }
    op->Release();
  }
  // Balances each successful init, including S_FALSE for a thread already initialized. A failed
  // init, as when the thread uses another COM mode, must not be undone.
  if (SUCCEEDED(init)) CoUninitialize();
  return reason;
}

std::string NameEnumerationMissing() {
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  // Looks the export up without calling it, so no file is needed.
  if (GetProcAddress(k, "FindFirstFileNameW") == nullptr) {
    return "FindFirstFileNameW is missing under Wine";
  }
  return "";
}

std::string SubtreeWatchMissing(const std::string& dir) {
  std::string sub = dir + "\\sub";
  // Needs a folder that has no `sub` yet, and leaves `sub` and its file behind.
  if (Error err = MakeDir(sub)) return "cannot probe: " + err.Message();
  // The watch starts before the file is written, and TRUE includes subfolders. The change happens
  // in `sub`, so a watch on the top folder alone would not signal.
  HANDLE watch = FindFirstChangeNotificationW(Wide(dir)->c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (watch == INVALID_HANDLE_VALUE) return "cannot probe the change notification";
  Error err = WriteFile(sub + "\\file", "x");
  // Waits at most two seconds; running out of time counts as missing support.
  DWORD r = WaitForSingleObject(watch, 2000);
  FindCloseChangeNotification(watch);
  if (err) return "cannot probe: " + err.Message();
  return r == WAIT_OBJECT_0 ? "" : "FindFirstChangeNotificationW over a subtree is missing under Wine";
}

std::string RelativeRenameAfterMoveMissing(const std::string& dir) {
  std::string folder = dir + "\\relative-probe";
  std::string file = dir + "\\relative-probe-file";
  if (MakeDir(folder) || WriteFile(file, "x")) return "cannot probe relative renames";
  // Sharing 7 includes deleting, without which the folder could not be renamed while this handle
  // is open.
  HANDLE parent = CreateFileW(Wide(folder)->c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, 7,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  detail::OwnedHandle owned_parent(parent);
  HANDLE h = CreateFileW(Wide(file)->c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 7,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  detail::OwnedHandle owned_h(h);
  Error moved = Rename(folder, folder + "-moved");
  // The name is relative to the handle, so where this works the file ends up as
  // `relative-probe-moved\inside`, although the folder was opened under its old name.
  std::vector<std::uint8_t> buf = detail::RenameRequest(0, parent, L"inside");
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()),
                                     static_cast<FILE_INFORMATION_CLASS>(10));
  owned_h.reset();
  owned_parent.reset();
  // Checked before the status, because if the folder never moved the rename says nothing about the
  // case being probed.
  if (moved) return "cannot probe relative renames: " + moved.Message();
  if (NT_SUCCESS(st)) return "";
  return "FileRenameInformation relative to a moved folder is missing under Wine";
}

}  // namespace yeld::winfs::testing
