// The extension's one action: start yeldd beside the DLL in its --context-menu-stdin mode with
// the verb, write the selection to its standard input from a short-lived thread, and return as
// soon as the process runs. The extension waits for nothing and learns no result.
#include <windows.h>

#include <string_view>

#include "shellext_win.h"

namespace yeld::shellext {

namespace {

constexpr std::wstring_view kKnownVerbs[] = {L"1d", L"7d", L"30d", L"bury", L"spare", L"policy", L"resurrect"};
constexpr DWORD kWriteChunk = 65536;
// Attributes of the thread-attribute list, spelled out as the system defines them.
constexpr DWORD_PTR kHandleListAttribute = 0x20002;
constexpr DWORD_PTR kDesktopAppPolicyAttribute = 0x20012;
// PROCESS_CREATION_DESKTOP_APP_BREAKAWAY_ENABLE_PROCESS_TREE | ..._OVERRIDE
constexpr DWORD kBreakawayPolicy = 0x01 | 0x04;

bool isFile(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument quoted so that the receiving program's parser gives it back unchanged.
bool quoteArgument(WideText& out, std::wstring_view arg) {
  if (!out.Push(L'"')) return false;
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    for (std::size_t i = 0; i < (c == L'"' ? slashes * 2 + 1 : slashes); ++i) {
      if (!out.Push(L'\\')) return false;
    }
    slashes = 0;
    if (!out.Push(c)) return false;
  }
  for (std::size_t i = 0; i < slashes * 2; ++i) {
    if (!out.Push(L'\\')) return false;
  }
  return out.Push(L'"');
}

// A growable byte buffer on the process heap.
struct bytes {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  ~bytes() {
    if (data) HeapFree(GetProcessHeap(), 0, data);
  }
  char* Room(std::size_t n) {
    if (n > SIZE_MAX - size) return nullptr;
    if (size + n > capacity) {
      std::size_t next = capacity ? capacity : 256;
      while (next < size + n) {
        if (next > SIZE_MAX / 2) return nullptr;
        next *= 2;
      }
      void* grown = data ? HeapReAlloc(GetProcessHeap(), 0, data, next) : HeapAlloc(GetProcessHeap(), 0, next);
      if (!grown) return nullptr;
      data = static_cast<char*>(grown);
      capacity = next;
    }
    return data + size;
  }
};

// Each path as UTF-8, separated by one NUL, empty paths skipped; false on invalid UTF-16, a path
// too long or memory running out.
bool encodeSelection(const PathList& paths, bytes& out) {
  bool first = true;
  for (std::size_t i = 0; i < paths.Count(); ++i) {
    const std::wstring_view p = paths.At(i);
    if (p.empty()) continue;
    if (p.size() > 2147483647) return false;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, p.data(), static_cast<int>(p.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    char* room = out.Room(static_cast<std::size_t>(n) + (first ? 0 : 1));
    if (!room) return false;
    if (!first) *room++ = '\0';
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, p.data(), static_cast<int>(p.size()), room, n,
                            nullptr, nullptr) != n) {
      return false;
    }
    out.size += static_cast<std::size_t>(n) + (first ? 0 : 1);
    first = false;
  }
  return true;
}

void writeSelection(HANDLE pipe, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size < kWriteChunk ? static_cast<DWORD>(size) : kWriteChunk;
    DWORD written = 0;
    if (!WriteFile(pipe, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

struct WriterJob {
  HANDLE pipe = nullptr;
  bytes selection;
  HMODULE pinned = nullptr;
};

DWORD WINAPI writerThread(LPVOID param) {
  auto* job = static_cast<WriterJob*>(param);
  writeSelection(job->pipe, job->selection.data, job->selection.size);
  CloseHandle(job->pipe);
  const HMODULE pinned = job->pinned;
  HeapDelete(job);
  ModuleRelease();
  if (pinned) FreeLibraryAndExitThread(pinned, 0);
  return 0;
}

// Starts the daemon with only the pipe's read end inherited, hidden, with no output handles.
DWORD startChildProcess(const wchar_t* application, const wchar_t* commandLine, HANDLE stdinRead,
                        bool breakaway, PROCESS_INFORMATION& pi) {
  const DWORD attributes = breakaway ? 2 : 1;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, attributes, 0, &size);
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
  if (!list) return ERROR_OUTOFMEMORY;
  DWORD err = ERROR_SUCCESS;
  bool initialised = false;
  HANDLE inherit = stdinRead;
  DWORD policy = kBreakawayPolicy;
  WideText line;
  if (!InitializeProcThreadAttributeList(list, attributes, 0, &size)) {
    err = GetLastError();
  } else {
    initialised = true;
    if (!UpdateProcThreadAttribute(list, 0, kHandleListAttribute, &inherit, sizeof(inherit), nullptr, nullptr) ||
        (breakaway && !UpdateProcThreadAttribute(list, 0, kDesktopAppPolicyAttribute, &policy, sizeof(policy),
                                                 nullptr, nullptr))) {
      err = GetLastError();
    }
  }
  if (err == ERROR_SUCCESS && !line.Append(commandLine)) err = ERROR_OUTOFMEMORY;
  wchar_t* writable = err == ERROR_SUCCESS ? const_cast<wchar_t*>(line.Terminated()) : nullptr;
  if (err == ERROR_SUCCESS && !writable) err = ERROR_OUTOFMEMORY;
  if (err == ERROR_SUCCESS) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = stdinRead;
    si.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdError = INVALID_HANDLE_VALUE;
    si.lpAttributeList = list;
    if (!CreateProcessW(application, writable, nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
      err = GetLastError();
      if (err == ERROR_SUCCESS) err = ERROR_GEN_FAILURE;
    }
  }
  if (initialised) DeleteProcThreadAttributeList(list);
  HeapFree(GetProcessHeap(), 0, list);
  return err;
}

}  // namespace

HRESULT LaunchVerb(std::wstring_view verb, const PathList& paths) {
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  WideText module;
  if (!ModulePath(module)) return notFound;
  const std::wstring_view path = module.View();
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos || cut == 0) return notFound;
  const std::wstring_view dir = path.substr(0, cut);

  bool known = false;
  for (std::wstring_view v : kKnownVerbs) known = known || v == verb;
  if (!known) return E_INVALIDARG;

  WideText daemon, program;
  if (!daemon.Append(dir) || !daemon.Append(L"\\yeldd.exe") || !program.Append(dir) ||
      !program.Append(L"\\yeld.exe")) {
    return E_OUTOFMEMORY;
  }
  const wchar_t* daemonPath = daemon.Terminated();
  const wchar_t* programPath = program.Terminated();
  if (!daemonPath || !programPath) return E_OUTOFMEMORY;
  if (!isFile(daemonPath) || !isFile(programPath)) return notFound;

  WideText line;
  if (daemon.View().find(L'\0') != std::wstring_view::npos ||
      program.View().find(L'\0') != std::wstring_view::npos || !quoteArgument(line, daemon.View()) ||
      !line.Append(L" --context-menu-stdin ") || !quoteArgument(line, program.View()) || !line.Push(L' ') ||
      !line.Append(verb) || !line.Terminated()) {
    return E_INVALIDARG;
  }

  auto* job = HeapNew<WriterJob>();
  bytes local;
  bytes& selection = job ? job->selection : local;
  if (!encodeSelection(paths, selection)) {
    HeapDelete(job);
    return E_INVALIDARG;
  }

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    HeapDelete(job);
    return hr;
  }
  if (!SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    HeapDelete(job);
    return hr;
  }

  PROCESS_INFORMATION pi{};
  DWORD err = startChildProcess(daemonPath, line.Terminated(), readEnd, true, pi);
  if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_PARAMETER || err == ERROR_BAD_ARGUMENTS) {
    err = startChildProcess(daemonPath, line.Terminated(), readEnd, false, pi);
  }
  CloseHandle(readEnd);
  if (err != ERROR_SUCCESS) {
    CloseHandle(writeEnd);
    HeapDelete(job);
    return HRESULT_FROM_WIN32(err);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  if (selection.size == 0) {
    CloseHandle(writeEnd);
    HeapDelete(job);
    return S_OK;
  }
  if (job) {
    job->pipe = writeEnd;
    HMODULE pinned = nullptr;
    const bool pin = !g_attached ||
                     GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                        reinterpret_cast<LPCWSTR>(&writerThread), &pinned);
    if (pin) {
      job->pinned = pinned;
      ModuleAddRef();
      HANDLE thread = CreateThread(nullptr, 0, writerThread, job, 0, nullptr);
      if (thread) {
        CloseHandle(thread);
        return S_OK;
      }
      ModuleRelease();
      if (pinned) FreeLibrary(pinned);
    }
  }
  writeSelection(writeEnd, selection.data, selection.size);
  CloseHandle(writeEnd);
  HeapDelete(job);
  return S_OK;
}

}  // namespace yeld::shellext
