// The single instance on Windows: a named mutex of the session (its existence, not its
// ownership) decides which launch is first;
// that launch keeps a message-only window named by the instance id on a thread of its own, and a
// later launch finds it and hands its arguments over with WM_COPYDATA. Both names carry a digest
// of the id, so a long data directory gives names of a fixed length.
#include <windows.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "desktop/instance.h"
#include "errors/utf16.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"

namespace yeld::desktop {

namespace {

constexpr wchar_t kListenerClass[] = L"YeldGuiInstance";
// WM_COPYDATA's tag for a hand-over ("YELD"), so that other data sent to the window is ignored.
constexpr ULONG_PTR kHandOverTag = 0x59454c44;
constexpr size_t kMaxHandOver = 64 * 1024;
constexpr auto kHandOverWait = std::chrono::seconds(5);

Error winError(std::string_view what, DWORD code = GetLastError()) {
  return Errorf("{}: Windows error {}", what, code);
}

class Server : public InstanceServer {
 public:
  Server(HANDLE mutex, std::wstring name, HandOver hand_over)
      : mutex_(mutex), name_(std::move(name)), hand_over_(std::move(hand_over)) {}

  // Starts the listener's thread; returns once its window exists (or could not be made).
  Error Start() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return winError("create event");
    thread_ = std::thread([this, ready] { serve(ready); });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    if (window_ == nullptr) return start_error_;
    return Error();
  }

  ~Server() override {
    if (thread_.joinable()) {
      if (thread_id_ != 0) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
      thread_.join();
    }
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Server*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && self != nullptr) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      if (data == nullptr || data->dwData != kHandOverTag || data->cbData > kMaxHandOver ||
          (data->cbData > 0 && data->lpData == nullptr)) {
        return 0;
      }
      std::vector<std::string> args;
      const std::string_view json(static_cast<const char*>(data->lpData), data->cbData);
      if (jsonio::Unmarshal(json, args)) return 0;
      self->hand_over_(std::move(args));
      return 1;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void serve(HANDLE ready) {
    thread_id_ = GetCurrentThreadId();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Server::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kListenerClass;
    // Registered once per process; a second registration fails and the first one serves.
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, kListenerClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, wc.hInstance, this);
    if (window_ == nullptr) start_error_ = winError("create the instance window");
    SetEvent(ready);
    if (window_ == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(window_);
  }

  HANDLE mutex_;
  std::wstring name_;
  HandOver hand_over_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND window_ = nullptr;
  Error start_error_;
};

// Hands the arguments to the running window; false while none answers yet.
Result<bool> handOver(const std::wstring& name, const std::vector<std::string>& args) {
  HWND target = FindWindowExW(HWND_MESSAGE, nullptr, kListenerClass, name.c_str());
  if (target == nullptr) return false;
  auto json = jsonio::Marshal(args);
  if (!json) return Fail(json.error());
  if (json->size() > kMaxHandOver) return Fail(Error("the arguments are too long to hand over"));
  // The running window may come to the front: this launch is the foreground one.
  DWORD pid = 0;
  GetWindowThreadProcessId(target, &pid);
  if (pid != 0) AllowSetForegroundWindow(pid);
  COPYDATASTRUCT data{};
  data.dwData = kHandOverTag;
  data.cbData = static_cast<DWORD>(json->size());
  data.lpData = json->data();
  DWORD_PTR answer = 0;
  const auto wait_ms = static_cast<UINT>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHandOverWait).count());
  if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                          SMTO_ABORTIFHUNG, wait_ms, &answer) == 0) {
    return false;
  }
  return answer == 1;
}

}  // namespace

Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& id, const std::string&,
                                                      const std::vector<std::string>& args,
                                                      const procrun::Env&, HandOver hand_over) {
  const std::string stem = "yeld-gui-" + hashing::Sha256Hex(id).substr(0, 32);
  const std::wstring mutex_name = utf16::Widen("Local\\" + stem);
  const std::wstring window_name = utf16::Widen(stem);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  while (true) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    if (mutex == nullptr) return Fail(winError("create the instance mutex"));
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      auto server = std::make_unique<Server>(mutex, window_name, std::move(hand_over));
      if (Error err = server->Start()) return Fail(err);
      return std::unique_ptr<InstanceServer>(std::move(server));
    }
    CloseHandle(mutex);
    auto handed = handOver(window_name, args);
    if (!handed) return Fail(handed.error());
    if (*handed) return std::unique_ptr<InstanceServer>();
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Error("the window of this data directory does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace yeld::desktop
