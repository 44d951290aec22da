// The icon on Windows: a hidden top-level window of the class "SystrayClass" (the window program
// looks for it to learn whether a tray runs) owns notification-area icon 100 with the callback
// message WM_USER + 1 in the classic protocol, where lParam is the mouse or balloon event. A
// right click shows the menu, drawn afresh from the entries at that moment; a double-click asks
// for the window; a single left click does nothing; a click on a balloon asks for the page of the
// last notification. The icon comes back when Explorer restarts (TaskbarCreated).
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "app/instance.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "tray/backend.h"
#include "tray/entries.h"
#include "tray/tray.h"

namespace yeld::tray {

char AcceleratorMark() { return '&'; }

std::string GuiFileName() { return "yeld-gui.exe"; }

Error OpenDirectory(const std::string& dir) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Errorf("Windows folder: {}", SystemMessage(LastSystemCode()));
  auto proc = app::platform::StartDetached(utf16::Narrow(std::wstring(windows, n)) + "\\explorer.exe", {dir});
  if (!proc) return proc.error();
  return Error();
}

namespace {

using utf16::Widen;

constexpr wchar_t kClass[] = L"SystrayClass";
constexpr UINT kIconID = 100;
constexpr UINT kCallback = WM_USER + 1;
constexpr UINT kStop = WM_APP + 1;

Error lastError(std::string_view what) { return Errorf("{}: {}", what, SystemMessage(LastSystemCode())); }

// Copies text into a fixed field of the icon record, cut to leave room for the terminating zero.
template <size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  const std::wstring w = Widen(text);
  const size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.data(), n, field);
  field[n] = L'\0';
}

class winBackend;

class winItem : public MenuItem {
 public:
  winItem(winBackend* b, int32_t id) : b_(b), id_(id) {}
  std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& title, const std::string& tooltip) override;
  void Disable() override;
  void Hide() override;
  void Remove() override;
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string&) override {}  // a popup menu's entries have no tooltips
  void Show() override;
  void OnClick(std::function<void()> fn) override;

 private:
  winBackend* b_;
  int32_t id_;
};

class winBackend : public Backend {
 public:
  // The icon's window, made on the thread that runs the loop.
  Error Create() {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &winBackend::windowProc;
    wc.hInstance = module;
    wc.lpszClassName = kClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return lastError("register tray window");
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    SetLastError(0);
    HWND hwnd = CreateWindowExW(0, kClass, L"Cairnbox", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, this);
    if (hwnd == nullptr) return lastError("create tray window");
    icon_ = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                          GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (icon_ == nullptr) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    hwnd_.store(hwnd);
    return Error();
  }

  Error Run(const std::function<void()>& ready) override {
    HWND hwnd = hwnd_.load();
    if (hwnd == nullptr) return Errorf("window {} is not ready", "SystrayClass");
    // A notification area that is not there yet (Explorer still starting, or restarting) takes
    // the icon when it announces itself with TaskbarCreated.
    (void)addIcon();
    ready();
    // A stop asked for before the loop ran ends it at once.
    if (stopAsked_.load()) PostMessageW(hwnd, kStop, 0, 0);
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    hwnd_.store(nullptr);
    return got < 0 ? lastError("tray message loop") : Error();
  }

  void Stop() override {
    stopAsked_.store(true);
    if (HWND h = hwnd_.load()) PostMessageW(h, kStop, 0, 0);
  }

  MenuUI UI() override {
    MenuUI ui;
    ui.addItem = [this](const std::string& title, const std::string&) { return add(0, title, false); };
    ui.addSeparator = [this] { (void)add(0, "", true); };
    ui.tooltip = [this](const std::string& text) {
      NOTIFYICONDATAW d = record();
      d.uFlags = NIF_TIP;
      copyField(d.szTip, text);
      {
        std::lock_guard lock(mu_);
        tooltip_ = text;
      }
      (void)modify(d);
    };
    ui.notify = [this](const std::string& title, const std::string& body) { return ShowBalloon(title, body); };
    return ui;
  }

  Error SetVisible(bool visible) override {
    {
      std::lock_guard lock(mu_);
      hidden_ = !visible;
    }
    NOTIFYICONDATAW d = record();
    d.uFlags = NIF_STATE;
    d.dwStateMask = NIS_HIDDEN;
    d.dwState = visible ? 0 : NIS_HIDDEN;
    return modify(d);
  }

  Error ShowBalloon(const std::string& title, const std::string& body) override {
    NOTIFYICONDATAW d = record();
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_USER | NIIF_NOSOUND | NIIF_LARGE_ICON;
    copyField(d.szInfoTitle, title);
    copyField(d.szInfo, body);
    return modify(d);
  }

  void OnActivate(std::function<void()> fn) override { activate_ = std::move(fn); }
  void OnBalloonClick(std::function<void()> fn) override { balloonClick_ = std::move(fn); }

  std::shared_ptr<MenuItem> add(int32_t parent, const std::string& title, bool separator) {
    std::lock_guard lock(mu_);
    return std::make_shared<winItem>(this, entries_.Add(parent, title, separator));
  }
  template <typename F>
  void edit(int32_t id, F f) {
    std::lock_guard lock(mu_);
    entries_.Edit(id, f);
  }
  void remove(int32_t id) {
    std::lock_guard lock(mu_);
    entries_.Remove(id);
  }

 private:
  NOTIFYICONDATAW record() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = hwnd_.load();
    d.uID = kIconID;
    return d;
  }

  Error modify(NOTIFYICONDATAW& d) {
    if (d.hWnd == nullptr) return Errorf("window {} is not ready", "SystrayClass");
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return lastError("Shell_NotifyIcon");
    return Error();
  }

  // Puts the icon into the notification area: at the start and whenever Explorer starts again.
  Error addIcon() {
    NOTIFYICONDATAW d = record();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE;
    d.uCallbackMessage = kCallback;
    d.hIcon = icon_;
    {
      std::lock_guard lock(mu_);
      copyField(d.szTip, tooltip_);
      d.dwStateMask = NIS_HIDDEN;
      d.dwState = hidden_ ? NIS_HIDDEN : 0;
    }
    if (!Shell_NotifyIconW(NIM_ADD, &d)) return lastError("Shell_NotifyIcon");
    return Error();
  }

  // The popup menu of the entries under id as they are now (mu_ held); commands[k] is the entry
  // of command k + 1.
  HMENU build(int32_t id, std::vector<int32_t>& commands) {
    HMENU menu = CreatePopupMenu();
    for (int32_t c : entries_.At(id).children) {
      const Entry& n = entries_.At(c);
      if (!n.visible) continue;
      const UINT grayed = n.enabled ? 0 : MF_GRAYED;
      const std::wstring label = Widen(n.label);
      if (n.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (n.submenu) {
        AppendMenuW(menu, MF_POPUP | grayed, reinterpret_cast<UINT_PTR>(build(c, commands)), label.c_str());
      } else {
        commands.push_back(c);
        AppendMenuW(menu, MF_STRING | grayed, commands.size(), label.c_str());
      }
    }
    return menu;
  }

  void showMenu(HWND hwnd) {
    std::vector<int32_t> commands;
    HMENU menu;
    {
      std::lock_guard lock(mu_);
      menu = build(0, commands);
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while its window is in front.
    SetForegroundWindow(hwnd);
    const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                       (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    const int chosen = TrackPopupMenuEx(menu, flags, at.x, at.y, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen > 0 && static_cast<size_t>(chosen) <= commands.size()) click(commands[static_cast<size_t>(chosen) - 1]);
  }

  // A click of an entry that is still on show and enabled, with every entry above it.
  void click(int32_t id) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = entries_.Clickable(id).second;
    }
    if (fn) fn();
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* b = reinterpret_cast<winBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (b == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kCallback) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          return 0;
        case WM_LBUTTONDBLCLK:
          if (b->activate_) b->activate_();
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          b->showMenu(hwnd);
          return 0;
        case NIN_BALLOONUSERCLICK:
          if (b->balloonClick_) b->balloonClick_();
          return 0;
        default:
          return 0;
      }
    }
    if (msg == b->taskbarCreated_ && msg != 0) {
      (void)b->addIcon();
      return 0;
    }
    if (msg == kStop) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      NOTIFYICONDATAW d = b->record();
      Shell_NotifyIconW(NIM_DELETE, &d);
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> stopAsked_{false};
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::function<void()> activate_, balloonClick_;

  std::mutex mu_;
  Entries entries_;
  bool hidden_ = false;
  std::string tooltip_ = "Cairnbox";

  friend class winItem;
};

std::shared_ptr<MenuItem> winItem::AddSubMenuItem(const std::string& title, const std::string&) {
  return b_->add(id_, title, false);
}
void winItem::Disable() {
  b_->edit(id_, [](Entry& n) { return std::exchange(n.enabled, false); });
}
void winItem::Hide() {
  b_->edit(id_, [](Entry& n) { return std::exchange(n.visible, false); });
}
void winItem::Show() {
  b_->edit(id_, [](Entry& n) { return !std::exchange(n.visible, true); });
}
void winItem::Remove() { b_->remove(id_); }
void winItem::SetTitle(const std::string& title) {
  b_->edit(id_, [&](Entry& n) {
    n.label = title;
    return true;
  });
}
void winItem::OnClick(std::function<void()> fn) {
  b_->edit(id_, [&](Entry& n) {
    n.click = std::move(fn);
    return false;
  });
}

}  // namespace

Result<std::unique_ptr<Backend>> NewBackend() {
  auto b = std::make_unique<winBackend>();
  if (Error err = b->Create()) return std::unexpected(err);
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace yeld::tray
