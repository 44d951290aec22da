// The window on Windows: a Win32 window holding a WebView2 view. The runtime is reached through
// WebView2Loader.dll beside the program; without it, or without an installed runtime, the
// program says what is missing and ends before touching anything. The page is served from the
// program itself under yeld://app/ (a custom scheme answered by a resource handler), its calls
// arrive as web messages with an id and are answered by posting a reply with that id, and the
// back end runs them on threads of their own so that the window never waits for the ledger.
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/daemon.h"
#include "config/config.h"
#include "desktop/bridge.h"
#include "desktop/instance.h"
#include "desktop/webview2_win.h"
#include "desktop/window.h"
#include "errors/utf16.h"
#include "gui/bind.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "usage/usage.h"
#include "userdirs/userdirs.h"
#include "webui/webui.h"

namespace yeld::desktop {

namespace {

namespace stdfs = std::filesystem;

// Run registers the class and creates the window under this same name; the two calls have to
// agree.
constexpr wchar_t kWindowClass[] = L"VelmoriaManagementWindow";
// The one private message of the window. Its lParam is a pointer to a heap-allocated
// std::function: onWindow allocates it, and handle takes it over, runs it and deletes it.
constexpr UINT kRunOnWindow = WM_APP + 1;
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr std::string_view kRuntimeSite = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The length is passed explicitly because a string_view need not end in a zero byte.
void printError(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// A COM reference, released when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // The pointer is cleared after the release, so a second reset, or the destructor after a reset,
  // does nothing.
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For a pointer that is only lent, such as a callback's argument. The new reference is taken
  // before the old one is dropped, so assigning the pointer already held cannot let its count
  // reach zero in between.
  void assign(T* p) {
    if (p != nullptr) p->AddRef();
    reset();
    p_ = p;
  }
  // For out-parameters, where the callee hands back a reference that is already counted: nothing
  // is added here, and the destructor releases it. The old pointer is released first because the
  // callee overwrites the slot. Calling this on a full Ref therefore empties it, even if the call
  // then fails.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler of one of the runtime's events or completions over a function.
template <class I, class... A>
class Callback final : public I {
 public:
  // The handler owns the function, and with it whatever the lambda captured, until the last
  // reference is released.
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Answers for IUnknown and the one handler interface I; any other id gets a null pointer and
    // E_NOINTERFACE, as COM requires.
    if (out == nullptr) return E_POINTER;
    if (riid == wv2::kIUnknown || riid == I::iid) {
      *out = static_cast<I*>(this);
      // A pointer handed out by QueryInterface carries its own reference, which the caller
      // releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the members are gone after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

 private:
  // Counting starts at one for the creator, so an object made with new must be matched by one
  // Release, or be handed to a caller who does it.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> fn_;
};

// Calls `use` with a new handler, then drops this side's reference: the runtime keeps its own.
template <class I, class... A, class F, class Use>
HRESULT withHandler(F fn, Use use) {
  // The handler starts with a count of 1. If the runtime keeps it, the count goes to 2 inside
  // `use` and back to 1 at the Release below, and the runtime's own release later deletes it. If
  // `use` fails without keeping it, the same Release takes it from 1 to 0 and frees it, so callers
  // have no clean-up on either path.
  auto* h = new Callback<I, A...>(std::function<HRESULT(A...)>(std::move(fn)));
  const HRESULT hr = use(static_cast<I*>(h));
  h->Release();
  return hr;
}

// A text the runtime allocated, freed once read.
std::string take(LPWSTR text) {
  // A null pointer reads as empty text, so callers can pass an out-pointer that was never filled.
  // After the call the argument is dangling and must not be read again.
  if (text == nullptr) return std::string();
  std::string out = utf16::Narrow(text);
  CoTaskMemFree(text);
  return out;
}

// A copy the runtime frees.
LPWSTR give(std::wstring_view text) {
  // One character more than the text is allocated for the terminator, since a view has none to
  // copy: "yeld" takes 5 characters, or 10 bytes. Null means out of memory, and callers have to
  // check for it.
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return out;
}

// The cast to unsigned makes a failing code, which is negative, print as its usual eight digits:
// E_POINTER shows as 0x80004003.
Error hrError(std::string_view what, HRESULT hr) {
  return Errorf("{}: HRESULT 0x{:08x}", what, static_cast<uint32_t>(hr));
}

// The page's scheme, registered with the runtime so that yeld://app/ addresses reach the
// resource handler and count as a secure origin.
class SchemeRegistration final : public wv2::ICoreWebView2CustomSchemeRegistration {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == wv2::kIUnknown || riid == iid) {
      *out = static_cast<wv2::ICoreWebView2CustomSchemeRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Each call returns a fresh copy, because the caller frees what it gets.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = give(L"yeld");
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override {
    if (v == nullptr) return E_POINTER;
    *v = TRUE;
    return S_OK;
  }
  // The setters of this class accept a value and ignore it; the getters keep returning their fixed
  // answers.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // The page's own origin, so that its module scripts and requests to itself are answered.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    // The caller gets two kinds of memory to free: the array, here of one element, and each string
    // in it. Both come from CoTaskMemAlloc.
    auto** list = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    list[0] = give(L"yeld://app");
    // The out-parameters are still untouched here, so the array has to be freed on this path or
    // nobody would own it.
    if (list[0] == nullptr) {
      CoTaskMemFree(list);
      return E_OUTOFMEMORY;
    }
    *count = 1;
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override {
    if (v == nullptr) return E_POINTER;
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

// The options the runtime reads while it starts: the page's scheme, nothing else.
class Options final : public wv2::ICoreWebView2EnvironmentOptions,
                      public wv2::ICoreWebView2EnvironmentOptions4 {
 public:
  // The object has two base interfaces, each with its own vtable, so the pointer must be cast to
  // the one asked for. IUnknown is reachable through both and is always answered through the
  // first, because COM compares IUnknown pointers to tell whether two interfaces belong to one
  // object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == wv2::kIUnknown || riid == wv2::ICoreWebView2EnvironmentOptions::iid) {
      *out = static_cast<wv2::ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == wv2::ICoreWebView2EnvironmentOptions4::iid) {
      *out = static_cast<wv2::ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // Reached from both successful branches; the failing one has returned already.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return text(v, L""); }
  // Unlike the setters of SchemeRegistration, those of this class refuse with E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return text(v, L""); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // Custom schemes came with this version of the runtime.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return text(v, L"110.0.1587.40");
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    if (v == nullptr) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, wv2::ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (count == nullptr || registrations == nullptr) return E_POINTER;
    auto** list = static_cast<wv2::ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(wv2::ICoreWebView2CustomSchemeRegistration*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    // The object's initial count of one passes to the caller along with the array, so there is no
    // AddRef or Release here.
    list[0] = new SchemeRegistration();  // the caller's reference
    *count = 1;
    *registrations = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
      UINT32, wv2::ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // Shared by the text getters: it allocates a copy for the caller, and leaves a null pointer with
  // E_OUTOFMEMORY when that fails.
  static HRESULT text(LPWSTR* out, std::wstring_view value) {
    if (out == nullptr) return E_POINTER;
    *out = give(value);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  std::atomic<ULONG> refs_{1};
};

// The runtime's loader beside the program, checked for an installed runtime.
struct Runtime {
  // On success the module stays loaded, since `create` points into its code.
  HMODULE module = nullptr;
  wv2::CreateEnvironmentWithOptionsFn create = nullptr;
};

// Goes from the program's own path to the loader, then to its two entry points, then to the
// version of the installed runtime. Each failure after the load frees the module and returns a
// message telling the user what to do; nothing else has been set up by then.
Result<Runtime> loadRuntime() {
  auto self = procrun::SelfExecutable();
  if (!self) return Fail(self.error());
  const stdfs::path loader = gui::NativePath(*self).parent_path() / kLoaderName;
  Runtime rt;
  // The full path fixes which file is loaded, and the flag makes the loader's own dependencies be
  // looked up from its folder instead of the program's.
  rt.module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (rt.module == nullptr) {
    return Fail(Errorf("the window needs the WebView2 Runtime and its loader, and {} is missing; "
                       "reinstall yeld-gui, or use yeld and yeld-gui --smoke without a window",
                       utf16::Narrow(loader.wstring())));
  }
  // GetProcAddress returns a generic function pointer; going through void* avoids a direct cast
  // between unrelated function types.
  rt.create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(rt.module, "CreateCoreWebView2EnvironmentWithOptions")));
  auto version = reinterpret_cast<wv2::GetAvailableBrowserVersionStringFn>(reinterpret_cast<void*>(
      GetProcAddress(rt.module, "GetAvailableCoreWebView2BrowserVersionString")));
  // Both entry points are required: one to check for the runtime here, the other for Run to start
  // it.
  if (rt.create == nullptr || version == nullptr) {
    FreeLibrary(rt.module);
    return Fail(Errorf("{} is not a WebView2 loader; reinstall yeld-gui", utf16::Narrow(loader.wstring())));
  }
  LPWSTR installed = nullptr;
  // The null folder asks for the runtime installed on the machine, not one shipped in a folder of
  // its own.
  const HRESULT hr = version(nullptr, &installed);
  // Taken before the result is checked, so the text is freed on the failure path too; a null
  // pointer gives an empty version, which counts as not installed.
  const std::string found = take(installed);
  if (FAILED(hr) || found.empty()) {
    FreeLibrary(rt.module);
    return Fail(Errorf("the window needs the WebView2 Runtime, which is not installed; install it "
                       "from {} and start yeld-gui again (yeld and yeld-gui --smoke work without it)",
                       kRuntimeSite));
  }
  return rt;
}

// The two style bits exclude each other: WS_EX_APPWINDOW (0x40000) forces a taskbar button and
// WS_EX_TOOLWINDOW (0x80) keeps the window off the taskbar. With show false, a style of 0x40010
// becomes 0x90, and with show true it goes back; the other bits are kept.
void showInTaskbar(HWND w, bool show) {
  const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  const LONG_PTR want = show ? ((ex | WS_EX_APPWINDOW) & ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW))
                             : ((ex | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW));
  // Without a change there is nothing to do, and the window does not flicker through a hide and
  // show.
  if (want == ex) return;
  // The taskbar reads the style when the window is shown.
  const bool visible = IsWindowVisible(w) != FALSE;
  // Hidden before the style changes and shown after it; a window that was not visible stays
  // hidden.
  if (visible) ShowWindow(w, SW_HIDE);
  SetWindowLongPtrW(w, GWL_EXSTYLE, want);
  if (visible) ShowWindow(w, SW_SHOW);
}

// Owns the window and the web view for one Run. The runtime's callbacks, window messages and
// posted functions run on the thread that called Run, and the view is driven from there. Work from
// other threads, such as page calls and handed-over launches, comes in through onWindow. api,
// flags and env are kept by reference, so they must outlive the Host.
class Host {
 public:
  Host(gui::API& api, const gui::Flags& flags, const procrun::Env& env, std::string title,
       Runtime runtime)
      : api_(api), bindings_(api), flags_(flags), env_(env), title_(std::move(title)),
        runtime_(runtime) {}

  // Blocks until the window is closed and returns the start-up error, if there was one.
  Error Run();
  // A later launch's arguments (on the instance server's thread).
  void HandOver(std::vector<std::string> args);

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // Runs fn on the window's thread; dropped once the window is gone.
  void onWindow(std::function<void()> fn);
  // Ends the start-up with an error: the window closes and Run returns it.
  void fail(Error err);

  HRESULT environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env);
  HRESULT controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller);
  HRESULT serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT navigating(wv2::ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT newWindow(wv2::ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT download(wv2::ICoreWebView2DownloadStartingEventArgs* args);
  HRESULT received(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  void pageReady();

  void message(int64_t id, const std::string& text, std::vector<std::string> files);
  void answer(int64_t id, const Result<std::string>& reply);
  void emit(std::string_view name, std::string_view args_json);
  void openInBrowser(const std::string& uri);
  void setClipboard(const std::string& text);
  void dropped(HDROP drop);
  void wirePickers();
  Result<std::vector<std::string>> pick(bool folder);

  gui::API& api_;
  gui::Bindings bindings_;
  const gui::Flags& flags_;
  const procrun::Env& env_;
  std::string title_;
  Runtime runtime_;
  std::mutex mu_;
  // Written on the window's thread alone, in Run and at WM_DESTROY, and under mu_ both times. Code
  // on that thread may thus read it without the lock. Null means not created yet or already
  // destroyed.
  HWND hwnd_ = nullptr;  // under mu_ for other threads
  // Counts the page's calls in progress, so that Run can wait for them after the window has
  // closed.
  RunningCalls calls_;
  // Kept after start-up because serve builds its responses with it.
  Ref<wv2::ICoreWebView2Environment> env2_;
  Ref<wv2::ICoreWebView2Controller> controller_;
  Ref<wv2::ICoreWebView2> view_;
  // The first start-up error; later ones do not replace it.
  Error failed_;
};

// WM_NCCREATE brings the Host pointer that Run passed to CreateWindowExW, and it is stored in the
// window for later messages. Windows sends WM_GETMINMAXINFO before that, so the pointer can still
// be null and the default procedure has to answer.
LRESULT CALLBACK Host::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT Host::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunOnWindow: {
      // Takes ownership before the call, so the function is freed even if it throws.
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      (*fn)();
      return 0;
    }
    case WM_SIZE:
      // Sizes that arrive before the controller exists are skipped; controllerReady sets the
      // bounds itself once it has one.
      if (controller_) {
        RECT r{};
        GetClientRect(hwnd, &r);
        controller_->put_Bounds(r);
      }
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      // Measured on the whole window, frame and title bar included, not on the page.
      info->ptMinTrackSize.x = 600;
      info->ptMinTrackSize.y = 400;
      return 0;
    }
    case WM_DROPFILES:
      dropped(reinterpret_cast<HDROP>(wp));
      return 0;
    case WM_DESTROY: {
      // Under the lock a posting thread either gets its message in before this point or finds the
      // handle null; it never posts to a handle that was destroyed meanwhile.
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
      // Ends the message loop in Run.
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void Host::onWindow(std::function<void()> fn) {
  // A message carries only a number, so the function moves to the heap and its address travels as
  // lParam.
  auto* heap = new std::function<void()>(std::move(fn));
  // The lock spans both the check and the post, so the window cannot be destroyed between them.
  // mu_ is not recursive: callers must not hold it.
  std::lock_guard lock(mu_);
  if (hwnd_ == nullptr || !PostMessageW(hwnd_, kRunOnWindow, 0, reinterpret_cast<LPARAM>(heap))) {
    // Nothing was posted, so the function is still owned here.
    delete heap;
  }
}

// Must run on the window's thread, as DestroyWindow works only on the thread that created the
// window.
void Host::fail(Error err) {
  if (!failed_) failed_ = std::move(err);
  HWND w;
  {
    // The handle is copied and the lock given up before DestroyWindow, because that call delivers
    // WM_DESTROY straight into handle, which takes mu_ itself. Holding the lock here would
    // deadlock.
    std::lock_guard lock(mu_);
    w = hwnd_;
  }
  if (w != nullptr) DestroyWindow(w);
}

// First step of the asynchronous start-up: environment, then controller, then bootstrap script,
// then navigation, each begun from the completion of the one before. A failure at any step goes
// through fail, and S_OK is returned because the error has been dealt with.
HRESULT Host::environmentReady(HRESULT hr, wv2::ICoreWebView2Environment* env) {
  if (FAILED(hr) || env == nullptr) {
    // A success code with a null pointer is reported as E_POINTER, so the message never shows a
    // code that means success.
    fail(hrError("start the WebView2 Runtime", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  // The pointer is lent for the duration of the callback; assign takes the reference that keeps
  // it.
  env2_.assign(env);
  hr = withHandler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                   wv2::ICoreWebView2Controller*>(
      [this](HRESULT result, wv2::ICoreWebView2Controller* c) { return controllerReady(result, c); },
      [&](auto* h) { return env->CreateCoreWebView2Controller(hwnd_, h); });
  // This covers only a request that could not be made; a failure to create the controller arrives
  // in controllerReady.
  if (FAILED(hr)) fail(hrError("create the web view", hr));
  return S_OK;
}

// Prepares the view in a fixed order: size, settings, event handlers, bootstrap script, and the
// page last, so that no request or message of the page comes before its handler.
HRESULT Host::controllerReady(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
  if (FAILED(hr) || controller == nullptr) {
    fail(hrError("create the web view", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  controller_.assign(controller);
  hr = controller->get_CoreWebView2(view_.put());
  if (FAILED(hr) || !view_) {
    fail(hrError("create the web view", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  RECT r{};
  // WM_SIZE messages up to now found no controller, so the view gets its first size here.
  GetClientRect(hwnd_, &r);
  controller->put_Bounds(r);

  Ref<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    // The page reaches received through web messages; without this setting its calls would not
    // arrive.
    settings->put_IsWebMessageEnabled(TRUE);
  }

  wv2::ICoreWebView2* view = view_.get();
  // One token serves all the registrations and is overwritten by each: no handler is ever removed,
  // so the values are not needed.
  wv2::EventRegistrationToken token{};
  using WV = wv2::ICoreWebView2*;
  // From here each step runs only if the one before succeeded, so hr ends up holding the first
  // failure and one check below covers them all.
  hr = withHandler<wv2::ICoreWebView2WebResourceRequestedEventHandler, WV,
                   wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
      [this](WV, wv2::ICoreWebView2WebResourceRequestedEventArgs* a) { return serve(a); },
      [&](auto* h) { return view->add_WebResourceRequested(h, &token); });
  if (SUCCEEDED(hr)) {
    // The handler above is called only for addresses that match a filter, so without this one the
    // page's files would not be served.
    const std::wstring filter = utf16::Widen(fmt::format("{}*", kPageOrigin));
    hr = view->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceAll);
  }
  if (SUCCEEDED(hr)) {
    hr = withHandler<wv2::ICoreWebView2NavigationStartingEventHandler, WV,
                     wv2::ICoreWebView2NavigationStartingEventArgs*>(
        [this](WV, wv2::ICoreWebView2NavigationStartingEventArgs* a) { return navigating(a); },
        [&](auto* h) { return view->add_NavigationStarting(h, &token); });
  }
  if (SUCCEEDED(hr)) {
    // Frames of the page follow the same rule as the page.
    hr = withHandler<wv2::ICoreWebView2NavigationStartingEventHandler, WV,
                     wv2::ICoreWebView2NavigationStartingEventArgs*>(
        [this](WV, wv2::ICoreWebView2NavigationStartingEventArgs* a) { return navigating(a); },
        [&](auto* h) { return view->add_FrameNavigationStarting(h, &token); });
  }
  if (SUCCEEDED(hr)) {
    hr = withHandler<wv2::ICoreWebView2NewWindowRequestedEventHandler, WV,
                     wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
        [this](WV, wv2::ICoreWebView2NewWindowRequestedEventArgs* a) { return newWindow(a); },
        [&](auto* h) { return view->add_NewWindowRequested(h, &token); });
  }
  if (SUCCEEDED(hr)) {
    hr = withHandler<wv2::ICoreWebView2WebMessageReceivedEventHandler, WV,
                     wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
        [this](WV, wv2::ICoreWebView2WebMessageReceivedEventArgs* a) { return received(a); },
        [&](auto* h) { return view->add_WebMessageReceived(h, &token); });
  }
  if (SUCCEEDED(hr)) {
    // The event's arguments are not read, so the handler takes them as a plain IUnknown. It runs
    // after every completed navigation, failed ones too.
    hr = withHandler<wv2::ICoreWebView2NavigationCompletedEventHandler, WV, IUnknown*>(
        [this](WV, IUnknown*) {
          pageReady();
          return S_OK;
        },
        [&](auto* h) { return view->add_NavigationCompleted(h, &token); });
  }
  if (FAILED(hr)) {
    fail(hrError("set up the web view", hr));
    return S_OK;
  }
  // Downloads came with a later interface; a runtime without it has none to save.
  Ref<wv2::ICoreWebView2_4> view4;
  if (SUCCEEDED(view->QueryInterface(wv2::ICoreWebView2_4::iid, reinterpret_cast<void**>(view4.put()))) &&
      view4) {
    // The result is not checked: a failure to register for downloads does not stop the window from
    // opening.
    withHandler<wv2::ICoreWebView2DownloadStartingEventHandler, WV,
                wv2::ICoreWebView2DownloadStartingEventArgs*>(
        [this](WV, wv2::ICoreWebView2DownloadStartingEventArgs* a) { return download(a); },
        [&](auto* h) { return view4->add_DownloadStarting(h, &token); });
  }

  // The page loads once the bootstrap script is in place, so that it runs before the page's own.
  const std::wstring bootstrap = utf16::Widen(BootstrapScript(bindings_.Objects(), PostedHandler()));
  hr = withHandler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR>(
      [this](HRESULT result, LPCWSTR) {
        // A page without its bootstrap script could not reach the back end, so this ends the
        // start-up instead of loading it.
        if (FAILED(result)) {
          fail(hrError("add the page's bootstrap script", result));
          return S_OK;
        }
        const std::wstring start = utf16::Widen(fmt::format("{}index.html", kPageOrigin));
        // Run empties view_ after its message loop, so it is checked again here before use.
        const HRESULT nav = view_ ? view_->Navigate(start.c_str()) : E_POINTER;
        if (FAILED(nav)) fail(hrError("load the page", nav));
        return S_OK;
      },
      [&](auto* h) { return view->AddScriptToExecuteOnDocumentCreated(bootstrap.c_str(), h); });
  if (FAILED(hr)) fail(hrError("add the page's bootstrap script", hr));
  return S_OK;
}

// Answers a request for one of the program's addresses: PagePath turns the address into a path,
// webui::Find looks that up among the built-in files, and the result is a 200 with the file or a
// 404. An address without a path and a path without a file both give the 404.
HRESULT Host::serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<wv2::ICoreWebView2WebResourceRequest> request;
  // Returning without a response leaves the request to the runtime.
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(request->get_Uri(&raw))) return S_OK;
  const std::string uri = take(raw);
  const auto path = PagePath(uri);
  const webui::File* file = path ? webui::Find(*path) : nullptr;
  Ref<wv2::ICoreWebView2WebResourceResponse> response;
  HRESULT hr;
  if (file == nullptr) {
    hr = env2_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    // The stream holds its own copy of the file.
    Ref<IStream> stream;
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(file->data.data()),
                                      static_cast<UINT>(file->data.size()));
    if (!stream) return E_OUTOFMEMORY;
    const std::wstring headers =
        utf16::Widen(fmt::format("Content-Type: {}", webui::ContentType(file->path)));
    hr = env2_->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(), response.put());
  }
  if (FAILED(hr) || !response) return S_OK;
  args->put_Response(response.get());
  return S_OK;
}

// Serves both the page and its frames. Classify decides: kAllow goes on, kBrowser is cancelled
// here and opened in the system's browser, and anything else is cancelled and dropped.
HRESULT Host::navigating(wv2::ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) {
    // An address that cannot be read cannot be classified, so it is refused.
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const std::string uri = take(raw);
  const Navigation kind = Classify(uri);
  if (kind == Navigation::kAllow) return S_OK;
  // The page never leaves the program's own pages; its saved images come as downloads.
  args->put_Cancel(TRUE);
  if (kind == Navigation::kBrowser) openInBrowser(uri);
  return S_OK;
}

HRESULT Host::newWindow(wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  // An unreadable address becomes empty text, and the request is still marked as handled below, so
  // no window opens in that case either.
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take(raw) : std::string();
  // The page opens no window of its own.
  args->put_Handled(TRUE);
  if (Classify(uri) == Navigation::kBrowser) openInBrowser(uri);
  return S_OK;
}

// A download goes to the Downloads folder under the first free name; it never replaces a file.
HRESULT Host::download(wv2::ICoreWebView2DownloadStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  const std::string offered = SUCCEEDED(args->get_ResultFilePath(&raw)) ? take(raw) : std::string();
  const userdirs::Dir folder = userdirs::Downloads(env_);
  // Starts as the folder's error or as an empty placeholder. Each later step runs only on success
  // and replaces it, so one check below covers the lookup, the folder and the file name.
  Result<std::string> target = folder.err ? Result<std::string>(Fail(folder.err)) : Result<std::string>(std::string());
  if (target) {
    std::error_code ec;
    // A folder that exists already is no error. Failures come back in ec rather than as an
    // exception, which must not cross into the runtime.
    stdfs::create_directories(gui::NativePath(folder.path), ec);
    target = ec ? Result<std::string>(Fail(Errorf("create {}: {}", folder.path, ec.message())))
                : DownloadTarget(folder.path, offered);
  }
  if (!target) {
    printError(fmt::format("save download: {}", target.error().Message()));
    // Without a target the download is stopped, not left to the runtime's own choice of place.
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const std::wstring wide = utf16::Widen(*target);
  args->put_ResultFilePath(wide.c_str());
  // Tells the runtime that the download is taken care of, so it does not show its own download
  // dialog.
  args->put_Handled(TRUE);
  return S_OK;
}

// The paths of the files posted along with a message (the files dropped on the page).
std::vector<std::string> postedFiles(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string> paths;
  Ref<wv2::ICoreWebView2WebMessageReceivedEventArgs2> args2;
  Ref<wv2::ICoreWebView2ObjectCollectionView> objects;
  // A runtime without this later interface, or a message with no objects attached, gives an empty
  // list and not an error.
  if (FAILED(args->QueryInterface(wv2::ICoreWebView2WebMessageReceivedEventArgs2::iid,
                                  reinterpret_cast<void**>(args2.put()))) ||
      !args2 || FAILED(args2->get_AdditionalObjects(objects.put())) || !objects) {
    return paths;
  }
  // Stays 0 if the count cannot be read, and the loop is then skipped.
  UINT32 count = 0;
  objects->get_Count(&count);
  for (UINT32 i = 0; i < count; ++i) {
    Ref<IUnknown> object;
    Ref<wv2::ICoreWebView2File> file;
    LPWSTR path = nullptr;
    // Objects that are not files, or whose path cannot be read, are passed over; the rest keep
    // their order.
    if (SUCCEEDED(objects->GetValueAtIndex(i, object.put())) && object &&
        SUCCEEDED(object->QueryInterface(wv2::ICoreWebView2File::iid, reinterpret_cast<void**>(file.put()))) &&
        file && SUCCEEDED(file->get_Path(&path))) {
      if (std::string p = take(path); !p.empty()) paths.push_back(std::move(p));
    }
  }
  return paths;
}

HRESULT Host::received(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  // Only the program's own page talks to the back end.
  if (FAILED(args->get_Source(&raw)) || !take(raw).starts_with(kPageOrigin)) return S_OK;
  // take has freed the first text, so the pointer is cleared before it is used for the next one.
  raw = nullptr;
  // Fails when the page posted something other than a string; such messages are ignored.
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
  auto posted = ParsePosted(take(raw));
  if (!posted) {
    // Without a parsed message there is no id to reply to, so the error goes to stderr alone.
    printError(posted.error().Message());
    return S_OK;
  }
  message(posted->id, posted->message, postedFiles(args));
  return S_OK;
}

// Each message gets one reply under its id: a call is answered later from its thread, the other
// kinds answer "null" once done, and a bad or unknown message is answered with an error.
void Host::message(int64_t id, const std::string& text, std::vector<std::string> files) {
  auto parsed = ParsePageMessage(text);
  if (!parsed) {
    answer(id, Fail(parsed.error()));
    return;
  }
  const PageMessage& m = *parsed;
  if (m.Kind == "call") {
    // The call runs beside the window; its answer goes back on the window's thread.
    calls_.Begin();
    // A call may open a picker, and pick waits for the window's thread to run the dialog. On the
    // window's thread itself it would wait for ever.
    std::thread([this, id, m = std::move(m)] {
      // A call without arguments is passed on as an empty JSON list.
      auto r = bindings_.Call(m.Object, m.Method, m.Args.empty() ? "[]" : m.Args.bytes);
      onWindow([this, id, r = std::move(r)] { answer(id, r); });
      // Ended only after the answer is queued, so the wait in Run covers the use of this Host up
      // to that point.
      calls_.End();
    }).detach();
    return;
  }
  if (m.Kind == "clipboard") {
    setClipboard(m.Text);
  } else if (m.Kind == "browser") {
    // The page's requests go through the same classification as its links; whatever is not meant
    // for the browser is refused with an error.
    if (Classify(m.URL) != Navigation::kBrowser) {
      answer(id, Fail(Error("only http and https addresses open in the browser")));
      return;
    }
    openInBrowser(m.URL);
  } else if (m.Kind == "quit") {
    // Closed once this message's handler has returned to the runtime.
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  } else if (m.Kind == "drop") {
    // Paths attached by the runtime come first; the URIs in the message are used only when there
    // are none.
    if (files.empty()) files = DroppedPaths(m.URIs);
    auto paths = jsonio::Marshal(files);
    // The event takes a JSON list of arguments, so the list of paths is wrapped once more:
    // ["a","b"] is sent as [["a","b"]], one argument that is a list. An empty drop sends no event
    // but is still answered.
    if (paths && !files.empty()) emit("yeld:files-dropped", fmt::format("[{}]", *paths));
  } else {
    answer(id, Fail(Errorf("unknown message {}", m.Kind)));
    return;
  }
  answer(id, std::string("null"));
}

void Host::answer(int64_t id, const Result<std::string>& reply) {
  // Empty before start-up is done and after the loop has ended; the reply is then dropped.
  if (!view_) return;
  const std::wstring json = utf16::Widen(PostedReply(id, reply));
  view_->PostWebMessageAsJson(json.c_str());
}

// args_json has to be a JSON array holding the event's arguments; callers wrap a single argument
// in brackets.
void Host::emit(std::string_view name, std::string_view args_json) {
  if (!view_) return;
  const std::wstring script = utf16::Widen(EventScript(name, args_json));
  // No completion handler is passed: the script's result is not wanted.
  view_->ExecuteScript(script.c_str(), nullptr);
}

void Host::pageReady() {
  // Run creates the window with a taskbar button, and the user's setting is applied here once the
  // page has loaded. If the configuration cannot be read, the window stays as it is.
  config::Loaded loaded = config::Load(env_);
  if (loaded.err) {
    printError(loaded.err.Message());
    return;
  }
  if (hwnd_ != nullptr) showInTaskbar(hwnd_, loaded.Config.UI.Taskbar);
}

void Host::openInBrowser(const std::string& uri) {
  const std::wstring wide = utf16::Widen(uri);
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with any value above 32; smaller ones are error codes, such as 2
  // for a file not found.
  if (rc <= 32) printError(fmt::format("open {}: ShellExecute error {}", uri, rc));
}

void Host::setClipboard(const std::string& text) {
  const std::wstring wide = utf16::Widen(text);
  // The window becomes the clipboard's owner through EmptyClipboard. From here on each path must
  // reach CloseClipboard, or other programs could not open the clipboard.
  if (!OpenClipboard(hwnd_)) {
    printError(fmt::format("clipboard: Windows error {}", GetLastError()));
    return;
  }
  EmptyClipboard();
  // The size is in bytes and includes the terminator. SetClipboardData needs movable memory, which
  // is why it is locked for the copy and unlocked before it is handed over.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (mem != nullptr) {
    if (auto* p = static_cast<wchar_t*>(GlobalLock(mem)); p != nullptr) {
      std::copy(wide.begin(), wide.end(), p);
      p[wide.size()] = L'\0';
      GlobalUnlock(mem);
      // The clipboard owns the memory once it takes it.
      if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) GlobalFree(mem);
    } else {
      GlobalFree(mem);
    }
  }
  CloseClipboard();
}

// Files dropped on the window come to the page with their full paths.
void Host::dropped(HDROP drop) {
  std::vector<std::string> paths;
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // The length comes without the terminator, but the buffer must have room for it: C:\a.txt has
    // 8 characters, so 9 are allocated and the string is cut back to 8 afterwards.
    const UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring path(len + 1, L'\0');
    if (DragQueryFileW(drop, i, path.data(), len + 1) == 0) continue;
    path.resize(len);
    paths.push_back(utf16::Narrow(path));
  }
  // Frees the memory Windows allocated for the drop, so the handle is not valid after this.
  DragFinish(drop);
  if (paths.empty()) return;
  // The same event, in the same shape, as for files dropped inside the page.
  if (auto json = jsonio::Marshal(paths)) emit("yeld:files-dropped", fmt::format("[{}]", *json));
}

// A file or folder dialog on the window's thread; the calling thread waits for its answer.
Result<std::vector<std::string>> Host::pick(bool folder) {
  {
    // Turns the request down early when there is no window or view. The block ends before
    // onWindow, which takes the same lock.
    std::lock_guard lock(mu_);
    if (hwnd_ == nullptr || !view_) return Fail(Error("window is not ready"));
  }
  // Shared, because a std::function must be copyable and a promise is not, and because the caller
  // may give up and return while the request still holds it.
  auto chosen = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto done = chosen->get_future();
  onWindow([this, folder, chosen] {
    Ref<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) {
      // Each way out of this function sets the promise exactly once; a path that forgot would
      // leave the caller waiting until the window closes.
      chosen->set_value(Fail(hrError("open the dialog", hr)));
      return;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Adds to the dialog's default options. Only items with a real path can be chosen, and either
    // one folder or any number of files.
    options |= FOS_FORCEFILESYSTEM | (folder ? FOS_PICKFOLDERS : FOS_ALLOWMULTISELECT);
    dialog->SetOptions(options);
    std::vector<std::string> paths;
    hr = dialog->Show(hwnd_);
    // Cancelling is not an error: the caller gets an empty list.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      chosen->set_value(std::move(paths));
      return;
    }
    Ref<IShellItemArray> items;
    if (SUCCEEDED(hr)) hr = dialog->GetResults(items.put());
    if (FAILED(hr)) {
      chosen->set_value(Fail(hrError("dialog", hr)));
      return;
    }
    DWORD count = 0;
    items->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      Ref<IShellItem> item;
      LPWSTR path = nullptr;
      if (SUCCEEDED(items->GetItemAt(i, item.put())) &&
          SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        paths.push_back(take(path));
      }
    }
    chosen->set_value(std::move(paths));
  });
  // The window may close with the dialog's request still queued.
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    if (hwnd_ == nullptr) return Fail(Error("window is not ready"));
  }
  return done.get();
}

void Host::wirePickers() {
  api_.SetFolderPicker([this]() -> Result<std::string> {
    auto paths = pick(true);
    if (!paths) return Fail(paths.error());
    // An empty string tells the caller that the user cancelled.
    return paths->empty() ? std::string() : paths->front();
  });
  api_.SetFilesPicker([this] { return pick(false); });
  // Reports success once the change is queued and does not wait for it. The handle is checked
  // again when the change runs, as the window may have closed by then.
  api_.SetTaskbarSetter([this](bool show) -> Error {
    {
      std::lock_guard lock(mu_);
      if (hwnd_ == nullptr || !view_) return Error("window is not ready");
    }
    onWindow([this, show] {
      if (hwnd_ != nullptr) showInTaskbar(hwnd_, show);
    });
    return Error();
  });
}

void Host::HandOver(std::vector<std::string> args) {
  // The page is kept at once, so that a window still starting opens at it.
  const std::string page = gui::PageFromArgs(args);
  if (!page.empty()) (void)api_.SetInitialPage(page);
  // The page is captured by value, since this runs after HandOver has returned. With no view yet
  // emit does nothing, and the page kept above is used instead.
  onWindow([this, page] {
    if (!page.empty()) {
      if (auto json = jsonio::Marshal(page)) emit(kNavigateEvent, fmt::format("[{}]", *json));
    }
    if (hwnd_ == nullptr) return;
    // Captures the address of the environment, not of this Host, so the detached thread does not
    // depend on the Host's lifetime.
    std::thread([env = &env_] { usage::ObserveUsage(*env); }).detach();
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    ShowWindow(hwnd_, SW_SHOW);
    // Made topmost and then normal again: this lifts the window above the others without pinning
    // it there, and the flags keep its position and size.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(hwnd_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(hwnd_);
  });
}

Error Host::Run() {
  // WebView2 and the file dialogs need a single-threaded apartment with a message loop, which is
  // this thread for the whole of Run. Each success is paired with one CoUninitialize.
  const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(co)) return hrError("initialize COM", co);
  // Done before the window exists; until it and the view are ready the pickers answer with an
  // error.
  wirePickers();

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Host::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  // The result is not checked here: if the class cannot be registered, creating the window fails
  // and that error is returned.
  RegisterClassExW(&wc);
  const std::wstring title = utf16::Widen(title_);
  // The last argument hands this Host to proc, which stores it when WM_NCCREATE arrives.
  HWND hwnd = CreateWindowExW(WS_EX_ACCEPTFILES | WS_EX_APPWINDOW, kWindowClass, title.c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              static_cast<int>(flags_.Width), static_cast<int>(flags_.Height),
                              nullptr, nullptr, wc.hInstance, this);
  if (hwnd == nullptr) {
    // Read at once, because CoUninitialize may change the thread's last error.
    const DWORD code = GetLastError();
    CoUninitialize();
    return Errorf("create the window: Windows error {}", code);
  }
  {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
  }
  DragAcceptFiles(hwnd, TRUE);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);

  // The runtime keeps its browser profile in the data directory, beside the ledger.
  const std::wstring profile =
      utf16::Widen(pathutil::Join({api_.deps().Service->Store.Home, "webview"}));
  // Created with a count of one and released after the call below; the runtime holds its own
  // reference for as long as it needs the options.
  auto* options = new Options();
  const HRESULT hr =
      withHandler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                  wv2::ICoreWebView2Environment*>(
          [this](HRESULT result, wv2::ICoreWebView2Environment* env) {
            return environmentReady(result, env);
          },
          [&](auto* h) { return runtime_.create(nullptr, profile.c_str(), options, h); });
  options->Release();
  // Destroying the window queues the quit message, so the loop below ends and Run returns failed_
  // by the normal way out.
  if (FAILED(hr)) fail(hrError("start the WebView2 Runtime", hr));

  if (flags_.StartTray) {
    // The path is copied into the thread, which is detached and may outlast this Host. A tray that
    // does not start is only reported; the window goes on.
    std::thread([home = api_.deps().Service->Store.Home] {
      if (Error err = app::Start(home)) printError(fmt::format("start tray: {}", err.Message()));
    }).detach();
  }
  std::thread([env = &env_] { usage::ObserveUsage(*env); }).detach();

  MSG msg;
  // Zero means the quit message and -1 an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The controller is closed first, then the references are dropped, all before CoUninitialize,
  // after which no COM object may be used.
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  env2_.reset();
  CoUninitialize();
  // A call still running when the window closed is let finish before the program ends.
  if (int left = calls_.Wait(kCallsAtClose); left > 0) {
    printError(fmt::format("closed with {} call(s) of the page still running", left));
  }
  return failed_;
}

}  // namespace

// Shows a box only when the program has no usable stderr, as when it is started from the desktop;
// with one, it returns and shows nothing.
void ShowFailure(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) return;
  // Line ends at the end are cut off for the box: "text\r\n" is shown as "text".
  std::string_view shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
  const std::wstring wide = utf16::Widen(shown);
  MessageBoxW(nullptr, wide.c_str(), L"yeld-gui", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Error RunWindow(gui::API& api, const gui::Flags& flags, const procrun::Env& env) {
  // Without the runtime there is no window to hand over to either: say so before anything else.
  auto runtime = loadRuntime();
  if (!runtime) return runtime.error();
  auto instance = InstanceFor(env);
  if (!instance) return instance.error();
  // Built before the instance is claimed, because the server's callback refers to it, and declared
  // before the server so that it is destroyed after it. A launch handed over before Run has made
  // the window is no problem: its page is kept and the rest is dropped.
  Host host(api, flags, env, instance->title, *runtime);
  auto server = ClaimInstance(instance->id, api.deps().Service->Store.Home, flags.Args, env,
                              [&host](std::vector<std::string> args) { host.HandOver(std::move(args)); });
  if (!server) return server.error();
  // An empty server is not a failure: this launch ends without an error and opens no window.
  if (!*server) return Error();  // the running window took over
  return host.Run();
}

}  // namespace yeld::desktop
