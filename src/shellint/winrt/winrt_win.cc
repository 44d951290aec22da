// The runtime's base functions, bound by name from combase on first use.
#include <windows.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "errors/utf16.h"
#include "shellint/winrt/winrt.h"

namespace yeld::winrt {

namespace {

constexpr std::uint32_t kMultithreaded = 1;           // RO_INIT_MULTITHREADED
constexpr std::uint32_t kChangedMode = 0x80010106u;   // RPC_E_CHANGED_MODE
constexpr std::uint32_t kProcNotFound = 0x8007007fu;  // HRESULT of ERROR_PROC_NOT_FOUND

struct Combase {
  HRESULT(WINAPI* roInitialize)(std::uint32_t) = nullptr;
  void(WINAPI* roUninitialize)() = nullptr;
  HRESULT(WINAPI* roActivateInstance)(HString, void**) = nullptr;
  HRESULT(WINAPI* roGetActivationFactory)(HString, const Guid*, void**) = nullptr;
  HRESULT(WINAPI* createString)(const wchar_t*, UINT32, HString*) = nullptr;
  HRESULT(WINAPI* deleteString)(HString) = nullptr;
  const wchar_t*(WINAPI* rawBuffer)(HString, UINT32*) = nullptr;
  bool complete = false;
};

template <typename F>
void bind(HMODULE dll, const char* name, F*& slot) {
  slot = dll == nullptr ? nullptr : reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

const Combase& combase() {
  static const Combase c = [] {
    Combase out;
    HMODULE dll = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    bind(dll, "RoInitialize", out.roInitialize);
    bind(dll, "RoUninitialize", out.roUninitialize);
    bind(dll, "RoActivateInstance", out.roActivateInstance);
    bind(dll, "RoGetActivationFactory", out.roGetActivationFactory);
    bind(dll, "WindowsCreateString", out.createString);
    bind(dll, "WindowsDeleteString", out.deleteString);
    bind(dll, "WindowsGetStringRawBuffer", out.rawBuffer);
    out.complete = out.roInitialize && out.roUninitialize && out.roActivateInstance && out.roGetActivationFactory &&
                   out.createString && out.deleteString && out.rawBuffer;
    return out;
  }();
  return c;
}

void deleteHString(HString h) {
  if (h != nullptr && combase().deleteString != nullptr) combase().deleteString(h);
}

std::uint64_t raw(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

}  // namespace

Error withWinRTOnFreshThread(const std::function<Error()>& fn) {
  Error result;
  // The one entry the caller waits for; the thread is joined, so it is read only after the
  // worker put it there.
  std::thread worker([&] {
    const Combase& c = combase();
    if (!c.complete) {
      result = winrtError(kProcNotFound, "initialize WinRT");
      return;
    }
    if (Error err = winrtError(raw(c.roInitialize(kMultithreaded)), "initialize WinRT")) {
      result = err;
      return;
    }
    result = fn();
    c.roUninitialize();
  });
  worker.join();
  return result;
}

Error withWinRT(const std::function<Error()>& fn) {
  // A thread of this program is a system thread for its whole life, so the work and every
  // pointer it obtains stay on the thread that joined the apartment.
  const Combase& c = combase();
  if (!c.complete) return winrtError(kProcNotFound, "initialize WinRT");
  const HRESULT hr = c.roInitialize(kMultithreaded);
  if (static_cast<std::uint32_t>(hr) == kChangedMode) return withWinRTOnFreshThread(fn);
  if (Error err = winrtError(raw(hr), "initialize WinRT")) return err;
  struct Leave {
    const Combase& c;
    ~Leave() { c.roUninitialize(); }
  } leave{c};
  return fn();
}

Error withHString(std::string_view text, const std::function<Error(HString)>& fn) {
  if (text.find('\0') != std::string_view::npos) return Error("text with a NUL character cannot be a WinRT string");
  auto wide = utf16::WidenStrict(text);
  if (!wide) return wide.error();
  if (wide->empty()) return fn(nullptr);
  const Combase& c = combase();
  if (!c.complete) return winrtError(kProcNotFound, "create HSTRING");
  HString h = nullptr;
  if (Error err = winrtError(raw(c.createString(wide->c_str(), static_cast<UINT32>(wide->size()), &h)), "create HSTRING")) {
    return err;
  }
  struct Drop {
    HString h;
    ~Drop() { deleteHString(h); }
  } drop{h};
  return fn(h);
}

std::pair<runtimeObject, Error> activate(std::string_view className, const Guid* iid) {
  runtimeObject got;
  const std::string op = fmt::format("activate {}", className);
  Error err = withHString(className, [&](HString name) -> Error {
    const Combase& c = combase();
    if (!c.complete) return winrtError(kProcNotFound, op);
    const HRESULT hr = iid != nullptr ? c.roGetActivationFactory(name, iid, got.out())
                                      : c.roActivateInstance(name, got.out());
    return winrtError(raw(hr), op);
  });
  if (err) return {runtimeObject(), err};
  return {got, Error()};
}

std::string hstringToString(HString h) {
  if (h == nullptr || combase().rawBuffer == nullptr) return std::string();
  UINT32 length = 0;
  const wchar_t* buffer = combase().rawBuffer(h, &length);
  if (buffer == nullptr || length == 0) return std::string();
  std::u16string units(length, u'\0');
  RtlMoveMemory(units.data(), buffer, static_cast<SIZE_T>(length) * sizeof(char16_t));
  return decodeUnits(units.data(), units.size());
}

std::string takeHString(HString h) {
  if (h == nullptr) return std::string();
  std::string text = hstringToString(h);
  deleteHString(h);
  return text;
}

}  // namespace yeld::winrt
