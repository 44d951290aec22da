#include "daemon/droptarget_win.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include "errors/utf16.h"

namespace yeld::daemon::contextmenu {

namespace {

Error hresultError(std::string_view what, HRESULT hr) {
  return Errorf("{}: HRESULT 0x{:08x}", what, static_cast<uint32_t>(hr));
}

Result<std::string> selectionPath(IShellItemArray* items, DWORD index) {
  IShellItem* item = nullptr;
  if (HRESULT hr = items->GetItemAt(index, &item); FAILED(hr)) return std::unexpected(hresultError("read selected item", hr));
  wchar_t* name = nullptr;
  HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  item->Release();
  if (FAILED(hr)) return std::unexpected(hresultError("read selected path", hr));
  std::string path = utf16::Narrow(name);
  CoTaskMemFree(name);
  return path;
}

}  // namespace

DropTarget::DropTarget()
    : arrived_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

DropTarget::~DropTarget() {
  if (arrived_ != nullptr) CloseHandle(arrived_);
  if (released_ != nullptr) CloseHandle(released_);
}

HRESULT DropTarget::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDropTarget)) return E_NOINTERFACE;
  *out = static_cast<IDropTarget*>(this);
  AddRef();
  return S_OK;
}

ULONG DropTarget::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG DropTarget::Release() {
  const LONG before = refs_.fetch_sub(1);
  if (before == 1) std::call_once(once_, [this] { SetEvent(released_); });
  return static_cast<ULONG>(before - 1);
}

HRESULT DropTarget::DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) {
  if (effect != nullptr) *effect &= DROPEFFECT_COPY;
  return S_OK;
}

HRESULT DropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
  if (effect != nullptr) *effect &= DROPEFFECT_COPY;
  return S_OK;
}

HRESULT DropTarget::DragLeave() { return S_OK; }

HRESULT DropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  if (effect != nullptr) *effect = DROPEFFECT_NONE;
  auto paths = selectionPaths(data);
  // One selection per run: a later drop finds the slot taken and is refused, never queued.
  if (taken_.exchange(true)) return E_UNEXPECTED;
  if (paths) {
    selection_.paths = std::move(*paths);
  } else {
    selection_.err = paths.error();
  }
  SetEvent(arrived_);
  return S_OK;
}

HRESULT DropFactory::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
  *out = static_cast<IClassFactory*>(this);
  return S_OK;
}

HRESULT DropFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return target_->QueryInterface(iid, out);
}

Result<std::vector<std::string>> selectionPaths(IDataObject* data) {
  if (data == nullptr) return std::unexpected(hresultError("read Explorer selection", E_POINTER));
  IShellItemArray* items = nullptr;
  if (HRESULT hr = SHCreateShellItemArrayFromDataObject(data, IID_PPV_ARGS(&items)); FAILED(hr)) {
    return std::unexpected(hresultError("read Explorer selection", hr));
  }
  struct releaseItems {
    IShellItemArray* a;
    ~releaseItems() { a->Release(); }
  } held{items};
  DWORD count = 0;
  if (HRESULT hr = items->GetCount(&count); FAILED(hr)) {
    return std::unexpected(hresultError("count Explorer selection", hr));
  }
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    auto path = selectionPath(items, i);
    if (!path) return std::unexpected(path.error());
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::unexpected(Error("explorer selection is empty"));
  return paths;
}

Error serveDropTargetFor(const std::string& class_id, const std::function<Error(const DropSelection&)>& handle,
                         std::chrono::milliseconds wait) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return hresultError("initialise COM", init);
  struct uninit {
    ~uninit() { CoUninitialize(); }
  } done;
  CLSID clsid;
  const std::wstring wide = utf16::Widen(class_id);
  if (HRESULT hr = CLSIDFromString(wide.c_str(), &clsid); FAILED(hr)) return hresultError("parse class id", hr);
  // Explorer may call the target after a wait below has given up: the two objects then live on
  // until the process ends, shortly after.
  auto* target = new DropTarget();
  auto* factory = new DropFactory(target);
  DWORD cookie = 0;
  if (HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie); FAILED(hr)) {
    delete factory;
    delete target;
    return hresultError("register context menu server", hr);
  }
  const DWORD ms = static_cast<DWORD>(wait.count());
  Error result;
  if (WaitForSingleObject(target->arrived(), ms) != WAIT_OBJECT_0) {
    result = Error("explorer did not deliver a selection");
  } else {
    result = handle(target->selection());
    if (WaitForSingleObject(target->released(), ms) != WAIT_OBJECT_0) {
      result = Join({result, Error("explorer did not release the selection")});
    }
  }
  CoRevokeClassObject(cookie);
  return result;
}

Error ServeDropTarget(const std::string& class_id, const std::function<Error(const DropSelection&)>& handle) {
  return serveDropTargetFor(class_id, handle, kDropWait);
}

}  // namespace yeld::daemon::contextmenu
