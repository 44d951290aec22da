/*
 * Carries out the data directory's work through Win32 calls: reading, comparing, appending,
 * listing, linking and identifying files. Entries are reached by full path rather than relative to
 * the folder handle, so a method that builds a path itself first puts the name through safeName,
 * then joinName, and longPath turns the UTF-8 result into the wide form the system takes. Reads
 * and stats open the entry itself and judge it from the open handle with factsOfHandle, so a link
 * is seen as a link and not as its target. System failures pass through sysError, which lets
 * callers recognise a missing file as fs::ErrNotFound. The memory hints and replacedFile do
 * nothing here, so shared callers need no platform test.
 */
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/store.h"
#include "errors/link_error.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"

#include <windows.h>
#include <bcrypt.h>

namespace yeld::ledger {

namespace {

// Sharing all three lets other processes read, write, rename or delete the file while a handle is
// open here. With less, this open would itself be refused whenever another handle already had the
// access left out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted or stored. Empty input returned earlier because the call treats a zero
  // length as an error.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  }
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // With no flags set, bytes that are not valid UTF-8 become replacement characters instead of
  // failing the call.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error sysError(DWORD code, std::string_view what, std::string_view name) {
  // Two codes mean absence: the file is missing, or a folder on the way to it is.
  Error cause = SystemErrorOf(
      code, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? fs::ErrNotFound
                                                                         : Error());
  return Wrapf(cause, "{} {}", what, name);
}

// The extended-length form of a full path, so that long paths open too.
std::wstring longPath(const std::string& path) {
  std::wstring w = widen(path);
  // The extended-length form is passed on without the usual clean-up, so forward slashes would no
  // longer count as separators there.
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.starts_with(LR"(\\?\)")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // The measuring call counts the terminator and the filling call does not: C:\data\a gives 10,
  // then 9. The resize drops the spare character, which would otherwise end up inside the path.
  full.resize(n);
  // A network path trades its two leading backslashes for the UNC prefix: \\host\share\a becomes
  // \\?\UNC\host\share\a.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

Time fromFileTime(FILETIME ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01; 11644473600 seconds before the Unix epoch.
  const int64_t since_unix = static_cast<int64_t>(ticks) - 116444736000000000LL;
  // 10,000,000 ticks make a second and the rest is scaled to nanoseconds: 10,000,005 ticks past
  // the epoch give 1 second and 500 ns.
  return FromUnix(since_unix / 10000000, (since_unix % 10000000) * 100);
}

// Opens an entry itself, never what a reparse point leads to.
UniqueHandle openEntry(const std::string& path, DWORD access) {
  // Backup semantics are what allow a directory to be opened by this call; without them a stat of
  // a folder would fail.
  return UniqueHandle(CreateFileW(longPath(path).c_str(), access, kShareAll, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
}

Result<fileFacts> factsOfHandle(HANDLE h, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(sysError(GetLastError(), "stat", name));
  fileFacts f;
  // A reparse point is reported as neither regular nor directory, so callers that require one of
  // the two refuse links without a test of their own.
  const bool reparse = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  f.Directory = !reparse && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  f.Regular = !reparse && !f.Directory;
  f.Size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                info.nFileSizeLow);
  f.Modified = fromFileTime(info.ftLastWriteTime);
  // The index halves are padded to eight digits each so that different pairs cannot run together
  // into the same text: volume 1a2b, high 1, low 2f gives 1a2b:000000010000002f.
  f.FileKey = fmt::format("{:x}:{:08x}{:08x}", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                          info.nFileIndexLow);
  return f;
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// Accepts a single path component only. The colon is refused because it would select a drive or a
// named stream of a file.
bool safeName(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return false;
  return name != "." && name != "..";
}

// Opens a regular file for reading, trying again for a moment while another process holds it
// in a way that refuses the open; `file` gets the handle.
Result<fileFacts> openRegular(const std::string& path, UniqueHandle& file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    file = openEntry(path, GENERIC_READ);
    if (file) break;
    const DWORD code = GetLastError();
    // Access denied is retried as well, since Windows also reports it for a file whose deletion is
    // still pending. The waits grow from 1 to 5 ms; any other code, such as a missing file, ends
    // the loop at once.
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) break;
    Sleep(static_cast<DWORD>(attempt + 1));
  }
  if (!file) return Fail(sysError(GetLastError(), "open", path));
  auto facts = factsOfHandle(file.get(), path);
  if (!facts) return Fail(facts.error());
  // The attributes rule out only folders and reparse points; the handle type also turns away
  // devices and pipes.
  if (!facts->Regular || GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
  }
  return facts;
}

}  // namespace

// Missing parents are created too, and a directory that already exists counts as success.
Error createDataDir(const std::string& home) {
  std::error_code ec;
  // The path is UTF-8; a narrow std::filesystem::path would read it in the ANSI code page.
  std::filesystem::create_directories(
      std::filesystem::path(std::u8string(home.begin(), home.end())), ec);
  if (ec) return Errorf("mkdir {}: {}", home, ec.message());
  return Error();
}

Result<dataDir> dataDir::Open(const std::string& path) {
  auto folder = fileio::OpenFolder(path);
  if (!folder) return Fail(folder.error());
  HANDLE h = reinterpret_cast<HANDLE>(folder->native());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(Errorf("open {}: the data directory is a link", path));
  }
  dataDir out;
  out.folder_ = std::move(*folder);
  return out;
}

Result<std::string> dataDir::Read(const std::string& name, int64_t limit) const {
  if (!safeName(name)) return Fail(Errorf("open {}: invalid name", name));
  const std::string path = joinName(Path(), name);
  UniqueHandle file;
  auto facts = openRegular(path, file);
  if (!facts) return Fail(facts.error());
  const HANDLE h = file.get();
  // A limit of zero or more asks for a prefix: a longer file is cut there without an error. A
  // negative limit asks for the whole file, and exceeding kMaxLedgerFile is then a failure.
  const int64_t bound = limit >= 0 ? limit : kMaxLedgerFile;
  auto tooLarge = [&] {
    return Fail(Errorf("read {}: larger than {} bytes", path, kMaxLedgerFile));
  };
  if (limit < 0 && facts->Size > bound) return tooLarge();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    // Unbounded by the caller, one byte past the bound shows a file that grew beyond it.
    const int64_t left = bound + (limit < 0 ? 1 : 0) - static_cast<int64_t>(data.size());
    if (left <= 0) break;
    DWORD want = sizeof buf;
    // Compared in 64 bits before narrowing, so a large remainder cannot wrap. A limit of 100000 is
    // read as 65536 and then 34464 bytes.
    if (left < static_cast<int64_t>(want)) want = static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      return Fail(sysError(GetLastError(), "read", path));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  if (static_cast<int64_t>(data.size()) > bound) return tooLarge();
  return data;
}

Result<bool> dataDir::Holds(const std::string& name, std::string_view text) const {
  if (!safeName(name)) return Fail(Errorf("open {}: invalid name", name));
  const std::string path = joinName(Path(), name);
  UniqueHandle file;
  auto facts = openRegular(path, file);
  if (!facts) return Fail(facts.error());
  const HANDLE h = file.get();
  // A different size settles the answer without reading any content.
  if (facts->Size < 0 || static_cast<uint64_t>(facts->Size) != text.size()) return false;
  constexpr DWORD kBuffer = DWORD{1} << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  size_t at = 0;
  for (;;) {
    // One byte past the text shows a file that grew since.
    const size_t left = text.size() - at;
    // The extra byte is asked for only when the remainder is below the buffer size, so the request
    // always fits. For a 10-byte text the first request is 11; an unchanged file returns 10, and
    // the next request, for 1, returns 0 and ends the loop.
    const DWORD want = left >= kBuffer ? kBuffer : static_cast<DWORD>(left + 1);
    DWORD n = 0;
    if (!ReadFile(h, buf.get(), want, &n, nullptr)) {
      return Fail(sysError(GetLastError(), "read", path));
    }
    if (n == 0) return at == text.size();
    // The length test must come first: it keeps memcmp from running past the end of the text when
    // the file has grown.
    if (n > left || std::memcmp(buf.get(), text.data() + at, n) != 0) return false;
    at += n;
  }
}

Result<fileio::File> dataDir::OpenAppend(const std::string& name,
                                         std::optional<char>* last) const {
  // Cleared before anything can fail, so `last` stays empty on an error as well as for a new or
  // empty file.
  last->reset();
  if (!safeName(name)) return Fail(Errorf("open {}: invalid name", name));
  // Without FILE_WRITE_DATA every write goes to the end of the file.
  const std::string path = joinName(Path(), name);
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, kShareAll,
                         nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(sysError(GetLastError(), "open", path));
  fileio::File file(reinterpret_cast<std::intptr_t>(h), name);
  auto facts = factsOfHandle(h, path);
  if (!facts) return Fail(facts.error());
  if (!facts->Regular || GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Wrapf(fileio::ErrNotRegularFile, "open {}", path));
  }
  if (facts->Size > 0) {
    LARGE_INTEGER at;
    // For a file of 120 bytes this is offset 119. Moving the pointer does not affect later
    // appends, which ignore it.
    at.QuadPart = facts->Size - 1;
    char c = 0;
    DWORD n = 0;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !ReadFile(h, &c, 1, &n, nullptr)) {
      return Fail(sysError(GetLastError(), "read", path));
    }
    if (n == 1) *last = c;
  }
  return file;
}

Result<fileFacts> dataDir::Stat(const std::string& name) const {
  if (!safeName(name)) return Fail(Errorf("stat {}: invalid name", name));
  return statPath(joinName(Path(), name));
}

Result<fileFacts> statPath(const std::string& path) {
  // Asking for attributes alone is not subject to sharing modes, so a file another process holds
  // exclusively can still be examined.
  UniqueHandle h = openEntry(path, FILE_READ_ATTRIBUTES);
  if (!h) return Fail(sysError(GetLastError(), "stat", path));
  return factsOfHandle(h.get(), path);
}

// Keeps absence apart from failure: a missing file or parent folder gives an empty optional, and
// any other error is returned as one.
Result<std::optional<fileFacts>> statIfPresent(const std::string& path) {
  UniqueHandle h = openEntry(path, FILE_READ_ATTRIBUTES);
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<fileFacts>();
    }
    return Fail(sysError(code, "stat", path));
  }
  auto facts = factsOfHandle(h.get(), path);
  if (!facts) return Fail(facts.error());
  return std::optional<fileFacts>(std::move(*facts));
}

Result<std::vector<std::string>> dataDir::List(const std::string& folder) const {
  std::string path = Path();
  if (!folder.empty()) {
    if (!safeName(folder)) return Fail(Errorf("read {}: invalid name", folder));
    path = joinName(Path(), folder);
    auto facts = statPath(path);
    if (!facts) return Fail(facts.error());
    // The search below would follow a link to its target, so a link to a folder is refused here
    // along with plain files.
    if (!facts->Directory) return Fail(Errorf("read {}: not a real folder", path));
  }
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW((longPath(path) + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(sysError(GetLastError(), "read", path));
  std::vector<std::string> names;
  do {
    std::string n = narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(std::move(n));
  } while (FindNextFileW(h, &fd));
  // Taken before FindClose, which could replace it. The loop also ends when FindNextFileW fails,
  // and only this code tells a complete listing from a broken one.
  const DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return Fail(sysError(code, "read", path));
  return names;
}

Error dataDir::Link(const std::string& existing, const std::string& name) const {
  if (!safeName(existing) || !safeName(name)) return Errorf("link {}: invalid name", name);
  // CreateHardLinkW takes the new name first, the reverse of this method's parameters. It does not
  // replace an existing entry: if `name` is taken, the call fails.
  if (!CreateHardLinkW(longPath(joinName(Path(), name)).c_str(),
                       longPath(joinName(Path(), existing)).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    return Error::Typed(LinkError{
        "link", joinName(Path(), existing), joinName(Path(), name),
        SystemErrorOf(code, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                                ? fs::ErrNotFound
                                : Error())});
  }
  return Error();
}

// Windows makes directory entries durable with the files themselves.
Error dataDir::Sync() const { return Error(); }

// FlushFileBuffers needs a handle that may write.
Error dataDir::SyncFile(const std::string& name) const {
  auto file = Create(name, fileio::OpenMode::kExisting);
  if (!file) return file.error();
  Error synced = file->Sync();
  // The file is closed even when the flush failed, and where both fail the caller gets both
  // errors.
  Error closed = file->Close();
  if (synced && closed) return Join({synced, closed});
  return synced ? synced : closed;
}

Result<std::string> dataDir::DirectoryID() const {
  FILE_ID_INFO info{};
  HANDLE h = reinterpret_cast<HANDLE>(folder_.native());
  if (!GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    return Fail(sysError(GetLastError(), "stat", Path()));
  }
  std::string id;
  // Two digits per byte keep the 16-byte identifier at 32 characters. This is a different form
  // from FileKey, so the two cannot be compared with each other.
  for (BYTE b : info.FileId.Identifier) id += fmt::format("{:02x}", b);
  return fmt::format("{:x}:{}", info.VolumeSerialNumber, id);
}

Error randomBytes(std::span<uint8_t> out) {
  // The null algorithm handle is valid only together with the system-preferred flag. One call
  // fills the whole span, so there is no loop over partial results.
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Errorf("read random source: status {:#x}", static_cast<uint32_t>(st));
  return Error();
}

// Fresh pages are faulted in as they are first written.
void prefaultForWriting(void*, size_t) {}

void adviseHugePages(void*, size_t) {}
void keepHeapRoomForHugePages(void*, size_t) {}
void readingLedgerText(uint64_t) {}

// The heap gives back what it frees by its own rules.
void releaseFreedMemory() {}

// Nothing is opened and the path is ignored, so the move, the destructor and LetGoLater have no
// handle to pass on or close.
replacedFile replacedFile::Hold(const std::string&) { return replacedFile(); }
replacedFile::replacedFile(replacedFile&&) noexcept {}
replacedFile::~replacedFile() = default;
void replacedFile::LetGoLater() && {}

}  // namespace yeld::ledger
