// git.exe for the test runs under Wine, where no Windows Git is installed: it runs the machine's
// own Linux git through Wine's spawn call, with the caller's arguments, environment, working
// directory and standard input, and answers with git's output, error text and exit status.
// Windows paths in arguments and environment values become Unix paths on the way in; absolute
// paths git prints become drive paths with forward slashes on the way out, as Git for Windows
// prints them. On a real Windows system it refuses to run.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using SpawnFn = LONG(CDECL*)(char* const argv[], int wait);
using UnixNameFn = char*(CDECL*)(const wchar_t* dos);
using DosNameFn = wchar_t*(CDECL*)(const char* unix_name);

SpawnFn spawn = nullptr;
UnixNameFn unixName = nullptr;
DosNameFn dosName = nullptr;

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A drive path (C:\x, C:/x) or a \\?\ path.
bool windowsAbs(const std::wstring& s) {
  if (s.starts_with(L"\\\\?\\")) return true;
  return s.size() >= 3 && iswalpha(s[0]) && s[1] == L':' && (s[2] == L'\\' || s[2] == L'/');
}

std::string toUnix(const std::wstring& s) {
  std::wstring dos = s;
  for (wchar_t& c : dos) {
    if (c == L'/') c = L'\\';
  }
  char* name = unixName(dos.c_str());
  if (name == nullptr) return narrow(s);
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// An argument, or the value of a NAME=value or --option=value argument, that is a Windows path.
std::string translateArg(const std::wstring& arg) {
  if (windowsAbs(arg)) return toUnix(arg);
  const std::size_t eq = arg.find(L'=');
  if (eq != std::wstring::npos && windowsAbs(arg.substr(eq + 1))) {
    return narrow(arg.substr(0, eq + 1)) + toUnix(arg.substr(eq + 1));
  }
  return narrow(arg);
}

// An absolute Unix path that names something under a drive, as a drive path with forward
// slashes; anything else as it is.
std::string toDos(const std::string& unix_path) {
  if (unix_path.empty() || unix_path[0] != '/') return unix_path;
  wchar_t* name = dosName(unix_path.c_str());
  if (name == nullptr) return unix_path;
  std::wstring dos = name;
  HeapFree(GetProcessHeap(), 0, name);
  if (dos.starts_with(L"\\\\?\\")) return unix_path;
  if (GetFileAttributesW(dos.c_str()) == INVALID_FILE_ATTRIBUTES) return unix_path;
  for (wchar_t& c : dos) {
    if (c == L'\\') c = L'/';
  }
  return narrow(dos);
}

// Records (lines or NUL-ended entries) that are absolute paths, "worktree <path>" lines of
// `git worktree list --porcelain` and "file:<path>" origins of `git config --show-origin` get
// their drive form.
std::string translateOutput(const std::string& out) {
  std::string result;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find_first_of(std::string_view("\n\0", 2), start);
    if (end == std::string::npos) end = out.size();
    std::string record = out.substr(start, end - start);
    bool cr = !record.empty() && record.back() == '\r';
    if (cr) record.pop_back();
    if (record.starts_with("worktree /")) {
      record = "worktree " + toDos(record.substr(9));
    } else if (record.starts_with("file:/")) {
      record = "file:" + toDos(record.substr(5));
    } else {
      record = toDos(record);
    }
    result += record;
    if (cr) result += '\r';
    if (end < out.size()) result += out[end];
    start = end + 1;
  }
  return result;
}

std::string readFile(const std::wstring& path) {
  std::string data;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  return data;
}

void writeAll(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) ||
        n == 0) {
      return;
    }
    done += n;
  }
}

bool shellName(const std::wstring& name) {
  if (name.empty() || !(iswalpha(name[0]) || name[0] == L'_')) return false;
  for (wchar_t c : name) {
    if (!(iswalnum(c) || c == L'_') || c > 0x7f) return false;
  }
  return true;
}

}  // namespace

int main() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  spawn = reinterpret_cast<SpawnFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_unix_spawnvp")));
  unixName = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  dosName = reinterpret_cast<DosNameFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (spawn == nullptr || unixName == nullptr || dosName == nullptr) {
    std::fputs("git.exe: this stand-in runs Linux git under Wine only\n", stderr);
    return 127;
  }

  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wargv == nullptr) return 127;

  wchar_t temp[MAX_PATH + 1];
  const DWORD tn = GetTempPathW(MAX_PATH + 1, temp);
  wchar_t base[MAX_PATH + 1];
  if (tn == 0 || GetTempFileNameW(temp, L"wg", 0, base) == 0) {
    std::fputs("git.exe: no temporary file\n", stderr);
    return 127;
  }
  const std::wstring out_file = std::wstring(base) + L".out";
  const std::wstring err_file = std::wstring(base) + L".err";
  const std::wstring status_file = std::wstring(base) + L".status";

  std::vector<std::string> args = {"/usr/bin/env", "-i"};
  // The caller's environment, its paths made Unix paths; PATH is the machine's.
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      const std::size_t eq = entry.find(L'=');
      if (eq == std::wstring::npos || eq == 0) continue;
      const std::wstring name = entry.substr(0, eq);
      if (!shellName(name) || _wcsicmp(name.c_str(), L"PATH") == 0) continue;
      const std::wstring value = entry.substr(eq + 1);
      args.push_back(narrow(name) + "=" + (windowsAbs(value) ? toUnix(value) : narrow(value)));
    }
    FreeEnvironmentStringsW(block);
  }
  args.push_back("PATH=/usr/bin:/bin");
  wchar_t cwd[32768];
  const DWORD cn = GetCurrentDirectoryW(32768, cwd);
  args.push_back("/bin/sh");
  args.push_back("-c");
  args.push_back(
      "dir=$1 out=$2 err=$3 status=$4; shift 4; cd \"$dir\" || { echo 128 >\"$status\"; exit 0; }; "
      "git \"$@\" >\"$out\" 2>\"$err\"; echo $? >\"$status\"; exit 0");
  args.push_back("sh");
  args.push_back(cn > 0 && cn < 32768 ? toUnix(cwd) : "/");
  args.push_back(toUnix(out_file));
  args.push_back(toUnix(err_file));
  args.push_back(toUnix(status_file));
  for (int i = 1; i < argc; ++i) args.push_back(translateArg(wargv[i]));
  LocalFree(wargv);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  spawn(argv.data(), 1);

  const std::string status = readFile(status_file);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), translateOutput(readFile(out_file)));
  writeAll(GetStdHandle(STD_ERROR_HANDLE), readFile(err_file));
  for (const std::wstring& f : {out_file, err_file, status_file, std::wstring(base)}) {
    DeleteFileW(f.c_str());
  }
  if (status.empty()) {
    std::fputs("git.exe: Linux git did not run\n", stderr);
    return 127;
  }
  return std::atoi(status.c_str());
}
