// The objects Explorer's Windows 11 menu talks to: the root entry with the product's title and
// icon, one command per row of the verb tables, and the enumerator that hands them out; with the
// selection test that hides an entry and the collection of the paths a chosen verb receives.
#include <windows.h>
#include <shobjidl.h>
#include <shlobj.h>

#include "shellext_win.h"

namespace yeld::shellext {

namespace {

// {4C96BE40-915C-11CF-99D3-00AA004AE837}, the service of the window's top-level browser.
constexpr GUID kTopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

constexpr GUID verbName(unsigned char last) {
  return {0x6E8C4D21, 0x7B3A, 0x4F91, {0x9A, 0x52, 0xC3, 0xA5, 0xD2, 0x90, 0x01, last}};
}

struct VerbSpec {
  GUID CanonicalName;
  unsigned TitleIndex;
  const wchar_t* Verb;
  bool IsSeparator;
  bool OnBackground;
};

constexpr VerbSpec kSelectionVerbs[] = {
    {verbName(0x01), 1, L"1d", false, false},   {verbName(0x02), 2, L"7d", false, false},
    {verbName(0x03), 3, L"30d", false, false},  {verbName(0x04), 0, L"", true, false},
    {verbName(0x08), 4, L"spare", false, false}, {verbName(0x05), 5, L"bury", false, false},
    {verbName(0x06), 6, L"resurrect", false, false},
};
constexpr VerbSpec kBackgroundVerbs[] = {
    {verbName(0x07), 7, L"policy", false, true},
    {verbName(0x06), 6, L"resurrect", false, true},
};

enum class SelectionVerdict { Show = 0, Hide = 1, Undecided = 2 };

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// An item's file-system path; false for none, an empty one or one that cannot be read.
bool itemPath(IShellItem* item, WideText* out) {
  LPWSTR name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return false;
  const bool found = name[0] != L'\0' && (!out || out->Append(name));
  CoTaskMemFree(name);
  return found;
}

// The folder shown by the site's window: its path, and whether a folder view was found on the
// way.
bool siteFolderPath(IUnknown* site, WideText* path, bool& folderView) {
  folderView = false;
  IServiceProvider* provider = nullptr;
  IShellBrowser* browser = nullptr;
  IShellView* view = nullptr;
  IFolderView* folder = nullptr;
  IShellItem* item = nullptr;
  bool found = false;
  if (SUCCEEDED(site->QueryInterface(__uuidof(IServiceProvider), reinterpret_cast<void**>(&provider))) &&
      provider &&
      SUCCEEDED(provider->QueryService(kTopLevelBrowser, __uuidof(IShellBrowser),
                                       reinterpret_cast<void**>(&browser))) &&
      browser && SUCCEEDED(browser->QueryActiveShellView(&view)) && view &&
      SUCCEEDED(view->QueryInterface(__uuidof(IFolderView), reinterpret_cast<void**>(&folder))) && folder) {
    folderView = true;
    if (SUCCEEDED(folder->GetFolder(__uuidof(IShellItem), reinterpret_cast<void**>(&item))) && item) {
      found = itemPath(item, path);
    }
  }
  release(item);
  release(folder);
  release(view);
  release(browser);
  release(provider);
  return found;
}

SelectionVerdict classifySelection(IShellItemArray* items, IUnknown* site, bool onBackground) {
  if (items) {
    DWORD count = 0;
    if (SUCCEEDED(items->GetCount(&count)) && count > 0) {
      const DWORD look = count < 64 ? count : 64;
      for (DWORD i = 0; i < look; ++i) {
        IShellItem* item = nullptr;
        if (FAILED(items->GetItemAt(i, &item)) || !item) continue;
        const bool has = itemPath(item, nullptr);
        item->Release();
        if (has) return SelectionVerdict::Show;
      }
      return SelectionVerdict::Hide;
    }
    if (!onBackground) return SelectionVerdict::Hide;
  } else if (!onBackground) {
    return SelectionVerdict::Undecided;
  }
  if (!site) return SelectionVerdict::Undecided;
  WideText path;
  bool folderView = false;
  if (siteFolderPath(site, &path, folderView)) return SelectionVerdict::Show;
  return folderView ? SelectionVerdict::Hide : SelectionVerdict::Undecided;
}

// Every selected item's path, in order and with no limit; else, on the background, the
// folder shown. False only when memory runs out.
bool collectSelectionPaths(IShellItemArray* items, IUnknown* site, bool onBackground, PathList& out) {
  if (items) {
    DWORD count = 0;
    if (SUCCEEDED(items->GetCount(&count))) {
      if (!out.Reserve(count)) return false;
      WideText path;
      for (DWORD i = 0; i < count; ++i) {
        IShellItem* item = nullptr;
        if (FAILED(items->GetItemAt(i, &item)) || !item) continue;
        path.Clear();
        const bool has = itemPath(item, &path);
        item->Release();
        if (has && !out.Add(path.View())) return false;
      }
    }
  }
  if (out.Count() == 0 && onBackground && site) {
    WideText path;
    bool folderView = false;
    if (siteFolderPath(site, &path, folderView) && !out.Add(path.View())) return false;
  }
  return true;
}

// The site one command holds: one counted reference, or none.
class siteHolder {
 public:
  ~siteHolder() { release(site_); }
  void Set(IUnknown* site) {
    if (site) site->AddRef();
    release(site_);
    site_ = site;
  }
  IUnknown* Get() const { return site_; }
  HRESULT Query(REFIID riid, void** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!site_) return E_FAIL;
    return site_->QueryInterface(riid, out);
  }

 private:
  IUnknown* site_ = nullptr;
};

// What the root and the verbs share: one count for both interfaces, and the site.
template <class Self>
class commandBase : public IExplorerCommand, public IObjectWithSite {
 public:
  commandBase() { ModuleAddRef(); }
  ~commandBase() { ModuleRelease(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IExplorerCommand))) {
      *ppv = static_cast<IExplorerCommand*>(this);
    } else if (IsEqualIID(riid, __uuidof(IObjectWithSite))) {
      *ppv = static_cast<IObjectWithSite*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) HeapDelete(static_cast<Self*>(this));
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetToolTip(IShellItemArray*, LPWSTR* tip) override {
    if (!tip) return E_POINTER;
    *tip = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) override {
    site_.Set(site);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** out) override { return site_.Query(riid, out); }

 protected:
  siteHolder site_;

 private:
  LONG refs_ = 1;
};

class VerbCommand final : public commandBase<VerbCommand> {
 public:
  VerbCommand(const VerbSpec& spec, IUnknown* site) : spec_(spec) { site_.Set(site); }

  HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray*, LPWSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (spec_.IsSeparator) return E_NOTIMPL;
    return CoTaskCopy(MenuTitle(spec_.TitleIndex, CurrentMenuLanguage()), name);
  }
  HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray*, LPWSTR* icon) override {
    if (!icon) return E_POINTER;
    *icon = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = spec_.CanonicalName;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* items, BOOL, EXPCMDSTATE* state) override {
    if (!state) return E_POINTER;
    *state = ECS_ENABLED;
    if (spec_.IsSeparator || isResurrect()) return S_OK;
    if (classifySelection(items, site_.Get(), spec_.OnBackground) == SelectionVerdict::Hide) {
      *state = ECS_HIDDEN;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray* items, IBindCtx*) override {
    if (spec_.IsSeparator) return S_OK;
    PathList paths;
    if (!collectSelectionPaths(items, site_.Get(), spec_.OnBackground, paths)) return E_OUTOFMEMORY;
    if (paths.Count() == 0 && !isResurrect()) return S_OK;
    return LaunchVerb(spec_.Verb, paths);
  }
  HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* flags) override {
    if (!flags) return E_POINTER;
    *flags = spec_.IsSeparator ? ECF_ISSEPARATOR : ECF_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  bool isResurrect() const { return std::wstring_view(spec_.Verb) == L"resurrect"; }
  VerbSpec spec_;
};

class VerbEnumerator final : public IEnumExplorerCommand {
 public:
  VerbEnumerator() { ModuleAddRef(); }
  ~VerbEnumerator() {
    for (std::size_t i = 0; i < count_; ++i) commands_[i]->Release();
    if (commands_) HeapFree(GetProcessHeap(), 0, commands_);
    ModuleRelease();
  }
  // Room for n commands; the enumerator takes over the references it is given.
  bool Reserve(std::size_t n) {
    commands_ = static_cast<IExplorerCommand**>(HeapAlloc(GetProcessHeap(), 0, n * sizeof(IExplorerCommand*)));
    return commands_ != nullptr;
  }
  void Take(IExplorerCommand* c) { commands_[count_++] = c; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, __uuidof(IUnknown)) && !IsEqualIID(riid, __uuidof(IEnumExplorerCommand))) {
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IEnumExplorerCommand*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) HeapDelete(this);
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IExplorerCommand** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG given = 0;
    while (given < count && position_ < count_) {
      out[given] = commands_[position_++];
      out[given]->AddRef();
      ++given;
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const std::size_t left = count_ - position_;
    if (count > left) {
      position_ = count_;
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumExplorerCommand** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    VerbEnumerator* copy = HeapNew<VerbEnumerator>();
    if (!copy) return E_OUTOFMEMORY;
    if (count_ && !copy->Reserve(count_)) {
      copy->Release();
      return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < count_; ++i) {
      commands_[i]->AddRef();
      copy->Take(commands_[i]);
    }
    copy->position_ = position_;
    *out = copy;
    return S_OK;
  }

 private:
  LONG refs_ = 1;
  IExplorerCommand** commands_ = nullptr;
  std::size_t count_ = 0;
  std::size_t position_ = 0;
};

class RootCommand final : public commandBase<RootCommand> {
 public:
  explicit RootCommand(int kind) : kind_(kind) {}

  HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray*, LPWSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    return CoTaskCopy(MenuTitle(0, CurrentMenuLanguage()), name);
  }
  HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray*, LPWSTR* icon) override {
    if (!icon) return E_POINTER;
    *icon = nullptr;
    WideText path;
    if (!ModulePath(path) || !path.Append(L",-101")) return E_FAIL;
    return CoTaskCopy(path.View(), icon);
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = kind_ == 1 ? kBackgroundCommandClass : kSelectionCommandClass;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* items, BOOL, EXPCMDSTATE* state) override {
    if (!state) return E_POINTER;
    *state = classifySelection(items, site_.Get(), kind_ == 1) == SelectionVerdict::Hide ? ECS_HIDDEN
                                                                                         : ECS_ENABLED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray*, IBindCtx*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* flags) override {
    if (!flags) return E_POINTER;
    *flags = ECF_HASSUBCOMMANDS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const VerbSpec* rows = kind_ == 1 ? kBackgroundVerbs : kSelectionVerbs;
    const std::size_t n = kind_ == 1 ? std::size(kBackgroundVerbs) : std::size(kSelectionVerbs);
    VerbEnumerator* e = HeapNew<VerbEnumerator>();
    if (!e) return E_OUTOFMEMORY;
    if (!e->Reserve(n)) {
      e->Release();
      return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < n; ++i) {
      VerbCommand* c = HeapNew<VerbCommand>(rows[i], site_.Get());
      if (!c) {
        e->Release();
        return E_OUTOFMEMORY;
      }
      e->Take(static_cast<IExplorerCommand*>(c));
    }
    *out = e;
    return S_OK;
  }

 private:
  int kind_;
};

}  // namespace

HRESULT NewRootCommand(int kind, REFIID riid, void** ppv) {
  RootCommand* root = HeapNew<RootCommand>(kind);
  if (!root) return E_OUTOFMEMORY;
  const HRESULT hr = root->QueryInterface(riid, ppv);
  root->Release();
  return hr;
}

}  // namespace yeld::shellext
