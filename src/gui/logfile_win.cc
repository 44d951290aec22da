/*
 * Opens the log with sharing that lets others write, rename or delete it, then checks the open
 * handle before wrapping it in a WinLog, which owns and closes it. The size is fixed at open,
 * while each read names its own offset.
 */
#include <windows.h>

#include "errors/longpath_win.h"
#include "errors/utf16.h"
#include "gui/logfile.h"

namespace yeld::gui {

namespace {

// FormatMessageW allocates the text itself, hence the cast pointer and LocalFree. The trailing
// line break and full stop are cut so that the text fits at the end of a longer message.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n > 0 && text != nullptr ? std::wstring(text, n) : L"error";
  if (text != nullptr) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
  return utf16::Narrow(w);
}

class WinLog : public LogFile {
 public:
  WinLog(HANDLE h, int64_t size) : h_(h), size_(size) {}
  ~WinLog() override { CloseHandle(h_); }
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    OVERLAPPED at{};
    // ReadFile takes the offset in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    // The count must fit a DWORD, so one call reads at most 1 GiB; callers have to expect short
    // reads.
    const DWORD want = static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n);
    if (!ReadFile(h_, buf, want, &got, &at)) {
      const DWORD code = GetLastError();
      // A read at an explicit offset past the end fails with this code, which the interface
      // reports as 0 bytes.
      if (code == ERROR_HANDLE_EOF) return size_t{0};
      return Fail(Errorf("read: {}", systemMessage(code)));
    }
    return static_cast<size_t>(got);
  }

 private:
  HANDLE h_;
  int64_t size_;
};

}  // namespace

Result<std::unique_ptr<LogFile>> OpenLog(const std::string& path) {
  auto wide = utf16::WidenStrict(path);
  if (!wide) return Fail(Errorf("open {}: {}", path, wide.error().Message()));
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::unique_ptr<LogFile>();
    }
    return Fail(Errorf("open {}: {}", path, systemMessage(code)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The open did not follow a link, so a link shows its own reparse attribute here and is refused.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return Fail(Errorf("open {}: not a regular file", path));
  }
  const int64_t size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return std::unique_ptr<LogFile>(new WinLog(h, size));
}

}  // namespace yeld::gui
