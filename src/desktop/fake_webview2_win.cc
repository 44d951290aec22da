// A stand-in for the WebView2 runtime's loader, for the window's tests only: the interfaces of
// webview2_win.h, implemented just far enough to drive the window. It plays the browser: it
// loads the page through the window's resource handler, then acts as the page would, posting a
// call of a bound method, following a link out of the program and asking for a new window. What
// the window does in answer is written, one line each, to the file that
// YELD_FAKE_WEBVIEW2_LOG names. YELD_FAKE_WEBVIEW2_QUIT says when the page asks to quit:
// "reply" (the default) once the call is answered, "navigate" once a "yeld:navigate" event
// arrives, "at-once" right after asking to add the files of the folder YELD_FAKE_WEBVIEW2_ADD
// names to the ledger. YELD_FAKE_WEBVIEW2_VERSION=none plays a machine with the loader but no runtime, and
// YELD_FAKE_WEBVIEW2_FAIL=environment a runtime that fails to start.
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/webview2_win.h"

namespace {

using namespace yeld::desktop::wv2;

// UTF-16 to UTF-8. Empty text returns early because WideCharToMultiByte fails on a length of zero.
// The first call measures and the second fills; with the length passed in, no terminator is
// counted, so the single character U+4E2D gives n = 3.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The reverse of narrow(), sized the same way by a first call. Bytes and units differ in number:
// the letter a followed by U+4E2D is 4 bytes in and 2 units out.
std::wstring widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A variable that is unset, empty or too long comes back as an empty string. On success n leaves
// out the terminator, so 1023 characters still fit; for a longer value n is the size needed, above
// 1023, and buf is not used.
std::string envText(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? narrow(std::wstring_view(buf, n)) : std::string();
}

// Copies the text into memory from CoTaskMemAlloc, as COM expects of a returned string: the
// receiver frees it with CoTaskMemFree. The extra unit is for the terminator, which a view need
// not have.
LPWSTR give(std::wstring_view text) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return out;
}

// The receiving end of such strings: converts the text and frees the memory, so the pointer must
// not be used again. Null counts as empty text.
std::string take(LPWSTR text) {
  if (text == nullptr) return std::string();
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// A JSON string of the text.
std::string quoted(std::string_view text) {
  // Only quotes and backslashes are escaped, so the text must hold no control characters. The path
  // C:\a comes out as "C:\\a", with the quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Held while a line is written, so that lines recorded on different threads do not mix.
std::mutex log_mu;

// One line of the record; line breaks inside it become blanks.
void record(std::string line) {
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard lock(log_mu);
  // The variable is read again for each line. Without a log path the record is dropped silently
  // and the fake plays on.
  const std::wstring path = widen(envText(L"YELD_FAKE_WEBVIEW2_LOG"));
  if (path.empty()) return;
  // Append mode keeps the lines already there, and binary mode keeps the line end a bare \n.
  // Opening and closing the file for each line means that a reader sees what has happened so far,
  // even if the program ends abruptly.
  FILE* f = _wfopen(path.c_str(), L"ab");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Work for the window's thread, run from its message loop as the real runtime's events are.
std::deque<std::function<void()>> queue;

// Each later() call arms a timer of its own, and a timer repeats until it is killed, so that comes
// first. One tick runs one item. Whichever timer fires takes the oldest item, so the work keeps
// its order even if the timers do not.
void CALLBACK runQueued(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  if (queue.empty()) return;
  // The item leaves the queue before it runs. fn may add work or run a message loop of its own
  // that comes back here, and must not then find itself still at the front.
  auto fn = std::move(queue.front());
  queue.pop_front();
  fn();
}

// With no window, SetTimer ignores the id of 0 and makes up a new one, which runQueued is given to
// kill. The tick reaches the thread that set the timer, through its message loop. The queue has no
// lock, so later() belongs on the window's thread.
void later(std::function<void()> fn) {
  queue.push_back(std::move(fn));
  SetTimer(nullptr, 0, 10, &runQueued);
}

// Identity and lifetime for a class with one COM interface. An object starts with one reference,
// which belongs to whoever called new; their Release() deletes it unless somebody has called
// AddRef. QueryInterface adds a reference for the caller and knows two ids, IUnknown and Iface. As
// the last Release() runs delete this, the objects must come from new and never live on the stack.
#define FAKE_UNKNOWN(Iface)                                                     \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { \
    if (out == nullptr) return E_POINTER;                                       \
    if (riid == kIUnknown || riid == Iface::iid) {                              \
      *out = static_cast<Iface*>(this);                                         \
      AddRef();                                                                 \
      return S_OK;                                                              \
    }                                                                           \
    *out = nullptr;                                                             \
    return E_NOINTERFACE;                                                       \
  }                                                                             \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }                 \
  ULONG STDMETHODCALLTYPE Release() override {                                  \
    const ULONG n = --refs_;                                                    \
    if (n == 0) delete this;                                                    \
    return n;                                                                   \
  }                                                                             \
  std::atomic<ULONG> refs_{1};

// What the window's resource handler is shown as the page's request: a fixed address, fetched with
// GET.
class Request final : public ICoreWebView2WebResourceRequest {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  FAKE_UNKNOWN(ICoreWebView2WebResourceRequest)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = give(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = give(L"GET");
    return S_OK;
  }
  // Here and in the classes below, E_NOTIMPL marks a call the fake does not play, so that a window
  // which starts to rely on it gets a failure and not a made-up answer.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
};

// Carries the window's answer for one resource back to View::request(). It takes its own reference
// on the body stream and returns it on destruction, so the window may release the stream once the
// response is made.
class Response final : public ICoreWebView2WebResourceResponse {
 public:
  Response(IStream* content, int status, std::string headers)
      : content_(content), status_(status), headers_(std::move(headers)) {
    if (content_ != nullptr) content_->AddRef();
  }
  ~Response() {
    if (content_ != nullptr) content_->Release();
  }
  FAKE_UNKNOWN(ICoreWebView2WebResourceResponse)
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = content_;
    // The caller gets a reference of its own and has to release it, as request() does after
    // reading the body. A response without a body gives null and still S_OK.
    if (content_ != nullptr) content_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
  // Outside the COM interface: request() reaches it by casting the response back to this class.
  const std::string& headers() const { return headers_; }

 private:
  IStream* content_;
  int status_;
  std::string headers_;
};

// One resource event. request_ holds the reference that came with new, and the destructor gives it
// back. response_ stays null until the window's handler sets one, which is how request() tells an
// unanswered resource from an answered one.
class ResourceArgs final : public ICoreWebView2WebResourceRequestedEventArgs {
 public:
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() {
    request_->Release();
    if (response_ != nullptr) response_->Release();
  }
  FAKE_UNKNOWN(ICoreWebView2WebResourceRequestedEventArgs)
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    *response = response_;
    if (response_ != nullptr) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The new response is referenced before the old one is released, so setting the same object
    // again cannot take its count to zero in between. Null clears the answer.
    if (response != nullptr) response->AddRef();
    if (response_ != nullptr) response_->Release();
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* context) override {
    *context = kResourceAll;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { return E_NOTIMPL; }

 private:
  Request* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
};

// Brings the window's verdict on a navigation back to View::navigate(), which reads cancelled()
// after the handler has returned. A handler that does nothing leaves cancel_ FALSE, and the
// navigation goes ahead.
class NavigationArgs final : public ICoreWebView2NavigationStartingEventArgs {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  FAKE_UNKNOWN(ICoreWebView2NavigationStartingEventArgs)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = give(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

// Same pattern for a new window: the play reads handled() after the handler returns and records
// "handled" or "opened". Untouched, it counts as opened.
class NewWindowArgs final : public ICoreWebView2NewWindowRequestedEventArgs {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  FAKE_UNKNOWN(ICoreWebView2NewWindowRequestedEventArgs)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = give(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown**) override { return E_NOTIMPL; }
  bool handled() const { return handled_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
};

// One posted file. Files hands it out as a plain IUnknown, so the receiver has to ask for
// ICoreWebView2File before it can read the path.
class File final : public ICoreWebView2File {
 public:
  explicit File(std::wstring path) : path_(std::move(path)) {}
  FAKE_UNKNOWN(ICoreWebView2File)
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override {
    *path = give(path_);
    return S_OK;
  }

 private:
  std::wstring path_;
};

class Files final : public ICoreWebView2ObjectCollectionView {
 public:
  explicit Files(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
  FAKE_UNKNOWN(ICoreWebView2ObjectCollectionView)
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(paths_.size());
    return S_OK;
  }
  // Makes a new File for each call and passes its first reference to the caller. Indexes run from
  // 0: with one path, index 1 is refused and *value is left as it was.
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    if (index >= paths_.size()) return E_INVALIDARG;
    *value = new File(paths_[index]);
    return S_OK;
  }

 private:
  std::vector<std::wstring> paths_;
};

// One message from the page, with the address it came from and any files posted with it. The
// reference counting is written out here because FAKE_UNKNOWN answers for a single interface, and
// this class has to answer for the event's first and second version.
class MessageArgs final : public ICoreWebView2WebMessageReceivedEventArgs2 {
 public:
  MessageArgs(std::wstring source, std::wstring text, std::vector<std::wstring> files)
      : source_(std::move(source)), text_(std::move(text)), files_(std::move(files)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == kIUnknown || riid == ICoreWebView2WebMessageReceivedEventArgs::iid ||
        riid == ICoreWebView2WebMessageReceivedEventArgs2::iid) {
      *out = static_cast<ICoreWebView2WebMessageReceivedEventArgs2*>(this);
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
  std::atomic<ULONG> refs_{1};
  // A message without files gives a null collection and S_OK, not an empty collection, so the
  // receiver has to test the pointer as well as the result. Otherwise the caller owns the new
  // collection's first reference.
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) override {
    *objects = files_.empty() ? nullptr : new Files(files_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = give(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = give(text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }

 private:
  std::wstring source_, text_;
  std::vector<std::wstring> files_;
};

// Notes the two switches that the log reports, developer tools and host objects. The status bar
// and web messages are accepted without a line. Nothing is stored, so the switches do not change
// how the fake behaves.
class Settings final : public ICoreWebView2Settings {
 public:
  FAKE_UNKNOWN(ICoreWebView2Settings)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    record(std::string("setting devtools=") + (v ? "on" : "off"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    record(std::string("setting host-objects=") + (v ? "on" : "off"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
};

// Declared early because View keeps a pointer to it; the class creates View and Controller objects
// and so has to follow both.
class Environment;

// The "browser": the page's view, which plays what the page would do once it is loaded.
class DownloadArgs final : public ICoreWebView2DownloadStartingEventArgs {
 public:
  // Starts with the path the runtime offers. The window's handler may replace the path, cancel the
  // download or mark it handled, and the result is read afterwards through outcome().
  explicit DownloadArgs(std::wstring path) : path_(std::move(path)) {}
  FAKE_UNKNOWN(ICoreWebView2DownloadStartingEventArgs)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    *path = give(path_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    // Copied, so the caller's string need not outlive the call.
    path_ = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { return E_NOTIMPL; }
  // Gives the path as the handler left it, then the verdict. Cancelling wins: with both flags set
  // the text ends in "cancelled". "shown" means that neither was set.
  std::string outcome() const {
    return narrow(path_) + (cancel_ ? " cancelled" : handled_ ? " handled" : " shown");
  }

 private:
  std::wstring path_;
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
};

// The page and its browser in one. The window registers handlers, a filter and a script and then
// calls Navigate; navigate() loads the page and queues what the page does. The replies arrive in
// PostWebMessageAsJson, which decides when the page asks to quit. One handler is kept per event.
class View final : public ICoreWebView2_4 {
 public:
  View(Environment* env, HWND parent) : env_(env), parent_(parent) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // One pointer answers for all the versions, as static_cast to the newest shows. An id missing
    // from this test would look to the window like a runtime too old to have that version.
    if (riid == kIUnknown || riid == ICoreWebView2::iid || riid == ICoreWebView2_2::iid ||
        riid == ICoreWebView2_3::iid || riid == ICoreWebView2_4::iid) {
      *out = static_cast<ICoreWebView2_4*>(this);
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
  std::atomic<ULONG> refs_{1};
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* token) override {
    return keep(h, &downloads_, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CookieManager(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TrySuspend(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  // Each call makes a new object and gives its reference to the caller. That works because
  // Settings keeps no state between calls.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = give(source_);
    return S_OK;
  }
  // Copies the address, because the navigation runs from a later timer tick, after this call has
  // returned. The window therefore has until it goes back to its message loop to finish
  // registering. true marks the navigation as the window's own, the kind that sets off the page's
  // acts.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::wstring target = uri;
    later([this, target] { navigate(target, true); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(h, &navigation_, token);
  }
  // Accepted but not kept, since the fake never raises frame navigations. The token is still
  // filled in.
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                        EventRegistrationToken* token) override {
    token->value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* token) override {
    return keep(h, &completed_, token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    record("script " + narrow(script));
    // navigate() adds "after-script" to its line when this is set, so the log shows whether the
    // script was added before the page loaded.
    scripts_added_ = true;
    if (h != nullptr) {
      // The queued call needs the handler after this method has returned, so it holds a reference
      // until it has invoked it.
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"1");
        h->Release();
      });
    }
    return S_OK;
  }
  // No script is run. The text is recorded and the handler, if there is one, is invoked before
  // this method returns, with null as the script's result.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    const std::string text = narrow(script);
    record("execute " + text);
    if (h != nullptr) h->Invoke(S_OK, L"null");
    // In "navigate" mode this is where the page asks to quit. The script is only searched for the
    // event's name, not parsed, and the request goes through the queue, so the window sees it
    // after this call has returned.
    if (quitOn() == "navigate" && text.find("yeld:navigate") != std::string::npos) pagePosts(L"{\"id\":9,\"message\":\"{\\\"kind\\\":\\\"quit\\\"}\"}");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    const std::string text = narrow(json);
    record("reply " + text);
    // Id 6 is the page's clipboard message. Its answer means the window has dealt with it, so the
    // clipboard is read back into the log. The comma in the prefix keeps 6 from matching 60.
    if (text.starts_with("{\"id\":6,")) record("clipboard " + clipboard());
    // Ids 1 and 4 are the bound and the unbound call. Only the id is looked at, so an error counts
    // as an answer just like a value. In a set, a second reply to 1 cannot stand in for the
    // missing reply to 4.
    for (const char* id : {"1", "4"}) {
      if (text.starts_with(std::string("{\"id\":") + id + ",")) answered_.insert(id);
    }
    // Both calls answered: the page is done.
    if (answered_.size() == 2 && !done_) {
      // Set first and never cleared, so that later replies, such as one to the quit message
      // itself, do not bring on a second quit.
      done_ = true;
      if (quitOn() == "navigate") {
        // The page does not quit yet in this mode; the request comes from ExecuteScript once the
        // event arrives.
        record("ready");
      } else {
        pagePosts(L"{\"id\":9,\"message\":\"{\\\"kind\\\":\\\"quit\\\"}\"}");
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(h, &messages_, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(h, &new_window_, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
    return keep(h, &resources_, token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext) override {
    // One filter is held, so a second call replaces the first. request() reads it when a resource
    // is asked for.
    filter_ = uri;
    record("filter " + narrow(uri));
    return S_OK;
  }
  // From here to the private part nothing is played: these calls fail, and the handlers offered
  // for these events are not kept.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, WebResourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  // Read again on each use. An unset variable gives empty text, which matches neither "navigate"
  // nor "at-once" and so behaves as "reply".
  static std::string quitOn() { return envText(L"YELD_FAKE_WEBVIEW2_QUIT"); }

  // Puts a handler in its event's slot and holds a reference on it. The new handler is referenced
  // before the old one is released, so registering the same one twice does not drop it. The token
  // is 1 for whatever event is kept here; that is enough because the remove calls are not played.
  template <class H>
  static HRESULT keep(H* h, H** slot, EventRegistrationToken* token) {
    if (h == nullptr) return E_INVALIDARG;
    h->AddRef();
    if (*slot != nullptr) (*slot)->Release();
    *slot = h;
    token->value = 1;
    return S_OK;
  }

  // What the page posts through window.chrome.webview.postMessage.
  void pagePosts(std::wstring text, std::wstring source = L"yeld://app/index.html",
                 std::vector<std::wstring> files = {}) {
    // Everything is captured by value, as the lambda runs after the caller's strings are gone. The
    // handler is looked up on delivery, so one registered in the meantime still gets the message,
    // and with none the message is dropped.
    later([this, text, source, files] {
      if (messages_ == nullptr) return;
      auto* args = new MessageArgs(source, text, files);
      messages_->Invoke(this, args);
      // Gives up the reference from new; a handler that wants to keep the arguments has to take
      // its own.
      args->Release();
    });
  }

  void request(const std::wstring& uri);
  void navigate(const std::wstring& uri, bool first);

  // Files dropped from Explorer onto the window, as the shell hands them over.
  void drop(const std::vector<std::wstring>& paths) {
    // Counts the units of the path list: 1 for the empty string that ends it, then each path with
    // its terminator. The two paths dropped below have 18 and 6 units, so chars is 1 + 19 + 7 =
    // 27.
    size_t chars = 1;
    for (const auto& p : paths) chars += p.size() + 1;
    // GHND gives movable memory filled with zeros. The copy loop relies on that: it writes no
    // terminators but steps over one zero after each path, and the last zero closes the list.
    HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* files = static_cast<DROPFILES*>(GlobalLock(mem));
    // pFiles is the offset from the start of the block to the list, which follows the header
    // directly. fWide says that the list is UTF-16.
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    auto* out = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(files) + sizeof(DROPFILES));
    for (const auto& p : paths) {
      std::copy(p.begin(), p.end(), out);
      out += p.size() + 1;
    }
    GlobalUnlock(mem);
    // Posted, not sent, so the window meets the drop in its message loop. The memory goes along
    // with the message and is the receiver's to free, which is why there is no GlobalFree here.
    PostMessageW(parent_, WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
  }

  static std::string clipboard() {
    std::string text = "<none>";
    if (!OpenClipboard(nullptr)) return "<closed>";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data)); p != nullptr) {
        text = narrow(p);
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    return text;
  }

  Environment* env_;
  HWND parent_;
  std::set<std::string> answered_;
  bool done_ = false;
  // What get_Source reports. It changes only when a navigation is allowed.
  std::wstring source_ = L"about:blank";
  std::wstring filter_;
  bool scripts_added_ = false;
  bool loaded_ = false;
  // These six are null until the window registers a handler; keep() then holds one reference in
  // the slot. Code that raises an event tests for null first.
  ICoreWebView2NavigationStartingEventHandler* navigation_ = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* completed_ = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* messages_ = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* new_window_ = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* resources_ = nullptr;
  ICoreWebView2DownloadStartingEventHandler* downloads_ = nullptr;
};

class Controller final : public ICoreWebView2Controller {
 public:
  // Takes over the reference that came with new View. The destructor does not return it, so the
  // view outlives its controller and work still in the queue may hold a bare this.
  explicit Controller(View* view) : view_(view) {}
  FAKE_UNKNOWN(ICoreWebView2Controller)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  // Leaves a line and nothing more: the view keeps its handlers, and work already queued is not
  // cancelled.
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }

 private:
  View* view_;
};

// What the window gets from the create call and uses to make two things: a controller with its
// view, and the responses that its resource handler gives.
class Environment final : public ICoreWebView2Environment {
 public:
  FAKE_UNKNOWN(ICoreWebView2Environment)
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // Describes the window as it is when it asks for a controller, before any page exists, so the
    // log shows whether it was already visible by then. A title longer than 511 units is cut.
    wchar_t title[512] = {0};
    wchar_t cls[256] = {0};
    GetWindowTextW(parent, title, 512);
    GetClassNameW(parent, cls, 256);
    record("window class=" + narrow(cls) + " visible=" + (IsWindowVisible(parent) ? "1" : "0") +
           " title=" + narrow(title));
    // The answer comes from the queue, after this call has returned, so the handler is held until
    // then. The window has to get back to its message loop to receive its controller.
    h->AddRef();
    later([this, h, parent] {
      auto* controller = new Controller(new View(this, parent));
      h->Invoke(S_OK, controller);
      // The window must have taken a reference of its own during Invoke if it wants to keep the
      // controller; this Release() otherwise deletes it.
      controller->Release();
      h->Release();
    });
    return S_OK;
  }
  // The reason phrase is ignored, and null headers become empty text. The caller owns the new
  // response's first reference.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    *out = new Response(content, status, headers != nullptr ? narrow(headers) : std::string());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

void View::request(const std::wstring& uri) {
  const std::wstring prefix = filter_.substr(0, filter_.find(L'*'));
  // No handler or no filter is recorded in the same way as an address outside the filter.
  if (resources_ == nullptr || filter_.empty() || uri.compare(0, prefix.size(), prefix) != 0) {
    record("resource " + narrow(uri) + " unfiltered");
    return;
  }
  auto* args = new ResourceArgs(uri);
  // The response has to be set by the time Invoke returns. It is read straight afterwards, and
  // GetDeferral offers no way to answer later.
  resources_->Invoke(this, args);
  ICoreWebView2WebResourceResponse* response = nullptr;
  args->get_Response(&response);
  if (response == nullptr) {
    record("resource " + narrow(uri) + " unanswered");
  } else {
    int status = 0;
    response->get_StatusCode(&status);
    IStream* content = nullptr;
    response->get_Content(&content);
    std::string body;
    if (content != nullptr) {
      // Collects the body in pieces until Read fails or gives nothing: 10000 bytes come as 4096,
      // 4096 and 1808 if the stream fills the buffer. Reading begins at the stream's current
      // position, so the window has to hand it over rewound.
      char buf[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof(buf), &got)) && got > 0) body.append(buf, got);
      content->Release();
    }
    // The cast needs a response made by Environment::CreateWebResourceResponse; an object of any
    // other class would break it. Line breaks between the headers turn into blanks in record(), so
    // the line stays whole.
    record("resource " + narrow(uri) + " " + std::to_string(status) + " [" +
           static_cast<Response*>(response)->headers() + "] " + std::to_string(body.size()) +
           " bytes" + (body.find("<html") != std::string::npos ? " html" : ""));
    response->Release();
  }
  args->Release();
}

void View::navigate(const std::wstring& uri, bool first) {
  // The window is asked first, and with no handler registered the address is allowed. The verdict
  // is copied out before Release(), which may delete the arguments. A refused navigation stops
  // here: no resource is requested and the source stays as it was.
  if (navigation_ != nullptr) {
    auto* args = new NavigationArgs(uri);
    navigation_->Invoke(this, args);
    const bool cancelled = args->cancelled();
    args->Release();
    if (cancelled) {
      record("navigation " + narrow(uri) + " refused");
      return;
    }
  }
  record("navigation " + narrow(uri) + " allowed" + (scripts_added_ ? " after-script" : ""));
  source_ = uri;
  request(uri);
  // Raised whatever came of the resource request, even if it went unanswered. The arguments are
  // null, so the window's handler must not read them.
  if (completed_ != nullptr) completed_->Invoke(this, nullptr);
  // Looked at after the completed handler has run, so it shows any style change made there. A
  // window with WS_EX_TOOLWINDOW gets no button on the taskbar.
  record(std::string("taskbar ") +
         ((GetWindowLongPtrW(parent_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0 ? "hidden" : "shown"));
  // The page acts once. first is false for the link the page follows itself, and loaded_ covers a
  // second Navigate by the window; otherwise the whole play would be queued again.
  if (!first || loaded_) return;
  loaded_ = true;
  if (quitOn() == "at-once") {
    // A change asked for and the window closed in the same moment.
    // Every file of the folder YELD_FAKE_WEBVIEW2_ADD names, so that the call takes a while.
    const std::string folder = envText(L"YELD_FAKE_WEBVIEW2_ADD");
    std::string paths;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(widen(folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        // In a do-while, continue goes to the condition, so a skipped directory, "." and ".."
        // included, still moves the search on.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        // Builds the inside of a JSON array. In the folder D:\f the files a and b give
        // "D:\\f\\a","D:\\f\\b".
        paths += (paths.empty() ? "" : ",") + quoted(folder + "\\" + narrow(found.cFileName));
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    const std::string call =
        R"({"kind":"call","object":"API","method":"Add","args":[[)" + paths + R"(],"7d",""]})";
    // Both messages go out in one queued item, so the quit follows as soon as the handler returns
    // from the call, with no turn of this queue between them. pagePosts() would give each message
    // a tick of its own.
    later([this, call] {
      if (messages_ == nullptr) return;
      // quoted() turns each message into a JSON string inside the envelope, as the page's script
      // does. Both use id 1, so the set of answered ids stays below two and the quit with id 9 is
      // not posted as well.
      for (const std::string& m : {call, std::string(R"({"kind":"quit"})")}) {
        auto* args = new MessageArgs(L"yeld://app/index.html",
                                     widen(R"({"id":1,"message":)" + quoted(m) + "}"), {});
        messages_->Invoke(this, args);
        args->Release();
      }
    });
    // The rest of the play is left out, since the page has already asked to quit.
    return;
  }
  // The page, once loaded: a file it does not have, a message from a frame of another origin, a
  // link out of the program, a new window and a bound call. (No web address: the window would
  // hand that to the machine's browser.)
  later([this] { request(L"yeld://app/missing.js"); });
  // Only the source address sets this apart from the call with id 1 below. Id 2 does not count
  // towards the end of the play, so if the window does answer it, that shows just as a reply line
  // in the log.
  pagePosts(L"{\"id\":2,\"message\":\"{\\\"kind\\\":\\\"call\\\",\\\"object\\\":\\\"API\\\",\\\"method\\\":\\\"Summary\\\",\\\"args\\\":[]}\"}",
            L"https://elsewhere.example/");
  // false keeps this from counting as the window's own navigation. If it is allowed, the log has
  // an "allowed" line and a resource line for it.
  later([this] { navigate(L"file:///C:/windows/win.ini", false); });
  later([this] {
    if (new_window_ == nullptr) return;
    auto* args = new NewWindowArgs(L"ftp://example.com/popup");
    new_window_->Invoke(this, args);
    // Read before Release(), which may delete the arguments.
    record(std::string("new-window ftp://example.com/popup ") + (args->handled() ? "handled" : "opened"));
    args->Release();
  });
  // The page saves an image; the runtime offers a path in a folder of its own.
  later([this] {
    if (downloads_ == nullptr) return;
    auto* args = new DownloadArgs(L"C:\\elsewhere\\cairnbox-space-card.png");
    downloads_->Invoke(this, args);
    record("download " + args->outcome());
    args->Release();
  });
  // One path has a blank in it and the other a character outside ASCII, so a window that splits at
  // blanks or reads the list as narrow text gives a different result.
  later([this] { drop({L"C:\\dropped\\a b.txt", L"C:\\d\\\u4e2d"}); });
  // Files dropped on the page, posted along with the page's drop message.
  pagePosts(L"{\"id\":3,\"message\":\"{\\\"kind\\\":\\\"drop\\\",\\\"uris\\\":\\\"\\\"}\"}",
            L"yeld://app/index.html", {L"C:\\page\\notes.md"});
  // The first of the two calls whose answers end the play. The other, id 4, follows it in the
  // queue.
  pagePosts(L"{\"id\":1,\"message\":\"{\\\"kind\\\":\\\"call\\\",\\\"object\\\":\\\"API\\\",\\\"method\\\":\\\"Summary\\\",\\\"args\\\":[]}\"}");
  // A method that is not bound, the browser asked to open what is not a web address, the
  // clipboard, and a message of no known kind.
  pagePosts(L"{\"id\":4,\"message\":\"{\\\"kind\\\":\\\"call\\\",\\\"object\\\":\\\"API\\\",\\\"method\\\":\\\"Missing\\\",\\\"args\\\":[]}\"}");
  pagePosts(L"{\"id\":5,\"message\":\"{\\\"kind\\\":\\\"browser\\\",\\\"url\\\":\\\"file:///C:/x\\\"}\"}");
  // The text has a character outside ASCII, so the line written after the answer shows whether it
  // survived the way from JSON to the clipboard.
  pagePosts(L"{\"id\":6,\"message\":\"{\\\"kind\\\":\\\"clipboard\\\",\\\"text\\\":\\\"copied \u4e2d\\\"}\"}");
  // The last item of the play. It is queued before any reply can come in, so the quit, which waits
  // for the replies to 1 and 4, is delivered after it.
  pagePosts(L"{\"id\":7,\"message\":\"{\\\"kind\\\":\\\"teleport\\\"}\"}");
}

}  // namespace

// The loader's entry point, exported under its plain C name. It records the profile folder and the
// custom schemes the window registers, then answers through the handler from the queue. The
// browser folder, its first argument, is ignored.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("create profile=" + (user_data != nullptr ? narrow(user_data) : std::string()));
  ICoreWebView2EnvironmentOptions4* options4 = nullptr;
  // Options that do not offer the fourth version are accepted too; the log then has no scheme
  // lines.
  if (options != nullptr &&
      SUCCEEDED(options->QueryInterface(ICoreWebView2EnvironmentOptions4::iid,
                                        reinterpret_cast<void**>(&options4)))) {
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** list = nullptr;
    // The array and the references in it now belong to this code: each registration is released
    // once it has been read, and the array is freed after the loop.
    if (SUCCEEDED(options4->GetCustomSchemeRegistrations(&count, &list))) {
      for (UINT32 i = 0; i < count; ++i) {
        LPWSTR name = nullptr;
        BOOL secure = FALSE, authority = FALSE;
        list[i]->get_SchemeName(&name);
        list[i]->get_TreatAsSecure(&secure);
        list[i]->get_HasAuthorityComponent(&authority);
        std::string allowed;
        UINT32 origins = 0;
        LPWSTR* origin_list = nullptr;
        if (SUCCEEDED(list[i]->GetAllowedOrigins(&origins, &origin_list))) {
          // take() frees each string as it is joined, and the array that held them is freed after
          // that. Two origins a and b are recorded as a,b.
          for (UINT32 k = 0; k < origins; ++k) allowed += (k ? "," : "") + take(origin_list[k]);
          CoTaskMemFree(origin_list);
        }
        record("scheme " + take(name) + " secure=" + (secure ? "1" : "0") +
               " authority=" + (authority ? "1" : "0") + " origins=" + allowed);
        list[i]->Release();
      }
      CoTaskMemFree(list);
    }
    options4->Release();
  }
  // Tested after the recording, so even a refused call leaves its lines in the log.
  if (handler == nullptr) return E_POINTER;
  handler->AddRef();
  // The call itself succeeds and the failure comes later, as an error code with a null
  // environment. The window therefore has to check the result given to its handler as well as the
  // one returned here.
  if (envText(L"YELD_FAKE_WEBVIEW2_FAIL") == "environment") {
    later([handler] {
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
      handler->Release();
    });
    return S_OK;
  }
  later([handler] {
    auto* env = new Environment();
    handler->Invoke(S_OK, env);
    // The window must have taken a reference during Invoke to keep the environment. The pointer
    // that a view holds to it does not count as one.
    env->Release();
    handler->Release();
  });
  return S_OK;
}

// Lets the window ask for a runtime before it creates anything. "none" gives a null version and
// the file-not-found code, as the real loader does when no runtime is installed. Any other value,
// or none set, gives a version string that the caller has to free.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  if (envText(L"YELD_FAKE_WEBVIEW2_VERSION") == "none") {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = give(L"120.0.0.0 (test)");
  return S_OK;
}
