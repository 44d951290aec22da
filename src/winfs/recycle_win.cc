#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "errors/quote.h"
#include "winfs/internal.h"
#include "winfs/winfs.h"

namespace yeld::winfs {

using namespace detail;

constinit const Error::Sentinel kErrNotRecycled(
    "Windows would not move it to the Recycle Bin (too large, on a drive without one, or in "
    "use); nothing was deleted");
const Error ErrNotRecycled(kErrNotRecycled);

namespace {

constexpr GUID kClsidFileOperation = {
    0x3AD05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xB8, 0x5B, 0xDB, 0x8E, 0x09}};
constexpr GUID kIidFileOperation = {
    0x947AAB5F, 0x0A5C, 0x4C13, {0xB4, 0xD6, 0x4B, 0xF7, 0x83, 0x6F, 0xC9, 0xF8}};
constexpr GUID kIidShellItem = {
    0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

// Silent, no confirmation, undoable (the Recycle Bin), no error UI, fail early. Never
// FOF_WANTNUKEWARNING: its "delete permanently?" dialog has nobody to answer it from the daemon
// or a hook; the progress sink below refuses a permanent deletion instead.
constexpr DWORD kOperationFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO |
                                  FOF_NOCONFIRMMKDIR | FOF_NOERRORUI | FOF_NO_CONNECTED_ELEMENTS |
                                  FOFX_RECYCLEONDELETE | FOFX_EARLYFAILURE;

using CoCreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using SHCreateItemFromParsingNameFn = HRESULT(WINAPI*)(PCWSTR, IBindCtx*, REFIID, void**);

Error hresult(HRESULT value, std::string_view context) {
  if (value >= 0) return Error();
  return Wrapf(SysError(static_cast<std::uint32_t>(value)), "{}", context);
}

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

// Stops the shell before it deletes an item it cannot send to the bin (too large, a drive
// without one), which it would otherwise delete permanently without a word.
class RecycleOnly final : public IFileOperationProgressSink {
 public:
  bool refused = false;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidProgressSink)) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the caller's stack for the one operation.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem*) override {
    if (MayDelete(flags)) return S_OK;
    refused = true;
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }

  HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT,
                                           IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override {
    return E_ABORT;
  }
  HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT,
                                         IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override {
    return E_ABORT;
  }
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT,
                                         IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return E_ABORT; }
  HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT,
                                        IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }

 private:
  static constexpr GUID kIidProgressSink = {
      0x04b0f1a7, 0x9490, 0x44bc, {0x96, 0xe1, 0x42, 0x96, 0xa3, 0x12, 0x52, 0xe2}};
};

}  // namespace

namespace detail {

bool MayDelete(std::uint32_t transfer_flags) {
  return (transfer_flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) != 0;
}

// The shell works by path: only the path's absence proves that the file went to the bin.
Error ConfirmRecycled(const std::string& path, const Error& operation) {
  auto wide = Wide(LongPathForm(path));
  if (!wide) return Wrapf(wide.error(), "could not confirm the result");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    Error err = LastError();
    std::uint32_t code = CodeOf(err);
    if (code == kErrFileNotFound || code == kErrPathNotFound) {
      // Gone, but after a reported failure nobody can say where it went.
      if (operation) return Wrapf(operation, "could not confirm the result");
      return Error();
    }
    return Wrapf(err, "could not confirm the result");
  }
  if (operation) return operation;
  return ErrNotRecycled;
}

}  // namespace detail

Error FS::Recycle(const std::string& path, const fs::Identity& tracked) {
  if (IsReservedLeaf(Base(path))) {
    return Wrapf(fs::ErrUnsafeToRecycle,
                 "reserved Windows filename cannot be sent to the Recycle Bin; use graveyard mode");
  }
  auto inspected = Inspect(path);
  if (!inspected) return inspected.error();
  if (inspected->Mode & fs::ModeDir) {
    return Wrapf(fs::ErrUnsafeToRecycle, "directories require the Velmoria graveyard");
  }
  if (!(inspected->Identity == tracked)) {
    return Wrapf(fs::ErrUnsafeToRecycle, "{} is no longer the tracked object", path);
  }

  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (init != S_OK && init != S_FALSE) {
    return Wrapf(SysError(static_cast<std::uint32_t>(init)), "initialize COM");
  }
  struct Uninit {
    ~Uninit() { CoUninitialize(); }
  } uninit;

  static const auto create =
      reinterpret_cast<CoCreateInstanceFn>(SystemProc(L"ole32.dll", "CoCreateInstance"));
  static const auto parse = reinterpret_cast<SHCreateItemFromParsingNameFn>(
      SystemProc(L"shell32.dll", "SHCreateItemFromParsingName"));
  if (create == nullptr || parse == nullptr) return fs::ErrUnsupported;

  auto wide = Wide(path);
  if (!wide) return wide.error();
  Released<IFileOperation> op;
  if (Error err = hresult(create(kClsidFileOperation, nullptr, CLSCTX_INPROC_SERVER,
                                 kIidFileOperation, reinterpret_cast<void**>(&op.p)),
                          "create file operation")) {
    return err;
  }
  if (Error err = hresult(op.p->SetOperationFlags(kOperationFlags), "set operation flags")) {
    return err;
  }
  Released<IShellItem> item;
  if (Error err = hresult(parse(wide->c_str(), nullptr, kIidShellItem,
                                reinterpret_cast<void**>(&item.p)),
                          "open " + path)) {
    return err;
  }
  RecycleOnly sink;
  if (Error err = hresult(op.p->DeleteItem(item.p, &sink), "queue recycle")) return err;
  Error performed = hresult(op.p->PerformOperations(), "recycle");
  if (sink.refused) performed = Error();
  return ConfirmRecycled(path, performed);
}

}  // namespace yeld::winfs
