#include <windows.h>

#include <mutex>
#include <vector>

#include "daemon/watcher.h"
#include "errors/utf16.h"

namespace yeld::daemon {

const Error ErrNotWatched("can't remove non-existent watch");

namespace {

Error LastError(std::string_view what) {
  return Errorf("{}: Windows error {}", what, static_cast<unsigned long>(GetLastError()));
}

struct DirWatch {
  std::string dir;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  alignas(DWORD) char buffer[16384];
  bool pending = false;
};

class WindowsWatcher final : public Watcher {
 public:
  explicit WindowsWatcher(HANDLE interrupt) : interrupt_(interrupt) {}
  ~WindowsWatcher() override { (void)Close(); }

  Error Add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (interrupt_ == nullptr) return Error("watcher closed");
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (dirs_[i]->dir == dir) {
        Drop(i);
        break;
      }
    }
    auto w = std::make_unique<DirWatch>();
    w->dir = dir;
    w->handle = CreateFileW(utf16::Widen(dir).c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr);
    if (w->handle == INVALID_HANDLE_VALUE) return LastError("watch " + dir);
    w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->event == nullptr) {
      CloseHandle(w->handle);
      return LastError("watch " + dir);
    }
    if (!Arm(*w)) {
      Error err = LastError("watch " + dir);
      CloseHandle(w->event);
      CloseHandle(w->handle);
      return err;
    }
    dirs_.push_back(std::move(w));
    return Error();
  }

  Error Remove(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (dirs_[i]->dir == dir) {
        Drop(i);
        return Error();
      }
    }
    return ErrNotWatched;
  }

  Result<std::vector<ChangeEvent>> Next(std::chrono::milliseconds timeout) override {
    std::vector<HANDLE> handles;
    {
      std::lock_guard lock(mu_);
      if (interrupt_ == nullptr) return Fail(Error("data directory watcher closed"));
      handles.push_back(interrupt_);
      for (auto& d : dirs_) handles.push_back(d->event);
    }
    const DWORD ms = timeout.count() <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(timeout.count(), 0x7ffffff0));
    DWORD got = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    std::vector<ChangeEvent> events;
    if (got == WAIT_TIMEOUT) return events;
    if (got == WAIT_FAILED) return Fail(LastError("wait for changes"));
    std::lock_guard lock(mu_);
    if (got == WAIT_OBJECT_0) {
      ResetEvent(interrupt_);
      return events;
    }
    const size_t index = got - WAIT_OBJECT_0 - 1;
    if (index >= dirs_.size()) return events;
    DirWatch& w = *dirs_[index];
    DWORD bytes = 0;
    w.pending = false;
    if (!GetOverlappedResult(w.handle, &w.overlapped, &bytes, FALSE)) {
      ChangeEvent gone;
      gone.dir = w.dir;
      gone.gone = true;
      events.push_back(gone);
      Drop(index);
      return events;
    }
    if (bytes == 0) {
      ChangeEvent overflow;
      overflow.overflow = true;
      events.push_back(overflow);
    } else {
      for (size_t offset = 0;;) {
        auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w.buffer + offset);
        ChangeEvent ev;
        ev.dir = w.dir;
        ev.name = utf16::Narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
        switch (info->Action) {
          case FILE_ACTION_ADDED:
          case FILE_ACTION_RENAMED_NEW_NAME:
            ev.op = ChangeOp::kCreate;
            break;
          case FILE_ACTION_MODIFIED:
            ev.op = ChangeOp::kWrite;
            break;
          case FILE_ACTION_REMOVED:
            ev.op = ChangeOp::kRemove;
            break;
          case FILE_ACTION_RENAMED_OLD_NAME:
            ev.op = ChangeOp::kRename;
            break;
          default:
            break;
        }
        events.push_back(ev);
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
    if (!Arm(w)) {
      ChangeEvent gone;
      gone.dir = w.dir;
      gone.gone = true;
      events.push_back(gone);
      Drop(index);
    }
    return events;
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (interrupt_ != nullptr) SetEvent(interrupt_);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    while (!dirs_.empty()) Drop(dirs_.size() - 1);
    if (interrupt_ != nullptr) CloseHandle(interrupt_);
    interrupt_ = nullptr;
    return Error();
  }

 private:
  static bool Arm(DirWatch& w) {
    ResetEvent(w.event);
    w.overlapped = OVERLAPPED{};
    w.overlapped.hEvent = w.event;
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    w.pending = ReadDirectoryChangesW(w.handle, w.buffer, sizeof w.buffer, FALSE, filter, nullptr,
                                      &w.overlapped, nullptr) != 0;
    return w.pending;
  }

  void Drop(size_t index) {
    DirWatch& w = *dirs_[index];
    if (w.pending) {
      CancelIoEx(w.handle, &w.overlapped);
      DWORD bytes = 0;
      GetOverlappedResult(w.handle, &w.overlapped, &bytes, TRUE);
    }
    CloseHandle(w.handle);
    CloseHandle(w.event);
    dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  std::mutex mu_;
  HANDLE interrupt_;
  std::vector<std::unique_ptr<DirWatch>> dirs_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher() {
  HANDLE interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (interrupt == nullptr) return Fail(LastError("create watcher"));
  return std::unique_ptr<Watcher>(std::make_unique<WindowsWatcher>(interrupt));
}

}  // namespace yeld::daemon
