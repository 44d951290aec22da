// Plans of edits to hosts' files and the system's own config.toml, and their application. A
// planner reads each file into a Change holding the bytes it saw and the bytes it wants; Apply
// re-reads every file, refuses the whole plan when any of them changed since planning, and
// writes each one through the safe commit: a link-refusing walk with the planned folder pinned,
// a temporary file beside the original, the original compared again and backed up, and the
// temporary renamed over it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "integrate/engine/dirfs.h"
#include "integrate/json/json.h"

namespace yeld::integrate {

// Files larger than this are not planned against: host configuration files are small.
inline constexpr std::int64_t kMaxHostFile = 4 << 20;

struct Location {
  std::string path;  // the deepest folder that existed on the way to the file
  FileIdentity info;
};

struct Change {
  std::string Path;
  std::string Action = "unchanged";  // unchanged, create, update, remove, preserve
  std::string Detail;
  std::vector<std::vector<std::string>> Commands;
  std::string Extension;
  bool Implicit = false;
  bool Manual = false;

  std::string data;
  bool del = false;
  bool existed = false;
  std::string orig;
  std::string project;
  int phase = 0;
  std::shared_ptr<Change> next;
  std::shared_ptr<Location> location;
  std::optional<FileIdentity> identity;
  bool generated = false;
  std::shared_ptr<Change> backup;  // the backup base of a project file in the data directory
  bool readOnly = false;
  std::vector<std::string> preservePath;
};
using Plan = std::vector<Change>;

struct Inspection {
  std::map<std::pair<std::string, bool>, Error> paths;
  std::map<std::string, Change> files;
};

struct Scope {
  bool Global = true;
  std::string Project;
  bool GuardRM = false;
  bool MCP = false;
  bool Skill = false;
  std::string DataDir;  // where project files' backups go
  std::shared_ptr<Inspection> inspection;

  Scope ForInspection() const;
};

// What a reading gives: the change as far as it was built, and the error.
struct Read {
  Change change;
  Error err;
};

// The file's current state as an unchanged change.
Read ReadIntegrationChange(const Scope& scope, const std::string& path);
// new bytes: unchanged when equal to orig, otherwise update (create for a missing file).
void SetIntegrationData(Change& change, std::string data);

// Callbacks run during application; step names a point of the commit (for crash trials).
struct Hooks {
  std::function<Error(const std::string&)> beforeWrite, beforeCommit, afterWrite;
  std::function<Error()> beforeTemporary;
  std::function<void(std::string_view)> step;
};

Error Apply(const Plan& plan);
struct Applied {
  std::vector<std::string> backups;  // backups made beside host files, in the order made
  Error err;
};
Applied ApplyWithBackups(const Plan& plan, const Hooks& hooks = {});
Error PreservedError(const Plan& plan);
bool Pending(const Plan& plan);
// The file compared again with its plan, through the link-refusing walk.
Error CheckOriginal(const Change& change);

// Every path at or below root, with no link on the way.
Error CheckInside(const Scope& scope, const std::string& root, const std::vector<std::string>& paths);
// The path and its ancestors are ordinary entries (and it is a directory when asked).
Error CheckIntegrationPath(const Scope& scope, const std::string& path, bool directory);

// Member edits of a host's configuration file planned as one change ("json", "jsonc", ...).
Read PlanConfigEdits(const Scope& scope, const std::string& path, const std::string& format,
                     const std::vector<ConfigEdit>& edits);

// The pattern of backup names in the data directory ("<64 hex digits>.bak[.N]").
bool IsDataBackupName(std::string_view name);

}  // namespace yeld::integrate
