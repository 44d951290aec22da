/*
 * Answers the platform questions through the Windows API, where the menu sits in the registry, so
 * a request for the file managers' folders always fails. Paths come in as UTF-8 and are widened
 * before they reach the system. The two checks of the system itself answer false whenever a
 * module, function, key or value cannot be had, so a caller cannot tell a failed check from a
 * plain no.
 */
#include <windows.h>

#include "shellint/platform.h"

#include <filesystem>

#include "errors/utf16.h"
#include "shellint/sparse.h"

namespace yeld::shellint::platform {

std::string DaemonFileName() { return "yeldd.exe"; }
std::string WindowFileName() { return "yeld-gui.exe"; }

// Explorer's menu is registry keys, not files of file managers.
Result<MenuFolders> menuFolders(const procrun::Env&) {
  return Fail(Error("the context menu on Windows is Explorer's, kept in the registry"));
}

std::string shortcutExtension() { return ".lnk"; }

// The Explorer menu lives in the registry and shortcuts are shell links.
Error desktopSupported() { return Error(); }

bool registryDesktop() { return true; }

}  // namespace yeld::shellint::platform

namespace yeld::shellint::platform {

Result<Kind> examine(const std::string& path, bool follow) {
  std::error_code ec;
  const std::filesystem::path p(utf16::Widen(path));
  const auto st = follow ? std::filesystem::status(p, ec) : std::filesystem::symlink_status(p, ec);
  // Absence is tested before ec because the library may set ec for a missing path as well; in the
  // other order a missing file could come back as an error.
  if (st.type() == std::filesystem::file_type::not_found) return Kind::absent;
  if (ec) return Fail(Errorf("{}: {}", path, ec.message()));
  return st.type() == std::filesystem::file_type::regular ? Kind::regular : Kind::other;
}

}  // namespace yeld::shellint::platform

namespace yeld::shellint::platform {

std::filesystem::path nativePath(const std::string& path) { return std::filesystem::path(utf16::Widen(path)); }

bool isReparsePoint(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a path that cannot be
  // queried would pass for a reparse point.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace yeld::shellint::platform

namespace yeld::shellint::sparse {

// The version numbers as the kernel keeps them, without the compatibility shims that
// GetVersionEx applies to a program without a manifest naming the system.
bool IsWindows11() {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  // This call adds no reference to the module, so there is nothing to free afterwards.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers")));
  if (fn == nullptr) return false;
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  return isWindows11Version(major, build);
}

bool DeveloperModeEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  // Eight bytes fit the larger of the two accepted types; longer data makes the query fail, which
  // counts as off.
  unsigned char data[8] = {};
  DWORD type = 0, size = sizeof(data);
  const LSTATUS rc = RegQueryValueExW(key, L"AllowDevelopmentWithoutDevLicense", nullptr, &type, data, &size);
  // Closed before rc is looked at, so that no return below leaves the key open.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  // The number is stored lowest byte first, so 1 reads as 01 00 00 00. All bytes are compared
  // because 257, stored as 01 01 00 00, would pass a test of the first one alone.
  if (type == REG_DWORD && size == 4) return data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  if (type == REG_QWORD && size == 8) {
    for (int i = 1; i < 8; ++i) {
      if (data[i] != 0) return false;
    }
    return data[0] == 1;
  }
  return false;
}

}  // namespace yeld::shellint::sparse
