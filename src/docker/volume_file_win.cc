// The two files a volume burial writes and reads by path in the grave folder it has just made,
// on Windows: a new file must not exist yet, and neither is ever opened through a reparse point.
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "docker/volume_file.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::docker {

namespace {

Error winError(std::string_view what, const std::string& path, DWORD code) {
  return Errorf("{} {}: {}", what, path, SystemMessage(static_cast<int>(code)));
}

class handleFile : public NewFile, public ReadFile {
 public:
  handleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~handleFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Error Write(std::string_view b) override {
    while (!b.empty()) {
      DWORD done = 0;
      // WriteFile takes a 32-bit count, so a size_t length may not fit; pieces of at most 1 MiB
      // keep the cast exact. 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(b.size(), 1u << 20));
      if (!WriteFile(h_, b.data(), n, &done, nullptr)) return winError("write", path_, GetLastError());
      b.remove_prefix(done);
    }
    return Error();
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    // The 1 GiB cap keeps the count within a DWORD. A larger request just gets a short read, and
    // zero bytes read means end of file.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    // The leading :: picks the Win32 function; unqualified, the name would find the ReadFile class
    // of this namespace.
    if (!::ReadFile(h_, buf, want, &got, nullptr)) return Fail(winError("read", path_, GetLastError()));
    return static_cast<std::size_t>(got);
  }
  Error Close() override {
    HANDLE h = h_;
    // Cleared before closing so that the destructor does not close the handle again; a second
    // Close does nothing and reports success.
    h_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return winError("close", path_, GetLastError());
    return Error();
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> CreateExclusive(const std::string& path) {
  // Share mode 0 keeps the file from being opened again until this handle is closed, so a writer
  // must call Close before OpenForReading can succeed on the same path.
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("create", path, GetLastError()));
  return std::unique_ptr<NewFile>(std::make_unique<handleFile>(h, path));
}

Result<std::unique_ptr<ReadFile>> OpenForReading(const std::string& path) {
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // The open flag yields the reparse point itself, not its target, which is what lets its
  // attribute show here. info starts zeroed, so a failed query does not read as a link and reports
  // the system code.
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    // Taken before CloseHandle, which may replace the thread's last error.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail(Errorf("open {}: is a link", path));
    }
    return Fail(winError("open", path, code));
  }
  return std::unique_ptr<ReadFile>(std::make_unique<handleFile>(h, path));
}

}  // namespace yeld::docker
