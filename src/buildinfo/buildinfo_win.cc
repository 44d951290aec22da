/*
 * Opens the path once and tests the handle before reading, then hands the bytes on through one
 * reused buffer of 1 MiB.
 */
#include <windows.h>

#include <vector>

#include "buildinfo/buildinfo.h"
#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::buildinfo {

Error ReadPieces(const std::string& path, const std::function<bool(std::string_view)>& each) {
  // Without all three share modes the open would fail while another program holds the file with
  // write or delete access.
  HANDLE h = CreateFileW(utf16::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", path, SystemMessage(GetLastError()));
  Error err;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    err = Errorf("open {}: not a regular file", path);
  } else {
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        err = Errorf("read {}: {}", path, SystemMessage(GetLastError()));
        break;
      }
      // A read that succeeds with zero bytes marks the end of the file; a short piece does not end
      // the loop.
      if (n == 0 || !each(std::string_view(buf.data(), n))) break;
    }
  }
  CloseHandle(h);
  return err;
}

}  // namespace yeld::buildinfo
