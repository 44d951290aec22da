// The DLL's entry point, its two exports and the class factory. The DLL registers nothing itself:
// the Windows 11 package declares its classes, and the COM surrogate loads it for Explorer.
#include <windows.h>

#include "shellext_win.h"

namespace yeld::shellext {

HMODULE g_module = nullptr;
bool g_attached = false;

namespace {

LONG g_uses = 0;

class MenuClassFactory final : public IClassFactory {
 public:
  explicit MenuClassFactory(int kind) : kind_(kind) { ModuleAddRef(); }
  ~MenuClassFactory() { ModuleRelease(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, __uuidof(IUnknown)) && !IsEqualIID(riid, __uuidof(IClassFactory))) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) HeapDelete(this);
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return NewRootCommand(kind_, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ModuleAddRef();
    } else {
      ModuleRelease();
    }
    return S_OK;
  }

 private:
  LONG refs_ = 1;
  int kind_;
};

}  // namespace

void ModuleAddRef() { InterlockedIncrement(&g_uses); }
void ModuleRelease() { InterlockedDecrement(&g_uses); }
LONG ModuleUses() { return InterlockedCompareExchange(&g_uses, 0, 0); }

}  // namespace yeld::shellext

using namespace yeld::shellext;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    g_attached = true;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// Exported through cairnbox-shell.def, as the only two entries.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  int kind = 0;
  if (IsEqualCLSID(rclsid, kSelectionCommandClass)) {
    kind = 0;
  } else if (IsEqualCLSID(rclsid, kBackgroundCommandClass)) {
    kind = 1;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  MenuClassFactory* factory = HeapNew<MenuClassFactory>(kind);
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow() {
  return ModuleUses() == 0 ? S_OK : S_FALSE;
}
