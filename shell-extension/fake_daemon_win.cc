// Stands in for yeldd in the extension's tests: writes its command line and everything it read
// from standard input to the file YELD_TEST_SHELLEXT_OUT names (through a temporary name, so the
// test sees all of it or nothing), the command line first, then a NUL-free marker line.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t out[4096];
  const DWORD n = GetEnvironmentVariableW(L"YELD_TEST_SHELLEXT_OUT", out, 4096);
  if (n == 0 || n >= 4096) return 2;
  std::string data;
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
  data = utf8 + "\n--stdin--\n";
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD got = 0;
  while (in != INVALID_HANDLE_VALUE && in != nullptr && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    data.append(buf, got);
  }
  std::wstring tmp = std::wstring(out) + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(f);
  return MoveFileExW(tmp.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
