/*
 * Answers the platform questions on Windows, taking the base folders from environment variables
 * and the known folders from the shell. An empty variable becomes an error that names it. Text is
 * UTF-8 for callers and UTF-16 at the system calls.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "errors/longpath_win.h"
#include "errors/utf16.h"
#include "userdirs/paths.h"
#include "userdirs/userdirs.h"

namespace yeld::userdirs::platform {

Result<std::string> DataBase(const Env& env) {
  auto v = env.Get("LOCALAPPDATA");
  if (v.empty()) return Fail(Error("%LOCALAPPDATA% is not set"));
  return v;
}

Result<std::string> ConfigBase(const Env& env) {
  auto v = env.Get("APPDATA");
  if (v.empty()) return Fail(Error("%AppData% is not defined"));
  return v;
}

Result<std::string> HomeBase(const Env& env) {
  auto v = env.Get("USERPROFILE");
  if (v.empty()) return Fail(Error("%userprofile% is not defined"));
  return v;
}

// The environment is not consulted, so callers must deal with YELD_USER_HOME before they ask.
Result<std::string> KnownFolder(Known which, const Env&) {
  // Each value of Known sets id below; a new one needs its own case, because id is dereferenced
  // afterwards.
  const KNOWNFOLDERID* id = nullptr;
  switch (which) {
    case Known::Desktop: id = &FOLDERID_Desktop; break;
    case Known::Downloads: id = &FOLDERID_Downloads; break;
    case Known::Pictures: id = &FOLDERID_Pictures; break;
    case Known::Screenshots: id = &FOLDERID_Screenshots; break;
    case Known::Programs: id = &FOLDERID_Programs; break;
  }
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &path);
  if (FAILED(hr)) {
    // The caller owns the buffer even when the call fails.
    if (path) CoTaskMemFree(path);
    return Fail(Errorf("SHGetKnownFolderPath: HRESULT {:#010x}", static_cast<unsigned>(hr)));
  }
  std::string out = utf16::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string ProgramsUnderHome(std::string_view home) {
  return JoinPath(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs");
}

bool IsDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(utf16::ExtendedPath(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so a missing path must
  // be ruled out first.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace yeld::userdirs::platform

namespace yeld::userdirs {
char Separator() { return '\\'; }
bool NamesIgnoreCase() { return true; }
}  // namespace yeld::userdirs

namespace yeld::userdirs::platform {
const char* LocalDataVariable() { return "LOCALAPPDATA"; }
std::string LocalDataUnderHome(std::string_view home) { return JoinPath(home, "AppData", "Local"); }
}  // namespace yeld::userdirs::platform
