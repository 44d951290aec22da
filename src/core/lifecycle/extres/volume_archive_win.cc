// Confined access to the volume archives on Windows. A directory handle is held open without
// delete sharing, so the folder cannot be renamed or replaced while it is used; each name
// beneath it is a single element, opened without following a reparse point (a symbolic link or
// a junction), and refused when it is one.
#include <windows.h>

#include <memory>
#include <string>

#include "core/fs/fs.h"
#include "core/lifecycle/extres/volume_archive.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::lifecycle::volumes {

namespace {

using utf16::Widen;

// What a dirHandle points to on Windows. Names are joined to path, while h keeps that path meaning
// the same folder for as long as it is open; the two are therefore made together in holdDirectory
// and released together in closeDir.
struct openDir {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring path;  // in the extended-length form
};

// Valid only for a handle that came from holdDirectory and has not been closed: the number is the
// address of an openDir.
openDir* of(dirHandle d) { return reinterpret_cast<openDir*>(d); }

Error winError(std::string_view what, const std::string& name, DWORD code) {
  const std::string text = fmt::format("{} {}: {}", what, name, SystemMessage(static_cast<int>(code)));
  // Windows reports a missing file and a missing parent folder with different codes; both become
  // ErrNotFound, so missing() treats them alike.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error(text, {fs::ErrNotFound});
  return Error(text);
}

// The colon is refused because it introduces a stream or a drive: "volume.tar:stream" would reach
// another stream of the file, not an entry of the folder.
bool singleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

Error notSingle(const std::string& name) { return Errorf("{}: not a single name", name); }

entryStat fromInfo(const BY_HANDLE_FILE_INFORMATION& info) {
  entryStat e;
  e.exists = true;
  // The link test comes first because a junction carries the directory attribute as well; it must
  // count as a link and never as a dir.
  e.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  e.dir = !e.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  e.regular = !e.link && !e.dir;
  // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
  // widened before the shift, or its bits would be lost.
  e.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return e;
}

// Opens the name beneath the directory as it is, never through a reparse point.
Result<HANDLE> openEntry(dirHandle dir, const std::string& name, DWORD access, DWORD share,
                         DWORD disposition, DWORD flags) {
  if (!singleName(name)) return Fail(notSingle(name));
  const std::wstring path = of(dir)->path + L"\\" + Widen(name);
  // OPEN_REPARSE_POINT opens a link as itself, so the caller can examine and refuse it;
  // BACKUP_SEMANTICS is what allows a directory to be opened at all. A caller that needs a plain
  // file or folder must still check the kind.
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", name, GetLastError()));
  return h;
}

Result<entryStat> statHandle(HANDLE h, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(winError("stat", name, GetLastError()));
  return fromInfo(info);
}

// Owns the handle and closes it on destruction. Until then the file cannot be deleted or opened
// for writing, so a reader must be released before its entry is removed or replaced.
class handleGrave : public extres::GraveFile {
 public:
  explicit handleGrave(HANDLE h) : h_(h) {}
  ~handleGrave() override { CloseHandle(h_); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a larger request is cut to 1 GiB; callers must accept a short
    // read, and 0 is the end.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(h_, buf, want, &got, nullptr)) {
      return Fail(Errorf("read archive: {}", SystemMessage(static_cast<int>(GetLastError()))));
    }
    return static_cast<std::size_t>(got);
  }
  Error Rewind() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) {
      return Errorf("rewind archive: {}", SystemMessage(static_cast<int>(GetLastError())));
    }
    return Error();
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareKeep = FILE_SHARE_READ | FILE_SHARE_WRITE;  // no rename or delete meanwhile

// Takes ownership of h: it is closed on refusal, or else passed to the openDir that closeDir later
// frees. The kind is read from the open handle, so what was checked is what is held.
Result<dirHandle> holdDirectory(HANDLE h, std::wstring path, const std::string& name) {
  auto st = statHandle(h, name);
  if (!st || !st->dir) {
    CloseHandle(h);
    if (!st) return Fail(st.error());
    return Fail(Errorf("open {}: {}", name, st->link ? "is a link" : "not a directory"));
  }
  auto d = std::make_unique<openDir>();
  d->h = h;
  d->path = std::move(path);
  return reinterpret_cast<dirHandle>(d.release());
}

}  // namespace

bool missing(const Error& err) { return Is(err, fs::ErrNotFound); }

// The starting path is resolved in the ordinary way; the one-element rule applies to names beneath
// it. Trailing backslashes are dropped because names are joined with one, except in a drive root
// such as \\?\C:\, which is 7 characters long and needs its own.
Result<dirHandle> openDirectory(const std::string& path) {
  std::wstring w = utf16::ExtendedPath(path);
  while (w.size() > 7 && w.back() == L'\\') w.pop_back();
  HANDLE h = CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareKeep, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  return holdDirectory(h, std::move(w), path);
}

Result<entryStat> statBeneath(dirHandle dir, const std::string& name) {
  // Asks only for attributes and shares everything, so a look does not get in the way of others
  // using the entry. A missing entry is a success with exists false.
  auto h = openEntry(dir, name, FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (!h) {
    if (missing(h.error())) return entryStat{};
    return Fail(h.error());
  }
  auto st = statHandle(*h, name);
  CloseHandle(*h);
  return st;
}

Result<dirHandle> openDirBeneath(dirHandle dir, const std::string& name) {
  // The parent must still be open here, as its path is the prefix of the child's. Afterwards each
  // handle is closed on its own.
  auto h = openEntry(dir, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareKeep,
                     OPEN_EXISTING, 0);
  if (!h) return Fail(h.error());
  return holdDirectory(*h, of(dir)->path + L"\\" + Widen(name), name);
}

Result<std::unique_ptr<extres::GraveFile>> openFileBeneath(dirHandle dir, const std::string& name,
                                                           entryStat& st) {
  // Sharing for reading alone keeps writers out, so the bytes cannot change between a digest pass
  // and a second pass after Rewind.
  auto h = openEntry(dir, name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return Fail(h.error());
  auto seen = statHandle(*h, name);
  // Unlike the POSIX side, anything but a regular file is refused here, and st is left untouched
  // on failure.
  if (!seen || !seen->regular) {
    CloseHandle(*h);
    if (!seen) return Fail(seen.error());
    return Fail(Errorf("open {}: {}", name, seen->link ? "is a link" : "not a regular file"));
  }
  st = *seen;
  return std::unique_ptr<extres::GraveFile>(std::make_unique<handleGrave>(*h));
}

Error unlinkBeneath(dirHandle dir, const std::string& name, bool directory) {
  if (!singleName(name)) return notSingle(name);
  // Either call removes a link itself, never what it points to.
  const std::wstring path = of(dir)->path + L"\\" + Widen(name);
  // RemoveDirectoryW takes only an empty directory, so the contents must be removed first.
  const BOOL ok = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return winError("remove", name, GetLastError());
  return Error();
}

Error writeBeneath(dirHandle dir, const std::string& name, std::string_view bytes) {
  // Looks before creating, since CREATE_ALWAYS empties an existing file. An absent name is fine; a
  // link or a directory is refused before anything is changed.
  auto st = statBeneath(dir, name);
  if (!st) return st.error();
  if (st->exists && !st->regular) {
    return Errorf("create {}: {}", name, st->link ? "is a link" : "not a regular file");
  }
  auto h = openEntry(dir, name, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return h.error();
  while (!bytes.empty()) {
    DWORD done = 0;
    // WriteFile also counts in 32 bits, so the bytes go out in pieces of at most 1 MiB: 2.5 MiB
    // takes at least three rounds. The view advances by what was really written.
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(*h, bytes.data(), n, &done, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(*h);
      return winError("write", name, code);
    }
    bytes.remove_prefix(done);
  }
  const bool flushed = FlushFileBuffers(*h) != 0;
  // Read before CloseHandle, which may replace the last error; it has a meaning only when the
  // flush failed.
  const DWORD code = GetLastError();
  CloseHandle(*h);
  return flushed ? Error() : winError("flush", name, code);
}

void closeDir(dirHandle dir) {
  // kNoDir and 0 stand for no folder and are ignored. A real handle may be closed once only, as
  // its openDir is deleted here.
  if (dir == kNoDir || dir == 0) return;
  std::unique_ptr<openDir> d(of(dir));
  if (d->h != INVALID_HANDLE_VALUE) CloseHandle(d->h);
}

}  // namespace yeld::lifecycle::volumes
