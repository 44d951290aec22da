// On Windows a path is shown by Explorer, which opens the containing folder and selects the
// item; settings pages open through the shell's "open" verb.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "errors/utf16.h"
#include "gui/reveal.h"

namespace yeld::gui {

Error RevealPath(const std::string& path) {
  auto wide = utf16::WidenStrict(path);
  if (!wide) return wide.error();
  if (wide->find(L'\0') != std::wstring::npos) return Errorf("cannot find {}", path);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(init)) return Errorf("initialize COM: HRESULT 0x{:08x}", static_cast<uint32_t>(init));
  Error out;
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(wide->c_str());
  if (item == nullptr) {
    out = Errorf("cannot find {}", path);
  } else {
    const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    if (FAILED(hr)) {
      out = Errorf("open folder of {}: HRESULT 0x{:08x}", path, static_cast<uint32_t>(hr));
    }
    ILFree(item);
  }
  CoUninitialize();
  return out;
}

Error OpenSettingsURI(std::string_view uri) {
  const std::wstring wide = utf16::Widen(uri);
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Errorf("open {}: shell error {}", uri, static_cast<int64_t>(r));
  return Error();
}

}  // namespace yeld::gui
