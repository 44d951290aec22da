// The resident's change watcher: one or more folders watched for the names that change in them,
// not recursively. inotify on Linux, ReadDirectoryChangesW on Windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::daemon {

// "can't remove non-existent watch"
extern const Error ErrNotWatched;

enum class ChangeOp { kCreate, kWrite, kRemove, kRename, kOther };

struct ChangeEvent {
  std::string dir;   // the watched folder, as it was added
  std::string name;  // the entry's name in it; empty for an event of the folder itself
  ChangeOp op = ChangeOp::kOther;
  // The notification buffer overflowed: changes were lost.
  bool overflow = false;
  // The watched folder itself went away (removed or moved); its watch has ended.
  bool gone = false;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches the folder; adding a folder again renews its watch.
  virtual Error Add(const std::string& dir) = 0;
  // Ends the folder's watch; ErrNotWatched when it has none (it was never added, or it went).
  virtual Error Remove(const std::string& dir) = 0;
  // Waits up to timeout for changes: the events seen (empty when the time ran out or Interrupt
  // was called). A failure of the watch itself is returned.
  virtual Result<std::vector<ChangeEvent>> Next(std::chrono::milliseconds timeout) = 0;
  // Ends a Next in progress, from any thread.
  virtual void Interrupt() = 0;
  // Ends every watch; Next fails afterwards.
  virtual Error Close() = 0;
};

Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace yeld::daemon
