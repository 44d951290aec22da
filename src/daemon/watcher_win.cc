/*
 * Watches folders with overlapped directory reads that all complete on one port. Add opens a
 * folder, ties its handle to the port under a fresh key and starts a read; Next takes one
 * completion, finds the folder by key, turns the buffer into events and starts the next read.
 * While a read is pending the system owns that folder's buffer and OVERLAPPED, so a watch is freed
 * only through Drop, which waits for the read to end. The mutex guards the map and the port
 * handle, but is not held while Next waits.
 */
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "daemon/watcher.h"
#include "errors/longpath_win.h"
#include "errors/utf16.h"

namespace yeld::daemon {

constinit const Error::Sentinel kErrNotWatched("can't remove non-existent watch");
const Error ErrNotWatched(kErrNotWatched);

namespace {

Error LastError(std::string_view what) {
  return Errorf("{}: Windows error {}", what, static_cast<unsigned long>(GetLastError()));
}

// The completion key of Interrupt's wake-up; every folder's key is its own number above it.
constexpr ULONG_PTR kWake = 0;

// Held by pointer in the map, because the system writes to overlapped and buffer at fixed
// addresses while a read is pending.
struct DirWatch {
  std::string dir;
  ULONG_PTR key = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) char buffer[16384];
  // True from a successful Arm until Next takes the completion; tells Drop whether there is a read
  // to cancel and wait for.
  bool pending = false;
};

// Every folder reports to one completion port, so that any number of them can be watched (a
// wait on handles takes 64 at most).
class WindowsWatcher final : public Watcher {
 public:
  explicit WindowsWatcher(HANDLE port) : port_(port) {}
  ~WindowsWatcher() override { (void)Close(); }

  Error Add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (port_ == nullptr) return Error("watcher closed");
    // The old watch goes before the new one is opened, so when the opening fails the folder is
    // left with none.
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second->dir == dir) {
        Drop(it);
        break;
      }
    }
    auto w = std::make_unique<DirWatch>();
    w->dir = dir;
    // Keys start at 1 and are not reused, so a late completion of a dropped watch cannot be taken
    // for its successor's.
    w->key = ++last_key_;
    // Backup semantics are what lets CreateFileW open a folder; sharing delete lets others rename
    // or remove it while it is watched.
    w->handle = CreateFileW(utf16::ExtendedPath(dir).c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr);
    if (w->handle == INVALID_HANDLE_VALUE) return LastError("watch " + dir);
    // The handle joins the port before the first read starts, so that the read's completion is
    // delivered there.
    if (CreateIoCompletionPort(w->handle, port_, w->key, 0) == nullptr || !Arm(*w)) {
      Error err = LastError("watch " + dir);
      CloseHandle(w->handle);
      return err;
    }
    // Copied out first, as the arguments of emplace may be evaluated in either order and w is
    // moved from in one of them.
    const ULONG_PTR key = w->key;
    dirs_.emplace(key, std::move(w));
    return Error();
  }

  Error Remove(const std::string& dir) override {
    std::lock_guard lock(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second->dir == dir) {
        Drop(it);
        return Error();
      }
    }
    return ErrNotWatched;
  }

  Result<std::vector<ChangeEvent>> Next(std::chrono::milliseconds timeout) override {
    HANDLE port = nullptr;
    {
      std::lock_guard lock(mu_);
      if (port_ == nullptr) return Fail(Error("data directory watcher closed"));
      port = port_;
    }
    // The cap, about 24 days, keeps a long timeout below INFINITE (0xffffffff).
    const DWORD ms = timeout.count() <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(timeout.count(), 0x7ffffff0));
    std::vector<ChangeEvent> events;
    DWORD bytes = 0;
    ULONG_PTR key = kWake;
    OVERLAPPED* done = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, ms);
    // A failure without an OVERLAPPED is the wait's own: time ran out or the port failed. With
    // one, a folder's read failed, which is handled below once the folder is known.
    if (!ok && done == nullptr) {
      if (GetLastError() == WAIT_TIMEOUT) return events;
      return Fail(LastError("wait for changes"));
    }
    if (key == kWake) return events;
    std::lock_guard lock(mu_);
    auto it = dirs_.find(key);
    // The last completion of a watch already dropped (or renewed under a new key).
    if (it == dirs_.end() || done != &it->second->overlapped) return events;
    DirWatch& w = *it->second;
    // Its read is over, so a Drop from here on has nothing to cancel.
    w.pending = false;
    if (!ok) {
      if (GetLastError() == ERROR_NOTIFY_ENUM_DIR) {
        ChangeEvent overflow;
        overflow.overflow = true;
        events.push_back(overflow);
        // After an overflow the watch goes on with a new read. If that cannot start, control falls
        // through and the folder is also reported gone.
        if (Arm(w)) return events;
      }
      ChangeEvent gone;
      gone.dir = w.dir;
      gone.gone = true;
      events.push_back(gone);
      Drop(it);
      return events;
    }
    // A read that succeeds with no bytes means the changes did not fit the buffer; they are lost,
    // as in the overflow above.
    if (bytes == 0) {
      ChangeEvent overflow;
      overflow.overflow = true;
      events.push_back(overflow);
    } else {
      for (size_t offset = 0;;) {
        auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(w.buffer + offset);
        ChangeEvent ev;
        ev.dir = w.dir;
        // FileNameLength is in bytes and the name has no terminator: "late" comes as 8, which
        // makes 4 characters.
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
        // Entries are chained by relative offsets, and 0 marks the last.
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
      }
    }
    // Only now may a new read start, since it reuses the buffer just parsed.
    if (!Arm(w)) {
      ChangeEvent gone;
      gone.dir = w.dir;
      gone.gone = true;
      events.push_back(gone);
      Drop(it);
    }
    return events;
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    // The wake-up is queued, so one posted before Next begins ends that Next at once; each post
    // ends one wait.
    if (port_ != nullptr) PostQueuedCompletionStatus(port_, 0, kWake, nullptr);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    while (!dirs_.empty()) Drop(dirs_.begin());
    if (port_ != nullptr) CloseHandle(port_);
    port_ = nullptr;
    return Error();
  }

 private:
  // Starts one read of the folder, without its subfolders. Each read completes once, so a watch
  // stays alive only by being armed again.
  static bool Arm(DirWatch& w) {
    w.overlapped = OVERLAPPED{};
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    w.pending = ReadDirectoryChangesW(w.handle, w.buffer, sizeof w.buffer, FALSE, filter, nullptr,
                                      &w.overlapped, nullptr) != 0;
    return w.pending;
  }

  // Ends the watch and waits for its read to end, so that the buffer outlives it; the port may
  // still deliver that read's completion, which Next then finds under no key.
  void Drop(std::map<ULONG_PTR, std::unique_ptr<DirWatch>>::iterator it) {
    DirWatch& w = *it->second;
    if (w.pending) {
      CancelIoEx(w.handle, &w.overlapped);
      DWORD bytes = 0;
      GetOverlappedResult(w.handle, &w.overlapped, &bytes, TRUE);
    }
    CloseHandle(w.handle);
    // Frees w and invalidates the iterator, so callers must use neither afterwards.
    dirs_.erase(it);
  }

  std::mutex mu_;
  HANDLE port_;
  ULONG_PTR last_key_ = kWake;
  std::map<ULONG_PTR, std::unique_ptr<DirWatch>> dirs_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return Fail(LastError("create watcher"));
  return std::unique_ptr<Watcher>(std::make_unique<WindowsWatcher>(port));
}

}  // namespace yeld::daemon
