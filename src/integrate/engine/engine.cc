/*
 * Plans edits to files that belong to other programs and carries them out only if those files
 * still look as they did when read. ReadIntegrationChange records a file's bytes, its identity and
 * the folder it was reached through in a Change; callers fill in new data, and ApplyWithBackups
 * checks the whole plan before it writes anything. A write goes through Target, which walks from
 * the volume root folder by folder, refuses links, writes a temporary file beside the original,
 * backs the original up and renames over it. Locks for shared installations are taken before the
 * first write and held until the apply ends.
 */
#include "integrate/engine/engine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "i18n/localizer.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate {

// The sentinel gives the error an identity, so Is can recognise it inside a longer error that
// carries it as a cause; callers need not compare message text.
constinit const Error::Sentinel kErrPermissionDenied("permission denied");
const Error ErrPermissionDenied(kErrPermissionDenied);

namespace {

constinit const Error::Sentinel kErrLink("refusing a link or junction");
const Error ErrLink(kErrLink);

Error joined(std::vector<Error> errs) { return Join(std::move(errs)); }

std::string changedAfterPlanning(const Change& c) {
  return fmt::format("{} changed after the changes were planned; run yeld init again", c.Path);
}

// Empty pieces are dropped, so repeated, leading or trailing separators do no harm: "/a//b/" gives
// "a" and "b".
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = i;
    while (j < rel.size() && !pathutil::IsSeparator(rel[j])) ++j;
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether rel (relative to a root) stays inside it.
bool localPath(std::string_view rel) {
  if (rel.empty() || pathutil::IsAbs(rel)) return false;
  if (rel == ".") return true;
  for (const auto& c : components(rel)) {
    if (c == "..") return false;
    // A name that pathutil counts as reserved is refused in the middle of the path as well as at
    // its end.
    if (pathutil::IsReservedLeaf(c)) return false;
  }
  return true;
}

// path relative to root when it lies at or below it.
std::optional<std::string> relative(const std::string& root, const std::string& path) {
  // Both sides are cleaned first because the test below compares plain text; it is case-sensitive
  // and does not resolve links.
  std::string r = pathutil::Clean(root);
  std::string p = pathutil::Clean(path);
  if (p == r) return std::string(".");
  // The prefix ends in a separator so that a sibling with a longer name does not count as inside:
  // "/srv/app2" does not start with "/srv/app/". A root such as "/" already ends in one and must
  // not get a second.
  std::string prefix = r.ends_with(pathutil::Separator()) ? r : r + pathutil::Separator();
  if (!p.starts_with(prefix)) return std::nullopt;
  return p.substr(prefix.size());
}

Error outsideProject(const std::string& path, const std::string& root) {
  return Errorf("{} is outside the project {}", path, root);
}

// One opened file location: the folder that holds it and its name relative to that folder.
class Target {
 public:
  // The pinned folder. Operations on the file go through this handle and a leaf name, so renaming
  // a folder higher up does not redirect them.
  Folder root;
  // Normally a single leaf name. When Open ran without create and folders were missing, it holds
  // the rest of the path, separators included, and read treats that as a missing file.
  std::string name;
  // Path and identity of the folder in root, taken while walking; lockHostDirectory and
  // stillPinned compare against it later.
  Location location;
  // Empty after Open; ApplyWithBackups sets it before it calls write.
  Hooks hooks;
  // Set by backup once the backup file has been created, even if writing it then fails, so the
  // caller can still report it. A backup that goes to c.backup sets the field of that other
  // Target, not of this one.
  std::string backedUp;

  // With create set, missing folders on the way are made; without it the walk changes nothing on
  // disk. The project check works on the text of the path, and the walk then refuses links, so a
  // link inside the project cannot lead the write out of it.
  static Result<Target> Open(bool create, const Change& c) {
    auto abs = pathutil::Abs(c.Path);
    if (!abs) return Fail(abs.error());
    if (!c.project.empty()) {
      auto rel = relative(c.project, *abs);
      if (!rel || !localPath(*rel)) return Fail(outsideProject(*abs, c.project));
    }
    std::string rootPath;
    auto vol = Folder::OpenVolumeRoot(*abs, &rootPath);
    if (!vol) return Fail(vol.error());
    // The parts handed to walk are counted from the volume root, so each folder on the way is
    // opened from its parent's handle.
    auto rel = relative(rootPath, *abs);
    if (!rel) return Fail(Errorf("{}: not below its volume root {}", *abs, rootPath));
    return walk(create, std::move(*vol), components(*rel), c);
  }

  // The file's bytes and identity; a missing file is ErrNotExist.
  struct Content {
    std::string bytes;
    EntryInfo info;
  };
  Result<Content> read() const {
    if (name.find(pathutil::Separator()) != std::string::npos) {
      // Folders on the way were missing when the target was opened.
      return Fail(ErrNotExist);
    }
    // Examined by name first so that a link or special file is refused before it is opened; the
    // identity comparison after opening then catches a file swapped between the two steps.
    auto examined = root.Examine(name);
    if (!examined) return Fail(examined.error());
    if (!examined->exists) return Fail(ErrNotExist);
    if (!examined->regular) return Fail(ErrLink);
    auto file = root.OpenRead(name);
    if (!file) return Fail(file.error());
    auto info = file->Info();
    if (!info) return Fail(info.error());
    if (info->identity != examined->identity) return Fail(Errorf("{} changed while opening", name));
    // The size limit keeps a huge file from being loaded whole; going past it is an error, not a
    // cut-off read.
    auto bytes = file->ReadAll(kMaxHostFile);
    if (!bytes) return Fail(bytes.error());
    return Content{std::move(*bytes), *info};
  }

  Error checkOriginal(const Change& c) const;
  Error lockHostDirectory();
  Error write(Change& c);
  // A dry run of the backup with write false: it looks for a free name and creates nothing, so a
  // plan that cannot be backed up fails before the first write.
  Error prepareBackup(const Change& c) { return backupChange("", false, c); }

 private:
  // Goes down one component at a time with only the current folder held. For "/home/u/.x/s.json"
  // with ".x" missing, create makes the folder and returns root "/home/u/.x" and name "s.json";
  // without create the result is root "/home/u" and name ".x/s.json".
  static Result<Target> walk(bool create, Folder current, const std::vector<std::string>& parts,
                             const Change& c) {
    // Whether the folder recorded at planning time has been met on the way. With no recorded
    // location there is nothing to meet, so it starts out true.
    bool passed = !c.location;
    for (size_t k = 0; k < parts.size(); ++k) {
      auto info = current.Info();
      if (!info) return Fail(info.error());
      // The recorded folder may lie above the file's parent, since planning stops at the deepest
      // folder that existed. Folders made below it since then are accepted, but the recorded one
      // must have the same identity.
      if (c.location && current.path() == c.location->path) {
        if (info->identity != c.location->info) {
          return Fail(Errorf("{}: installation directory changed after planning", current.path()));
        }
        passed = true;
      }
      // Moves current into the Target, so the loop must return straight after calling this. The
      // location path is read from t.root because current has been moved from by then.
      auto target = [&](std::string name) {
        Target t{std::move(current), std::move(name), {}, {}, {}};
        t.location = Location{t.root.path(), info->identity};
        return t;
      };
      if (k + 1 == parts.size()) {
        if (!passed) return Fail(Errorf("{}: planned installation directory is missing", c.Path));
        return target(parts[k]);
      }
      auto entry = current.Examine(parts[k]);
      if (!entry) return Fail(entry.error());
      if (!entry->exists) {
        // A missing component before the recorded folder was reached means that the recorded
        // folder itself is gone. It is not created anew, because the plan was made for the old
        // one.
        if (!passed) return Fail(Errorf("{}: planned installation directory is missing", c.Path));
        if (!create) {
          std::string rest;
          for (size_t r = k; r < parts.size(); ++r) {
            if (!rest.empty()) rest.push_back(pathutil::Separator());
            rest += parts[r];
          }
          return target(rest);
        }
        if (Error err = current.MakeChild(parts[k])) return Fail(err);
        // Examined again after creation so that the identity check below has the new folder's
        // identity to compare with.
        entry = current.Examine(parts[k]);
        if (!entry) return Fail(entry.error());
      }
      std::string full = pathutil::Join({current.path(), parts[k]});
      if (!entry->ordinary) return Fail(Error(full + ": " + ErrLink.Message(), {ErrLink}));
      if (!entry->directory) return Fail(Errorf("{}: not a directory", full));
      auto child = current.OpenChild(parts[k]);
      if (!child) return Fail(child.error());
      // The folder was examined by name and then opened; equal identities show that the handle
      // belongs to the entry that was examined and not to one put in its place in between.
      auto opened = child->Info();
      if (!opened || opened->identity != entry->identity) {
        std::vector<Error> causes;
        if (!opened) causes.push_back(opened.error());
        causes.push_back(Error("invalid argument"));
        Error cause = joined(std::move(causes));
        return Fail(Error(fmt::format("{}: installation directory changed while opening: {}",
                                      c.Path, cause.Message()),
                          {cause}));
      }
      current = std::move(*child);
    }
    return Fail(Errorf("{}: not a file path", c.Path));
  }

  Error backup(std::string_view bytes, bool write);
  Error backupChange(std::string_view bytes, bool write, const Change& c);
  Result<File> commitOriginal(const Change& c);
  Error removeOriginal(const Change& c);
  Error publish(File& temporary, const Change& c, bool& renamed);
  Error preparePublish(const Change& c, std::optional<File>& held);
  Error stillPinned() const;
  void step(std::string_view what) const {
    if (hooks.step) hooks.step(what);
  }
};

// A change planned without an identity, such as one for a file that did not exist, passes.
// Otherwise a file with the same bytes but another identity is rejected, because something
// replaced it.
Error checkIdentity(const EntryInfo& info, const Change& c) {
  if (!c.identity || info.identity == *c.identity) return Error();
  return Errorf("{}: installation file changed after planning", c.Path);
}

// A missing file counts as a state to compare, not as a failure; any other read error is returned
// as it is.
Error checkOriginalData(const Result<Target::Content>& read, const Change& c) {
  if (!read && !Is(read.error(), ErrNotExist)) return read.error();
  const bool exists = read.has_value();
  const std::string_view bytes = exists ? std::string_view(read->bytes) : std::string_view();
  if (c.claude) {
    auto entry = ClaudeEntry(bytes);
    if (!entry) return entry.error();
    const std::string& before = c.claude->before;
    // An empty string stands for no entry. Two entries that are both present may differ in text as
    // long as they are the same JSON, but an entry that appeared or vanished since planning is a
    // change.
    if (*entry == before || (!entry->empty() && !before.empty() && SameJSON(*entry, before))) {
      return Error();
    }
    return Errorf("{}: velmoria registration changed after planning; run yeld init again", c.Path);
  }
  // Existence is compared besides the bytes, because an empty file and a missing one both give
  // empty bytes here.
  if (exists != c.existed || bytes != c.orig) return Error(changedAfterPlanning(c));
  return Error();
}

Error Target::checkOriginal(const Change& c) const {
  auto content = read();
  if (Error err = checkOriginalData(content, c)) return err;
  // Claude's program rewrites its own file whole; only the system's entry is compared.
  if (content && !c.claude) return checkIdentity(content->info, c);
  return Error();
}

// Opens the folder again by its path and accepts it only if it is still the folder the walk
// reached, then makes this new handle the root for the steps that follow. Call it before creating,
// renaming or deleting anything through root.
Error Target::lockHostDirectory() {
  auto reopened = Folder::OpenPath(location.path);
  if (!reopened) return reopened.error();
  auto info = reopened->Info();
  if (!info) return info.error();
  if (info->identity != location.info) {
    return Errorf("{}: host configuration directory changed while locking", location.path);
  }
  // The folder is its own root here, so the inside test is met by "." and the useful work is the
  // check of the folder and its ancestors for links. The fresh Scope keeps cached inspection
  // results out of it.
  if (Error err = CheckInside(Scope{}, location.path, {location.path})) return err;
  root = std::move(*reopened);
  return Error();
}

// Linux cannot keep others from renaming the folder or the file while a commit holds them, as
// Windows's sharing modes do: right before the rename the folder's path must still name the
// pinned folder, and the caller compares the file once more.
Error Target::stillPinned() const {
  auto now = Folder::OpenPath(location.path);
  if (!now) return now.error();
  auto info = now->Info();
  if (!info) return info.error();
  if (info->identity != location.info) {
    return Errorf("{}: host configuration directory changed while locking", location.path);
  }
  return Error();
}

Error Target::backup(std::string_view bytes, bool write) {
  // Tries "name.bak", then "name.bak.1" up to "name.bak.99", and takes the first free one, so
  // earlier backups are not overwritten. A link or folder at a candidate name stops the search
  // with an error instead of being skipped.
  for (int i = 0; i < 100; ++i) {
    std::string candidate = i == 0 ? name + ".bak" : fmt::format("{}.bak.{}", name, i);
    auto entry = root.Examine(candidate);
    if (!entry) return entry.error();
    if (entry->exists) {
      if (!entry->regular) return Error(candidate + ": " + ErrLink.Message(), {ErrLink});
      continue;
    }
    // The dry run ends at the first free name. Another process may take that name before the real
    // backup, which therefore searches from the start again.
    if (!write) return Error();
    auto file = root.CreateNew(candidate, 0600);
    if (!file) {
      // Creation can fail because someone took the name after it was examined. If a regular file
      // is there now, the next number is tried; if nothing is there, the creation error is the
      // real cause.
      auto again = root.Examine(candidate);
      if (!again) return again.error();
      if (!again->exists) return file.error();
      if (!again->regular) return ErrLink;
      continue;
    }
    Error w = file->Write(bytes);
    // Synced before the original is touched, so that a crash after the replacement still finds the
    // old bytes in the backup.
    if (!w) w = file->Sync();
    backedUp = pathutil::Join({location.path, candidate});
    return joined({w, file->Close()});
  }
  return Errorf("too many backups of {}", name);
}

// Project files are backed up at the separate place that c.backup describes, in the data
// directory; other files get their backup beside them. The folder for c.backup is created and
// locked only for a real write.
Error Target::backupChange(std::string_view bytes, bool write, const Change& c) {
  if (!c.backup) return backup(bytes, write);
  auto base = Target::Open(write, *c.backup);
  if (!base) return base.error();
  if (write) {
    if (Error err = base->lockHostDirectory()) return err;
  }
  return base->backup(bytes, write);
}

// The last comparison before an existing file is replaced or deleted. Bytes and identity come from
// one open handle, and the backup is made from those same bytes, so it holds exactly what was
// compared. The handle is returned still open for the caller to use in its final check by name.
Result<File> Target::commitOriginal(const Change& c) {
  auto file = root.OpenRead(name, c.del);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());
  if (!info->regular) return Fail(ErrLink);
  auto bytes = file->ReadAll(kMaxHostFile);
  if (!bytes) return Fail(bytes.error());
  Result<Content> content = Content{std::move(*bytes), *info};
  // Compared a second time, since write made its first check before the folder was locked and the
  // temporary file was written.
  if (Error err = checkOriginalData(content, c)) return Fail(err);
  if (Error err = checkIdentity(*info, c)) return Fail(err);
  if (hooks.beforeCommit) {
    if (Error err = hooks.beforeCommit(c.Path)) return Fail(err);
  }
  // Generated files are replaced without a backup; a failed backup of any other file stops the
  // commit while the original is still in place.
  if (!c.generated) {
    if (Error err = backupChange(content->bytes, true, c)) {
      return Fail(Error(fmt::format("back up {}: {}", c.Path, err.Message()), {err}));
    }
    step("backed-up");
  }
  return std::move(*file);
}

Error Target::removeOriginal(const Change& c) {
  auto held = commitOriginal(c);
  if (!held) return held.error();
  auto info = held->Info();
  if (!info) return info.error();
  if (Error err = stillPinned()) return err;
  // The handle says nothing about what the name refers to now. If the name was pointed at another
  // file since, the deletion is refused.
  auto now = root.Examine(name);
  if (!now) return now.error();
  if (!now->exists || now->identity != info->identity) {
    return Errorf("{}: installation file changed after planning", c.Path);
  }
  Error removed = held->Delete(root);
  Error closed = held->Close();
  // The folder is synced because the removal of a name is a change to the folder, not to the file.
  if (!removed) removed = root.Sync();
  step("removed");
  return joined({removed, closed});
}

// For an existing file the original is checked, backed up and handed back open in held. For a new
// file held stays empty, and checkOriginal makes sure that nobody has created the file in the
// meantime.
Error Target::preparePublish(const Change& c, std::optional<File>& held) {
  if (c.existed) {
    auto original = commitOriginal(c);
    if (!original) return original.error();
    held.emplace(std::move(*original));
    return Error();
  }
  if (Error err = checkOriginal(c)) return err;
  if (hooks.beforeCommit) return hooks.beforeCommit(c.Path);
  return Error();
}

// The caller must have written and synced temporary already. The checks run as late as possible,
// so the time between the last comparison and the rename stays short.
Error Target::publish(File& temporary, const Change& c, bool& renamed) {
  std::optional<File> held;
  if (Error err = preparePublish(c, held)) return err;
  if (Error err = stillPinned()) return err;
  if (held) {
    auto heldInfo = held->Info();
    if (!heldInfo) return heldInfo.error();
    auto now = root.Examine(name);
    if (!now) return now.error();
    if (!now->exists || now->identity != heldInfo->identity) {
      return Errorf("{}: installation file changed after planning", c.Path);
    }
    // The original's handle is closed before the rename that replaces it; its identity has been
    // compared by then and is not needed again.
    if (Error err = held->Close()) return err;
  }
  step("publish");
  if (Error err = temporary.RenameTo(root, name, c.existed)) return err;
  // Set before the folder is synced: from here on the temporary file is the real one, and the
  // caller must not delete it even if the sync fails.
  renamed = true;
  return root.Sync();
}

// The order matters: a first check, the folder lock, the temporary file written and synced, then
// publish with its second check and the backup. A failure before the rename leaves the original as
// it was and removes the temporary file.
Error Target::write(Change& c) {
  if (hooks.beforeWrite) {
    if (Error err = hooks.beforeWrite(c.Path)) return err;
  }
  if (Error err = checkOriginal(c)) return err;
  if (Error err = lockHostDirectory()) return err;
  step("locked");
  if (c.del) return removeOriginal(c);
  if (hooks.beforeTemporary) {
    if (Error err = hooks.beforeTemporary()) return err;
  }
  auto random = RandomName();
  if (!random) return random.error();
  // Made in the same folder as the file, because a rename replaces a file in one step only within
  // one file system. The random part keeps two runs from using the same name.
  const std::string temp = ".yeld-" + *random + ".tmp";
  // A replaced file is made no more open than it was: a host file the user keeps private (it may
  // hold keys) must not become readable by others because the system rewrote it. It keeps its
  // owner too where the process may give it, so a run as root leaves the user's file the user's.
  int mode = c.mode ? c.mode : 0666;
  std::optional<EntryInfo> original;
  if (c.existed) {
    auto now = root.Examine(name);
    if (!now) return now.error();
    if (now->exists) original = *now;
  }
  // An explicit c.mode wins. Without one, an original with mode 0600 gives a temporary file with
  // 0600, and a new file is requested with 0666.
  if (!c.mode && original && original->mode != 0) mode = original->mode;
  auto file = root.CreateTemporary(temp, mode);
  if (!file) return file.error();
  if (original) file->KeepOwner(*original);
  step("temporary");
  bool renamed = false;
  Error failure = file->Write(c.data);
  if (!failure) failure = file->Sync();
  Result<EntryInfo> written = file->Info();
  if (!failure && !written) failure = written.error();
  if (!failure) {
    step("written");
    failure = publish(*file, c, renamed);
  }
  Error removed;
  // Cleanup runs only while the temporary name is still ours. A temporary file that is already
  // gone is no further error.
  if (!renamed && failure) {
    removed = file->Delete(root);
    if (Is(removed, ErrNotExist)) removed = Error();
  }
  Error closed = file->Close();
  // A planned follow-up to the same file was made before this version existed, so it is given the
  // identity of the file just written; the rename keeps that identity. Without this the follow-up
  // would fail its identity check.
  if (!failure && c.next && written) c.next->identity = written->identity;
  if (!failure) step("renamed");
  return joined({failure, removed, closed});
}

// Claude's registration: the host folder locked, the entry compared again, then Claude's own
// program run by the planner's function.
std::pair<std::vector<std::string>, Error> applyClaudeChange(const Hooks& hooks, const Change& c) {
  auto target = Target::Open(true, c);
  if (!target) return {{}, target.error()};
  if (Error err = target->lockHostDirectory()) return {{}, err};
  if (Error err = target->checkOriginal(c)) return {{}, err};
  if (hooks.beforeWrite) {
    if (Error err = hooks.beforeWrite(c.Path)) return {{}, err};
  }
  if (!c.claude->run) return {{}, Errorf("{}: no way to run the Claude registration", c.Path)};
  return c.claude->run(c);
}

// Works on a copy, so the caller's plan keeps its order; the stable sort leaves changes of the
// same phase in the order they were planned.
std::vector<Change> sortedByPhase(const Plan& plan) {
  std::vector<Change> sorted = plan;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Change& a, const Change& b) { return a.phase < b.phase; });
  return sorted;
}

// A missing path is no error, because the file may still have to be created. For "/a/f/x" with
// "/a/f" a regular file, "x" passes here as missing, and the caller's next step up reports "/a/f"
// as not a directory.
Error inspectEntry(const std::string& path, bool directory) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link is seen as such and refused; status would
  // report what it points to.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Error();
    }
    return Errorf("{}: {}", path, ec.message());
  }
  if (st.type() == std::filesystem::file_type::not_found) return Error();
  const bool ordinary = st.type() == std::filesystem::file_type::regular ||
                        st.type() == std::filesystem::file_type::directory;
  if (!ordinary) return Error(path + ": " + ErrLink.Message(), {ErrLink});
  if (directory && st.type() != std::filesystem::file_type::directory) {
    return Errorf("{}: not a directory", path);
  }
  return Error();
}

}  // namespace

// Copies of the returned Scope share one Inspection, so paths and files examined through one are
// remembered for the others. An Inspection that is already there is kept.
Scope Scope::ForInspection() const {
  Scope s = *this;
  if (!s.inspection) s.inspection = std::make_shared<Inspection>();
  return s;
}

// Checks the path and then each ancestor up to the root, where Parent returns its own argument.
// With an inspection each step is cached, failures too, so files in one folder share the work on
// their ancestors; the results stay as first seen even if the disk changes.
Error CheckIntegrationPath(const Scope& scope, const std::string& path, bool directory) {
  if (scope.inspection) {
    // The directory flag is part of the key because a regular file is acceptable as the last
    // component but not as an ancestor.
    auto key = std::make_pair(path, directory);
    auto it = scope.inspection->paths.find(key);
    if (it != scope.inspection->paths.end()) return it->second;
    Error err = inspectEntry(path, directory);
    if (!err) {
      std::string parent = pathutil::Parent(path);
      if (parent != path) err = CheckIntegrationPath(scope, parent, true);
    }
    scope.inspection->paths[key] = err;
    return err;
  }
  std::string p = path;
  bool dir = directory;
  for (;;) {
    if (Error err = inspectEntry(p, dir)) return err;
    std::string parent = pathutil::Parent(p);
    if (parent == p) return Error();
    p = parent;
    dir = true;
  }
}

// The text test comes first, so a path outside the root is refused before the disk is looked at.
// The first bad path ends the check.
Error CheckInside(const Scope& scope, const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto abs = pathutil::Abs(path);
    if (!abs) return abs.error();
    auto rel = relative(root, *abs);
    if (!rel || !localPath(*rel)) return outsideProject(*abs, root);
    if (Error err = CheckIntegrationPath(scope, *abs, false)) return err;
  }
  return Error();
}

namespace {

Read projectBackup(const Scope& scope, const std::string& path) {
  // Project files may not be changed without a place for their backups, so an unknown data
  // directory already fails the read.
  if (scope.DataDir.empty()) {
    return {Change{}, Error("the data directory is not known; project files cannot be backed up")};
  }
  return ReadDataBackupBase(scope.DataDir, path);
}

}  // namespace

// Has two ways of reading. With an inspection it reads through ordinary calls, caches the result
// and marks the change read-only; otherwise it goes through Target and records the location and
// identity that a later apply checks. A missing file is a success with existed left false.
Read ReadIntegrationChange(const Scope& scope, const std::string& path) {
  Change c;
  c.Path = path;
  if (!scope.Global) {
    c.project = scope.Project;
    if (Error err = CheckInside(scope, scope.Project, {path})) return {c, err};
    Read base = projectBackup(scope, path);
    if (base.err) return {c, base.err};
    c.backup = std::make_shared<Change>(std::move(base.change));
  }
  if (scope.inspection) {
    // These reads record no location or identity, so ApplyWithBackups refuses any plan that holds
    // such a change.
    c.readOnly = true;
    auto abs = pathutil::Abs(path);
    if (!abs) return {c, abs.error()};
    if (Error err = CheckIntegrationPath(scope, *abs, false)) return {c, err};
    auto it = scope.inspection->files.find(*abs);
    if (it != scope.inspection->files.end()) {
      // Only the content comes from the cache; Path, project and backup stay as set for this call.
      c.orig = it->second.orig;
      c.existed = it->second.existed;
      return {c, Error()};
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(*abs, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        scope.inspection->files[*abs] = c;
        return {c, Error()};
      }
      return {c, Errorf("{}: {}", *abs, ec.message())};
    }
    if (size > static_cast<std::uintmax_t>(kMaxHostFile)) {
      return {c, Errorf("{} is larger than {} bytes; left untouched", *abs, kMaxHostFile)};
    }
    FILE* f = std::fopen(abs->c_str(), "rb");
    if (!f) return {c, Errorf("open {}: {}", *abs, std::strerror(errno))};
    std::string bytes(size, '\0');
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The file may have shrunk since its size was taken, so the buffer is cut to what was really
    // read.
    bytes.resize(got);
    c.orig = std::move(bytes);
    c.existed = true;
    scope.inspection->files[*abs] = c;
    return {c, Error()};
  }
  auto target = Target::Open(false, c);
  if (!target) return {c, target.error()};
  // Recorded before the read, so a file that does not exist yet also ties the apply to the folder
  // seen now.
  c.location = std::make_shared<Location>(target->location);
  auto content = target->read();
  if (!content) {
    if (Is(content.error(), ErrNotExist)) return {c, Error()};
    return {c, content.error()};
  }
  c.orig = std::move(content->bytes);
  c.identity = content->info.identity;
  c.existed = true;
  return {c, Error()};
}

// Equal data leaves the change as it is. Since a missing file has an empty orig, empty data does
// not create one.
void SetIntegrationData(Change& change, std::string data) {
  if (data == change.orig) return;
  change.data = std::move(data);
  change.Action = change.existed ? "update" : "create";
}

// Implicit entries are left out; the others become one error, so a caller is told about a file
// that was left alone even when the rest of the plan was applied.
Error PreservedError(const Plan& plan) {
  std::vector<Error> errs;
  for (const Change& c : plan) {
    if (c.Action == "preserve" && !c.Implicit) errs.push_back(Errorf("{} preserved: {}", c.Path, c.Detail));
  }
  return joined(std::move(errs));
}

bool Pending(const Plan& plan) {
  return std::any_of(plan.begin(), plan.end(), [](const Change& c) {
    return c.Action != "unchanged" && c.Action != "preserve";
  });
}

Error CheckOriginal(const Change& change) {
  // Opened without create, so the check makes no folders.
  auto target = Target::Open(false, change);
  if (!target) return target.error();
  return target->checkOriginal(change);
}

namespace {

// The locks of one application's shared registrations and relocated receipts, taken at its
// first write without waiting and released last-first when it ends.
class SharedApplyLocks {
 public:
  SharedApplyLocks() = default;
  SharedApplyLocks(const SharedApplyLocks&) = delete;
  SharedApplyLocks& operator=(const SharedApplyLocks&) = delete;
  ~SharedApplyLocks() { close(); }

  Error beforeWrite(const Plan& plan, const Hooks& hooks, const Change& c) {
    // ApplyWithBackups calls this before each write, but once the locks are held the later calls
    // do nothing.
    if (acquired_) return Error();
    auto shared = SharedApplyIntents(plan);
    auto relocated = RelocatedApplyIntents(plan);
    if (shared.empty() && relocated.empty()) return Error();
    if (hooks.beforeWrite) {
      if (Error err = hooks.beforeWrite(c.Path)) return err;
    }
    return acquire(shared, relocated);
  }

  void close() {
    while (!releases_.empty()) {
      releases_.back()();
      releases_.pop_back();
    }
  }

 private:
  // The shared locks are all taken before the shared files are compared, because a comparison made
  // without the lock could be out of date at once. If this fails halfway, the locks already taken
  // stay in releases_ until close.
  Error acquire(const std::vector<std::shared_ptr<SharedRegistrationPlan>>& shared,
                const std::vector<std::shared_ptr<RelocatedAssetPlan>>& relocated) {
    for (const auto& sp : shared) {
      const ManagedAssetPlan& ap = *sp->asset;
      // During a migration the lock belongs to the receipt at the new place, not to the old one.
      const Change& receipt = ap.migration ? ap.migration->receipt : ap.receipt;
      if (Error err = lock(receipt)) return err;
    }
    for (const auto& sp : shared) {
      const ManagedAssetPlan& ap = *sp->asset;
      std::vector<const Change*> checks{&ap.file, &ap.receipt};
      for (const Change& r : sp->registration) checks.push_back(&r);
      if (ap.migration) {
        const SidecarMigration& m = *ap.migration;
        for (const Change* c : {&m.file, &m.receipt, &m.legacyFile, &m.legacyReceipt, &m.legacyLock}) {
          checks.push_back(c);
        }
      }
      if (ap.legacyLock) checks.push_back(ap.legacyLock.get());
      for (const Change* c : checks) {
        if (Error err = CheckOriginal(*c)) return err;
      }
    }
    for (const auto& rp : relocated) {
      if (Error err = lock(rp->receipt)) return err;
    }
    for (const auto& rp : relocated) {
      for (const Change& c : rp->checks) {
        if (Error err = CheckOriginal(c)) return err;
      }
    }
    acquired_ = true;
    return Error();
  }

  // An exclusive lock on the receipt's path followed by ".lock", its folder held as the host
  // folder of a commit is, so the walk must pass through the folder recorded for the receipt.
  Error lock(const Change& receipt) {
    Change copy = receipt;
    // The copy keeps the receipt's project and recorded location, so the lock file passes the same
    // checks as the receipt itself.
    copy.Path = receipt.Path + ".lock";
    auto target = Target::Open(true, copy);
    if (!target) return target.error();
    if (Error err = target->lockHostDirectory()) return err;
    auto entry = target->root.Examine(target->name);
    if (!entry) return entry.error();
    if (entry->exists && !entry->ordinary) return Error(copy.Path + ": " + ErrLink.Message(), {ErrLink});
    auto held = fileio::TryLockExclusive(pathutil::Join({target->location.path, target->name}));
    if (held && held->acquired) {
      auto folder = std::make_shared<Target>(std::move(*target));
      // The folder handle lives inside the release function, so the folder stays open as long as
      // the lock and is let go only after it.
      releases_.push_back([release = held->release, folder]() mutable {
        release();
        folder.reset();
      });
      return Error();
    }
    // A lock held by another process gives no error of its own, so ErrPermissionDenied is added as
    // a cause for callers to test with Is.
    Error cause = joined({held ? Error() : held.error(), ErrPermissionDenied});
    return Error(fmt::format("{}: shared installation busy or unavailable; run yeld init again: {}", copy.Path,
                             cause.Message()),
                 {cause});
  }

  std::vector<std::function<void()>> releases_;
  bool acquired_ = false;
};

}  // namespace

// Runs in two passes. The first checks every change that is not preserved and tries out the
// backups without writing; the second writes in phase order and stops at the first failure.
// Changes already made are not undone but are named in the error.
Applied ApplyWithBackups(const Plan& plan, const Hooks& hooks) {
  Applied out;
  for (const Change& c : plan) {
    if (c.readOnly) {
      out.err = Errorf("{}: read-only installation plan cannot be applied", c.Path);
      return out;
    }
  }
  std::vector<Change> sorted = sortedByPhase(plan);
  std::vector<std::string> applied;
  SharedApplyLocks locks;
  auto finish = [&](Error err) {
    // Preserved files are reported even when err is empty, so an apply whose writes all succeeded
    // can still return an error.
    Error all = joined({err, PreservedError(sorted)});
    if (all && !applied.empty()) {
      std::string list;
      for (const auto& a : applied) {
        if (!list.empty()) list.append("; ");
        list.append(a);
      }
      all = Error(fmt::format("{}; already applied: {}", all.Message(), list), {all});
    }
    out.err = all;
    locks.close();
    return out;
  };
  for (Change& c : sorted) {
    if (c.Action == "preserve") continue;
    auto target = Target::Open(false, c);
    if (!target) return finish(target.error());
    // A change without a location is tied to the folder found now, so that the second pass cannot
    // end up in another one.
    if (!c.location) c.location = std::make_shared<Location>(target->location);
    Error err = target->checkOriginal(c);
    // An unchanged file is still compared with its planned state, but needs no backup.
    if (!err && c.existed && c.Action != "unchanged" && !c.generated && !c.claude && !c.relocated) {
      err = target->prepareBackup(c);
    }
    if (err) return finish(err);
  }
  if (hooks.step) hooks.step("checked");
  // Pointers into sorted, which must not grow or be reordered from here on. A follow-up in next
  // gets its own place by phase; if the phases are equal, the stable sort keeps it behind the
  // change it follows.
  std::vector<Change*> writes;
  for (Change& c : sorted) {
    writes.push_back(&c);
    if (c.next) writes.push_back(c.next.get());
  }
  std::stable_sort(writes.begin(), writes.end(),
                   [](const Change* a, const Change* b) { return a->phase < b->phase; });
  for (Change* c : writes) {
    if (c->Action == "unchanged" || c->Action == "preserve") continue;
    if (Error err = locks.beforeWrite(sorted, hooks, *c)) return finish(err);
    if (c->claude) {
      auto [texts, err] = applyClaudeChange(hooks, *c);
      applied.insert(applied.end(), texts.begin(), texts.end());
      if (err) return finish(err);
      applied.push_back(fmt::format("{} {}", c->Action, c->Path));
      continue;
    }
    auto target = Target::Open(!c->del, *c);
    if (!target) return finish(target.error());
    target->hooks = hooks;
    // The commit makes no backup of receipts kept in the data directory.
    if (c->relocated) c->generated = true;
    Error err = target->write(*c);
    // Recorded before err is looked at, so a backup made by a write that later failed is still
    // reported. Backups kept in the data directory are not listed.
    if (!target->backedUp.empty() && !c->backup) out.backups.push_back(target->backedUp);
    if (err) return finish(err);
    applied.push_back(fmt::format("{} {}", c->Action, c->Path));
    if (!c->del && hooks.afterWrite) {
      if (Error after = hooks.afterWrite(c->Path)) return finish(after);
    }
  }
  return finish(Error());
}

Error Apply(const Plan& plan) { return ApplyWithBackups(plan).err; }

Read PlanConfigEdits(const Scope& scope, const std::string& path, const std::string& format,
                     const std::vector<ConfigEdit>& edits) {
  Read r = ReadIntegrationChange(scope, path);
  if (r.err) return r;
  auto edited = EditConfig(r.change.orig, format, edits);
  // The unedited change goes back with the error, so its path and original content stay available
  // to the caller.
  if (!edited) {
    return {r.change, Error(fmt::format("{}: {}", path, edited.error().Message()), {edited.error()})};
  }
  if (*edited != r.change.orig) {
    r.change.data = std::move(*edited);
    r.change.Action = r.change.existed ? "update" : "create";
  }
  return r;
}

Read ReadDataBackupBase(const std::string& dataDir, const std::string& path) {
  auto abs = pathutil::Abs(path);
  if (!abs) return {Change{}, abs.error()};
  std::string key = pathutil::Clean(*abs);
  // Letters A to Z are lowered before hashing, so two spellings of a path that differ only in
  // ASCII case share one backup name. Other characters are hashed as they are.
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  Scope data;
  data.DataDir = dataDir;
  // The hash turns a path of any length into one flat file name of 64 hex digits; backup then adds
  // ".bak" or ".bak.N" to it.
  return ReadIntegrationChange(data, pathutil::Join({dataDir, "integration-backups", hashing::Sha256Hex(key)}));
}

Scope DataScope(const Scope& scope) {
  Scope s = scope;
  s.Global = true;
  s.Project.clear();
  return s;
}

// Returns the raw JSON text of the entry, or an empty string if the table or the entry is absent.
// The table is itself held as raw text and so is parsed again. Text that does not parse is an
// error, not a missing entry.
Result<std::string> ClaudeEntry(std::string_view bytes) {
  auto root = ParseObject(bytes);
  if (!root) return Fail(root.error());
  const std::string* servers = root->get("mcpServers");
  if (!servers) return std::string();
  auto table = ParseObject(*servers);
  if (!table) return Fail(table.error());
  const std::string* entry = table->get("velmoria");
  return entry ? *entry : std::string();
}

namespace {

// Only 'q' changes the output, by quoting text; numbers look the same under any verb. A nested
// description is rendered with the same localizer, and a null one gives empty text.
std::string argText(const DescriptionArg& arg, char verb, const i18n::Localizer* localizer) {
  if (const auto* s = std::get_if<std::string>(&arg)) return verb == 'q' ? Quote(*s) : *s;
  if (const auto* n = std::get_if<std::int64_t>(&arg)) return fmt::format("{}", *n);
  const auto& d = std::get<std::shared_ptr<const Description>>(arg);
  std::string text = d ? d->Text(localizer) : std::string();
  return verb == 'q' ? Quote(text) : text;
}

}  // namespace

// The format is translated first and the arguments are filled in afterwards, in order, so a
// translation must keep their order. "%s: %d%%" with "disk" and 90 gives "disk: 90%".
std::string Description::Text(const i18n::Localizer* localizer) const {
  const std::string localised = i18n::HostText(localizer, format);
  // Without arguments the text is returned as it stands, so a percent sign in it is not read as a
  // verb and "%%" stays doubled.
  if (args.empty()) return localised;
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < localised.size(); ++i) {
    const char c = localised[i];
    if (c != '%' || i + 1 == localised.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = localised[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if ((verb == 's' || verb == 'd' || verb == 'q' || verb == 'v') && next < args.size()) {
      out.append(argText(args[next++], verb, localizer));
    } else {
      // An unknown verb, or one with no argument left, is copied unchanged, so a faulty
      // translation shows in the text and does not read past the arguments.
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

std::shared_ptr<const Description> Describe(std::string format, std::vector<DescriptionArg> args) {
  return std::make_shared<const Description>(Description{std::move(format), std::move(args)});
}

// Keeps the two fields in step: Detail is the text without a localizer, display the form that can
// still be translated.
void Change::Described(std::shared_ptr<const Description> d) {
  Detail = d ? d->Text() : std::string();
  display = std::move(d);
}

void Change::Appended(std::shared_ptr<const Description> suffix) {
  std::shared_ptr<const Description> base =
      display && display->Text() == Detail ? display : Describe(Detail);
  Described(Describe("%s%s", {base, std::move(suffix)}));
}

std::string Change::DisplayDetail(const i18n::Localizer* localizer) const {
  // The description is used only while it still renders to Detail; otherwise its translation would
  // show outdated text.
  if (display && display->Text() == Detail) return display->Text(localizer);
  return i18n::HostText(localizer, Detail);
}

std::string ManualSteps::DisplaySteps(const i18n::Localizer* localizer) const {
  if (display) return display->Text(localizer);
  return i18n::HostText(localizer, Steps);
}

// The change is taken by value, so the caller's own stays untouched.
Change ManualSteps::ApplyTo(Change change) const {
  change.display = display;
  change.Detail = display ? display->Text() : Steps;
  return change;
}

// Path and action are always written; the other members appear only when they are set, so a reader
// must treat an absent one as empty or false. Commands become an array of argument arrays, which
// keeps arguments with spaces whole.
std::string PlanJSON(const Plan& plan) {
  std::string out = "[";
  for (size_t i = 0; i < plan.size(); ++i) {
    const Change& c = plan[i];
    if (i) out.push_back(',');
    out.append("{\"path\":").append(EncodeString(c.Path));
    out.append(",\"action\":").append(EncodeString(c.Action));
    if (!c.Detail.empty()) out.append(",\"detail\":").append(EncodeString(c.Detail));
    if (!c.Commands.empty()) {
      out.append(",\"commands\":[");
      for (size_t k = 0; k < c.Commands.size(); ++k) {
        if (k) out.push_back(',');
        out.push_back('[');
        for (size_t a = 0; a < c.Commands[k].size(); ++a) {
          if (a) out.push_back(',');
          out.append(EncodeString(c.Commands[k][a]));
        }
        out.push_back(']');
      }
      out.push_back(']');
    }
    if (!c.Extension.empty()) out.append(",\"extension\":").append(EncodeString(c.Extension));
    if (c.Implicit) out.append(",\"implicit\":true");
    if (c.Manual) out.append(",\"manual\":true");
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Accepts the names that backup gives to files named by ReadDataBackupBase: 64 lowercase hex
// digits, then ".bak" or, for example, ".bak.7". The bare hash and uppercase digits do not match.
bool IsDataBackupName(std::string_view name) {
  static const std::regex pattern("^[0-9a-f]{64}\\.bak(\\.[0-9]+)?$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

}  // namespace yeld::integrate
