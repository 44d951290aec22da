/*
 * Checks the drive named for tests as a second volume and returns its root. An unset variable
 * gives "" quietly; any other unusable value also records a test failure. The checks run from the
 * spelling of the name to the drive's type and last to the volume serials, which must be known and
 * differ.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <ios>

#include "support/second_volume.h"

namespace yeld::testing {

namespace {

std::wstring Widen(const std::string& text) {
  // The first call only measures. The length is passed explicitly, so no terminating zero is
  // counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The serial of the volume whose root is `root`, or 0.
DWORD SerialOf(const std::wstring& root) {
  DWORD serial = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return 0;
  }
  return serial;
}

}  // namespace

std::string SecondVolumeRoot(const std::string& beside) {
  const wchar_t* variable = L"YELD_TEST_SECOND_VOLUME";
  DWORD n = GetEnvironmentVariableW(variable, nullptr, 0);
  if (n == 0) return "";
  std::wstring named(n, L'\0');
  // The size asked for above counts the terminating zero, the length returned here does not: `Y:\`
  // gives 4, then 3.
  named.resize(GetEnvironmentVariableW(variable, named.data(), n));
  // The limit to ASCII shuts out other letters that iswalpha may accept.
  bool letter = !named.empty() && named[0] < 0x80 && std::iswalpha(named[0]);
  if (named.size() < 2 || named.size() > 3 || !letter || named[1] != L':' ||
      (named.size() == 3 && named[2] != L'\\' && named[2] != L'/')) {
    ADD_FAILURE() << kSecondVolumeVariable << " names no drive: " << Narrow(named);
    return "";
  }
  // Brings the accepted spellings to one form: "y:" and "y:/" both become `Y:\`.
  std::wstring root = {static_cast<wchar_t>(std::towupper(named[0])), L':', L'\\'};
  std::string shown = Narrow(root);
  if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) {
    ADD_FAILURE() << kSecondVolumeVariable << " names " << shown << ", not a fixed drive";
    return "";
  }
  wchar_t besideRoot[MAX_PATH] = {};
  // Finds the volume's real mount point, which may be a folder rather than a drive's root.
  if (!GetVolumePathNameW(Widen(beside).c_str(), besideRoot, MAX_PATH)) {
    ADD_FAILURE() << "no volume holds " << beside << ": error " << GetLastError();
    return "";
  }
  DWORD serial = SerialOf(root);
  DWORD besideSerial = SerialOf(besideRoot);
  if (serial == 0 || besideSerial == 0 || serial == besideSerial) {
    ADD_FAILURE() << kSecondVolumeVariable << " names " << shown << " (volume serial " << std::hex
                  << serial << "), not another volume than " << Narrow(besideRoot)
                  << " (volume serial " << besideSerial << ")";
    return "";
  }
  return shown;
}

}  // namespace yeld::testing
