#include <windows.h>

#include <string>

#include "core/fs/fs.h"
#include "core/guard/tree.h"

namespace yeld::guard {
namespace {

constexpr DWORD kTagDedup = 0x80000013;
constexpr DWORD kTagUnixSocket = 0x80000023;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int len = static_cast<int>(wcslen(w));
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The extended-length form, so that long names and names Windows would otherwise rewrite reach
// the file system as written.
std::wstring longPath(std::string path) {
  if (path.starts_with("\\\\?\\")) return widen(path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.starts_with("\\\\")) return widen("\\\\?\\UNC\\" + path.substr(2));
  return widen("\\\\?\\" + path);
}

Error winError(std::string_view op, const std::string& path, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = narrow(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = fmt::format("Windows error {}", code);
  Error cause(text);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
      code == ERROR_INVALID_NAME) {
    cause = Error(text, {fs::ErrNotFound});
  }
  return Wrapf(cause, "{} {}", op, path);
}

fs::Mode modeOf(DWORD attributes, DWORD tag) {
  fs::Mode mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? fs::ModeDir : 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return mode;
  if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) return fs::ModeSymlink;
  if (tag != kTagDedup && tag != kTagUnixSocket) mode |= fs::ModeIrregular;
  return mode;
}

class WinTreeReader final : public TreeReader {
 public:
  Result<fs::Mode> Lstat(const std::string& path) const override {
    HANDLE h = CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
    FILE_ATTRIBUTE_TAG_INFO info{};
    BOOL ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info));
    DWORD code = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return Fail(winError("query attributes of", path, code));
    return modeOf(info.FileAttributes, info.ReparseTag);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    std::wstring pattern = longPath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> entries;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return entries;  // no entries at all
      return Fail(winError("list", path, code));
    }
    DWORD code = 0;
    do {
      std::string name = narrow(data.cFileName);
      if (name == "." || name == "..") continue;
      DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
      entries.push_back(DirEntry{.name = std::move(name),
                                 .mode = modeOf(data.dwFileAttributes, tag)});
    } while (FindNextFileW(h, &data));
    code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return Fail(winError("list", path, code));
    return entries;
  }
};

}  // namespace

std::shared_ptr<const TreeReader> SystemTreeReader() {
  static const auto reader = std::make_shared<const WinTreeReader>();
  return reader;
}

}  // namespace yeld::guard
