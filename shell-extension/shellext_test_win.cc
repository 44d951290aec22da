// cairnbox-shell.dll as Explorer's COM surrogate drives it: loaded from a folder of its own with
// a stand-in yeldd beside it, its factory, its two menus over selections made of test items, the
// menu's language, and the launch of the daemon with the verb and the selection.
#include <windows.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr CLSID kSelection = {0x6E8C4D21, 0x7B3A, 0x4F91, {0x9A, 0x52, 0xC3, 0xA5, 0xD2, 0x90, 0x00, 0x01}};
constexpr CLSID kBackground = {0x6E8C4D21, 0x7B3A, 0x4F91, {0x9A, 0x52, 0xC3, 0xA5, 0xD2, 0x90, 0x00, 0x02}};
constexpr GUID kTopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string take(LPWSTR s) {
  std::string out = s ? utf8(s) : "";
  CoTaskMemFree(s);
  return out;
}

// A COM object of the test: counted, answering the interfaces it lists.
template <class First, class... Rest>
class fakeObject : public First, public Rest... {
 public:
  virtual ~fakeObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(First))) {
      *ppv = static_cast<First*>(this);
    }
    ((!*ppv && IsEqualIID(riid, __uuidof(Rest)) ? (void)(*ppv = static_cast<Rest*>(this)) : (void)0), ...);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  LONG refs_ = 1;
};

class fakeItem : public fakeObject<IShellItem> {
 public:
  explicit fakeItem(std::optional<std::wstring> path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdn, LPWSTR* name) override {
    *name = nullptr;
    if (sigdn != SIGDN_FILESYSPATH || !path_) return E_INVALIDARG;
    *name = static_cast<LPWSTR>(CoTaskMemAlloc((path_->size() + 1) * sizeof(wchar_t)));
    wcscpy(*name, path_->c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  std::optional<std::wstring> path_;
};

class fakeItems : public fakeObject<IShellItemArray> {
 public:
  explicit fakeItems(std::vector<std::optional<std::wstring>> paths, bool countFails = false)
      : paths_(std::move(paths)), countFails_(countFails) {}
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
    if (countFails_) return E_FAIL;
    *n = static_cast<DWORD>(paths_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD i, IShellItem** out) override {
    *out = i < paths_.size() ? new fakeItem(paths_[i]) : nullptr;
    return *out ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<std::optional<std::wstring>> paths_;
  bool countFails_;
};

// A window's site down to the folder it shows: service provider, browser, view and folder view
// in one object; `folder` absent is a virtual folder (a view without a file-system path).
class fakeSite : public fakeObject<IServiceProvider, IShellBrowser, IShellView, IFolderView> {
 public:
  explicit fakeSite(std::optional<std::wstring> folder) : folder_(std::move(folder)) {}
  HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualGUID(service, kTopLevelBrowser)) return E_NOINTERFACE;
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE GetWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InsertMenusSB(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMenuSB(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveMenusSB(HMENU) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStatusTextSB(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModelessSB(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAcceleratorSB(MSG*, WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BrowseObject(PCUIDLIST_RELATIVE, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetViewStateStream(DWORD, IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlWindow(UINT, HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SendControlMsg(UINT, UINT, WPARAM, LPARAM, LRESULT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryActiveShellView(IShellView** view) override {
    *view = static_cast<IShellView*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnViewWindowActive(IShellView*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetToolbarItems(LPTBBUTTONSB, UINT, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModeless(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UIActivate(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateViewWindow(IShellView*, LPCFOLDERSETTINGS, IShellBrowser*, RECT*, HWND*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DestroyViewWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentInfo(LPFOLDERSETTINGS) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SaveViewState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectItem(PCUITEMID_CHILD, SVSIF) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemObject(UINT, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentViewMode(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetCurrentViewMode(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFolder(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    auto* item = new fakeItem(folder_);
    const HRESULT hr = item->QueryInterface(riid, ppv);
    item->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Item(int, PITEMID_CHILD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ItemCount(UINT, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Items(UINT, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSelectionMarkedItem(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFocusedItem(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemPosition(PCUITEMID_CHILD, POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSpacing(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultSpacing(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAutoArrange() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectItem(int, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectAndPositionItems(UINT, PCUITEMID_CHILD_ARRAY, POINT*, DWORD) override {
    return E_NOTIMPL;
  }

 private:
  std::optional<std::wstring> folder_;
};

// A site that offers nothing beyond IUnknown.
class bareSite : public fakeObject<IPersist> {
 public:
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
};

template <class T>
struct ptr {
  T* p = nullptr;
  ptr() = default;
  explicit ptr(T* q) : p(q) {}
  ptr(const ptr&) = delete;
  ptr(ptr&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** out() { return &p; }
  void** vout() { return reinterpret_cast<void**>(&p); }
};

class ShellExtensionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const stdfs::path here = stdfs::path(self).parent_path();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir_ = new stdfs::path(stdfs::path(temp) / ("shell ext " + std::to_string(GetCurrentProcessId())));
    stdfs::remove_all(*dir_);
    stdfs::create_directories(*dir_);
    stdfs::copy_file(here / "cairnbox-shell.dll", *dir_ / "cairnbox-shell.dll");
    stdfs::copy_file(here / "shellext_fake_daemon.exe", *dir_ / "yeldd.exe");
    stdfs::copy_file(here / "shellext_fake_daemon.exe", *dir_ / "yeld.exe");
    module_ = LoadLibraryW((*dir_ / "cairnbox-shell.dll").c_str());
    ASSERT_NE(module_, nullptr);
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    canUnload_ = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    ASSERT_NE(getClassObject_, nullptr);
    ASSERT_NE(canUnload_, nullptr);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  static void TearDownTestSuite() {
    CoUninitialize();
    std::error_code ec;
    stdfs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr);
    SetEnvironmentVariableW(L"YELD_LANG", L"en");
    out_ = *dir_ / ("launch-" + std::to_string(++launches_) + ".txt");
    SetEnvironmentVariableW(L"YELD_TEST_SHELLEXT_OUT", out_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"YELD_LANG", nullptr);
    // Nothing of the extension outlives a test.
    EXPECT_TRUE(waitFor([] { return canUnload_() == S_OK; })) << "objects or writer threads left alive";
  }

  template <class F>
  static bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The root command of a class.
  static void root(const CLSID& clsid, ptr<IExplorerCommand>& out) {
    ptr<IClassFactory> factory;
    ASSERT_EQ(getClassObject_(clsid, __uuidof(IClassFactory), factory.vout()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IExplorerCommand), out.vout()), S_OK);
  }

  struct verb {
    ptr<IExplorerCommand> command;
    std::string title;
  };
  // The subcommands of a root, with their titles ("" for the separator).
  static std::vector<verb> verbs(IExplorerCommand* r) {
    std::vector<verb> out;
    ptr<IEnumExplorerCommand> e;
    EXPECT_EQ(r->EnumSubCommands(e.out()), S_OK);
    if (!e.p) return out;
    for (;;) {
      IExplorerCommand* c = nullptr;
      ULONG got = 0;
      if (e->Next(1, &c, &got) != S_OK) break;
      verb v;
      v.command.p = c;
      LPWSTR title = nullptr;
      if (c->GetTitle(nullptr, &title) == S_OK) v.title = take(title);
      out.push_back(std::move(v));
    }
    return out;
  }
  static EXPCMDSTATE state(IExplorerCommand* c, IShellItemArray* items) {
    EXPCMDSTATE s = ECS_DISABLED;
    EXPECT_EQ(c->GetState(items, FALSE, &s), S_OK);
    return s;
  }
  static void setSite(IExplorerCommand* c, IUnknown* site) {
    ptr<IObjectWithSite> with;
    ASSERT_EQ(c->QueryInterface(__uuidof(IObjectWithSite), with.vout()), S_OK);
    ASSERT_EQ(with->SetSite(site), S_OK);
  }

  // What the stand-in daemon was started with and read, once it has written it.
  std::optional<std::string> launched(std::chrono::milliseconds limit = 10s) {
    if (!waitFor([&] { return stdfs::exists(out_); }, limit)) return std::nullopt;
    std::ifstream in(out_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string commandLine(const std::string& verb) {
    const std::string d = utf8(dir_->wstring());
    return "\"" + d + "\\yeldd.exe\" --context-menu-stdin \"" + d + "\\yeld.exe\" " + verb;
  }

  static inline HMODULE module_ = nullptr;
  static inline GetClassObjectFn getClassObject_ = nullptr;
  static inline CanUnloadFn canUnload_ = nullptr;
  static inline stdfs::path* dir_ = nullptr;
  static inline int launches_ = 0;
  stdfs::path out_;
};

TEST_F(ShellExtensionTest, TheFactoryAnswersItsTwoClassesAndCountsWhatLives) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject_(kSelection, __uuidof(IClassFactory), nullptr), E_POINTER);
  EXPECT_EQ(getClassObject_(__uuidof(IUnknown), __uuidof(IClassFactory), &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject_(kBackground, __uuidof(IExplorerCommand), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(canUnload_(), S_OK);

  ptr<IClassFactory> a, b;
  ASSERT_EQ(getClassObject_(kSelection, __uuidof(IClassFactory), a.vout()), S_OK);
  ASSERT_EQ(getClassObject_(kSelection, __uuidof(IUnknown), b.vout()), S_OK);
  EXPECT_NE(static_cast<void*>(a.p), static_cast<void*>(b.p));
  EXPECT_EQ(canUnload_(), S_FALSE);
  ptr<IUnknown> made;
  ptr<IUnknown> outer(new bareSite);
  EXPECT_EQ(a->CreateInstance(outer.p, __uuidof(IUnknown), made.vout()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(made.p, nullptr);
  EXPECT_EQ(a->CreateInstance(nullptr, __uuidof(IClassFactory), made.vout()), E_NOINTERFACE);
  EXPECT_EQ(a->CreateInstance(nullptr, __uuidof(IUnknown), nullptr), E_POINTER);
  a.reset();
  b->LockServer(TRUE);
  b.reset();
  EXPECT_EQ(canUnload_(), S_FALSE);
  ptr<IClassFactory> c;
  ASSERT_EQ(getClassObject_(kSelection, __uuidof(IClassFactory), c.vout()), S_OK);
  c->LockServer(FALSE);
}

TEST_F(ShellExtensionTest, TheMenusHoldTheirVerbsInOrder) {
  ptr<IExplorerCommand> sel, bg;
  root(kSelection, sel);
  root(kBackground, bg);
  LPWSTR title = nullptr;
  ASSERT_EQ(sel->GetTitle(nullptr, &title), S_OK);
  EXPECT_EQ(take(title), "Cairnbox");
  EXPCMDFLAGS flags = 0;
  EXPECT_EQ(sel->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, static_cast<EXPCMDFLAGS>(ECF_HASSUBCOMMANDS));
  GUID name{};
  EXPECT_EQ(bg->GetCanonicalName(&name), S_OK);
  EXPECT_TRUE(IsEqualGUID(name, kBackground));
  LPWSTR icon = nullptr;
  ASSERT_EQ(sel->GetIcon(nullptr, &icon), S_OK);
  EXPECT_THAT(take(icon), ::testing::EndsWith("\\cairnbox-shell.dll,-101"));
  LPWSTR tip = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(sel->GetToolTip(nullptr, &tip), E_NOTIMPL);
  EXPECT_EQ(tip, nullptr);

  std::vector<std::string> titles;
  std::vector<int> last;
  for (auto& v : verbs(sel.p)) {
    titles.push_back(v.title);
    GUID g{};
    EXPECT_EQ(v.command->GetCanonicalName(&g), S_OK);
    last.push_back(g.Data4[7]);
    EXPCMDFLAGS f = 0;
    EXPECT_EQ(v.command->GetFlags(&f), S_OK);
    EXPECT_EQ(f, static_cast<EXPCMDFLAGS>(v.title.empty() ? ECF_ISSEPARATOR : ECF_DEFAULT));
  }
  EXPECT_THAT(titles, ::testing::ElementsAre("Expire in 1 day", "Expire in 7 days", "Expire in 30 days", "",
                                             "Spare (Keep forever)", "Bury now (recoverable)",
                                             "Resurrect the most recent burial"));
  EXPECT_THAT(last, ::testing::ElementsAre(1, 2, 3, 4, 8, 5, 6));
  titles.clear();
  for (auto& v : verbs(bg.p)) titles.push_back(v.title);
  EXPECT_THAT(titles, ::testing::ElementsAre("Set folder policy", "Resurrect the most recent burial"));

  // The enumerator's own rules.
  ptr<IEnumExplorerCommand> e;
  ASSERT_EQ(sel->EnumSubCommands(e.out()), S_OK);
  IExplorerCommand* got[7] = {};
  EXPECT_EQ(e->Next(2, got, nullptr), E_INVALIDARG);
  ULONG fetched = 99;
  EXPECT_EQ(e->Skip(5), S_OK);
  ptr<IEnumExplorerCommand> copy;
  ASSERT_EQ(e->Clone(copy.out()), S_OK);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(copy->Next(7, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(1, got, nullptr), S_OK);
  got[0]->Release();
}

TEST_F(ShellExtensionTest, WhatIsSelectedDecidesWhatIsShown) {
  ptr<IExplorerCommand> sel, bg;
  root(kSelection, sel);
  root(kBackground, bg);
  std::vector<std::optional<std::wstring>> virtualFirst(100, std::nullopt);
  virtualFirst[64] = L"C:\\w\\a.txt";
  ptr<IShellItemArray> late(new fakeItems(virtualFirst));
  ptr<IShellItemArray> empty(new fakeItems({}));
  ptr<IShellItemArray> blank(new fakeItems({std::wstring()}));
  ptr<IShellItemArray> broken(new fakeItems({L"C:\\w"}, true));
  ptr<IShellItemArray> real(new fakeItems({std::nullopt, L"C:\\w\\b.txt"}));
  EXPECT_EQ(state(sel.p, late.p), ECS_HIDDEN) << "only the first 64 are looked at";
  EXPECT_EQ(state(sel.p, empty.p), ECS_HIDDEN);
  EXPECT_EQ(state(sel.p, blank.p), ECS_HIDDEN);
  EXPECT_EQ(state(sel.p, broken.p), ECS_HIDDEN);
  EXPECT_EQ(state(sel.p, nullptr), ECS_ENABLED);
  EXPECT_EQ(state(sel.p, real.p), ECS_ENABLED);
  std::vector<verb> rows = verbs(sel.p);
  ASSERT_EQ(rows.size(), 7u);
  for (auto& v : rows) {
    const bool always = v.title.empty() || v.title.starts_with("Resurrect");
    EXPECT_EQ(state(v.command.p, late.p), always ? ECS_ENABLED : ECS_HIDDEN) << v.title;
  }

  // The background: the folder the window shows.
  EXPECT_EQ(state(bg.p, nullptr), ECS_ENABLED) << "no site: undecided, shown";
  ptr<IUnknown> bare(new bareSite);
  setSite(bg.p, bare.p);
  EXPECT_EQ(state(bg.p, nullptr), ECS_ENABLED) << "no service provider: undecided, shown";
  ptr<IServiceProvider> virtualFolder(new fakeSite(std::nullopt));
  setSite(bg.p, virtualFolder.p);
  EXPECT_EQ(state(bg.p, nullptr), ECS_HIDDEN);
  EXPECT_EQ(state(bg.p, empty.p), ECS_HIDDEN);
  std::vector<verb> background = verbs(bg.p);
  ASSERT_EQ(background.size(), 2u);
  EXPECT_EQ(state(background[0].command.p, nullptr), ECS_HIDDEN) << "policy on a virtual folder";
  EXPECT_EQ(state(background[1].command.p, nullptr), ECS_ENABLED) << "resurrect stays";
  ptr<IServiceProvider> folder(new fakeSite(L"C:\\w"));
  setSite(bg.p, folder.p);
  EXPECT_EQ(state(bg.p, nullptr), ECS_ENABLED);
  EXPECT_EQ(state(background[0].command.p, nullptr), ECS_HIDDEN) << "commands keep the site they were given";

  ptr<IObjectWithSite> with;
  ASSERT_EQ(sel->QueryInterface(__uuidof(IObjectWithSite), with.vout()), S_OK);
  void* site = reinterpret_cast<void*>(1);
  EXPECT_EQ(with->GetSite(__uuidof(IUnknown), &site), E_FAIL);
  EXPECT_EQ(site, nullptr);
  ASSERT_EQ(with->SetSite(folder.p), S_OK);
  ptr<IServiceProvider> back;
  EXPECT_EQ(with->GetSite(__uuidof(IServiceProvider), back.vout()), S_OK);
  EXPECT_EQ(with->SetSite(nullptr), S_OK);
}

TEST_F(ShellExtensionTest, TitlesFollowTheLanguageAtEachRequest) {
  ptr<IExplorerCommand> sel;
  root(kSelection, sel);
  const auto title = [&] {
    std::vector<verb> rows = verbs(sel.p);
    return rows.empty() ? std::string() : rows[4].title;
  };
  const auto rootTitle = [&] {
    LPWSTR t = nullptr;
    EXPECT_EQ(sel->GetTitle(nullptr, &t), S_OK);
    return take(t);
  };
  EXPECT_EQ(title(), "Spare (Keep forever)");
  SetEnvironmentVariableW(L"YELD_LANG", L"zh-TW");
  EXPECT_EQ(title(), "饒命（永久保留）");
  EXPECT_EQ(rootTitle(), "石冢匣子");
  SetEnvironmentVariableW(L"YELD_LANG", L"ja_JP.UTF-8");
  EXPECT_EQ(title(), "保護（永久保持）");
  EXPECT_EQ(rootTitle(), "Cairnbox");

  // Without the variable, the menu's own setting; "auto" passes to the display language.
  SetEnvironmentVariableW(L"YELD_LANG", nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Cairnbox\\Shell", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const auto set = [&](const wchar_t* value) {
    const std::wstring stored = std::wstring(value) + L'\0' + L'\0';  // a trailing NUL too many
    RegSetValueExW(key, L"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored.c_str()),
                   static_cast<DWORD>(stored.size() * sizeof(wchar_t)));
  };
  set(L"zh-CN");
  EXPECT_EQ(title(), "饶命（永久保留）");
  set(L"ja");
  EXPECT_EQ(title(), "保護（永久保持）");
  set(L"AUTO");
  const std::string viaDisplay = title();
  EXPECT_FALSE(viaDisplay.empty());
  RegDeleteValueW(key, L"Language");
  RegCloseKey(key);
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Cairnbox\\Shell");
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Cairnbox");
  EXPECT_EQ(title(), viaDisplay);
}

TEST_F(ShellExtensionTest, AChosenVerbStartsTheDaemonWithEveryPath) {
  ptr<IExplorerCommand> sel;
  root(kSelection, sel);
  std::vector<verb> rows = verbs(sel.p);
  ASSERT_EQ(rows.size(), 7u);

  // Two paths, each as UTF-8, one NUL between them and none after.
  ptr<IShellItemArray> two(new fakeItems({L"C:\\a", std::nullopt, L"D:\\b \u00e9"}));
  ASSERT_EQ(rows[1].command->Invoke(two.p, nullptr), S_OK);
  auto got = launched();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, commandLine("7d") + "\n--stdin--\n" + std::string("C:\\a\0D:\\b \xc3\xa9", 12));
}

TEST_F(ShellExtensionTest, ALargeSelectionIsWrittenWhole) {
  ptr<IExplorerCommand> sel;
  root(kSelection, sel);
  std::vector<verb> rows = verbs(sel.p);
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::optional<std::wstring>> many;
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    std::wstring p = L"C:\\work\\" + std::wstring(90, L'x') + std::to_wstring(i);
    many.push_back(p);
    if (i) want.push_back('\0');
    want += utf8(p);
  }
  ptr<IShellItemArray> items(new fakeItems(many));
  ASSERT_EQ(rows[5].command->Invoke(items.p, nullptr), S_OK);
  auto got = launched(30s);
  ASSERT_TRUE(got);
  EXPECT_GT(want.size(), 131072u);
  EXPECT_EQ(*got, commandLine("bury") + "\n--stdin--\n" + want);
}

TEST_F(ShellExtensionTest, ResurrectStartsWithNothingAndTheOthersNeedAPath) {
  ptr<IExplorerCommand> sel;
  root(kSelection, sel);
  std::vector<verb> rows = verbs(sel.p);
  ASSERT_EQ(rows.size(), 7u);
  ptr<IShellItemArray> none(new fakeItems({std::nullopt}));
  EXPECT_EQ(rows[0].command->Invoke(none.p, nullptr), S_OK);
  EXPECT_FALSE(launched(500ms)) << "1d with no path starts nothing";
  EXPECT_EQ(rows[3].command->Invoke(none.p, nullptr), S_OK) << "the separator";
  EXPECT_EQ(rows[6].command->Invoke(none.p, nullptr), S_OK);
  auto got = launched();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, commandLine("resurrect") + "\n--stdin--\n");
}

TEST_F(ShellExtensionTest, ThePolicyOfTheFolderShownAndWhatStopsALaunch) {
  ptr<IExplorerCommand> bg;
  root(kBackground, bg);
  ptr<IServiceProvider> folder(new fakeSite(L"C:\\w\\proj"));
  setSite(bg.p, folder.p);
  std::vector<verb> rows = verbs(bg.p);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].command->Invoke(nullptr, nullptr), S_OK);
  auto got = launched();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, commandLine("policy") + "\n--stdin--\nC:\\w\\proj");

  // An unpaired surrogate is refused before anything starts.
  ptr<IShellItemArray> bad(new fakeItems({std::wstring(L"C:\\a\xD800")}));
  stdfs::remove(out_);
  EXPECT_EQ(rows[1].command->Invoke(bad.p, nullptr), E_INVALIDARG);
  EXPECT_FALSE(launched(500ms));

  // Without the daemon beside the DLL: "file not found", nothing started.
  // (The stand-in of the first launch may still be ending.)
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    stdfs::rename(*dir_ / "yeldd.exe", *dir_ / "yeldd.away", ec);
    return !ec;
  }));
  ptr<IShellItemArray> one(new fakeItems({L"C:\\a"}));
  EXPECT_EQ(rows[1].command->Invoke(one.p, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  stdfs::rename(*dir_ / "yeldd.away", *dir_ / "yeldd.exe");
  EXPECT_FALSE(launched(500ms));
}

}  // namespace
