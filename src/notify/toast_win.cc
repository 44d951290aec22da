// A toast on Windows: a Windows Runtime ToastNotification shown by the notifier of the
// application identity Cairnbox.ContextMenu. The runtime objects are called through their
// interface tables, each method at its published place after the six of IInspectable.
#include <windows.h>
#include <roapi.h>
#include <winstring.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "notify/toast.h"

namespace yeld::notify {

namespace {

constexpr GUID kIXmlDocumentIO = {0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
constexpr GUID kIXmlDocument = {0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
constexpr GUID kIToastNotificationFactory = {0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
constexpr GUID kIToastNotificationManagerStatics = {0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
// The three methods of IUnknown and the three IInspectable adds come first in each table, so index
// 0 in call means slot 6.
constexpr int kInspectableMethods = 6;

Error winrtError(std::string_view op, HRESULT hr) {
  // The cast prints a failure as eight hexadecimal digits, such as 0x80004005, instead of a
  // negative number.
  return Errorf("{}: HRESULT 0x{:08x}", op, static_cast<uint32_t>(hr));
}

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text returns early. Otherwise
  // the first call measures and the second fills.
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One runtime object through its interface table.
class object {
 public:
  object() = default;
  // Takes over the caller's reference without adding one; the destructor releases it.
  explicit object(void* p) : p_(p) {}
  object(const object&) = delete;
  object& operator=(const object&) = delete;
  // Emptying the source leaves one owner, so the reference is released once.
  object(object&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~object() { reset(); }
  void reset() {
    if (p_ != nullptr) static_cast<IUnknown*>(p_)->Release();
    p_ = nullptr;
  }
  void* get() const { return p_; }
  // For calls that return an object through a pointer. Whatever was held is released first, or its
  // reference would be lost when overwritten.
  void** out() {
    reset();
    return &p_;
  }
  // Must not be called on an empty object. The result holds a reference of its own, so it may
  // outlive this one.
  Result<object> query(const GUID& iid) const {
    object o;
    HRESULT hr = static_cast<IUnknown*>(p_)->QueryInterface(iid, o.out());
    if (FAILED(hr)) return std::unexpected(winrtError("query WinRT interface", hr));
    return o;
  }
  // The method at place index after IInspectable's six.
  template <typename... Args>
  HRESULT call(int index, Args... args) const {
    using fn = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
    // A COM object starts with the pointer to its method table, so p_ must not be null here.
    void** table = *static_cast<void***>(p_);
    // The signature is deduced from the arguments, so each call site must pass exactly the types
    // the method declares; the compiler cannot check this.
    return reinterpret_cast<fn>(table[kInspectableMethods + index])(p_, args...);
  }

 private:
  void* p_ = nullptr;
};

class hstring {
 public:
  explicit hstring(const std::wstring& s) {
    hr_ = WindowsCreateString(s.c_str(), static_cast<UINT32>(s.size()), &h_);
  }
  ~hstring() {
    if (h_ != nullptr) WindowsDeleteString(h_);
  }
  // Tested instead of the handle, because an empty string gives a null HSTRING with S_OK.
  HRESULT status() const { return hr_; }
  HSTRING get() const { return h_; }

 private:
  HSTRING h_ = nullptr;
  HRESULT hr_ = S_OK;
};

Result<object> factory(const wchar_t* cls, const GUID& iid) {
  hstring name(cls);
  if (FAILED(name.status())) return std::unexpected(winrtError("create HSTRING", name.status()));
  object f;
  HRESULT hr = RoGetActivationFactory(name.get(), iid, f.out());
  // Narrows the class name character by character, which is enough for the ASCII names used here.
  if (FAILED(hr)) return std::unexpected(winrtError(fmt::format("activate {}", std::string(cls, cls + wcslen(cls))), hr));
  return f;
}

Result<object> loadDocument(const std::string& xml) {
  const wchar_t* cls = L"Windows.Data.Xml.Dom.XmlDocument";
  hstring name(cls);
  if (FAILED(name.status())) return std::unexpected(winrtError("create HSTRING", name.status()));
  object doc;
  HRESULT hr = RoActivateInstance(name.get(), reinterpret_cast<IInspectable**>(doc.out()));
  if (FAILED(hr)) return std::unexpected(winrtError("activate Windows.Data.Xml.Dom.XmlDocument", hr));
  // One document is used through two interfaces: this one loads the text, and the one returned at
  // the end is what creating a toast takes.
  auto io = doc.query(kIXmlDocumentIO);
  if (!io) return std::unexpected(io.error());
  hstring text(widen(xml));
  if (FAILED(text.status())) return std::unexpected(winrtError("create HSTRING", text.status()));
  hr = io->call(0, text.get());  // LoadXml
  if (FAILED(hr)) return std::unexpected(winrtError("load toast XML", hr));
  return doc.query(kIXmlDocument);
}

// Goes from document to toast to notifier, stopping at the first failure. The objects are locals,
// so every return releases them.
Error show(const std::string& xml) {
  auto doc = loadDocument(xml);
  if (!doc) return doc.error();
  auto toasts = factory(L"Windows.UI.Notifications.ToastNotification", kIToastNotificationFactory);
  if (!toasts) return toasts.error();
  object toast;
  HRESULT hr = toasts->call(0, doc->get(), toast.out());  // CreateToastNotification
  if (FAILED(hr)) return winrtError("create toast", hr);
  auto manager = factory(L"Windows.UI.Notifications.ToastNotificationManager", kIToastNotificationManagerStatics);
  if (!manager) return manager.error();
  hstring id(widen(kToastAppID));
  if (FAILED(id.status())) return winrtError("create HSTRING", id.status());
  object notifier;
  // Index 1 is slot 7 of the table.
  hr = manager->call(1, id.get(), notifier.out());  // CreateToastNotifierWithId
  if (FAILED(hr)) return winrtError("create toast notifier", hr);
  hr = notifier.call(0, toast.get());  // Show
  if (FAILED(hr)) return winrtError("show toast", hr);
  return Error();
}

}  // namespace

Error Toast(std::string_view title, std::string_view body) {
  const std::string xml = ToastXML(title, body);
  // Written by the thread through a reference and read only after join, so no lock is needed.
  Error result;
  // A thread of its own, so the runtime is initialised for multi-threaded use whatever the
  // caller's thread already chose.
  std::thread([&] {
    HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
    if (FAILED(hr)) {
      result = winrtError("initialize WinRT", hr);
      // Leaves without RoUninitialize, which must match a successful initialisation.
      return;
    }
    // All runtime objects are released by the time show returns, as they must be before
    // RoUninitialize.
    result = show(xml);
    RoUninitialize();
  }).join();
  return result;
}

}  // namespace yeld::notify
