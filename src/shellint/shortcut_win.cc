#include <windows.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "errors/utf16.h"
#include "shellint/shortcut.h"

namespace yeld::shellint::shortcut {

namespace {

using utf16::Narrow;
using utf16::Widen;

Error hresultError(std::string_view what, HRESULT hr) {
  return Errorf("{}: HRESULT 0x{:08x}", what, static_cast<uint32_t>(hr));
}

// A temporary shortcut file holding content (none for a new shortcut), the shell's link object
// (loaded from the file when there is content), and the action run with both; in a COM
// apartment on a thread of its own.
Error withLink(const std::string& content,
               const std::function<Error(IShellLinkW* link, IPersistFile* file, const std::wstring& path)>& action) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return Errorf("temporary folder: error {}", GetLastError());
  std::random_device rd;
  const std::wstring path = std::wstring(dir, n) + Widen(fmt::format("yeld-shortcut-{}.lnk", rd()));
  struct removeAtEnd {
    const std::wstring& p;
    ~removeAtEnd() { DeleteFileW(p.c_str()); }
  } removed{path};
  if (!content.empty()) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return Errorf("write {}: failed", Narrow(path));
  }
  Error result;
  std::thread apartment([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
      result = hresultError("initialise COM", init);
      return;
    }
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link));
    if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (FAILED(hr)) {
      result = hresultError("create shell link", hr);
    } else if (!content.empty() && FAILED(hr = file->Load(path.c_str(), STGM_READ))) {
      result = hresultError("read shortcut", hr);
    } else {
      result = action(link, file, path);
    }
    if (file != nullptr) file->Release();
    if (link != nullptr) link->Release();
    CoUninitialize();
  });
  apartment.join();
  return result;
}

}  // namespace

Result<std::string> Encode(const std::string& target) {
  std::string bytes;
  const size_t slash = target.find_last_of("\\/");
  const std::wstring wtarget = Widen(target), folder = Widen(slash == std::string::npos ? "" : target.substr(0, slash));
  Error err = withLink("", [&](IShellLinkW* link, IPersistFile* file, const std::wstring& path) -> Error {
    const std::wstring description = Widen(std::string(kDescription));
    if (HRESULT hr = link->SetDescription(description.c_str()); FAILED(hr)) return hresultError("set Description", hr);
    if (HRESULT hr = link->SetPath(wtarget.c_str()); FAILED(hr)) return hresultError("set TargetPath", hr);
    if (HRESULT hr = link->SetWorkingDirectory(folder.c_str()); FAILED(hr)) return hresultError("set WorkingDirectory", hr);
    if (HRESULT hr = link->SetIconLocation(wtarget.c_str(), 0); FAILED(hr)) return hresultError("set IconLocation", hr);
    if (HRESULT hr = file->Save(path.c_str(), TRUE); FAILED(hr)) return hresultError("save shortcut", hr);
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (bytes.empty()) return Error("the saved shortcut is empty");
    return Error();
  });
  if (err) return Fail(err);
  return bytes;
}

Result<std::string> Target(const std::string& bytes) {
  std::string target;
  Error err = withLink(bytes, [&](IShellLinkW* link, IPersistFile*, const std::wstring&) -> Error {
    std::vector<wchar_t> buf(32768);
    HRESULT hr = link->GetPath(buf.data(), static_cast<int>(buf.size()), nullptr, SLGP_RAWPATH);
    if (FAILED(hr)) return hresultError("read TargetPath", hr);
    target = Narrow(buf.data());
    return Error();
  });
  if (err) return Fail(err);
  return target;
}

Result<std::string> Description(const std::string& bytes) {
  std::string description;
  Error err = withLink(bytes, [&](IShellLinkW* link, IPersistFile*, const std::wstring&) -> Error {
    std::vector<wchar_t> buf(INFOTIPSIZE + 1);
    HRESULT hr = link->GetDescription(buf.data(), static_cast<int>(buf.size()));
    if (FAILED(hr)) return hresultError("read Description", hr);
    description = Narrow(buf.data());
    return Error();
  });
  if (err) return Fail(err);
  return description;
}

}  // namespace yeld::shellint::shortcut
