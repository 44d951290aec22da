/*
 * Reads the user, the token facts and the parent process through the Windows API. tokenInfo and
 * sidText turn a failed call into an empty result plus an error text, which ReadProcessFacts files
 * under the name of the fact and CurrentUser ignores, leaving "unknown". Since the text comes from
 * the thread's last error, it has to be fetched right after the call that failed.
 */
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"
#include "hook/permission.h"
#include "procrun/parent_win.h"

namespace yeld::hook::platform {

namespace {

std::string lastErrorText() { return SystemMessageLine(static_cast<std::int64_t>(GetLastError())); }

// The token information of one class, or empty with the error's text.
std::vector<unsigned char> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls, std::string* err) {
  DWORD size = 0;
  // This call is expected to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token, cls, nullptr, 0, &size);
  // If no size came back, a small buffer is used anyway, so that the second call fails by itself
  // and supplies the error text.
  std::vector<unsigned char> buf(size == 0 ? sizeof(DWORD) : size);
  if (!GetTokenInformation(token, cls, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    *err = lastErrorText();
    return {};
  }
  return buf;
}

// Windows allocates the text, so it is copied to a string and then released with LocalFree.
std::string sidText(PSID sid, std::string* err) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    *err = lastErrorText();
    return {};
  }
  std::string out = utf16::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

std::pair<std::string, std::string> CurrentUser() {
  std::string name = "unknown", sid = "unknown";
  wchar_t buf[257];
  DWORD n = 257;
  // On success n counts the closing null: a five-letter name gives 6 and five characters are
  // taken. An n of 1 is an empty name and leaves "unknown".
  if (GetUserNameW(buf, &n) && n > 1) name = utf16::Narrow(std::wstring_view(buf, n - 1));
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    UniqueHandle token(raw);
    std::string err;
    auto info = tokenInfo(token.get(), TokenUser, &err);
    if (!info.empty()) {
      // The SID lies inside info's buffer, so info must outlive this call.
      std::string text = sidText(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &err);
      if (!text.empty()) sid = text;
    }
  }
  return {name, sid};
}

ProcessFacts ReadProcessFacts() {
  ProcessFacts f;
  f.pid = GetCurrentProcessId();
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    const std::string err = lastErrorText();
    // Without a token none of the four queries can run, so the same error is recorded for each;
    // the parent process is still examined below.
    for (const char* name : {"integrity", "app_container", "elevated", "restricted"}) {
      f.errors.push_back(std::string(name) + ": " + err);
    }
  } else {
    UniqueHandle token(raw);
    std::string err;
    auto label = tokenInfo(token.get(), TokenIntegrityLevel, &err);
    if (!label.empty()) {
      f.integrity_sid = sidText(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid, &err);
    }
    // Covers both steps, the query and the conversion of the SID, since either may have set err.
    if (!err.empty()) f.errors.push_back("integrity: " + err);
    // err is shared by the queries, so an old text must not linger into the next one.
    err.clear();
    auto container = tokenInfo(token.get(), TokenIsAppContainer, &err);
    // The size test rules out the empty result of a failed query before the bytes are read as a
    // DWORD.
    if (container.size() >= sizeof(DWORD)) {
      f.app_container = *reinterpret_cast<DWORD*>(container.data()) != 0;
    } else {
      f.errors.push_back("app_container: " + err);
    }
    err.clear();
    auto elevation = tokenInfo(token.get(), TokenElevation, &err);
    if (elevation.size() >= sizeof(TOKEN_ELEVATION)) {
      f.elevated = reinterpret_cast<TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated != 0;
    } else {
      f.errors.push_back("elevated: " + err);
    }
    // IsTokenRestricted returns false both for an unrestricted token and for a failure. Clearing
    // the last error first lets the branches below tell them apart; a stale code would turn a
    // plain "no" into an error.
    SetLastError(ERROR_SUCCESS);
    if (IsTokenRestricted(token.get())) {
      f.restricted = true;
    } else if (GetLastError() == ERROR_SUCCESS) {
      f.restricted = false;
    } else {
      f.errors.push_back("restricted: " + lastErrorText());
    }
  }
  auto parent = procrun::OpenParent();
  if (!parent) {
    f.errors.push_back("parent_image: " + parent.error().Message());
    return f;
  }
  // Stored before the image is looked up, so the pid is reported even if that lookup fails.
  f.parent_pid = parent->pid;
  auto image = procrun::ImagePath(parent->handle.get());
  if (!image) {
    f.errors.push_back("parent_image: " + image.error().Message());
    return f;
  }
  const std::wstring path = utf16::Widen(*image);
  // Accepts either separator and keeps the file name: "C:\Windows\explorer.exe" becomes
  // "explorer.exe".
  const size_t slash = path.find_last_of(L"\\/");
  f.parent_image = utf16::Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
  return f;
}

}  // namespace yeld::hook::platform
