/*
 * Reads entry kinds, folder listings and byte totals through the wide-character Windows API. Paths
 * come in as UTF-8 and pass through Extended before each system call, and listed names return
 * through Narrow. sumRegularFiles combines the rest: it takes a folder from a stack, lists it with
 * directoryNames, classifies each name with statEntry, then adds a file's size or pushes a
 * subfolder. No state is kept between calls.
 */
#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ledger/records.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

std::wstring Wide(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early.
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* wide) {
  // With length -1 the count includes the terminating null: "abc" gives 4 and a string of 3. A
  // count of 1 is an empty name and 0 a failure.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The extended-length form, so that deep graves can be measured.
std::wstring Extended(const std::string& path) {
  std::wstring w = Wide(path);
  // Windows does not turn slashes into backslashes in an extended-length path, so it is done here,
  // before the prefixes are compared.
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Must precede the next test, because this prefix also starts with two backslashes. A share
  // \\srv\data becomes \\?\UNC\srv\data, and a relative path stays as it is.
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  if (w.size() >= 2 && w[1] == L':') return L"\\\\?\\" + w;
  return w;
}

Error LastError(const char* op, const std::string& path) {
  return Errorf("{} {}: Windows error {}", op, path, GetLastError());
}

}  // namespace

Result<EntryStat> statEntry(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Extended(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(LastError("stat", path));
  }
  EntryStat e;
  // Tested first, since a junction also carries the directory attribute and would otherwise be
  // walked into.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    e.kind = EntryKind::kLink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = EntryKind::kDirectory;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    e.kind = EntryKind::kOther;
  } else {
    e.kind = EntryKind::kFile;
    // Widened before the shift: a high part of 1 and a low part of 0 give 4 GiB.
    e.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                  data.nFileSizeLow);
  }
  return e;
}

bool entryMissing(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(Extended(path).c_str(), GetFileExInfoStandard, &data)) return false;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Windows looks at each entry by its path.
heldFolder::heldFolder(const std::string&) {}
heldFolder::~heldFolder() = default;

bool heldFolder::entryMissing(const std::string& path, std::size_t) const {
  return internal::entryMissing(path);
}

Result<std::vector<std::string>> directoryNames(const std::string& path) {
  std::wstring pattern = Extended(path);
  // A drive root already ends in a backslash.
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("list", path));
  std::vector<std::string> names;
  do {
    std::string name = Narrow(data.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(h, &data));
  // Read before FindClose, which may overwrite the code.
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(Errorf("list {}: Windows error {}", path, err));
  return names;
}

Result<int64_t> sumRegularFiles(const std::string& path, bool tolerant) {
  int64_t total = 0;
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto names = directoryNames(dir);
    if (!names) {
      if (tolerant) continue;
      return Fail(names.error());
    }
    for (const auto& name : *names) {
      std::string entry = pathutil::Join({dir, name});
      auto st = statEntry(entry);
      if (!st) {
        if (tolerant) continue;
        return Fail(st.error());
      }
      // Links and devices match neither branch, so a junction can neither add bytes nor send the
      // walk in a circle.
      if (st->kind == EntryKind::kDirectory) {
        stack.push_back(std::move(entry));
      } else if (st->kind == EntryKind::kFile) {
        total = ledger::SaturatingAdd(total, st->size);
      }
    }
  }
  return total;
}

}  // namespace yeld::lifecycle::internal
