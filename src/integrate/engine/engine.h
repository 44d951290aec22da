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
#include <variant>
#include <vector>

#include "errors/error.h"
#include "integrate/engine/dirfs.h"
#include "integrate/json/json.h"

namespace yeld::i18n {
class Localizer;
}

namespace yeld::integrate {

// The cause of a shared apply lock held elsewhere.
extern const Error ErrPermissionDenied;  // "permission denied"

// Files larger than this are not planned against. Host configuration files are small, but
// Claude's `~/.claude.json` keeps every project's history beside its settings and grows to tens
// of megabytes for a heavy user.
inline constexpr std::int64_t kMaxHostFile = 64 << 20;

struct Location {
  std::string path;  // the deepest folder that existed on the way to the file
  FileIdentity info;
};

struct Change;
struct ManagedAssetPlan;        // assets.h
struct RelocatedAssetPlan;      // assets.h
struct SharedRegistrationPlan;  // assets.h

// A localisable text: an English format with %s, %d, %q and %v placeholders and its arguments,
// an argument possibly a description of its own.
struct Description;
using DescriptionArg = std::variant<std::string, std::int64_t, std::shared_ptr<const Description>>;
struct Description {
  std::string format;
  std::vector<DescriptionArg> args;
  // The format localised as a host text (English without a localizer) and filled in.
  std::string Text(const i18n::Localizer* localizer = nullptr) const;
};
std::shared_ptr<const Description> Describe(std::string format, std::vector<DescriptionArg> args = {});

// Claude Code's user-level MCP registration, carried out by Claude's own command-line program
// rather than a file write. before is the system's entry as read ("" when absent), want the
// entry wanted ("" for removal). run is given by the planner that made the change (the engine
// knows nothing of that program): Apply calls it with the host folder locked and the entry
// compared again, and adds its progress texts to the applied items, also when it fails.
struct ClaudeMCPChange {
  std::string before, want;
  std::function<std::pair<std::vector<std::string>, Error>(const Change&)> run;
};

// One byte range of the text as read and its replacement (end == start inserts).
struct ComposeTextEdit {
  size_t start = 0, end = 0;
  std::string data;
};

struct Change {
  std::shared_ptr<const Description> display;  // the localisable form of Detail
  std::string Path;
  std::string Action = "unchanged";  // unchanged, create, update, remove, preserve
  std::string Detail;
  std::vector<std::vector<std::string>> Commands;
  std::string Extension;
  bool Implicit = false;
  bool Manual = false;

  std::string data;
  int mode = 0;  // permission bits of a newly written file on Linux (0: 0666 less the umask)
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
  std::shared_ptr<ClaudeMCPChange> claude;
  std::shared_ptr<RelocatedAssetPlan> relocated;  // a receipt kept apart from its file
  std::shared_ptr<ManagedAssetPlan> asset;
  std::shared_ptr<SharedRegistrationPlan> shared;  // drives the shared apply locks
  std::shared_ptr<ComposeTextEdit> textEdit;       // what a marked TOML block planner edited

  // display set to d and Detail to its English text.
  void Described(std::shared_ptr<const Description> d);
  // Detail (and display) followed by suffix.
  void Appended(std::shared_ptr<const Description> suffix);
  // display's text when it still says Detail, else Detail localised as a host text.
  std::string DisplayDetail(const i18n::Localizer* localizer = nullptr) const;
};
using Plan = std::vector<Change>;

// The plan as JSON: an array of {"path", "action", "detail", "commands", "extension",
// "implicit", "manual"}, the last five left out when empty or false.
std::string PlanJSON(const Plan& plan);

// Steps the user must carry out by hand, as an error whose text is the steps.
struct ManualSteps {
  std::string Steps;
  std::shared_ptr<const Description> display;
  Error AsError() const { return Error(Steps); }
  std::string DisplaySteps(const i18n::Localizer* localizer = nullptr) const;
  // The change with its display and Detail replaced by the steps'.
  Change ApplyTo(Change change) const;
};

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

// The file at the path as the data-directory backup base of a project file would be read:
// backups of changes that carry it go to the data directory's "integration-backups" folder,
// named by the digest of the file's path, instead of beside the file.
Read ReadDataBackupBase(const std::string& dataDir, const std::string& path);

// The scope for files in the data directory: global, no project, the rest kept.
Scope DataScope(const Scope& scope);

// Callbacks run during application; step names a point of the commit (for crash trials).
struct Hooks {
  std::function<Error(const std::string&)> beforeWrite, beforeCommit, afterWrite;
  std::function<Error()> beforeTemporary;
  std::function<void(std::string_view)> step;
};

// Applies a plan: refuses a plan read through a preview; re-reads every file (unchanged ones
// too) and writes nothing when any differs from what was planned; then, at the first write of
// a plan holding shared registrations or relocated receipts, takes their locks without waiting
// (a busy one fails the plan, still before any write) and compares the files they guard again;
// writes the changes (and each next step) in ascending phase through the safe commit; releases
// the locks last-first. A failure after some writes names them ("; already applied: ..."), and
// every preserve is reported ("<path> preserved: <detail>") after the rest was applied.
Error Apply(const Plan& plan);
struct Applied {
  std::vector<std::string> backups;  // backups made beside host files, in the order made
  Error err;
};
Applied ApplyWithBackups(const Plan& plan, const Hooks& hooks = {});
Error PreservedError(const Plan& plan);
bool Pending(const Plan& plan);
// The file compared again with its plan, through the link-refusing walk. A Claude registration
// is compared by the system's entry only.
Error CheckOriginal(const Change& change);
// The raw JSON of mcpServers.velmoria in Claude's user configuration ("" when absent).
Result<std::string> ClaudeEntry(std::string_view bytes);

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
