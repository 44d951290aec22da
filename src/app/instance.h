// The platform's side of daemon control: the named objects that tell whether a daemon runs and
// has finished starting, and the processes it runs in. On Windows these are a named mutex, named
// events and process handles. On Linux a named object is a lock file (in XDG_RUNTIME_DIR, else
// the data directory) whose byte 0 is held by the owner for as long as the object exists and
// whose byte 1 is held while the mutex is owned; a process is its /proc entry, and only a
// process started by this one has an exit code that can be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::app::platform {

// The user part of the instance names: the SID of the process token on Windows, the uid on
// Linux.
Result<std::string> UserID();

// The instance mutex "name" belonging to data_dir (whose folder holds the Linux lock file when
// XDG_RUNTIME_DIR is unset).
struct ObjectName {
  std::string name;
  std::string data_dir;
};

// The folder that holds the lock files of the named objects on Linux: XDG_RUNTIME_DIR when it
// is a folder of this user that nobody else may write, else the data directory.
std::string ObjectFolder(const std::string& data_dir);
// The folders other than the data directory whose changes can take the lock files away or move
// where the other programs look for them: on Linux the runtime folder that XDG_RUNTIME_DIR names
// and the folder above it (where it is made again); none on Windows, whose named objects belong
// to the system.
std::vector<std::string> ObjectFolderWatches(const std::string& data_dir);

// Whether the object exists and can be opened.
bool MutexExists(const ObjectName& object);

enum class MutexWait { kMissing, kAcquired, kAbandoned, kTimedOut };
// Waits for the mutex up to timeout and releases it again at once when acquired.
Result<MutexWait> WaitMutex(const ObjectName& object, std::chrono::milliseconds timeout);

// The owner's side of the instance mutex.
class OwnedMutex {
 public:
  virtual ~OwnedMutex() = default;
  // Gives up ownership; the mutex goes on existing until the object is destroyed.
  virtual Error Release() = 0;
};
// Creates the mutex, owned by the caller. When it exists already, nothing is returned and
// existed is set.
Result<std::unique_ptr<OwnedMutex>> CreateOwnedMutex(const ObjectName& object, bool* existed);

// Opens the event; when set, sets it. Gives whether it exists.
Result<bool> SignalEvent(const ObjectName& object, bool set);

// The owner's side of an event.
class OwnedEvent {
 public:
  virtual ~OwnedEvent() = default;
  virtual bool IsSet() = 0;
};
Result<std::unique_ptr<OwnedEvent>> CreateOwnedEvent(const ObjectName& object, bool* existed);

// A process known by its ID.
class Process {
 public:
  virtual ~Process() = default;
  virtual uint32_t pid() const = 0;
  // The creation time as the process receipts record it.
  virtual Result<uint64_t> Created() = 0;
  // Waits up to timeout (0 only tests); true when the process has ended.
  virtual Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
  // The exit code of an ended process; fs::ErrUnsupported where it cannot be read.
  virtual Result<int> ExitCode() = 0;
};

Result<std::unique_ptr<Process>> OpenProcess(uint32_t pid);
uint32_t CurrentPid();
Result<uint64_t> CurrentCreated();

// Starts program with args detached: no window, standard streams on the null device, its own
// process group (a new session on Linux), out of the caller's job where allowed. Nothing waits
// for it.
Result<std::unique_ptr<Process>> StartDetached(const std::string& program,
                                               const std::vector<std::string>& args);

// "yeldd.exe" on Windows, "yeldd" elsewhere.
std::string DaemonFileName();

}  // namespace yeld::app::platform
