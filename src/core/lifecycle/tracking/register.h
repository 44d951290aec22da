// Giving paths a lifespan: each path becomes a tracked item with an expiry, or updates the record
// that already tracks the same object. Inspection happens before the ledger lock; every check
// against the ledger and every write happens again inside one update under it. Nothing that
// already carries a lifespan is overwritten silently: it is updated as the same object or
// refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

struct AddOptions {
  // Must lie after now; replaces an existing record's expiry as given.
  Time ExpiresAt{};
  // Register only objects without a lifespan (automatic registration): exemptions and overlaps
  // with tracked records refuse, and existing records are never updated.
  bool OnlyNew = false;
  // Passed to the guard (a folder holding a Git repository then passes); stored on the record.
  bool Force = false;
  // At most 4096 bytes each. An empty source means "cli".
  std::string Note;
  std::string Source;
  std::string Project;
  std::string Session;
  // When not empty, an automatic receipt of this class is recorded for each registered record.
  std::string AutoClass;
  // The registration comes from an observed write: inside the ledger update the object at each
  // path is identified again and a replaced one is refused ("registration unit changed"). The
  // observation's own check and completion belong to BeforeCommit.
  bool Observed = false;
  // Runs inside the ledger update after every path; its failure abandons the whole update.
  std::function<Error(ledger::State&)> BeforeCommit;
  // Given the results as they are committed, on another thread while the ledger is written; for
  // texts made ahead of the commit, kept only once it succeeds.
  std::function<void(const std::vector<ItemResult>&)> WhileCommitting;
};

struct AddResults {
  // One per path, in input order. Empty when the update was not committed.
  std::vector<ItemResult> results;
  // With results: only audit-log failures (the change is committed). Without: the failure.
  Error err;
};

AddResults Add(const Service& s, const std::vector<std::string>& paths, const AddOptions& options);

// The session unchanged when it is at most 4096 bytes, else "sha256:" and its digest.
std::string NormalizeSession(std::string_view session);

// ---- Registration scope: the pinned ancestry of one file, so that tracked records that can
// neither be the file nor one of its folders are ruled out without locating them.
class RegistrationScope {
 public:
  ~RegistrationScope();
  RegistrationScope(const RegistrationScope&) = delete;
  RegistrationScope& operator=(const RegistrationScope&) = delete;

  // Releases the pinned ancestry.
  void Close();
  // Whether the record may concern the file and must be examined.
  bool Related(const ledger::Item& item) const;
  // "could not locate #N: recorded identity is incomplete" for a record whose identity is
  // incomplete.
  Error CheckIdentity(const ledger::Item& item) const;

 private:
  friend std::unique_ptr<RegistrationScope> OpenRegistrationScope(const Service&,
                                                                  const std::string&,
                                                                  const fs::Identity&);
  RegistrationScope() = default;
  std::unique_ptr<fs::FileAncestry> ancestry_;
  std::vector<fs::Identity> ids_;
  fs::Identity file_;
};

// The scope of a file, or none when the file system cannot pin ancestries, the identity is not
// complete, or the ancestry cannot be pinned. Without a scope every path record is related.
std::unique_ptr<RegistrationScope> OpenRegistrationScope(const Service& s, const std::string& path,
                                                         const fs::Identity& identity);
bool Related(const RegistrationScope* scope, const ledger::Item& item);
Error CheckIdentity(const RegistrationScope* scope, const ledger::Item& item);

// The identities of a file and of every folder above it, read once, so that a check of the
// tracked records against a new file locates only the records that could overlap it: wherever a
// record's object is now, it overlaps the file only by being the file or one of its folders, or
// by a recorded path that says so.
class FileLineage {
 public:
  // None when the path is not a file with that identity or a folder above it cannot be
  // identified; callers then examine every record as before.
  static std::optional<FileLineage> Of(const Service& s, const std::string& path,
                                       const fs::Identity& identity);
  // False when locating the record's object cannot make it overlap the file.
  bool MayOverlap(const ledger::Item& item) const;

 private:
  explicit FileLineage(const std::string& path);
  // The file's path in its comparison form, worked out once for all the records.
  pathcheck::PreparedPath path_;
  // The same as text, where a path and the file's are related only when one begins with the
  // other (empty where that does not hold).
  std::string prefixed_;
  std::vector<fs::Identity> ids_;  // the file first, then its folders up to the root
};

// Present, with a volume, a non-zero serial and 32 lower-case hexadecimal digits not all zero.
bool completeRegistrationIdentity(const std::optional<fs::Identity>& identity);

// The tracked path records whose recorded identity is missing or cannot be looked up, as
// "identity-error" events; nothing is written.
std::pair<std::vector<ledger::Event>, Error> RegistrationLocationDiagnostics(const Service& s);

}  // namespace yeld::lifecycle
