/*
 * Answers questions about files and folders through the wide-character Windows API: what a folder
 * holds, what a path is, where it really lies, whether a file is in use and how its content
 * begins. Paths come in as narrow strings and pass through wide() before they reach the system;
 * names read back are converted strictly, so one that cannot be converted is dropped instead of
 * altered. A failure is told by an empty optional, false or an empty string, while IsBusy answers
 * true when it cannot tell. No state is kept between calls.
 */
#include <windows.h>

#include <algorithm>
#include <memory>

#include "checkup/dirfs.h"
#include "errors/longpath_win.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"

namespace yeld::checkup::dirfs {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

Time timeOf(const FILETIME& ft) {
  const int64_t ticks =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32) | static_cast<int64_t>(ft.dwLowDateTime);
  // Held at the ends of what Time can hold: a FILETIME reaches far beyond them.
  const int64_t since = ticks - kEpochDelta;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest, and a second is
  // borrowed to make it positive. One tick before 1970 gives 0 and -1, then -1 and 9,999,999,
  // which is 999,999,900 nanoseconds.
  int64_t seconds = since / 10'000'000, rest = since % 10'000'000;
  if (rest < 0) {
    seconds -= 1;
    rest += 10'000'000;
  }
  return FromUnix(seconds, rest * 100);
}

Kind kindOfAttributes(DWORD attrs) {
  // Tested before the directory bit because a junction or directory symlink carries both, and
  // would otherwise pass for a plain folder.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Kind::Dir;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
  return Kind::File;
}

// The strict conversion serves as a test, and the result is built from the path again. A NUL
// inside is refused because the system calls stop at the first one and would act on a shorter
// path.
std::optional<std::wstring> wide(const std::string& path) {
  auto w = utf16::WidenStrict(path);
  if (!w || w->find(L'\0') != std::wstring::npos) return std::nullopt;
  return utf16::ExtendedPath(path);
}

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

}  // namespace

// True means the folder was opened, even when the callback ended the walk early by returning
// false.
bool Each(const std::string& dir, const std::function<bool(const Entry&)>& each, bool follow) {
  if (!follow) {
    // The search below goes through a link, so without follow the folder itself is looked at first
    // and refused if it is a reparse point.
    auto self = Lstat(dir);
    if (!self || self->reparse) return false;
  }
  auto w = wide(Join(dir, "*"));
  if (!w) return false;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(w->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Taken over after the check above, since INVALID_HANDLE_VALUE is not null and the guard would
  // try to close it.
  std::unique_ptr<void, FindCloser> guard(h);
  do {
    const std::wstring_view name(data.cFileName);
    // In a do-while loop, continue goes to the condition, so the search still moves on to the next
    // entry.
    if (name == L"." || name == L"..") continue;
    auto narrow = utf16::NarrowStrict(name);
    if (!narrow) continue;
    if (!each(Entry{*narrow, kindOfAttributes(data.dwFileAttributes)})) break;
  } while (FindNextFileW(h, &data));
  return true;
}

// Describes the path itself: a link at its end is not followed but reported through reparse.
std::optional<Info> Lstat(const std::string& path) {
  auto w = wide(path);
  if (!w || path.empty()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  Info info;
  info.kind = kindOfAttributes(data.dwFileAttributes);
  info.reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = timeOf(data.ftLastWriteTime);
  return info;
}

// Without FILE_FLAG_OPEN_REPARSE_POINT the open goes through links, so the answer is about the
// target. Access 0 is enough to read attributes, and FILE_FLAG_BACKUP_SEMANTICS is required to
// open a folder at all.
bool IsDirFollowing(const std::string& path) {
  auto w = wide(path);
  if (!w || path.empty()) return false;
  HANDLE h = CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool dir = GetFileInformationByHandle(h, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  return dir;
}

std::optional<std::string> RealPath(const std::string& path) {
  auto w = wide(path);
  if (!w || path.empty()) return std::nullopt;
  HANDLE h = CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  // A buffer that is too small makes the call return the length needed, while success returns the
  // length without the terminator. One retry is made, and a path that still does not fit is given
  // up below.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  // The UNC form is tested first because it also starts with the shorter prefix. \\?\UNC\srv\share
  // becomes \\srv\share, and \\?\C:\a becomes C:\a.
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  auto narrow = utf16::NarrowStrict(buf);
  if (!narrow) return std::nullopt;
  return *narrow;
}

// The final path is read from the opened handle, so it names one object; Windows gives no
// cheap identity with the lookup to compare with.
std::optional<std::string> RealPathOf(const std::string& path, const Info&) {
  return RealPath(path);
}

// Asks for the file with no sharing, which fails while another handle has it open for reading or
// writing. The handle is closed at once, so the answer holds for that moment only. A missing or
// forbidden file counts as busy too.
bool IsBusy(const std::string& path) {
  auto w = wide(path);
  if (!w) return true;
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

// The name is added before the count is tested, so the entry that reaches the limit is still
// returned. An empty list means an empty folder, an absent one a folder that could not be listed.
std::optional<std::vector<std::string>> FirstNames(const std::string& dir, size_t limit) {
  std::vector<std::string> out;
  if (!Each(dir, [&](const Entry& e) {
        out.push_back(e.name);
        return out.size() < limit;
      })) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ReadHead(const std::string& path, size_t limit) {
  auto w = wide(path);
  if (!w) return std::nullopt;
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out(limit, '\0');
  DWORD got = 0;
  // The type is checked before the read, since a pipe or console could make the read wait. A file
  // shorter than the limit gives a shorter string.
  const bool ok = GetFileType(h) == FILE_TYPE_DISK &&
                  ReadFile(h, out.data(), static_cast<DWORD>(limit), &got, nullptr);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  out.resize(got);
  return out;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // With too small a buffer the call returns the size it needs, so a larger number means that buf
  // holds no path.
  if (n == 0 || n > MAX_PATH + 1) return "";
  auto narrow = utf16::NarrowStrict(std::wstring_view(buf, n));
  return narrow ? *narrow : "";
}

bool IsRecycleBinName(std::string_view name) {
  constexpr std::string_view bin = "$recycle.bin";
  if (name.size() != bin.size()) return false;
  for (size_t i = 0; i < bin.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != bin[i]) return false;
  }
  return true;
}

std::string Join(std::string_view dir, std::string_view name) {
  return pathutil::Join({dir, name});
}

std::string Key(std::string_view path) {
  std::string k = pathutil::ComparisonPath(pathutil::Clean(path));
  while (k.size() > 3 && (k.back() == '\\' || k.back() == '/')) k.pop_back();
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

}  // namespace yeld::checkup::dirfs
