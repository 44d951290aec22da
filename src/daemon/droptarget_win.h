// The COM side of the classic menu's drop-target verbs: Explorer starts yeldd as the local server
// of the verb's class, asks the factory for its one drop target, drops the selection on it and
// releases it. The target keeps only the copy bit of what a source offers, reports "none" on the
// drop (Explorer neither copies nor moves anything), hands over the first selection without
// waiting and refuses a second; the release of its last reference is signalled once.
#pragma once

#include <windows.h>
#include <oleidl.h>
#include <unknwn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/contextmenu.h"
#include "errors/error.h"

namespace yeld::daemon::contextmenu {

class DropTarget final : public IDropTarget {
 public:
  DropTarget();
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;

  // Signalled once a selection is there, and once the last reference is gone.
  HANDLE arrived() const { return arrived_; }
  HANDLE released() const { return released_; }
  LONG refs() const { return refs_.load(); }
  // The selection once arrived() is signalled.
  const DropSelection& selection() const { return selection_; }

 private:
  std::atomic<LONG> refs_{0};
  std::atomic<bool> taken_{false};
  std::once_flag once_;
  HANDLE arrived_, released_;
  DropSelection selection_;
};

class DropFactory final : public IClassFactory {
 public:
  explicit DropFactory(DropTarget* target) : target_(target) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  // The factory lives as long as the server: its count is not kept.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  DropTarget* target_;
};

// The file-system paths of a dropped data object, in Explorer's order; an item without one (a
// library, a device) fails the whole selection.
Result<std::vector<std::string>> selectionPaths(IDataObject* data);

// ServeDropTarget with the waits given.
Error serveDropTargetFor(const std::string& class_id, const std::function<Error(const DropSelection&)>& handle,
                         std::chrono::milliseconds wait);

}  // namespace yeld::daemon::contextmenu
