// The supervisor's events on Windows: named manual-reset events, initially not set, under the
// names app's stop and pause commands open.
#include <windows.h>

#include <string>

#include "app/daemon.h"
#include "supervisor/supervisor.h"

namespace yeld::supervisor {

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class winEvent : public Event {
 public:
  explicit winEvent(HANDLE h) : h_(h) {}
  ~winEvent() override { CloseHandle(h_); }
  bool IsSet() override { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

class winEvents : public Events {
 public:
  explicit winEvents(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::unique_ptr<Event>> Create(std::string_view suffix, bool* existed) const override {
    *existed = false;
    auto name = app::DaemonMutexName(data_dir_);
    if (!name) return Fail(name.error());
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, widen(*name + std::string(suffix)).c_str());
    const DWORD code = GetLastError();
    if (h == nullptr) return Fail(Errorf("create event: error {}", code));
    if (code == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      *existed = true;
      return std::unique_ptr<Event>();
    }
    return std::unique_ptr<Event>(std::make_unique<winEvent>(h));
  }

  Result<bool> Wait(Event& a, Event& b, std::chrono::milliseconds timeout) const override {
    auto* wa = dynamic_cast<winEvent*>(&a);
    auto* wb = dynamic_cast<winEvent*>(&b);
    if (wa == nullptr || wb == nullptr) return Fail(Error("wait for supervisor events: not this platform's events"));
    const HANDLE handles[2] = {wa->handle(), wb->handle()};
    const DWORD got = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(timeout.count()));
    if (got == WAIT_OBJECT_0 || got == WAIT_OBJECT_0 + 1) return true;
    if (got == WAIT_TIMEOUT) return false;
    if (got == WAIT_FAILED) return Fail(Errorf("wait for supervisor events: error {}", GetLastError()));
    return Fail(Errorf("unexpected supervisor wait result {}", got));
  }

 private:
  std::string data_dir_;
};

}  // namespace

std::unique_ptr<Events> PlatformEvents(const std::string& data_dir) { return std::make_unique<winEvents>(data_dir); }

}  // namespace yeld::supervisor
