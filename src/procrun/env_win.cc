/*
 * Reads the live process environment through the wide Windows calls and converts between UTF-8 and
 * UTF-16 on the way.
 */
#include <windows.h>

#include "procrun/env.h"
#include "errors/utf16.h"

namespace yeld::procrun {

using utf16::Narrow;
using utf16::Widen;
namespace {

class WinEnv : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    std::wstring wname = Widen(name);
    // Cleared so that an error left by an earlier call is not taken for a missing variable when
    // the length comes back as 0.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // n counts the ending NUL, got does not: "abc" gives 4, then 3.
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(got);
    return Narrow(buf);
  }
  std::vector<std::string> Entries() const override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    // An empty string ends the block.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(Narrow(p));
    FreeEnvironmentStringsW(block);
    return out;
  }
};

}  // namespace

bool EnvNamesIgnoreCase() { return true; }

const Env& ProcessEnv() {
  static const WinEnv env;
  return env;
}

}  // namespace yeld::procrun
