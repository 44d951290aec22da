// Folder labels: a folder that holds tracked files or folders carries a mark in the file
// manager. On Linux the mark is an emblem in the folder's GIO metadata (metadata::emblems), kept
// by the desktop's metadata service; on Windows it is the label block of the folder's
// desktop.ini (desktopini.h), which carries its own receipt.
//
// Every folder the system may have marked is remembered in explorer.json in the data directory,
// with what its emblems were before the first mark and what was written, so the mark can be
// taken away again exactly, and with the state of repeated permission failures, so that a folder
// the user cannot write is not retried on every change. Emblems someone changed since they were
// written are left alone, and the folder keeps failing until they are put back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::shellint::labels {

inline constexpr std::string_view kRecordFile = "explorer.json";
inline constexpr std::string_view kLockFile = "explorer.lock";
// The emblem the system adds: one that the usual icon themes draw.
inline constexpr std::string_view kEmblem = "emblem-important";

extern const Error ErrBusy;  // "explorer sync busy; next tick will reconcile"

// A folder's emblems: absent (never set) or a list.
using Emblems = std::optional<std::vector<std::string>>;

// One remembered folder.
struct Directory {
  std::string tag, previousTag;  // kept as read
  std::string path;              // where it was when first recorded
  fs::Identity identity;
  std::string permissionError;
  int64_t failureCount = 0;
  Time lastFailureAt{}, nextRetryAt{};
  bool noOwnedLabels = false;
  // The mark: whether the folder carries one, its emblems before the first mark, and those
  // written.
  bool owned = false;
  Emblems before;
  std::vector<std::string> written;

  bool candidate = false;  // found by this synchronisation, not yet in the file

  // The permission-failure state after one more failure at now; path is the folder's current
  // path ("" when unknown).
  // `owned` says whether the folder still carries labels of the system's, where the mark lives
  // in the folder itself (desktop.ini) rather than in the record.
  void recordPermissionFailure(const std::string& path, const Error& err, Time now,
                               std::optional<bool> owned = std::nullopt);
  bool inPermissionBackoff(Time now) const;
  void clearPermissionFailure();
};

// "<serial>:<file ID>".
std::string DirectoryKey(const fs::Identity& id);

// explorer.json: no file is no folders; a file that cannot be read or parsed is an error.
Result<std::map<std::string, Directory>> loadDirectories(const std::string& path);
// Writes every record that is not a candidate, through explorer.json.tmp renamed over the file.
Error saveDirectories(const std::string& path, const std::map<std::string, Directory>& records);
std::string encodeDirectories(const std::map<std::string, Directory>& records);
// The recorded folder paths, sorted and without duplicates.
Result<std::vector<std::string>> CleanupTargets(const std::string& dataDir);

bool isPermissionError(const Error& err);
bool isPermissionErrorText(std::string_view text);
// The delay after the n-th permission failure in a row.
Duration backoffDelay(int64_t failureCount);

// Where the emblems are kept: read and written through the desktop's metadata service.
struct EmblemStore {
  std::function<Result<Emblems>(const std::string& path)> read;
  // Sets the folder's emblems (absent removes the attribute).
  std::function<Error(const std::string& path, const Emblems& value)> write;
};
// The metadata service through `gio`, run with the environment given (its session bus, home and
// data folder), each call given 30 seconds.
EmblemStore GioEmblems(const procrun::Env& env);
// The emblem list as `gio info` prints it ("[a, b]"); absent when the attribute is not listed.
Emblems parseGioEmblems(std::string_view output);

// Labels kept in the folder itself (Windows: the desktop.ini block with its receipt).
struct FolderLabels {
  // Plans the folder at `path` (identity `id`) for the labels wanted (item name to burial time)
  // of the items given (name to the identity the ledger holds); the step returned commits the
  // plan, checking first that nothing it relied on moved.
  std::function<Result<std::function<Error()>>(
      const std::string& path, const fs::Identity& id, const std::map<std::string, Time>& wanted,
      const std::map<std::string, fs::Identity>& items, const std::string& language)>
      plan;
  // Whether the folder holds labels of the system's (unreadable counts as holding some).
  std::function<bool(const std::string& path)> hasOwned;
};

struct SyncOptions {
  bool enabled = true, inGit = false, everywhere = false;
  std::vector<std::string> folders;  // the scope folders (Downloads, Desktop)
  std::string language;
  EmblemStore emblems;
  FolderLabels inFolder;  // when set, used in place of the emblems
  std::function<Time()> now;
};

// Brings the marks in line with the ledger. A folder's failure stops only that folder; the
// errors come back joined, one line per folder ("<recorded path>: <error>").
Error Sync(const lifecycle::Service& service, const SyncOptions& options);

// The application layer's synchronisation with the process's emblem store.
Error SyncWithProcess(const lifecycle::Service& service, bool enabled, bool inGit, bool everywhere,
                      const std::vector<std::string>& folders, const std::string& language);

// Makes SyncWithProcess the application layer's label synchronisation: emblems on Linux,
// desktop.ini on Windows.
void Install();

}  // namespace yeld::shellint::labels
