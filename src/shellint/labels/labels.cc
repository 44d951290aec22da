/*
 * Keeps folder marks in step with the ledger. Sync takes a lock, loads the records, works out from
 * the ledger which folders should be marked, and joins both by folder identity. Each folder then
 * passes through reconcile, which either runs the in-folder plan or reads the emblems, lets
 * planFolder decide, and writes them. The record map is shared state: reconcile saves it before it
 * changes a folder, and Sync saves it again at the end. Permission failures are kept in the same
 * records and delay later attempts.
 */
#include "shellint/labels/labels.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/guard/guard.h"
#include "core/ledger/store.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "shellint/labels/platform.h"

namespace yeld::shellint::labels {

// constinit guarantees static initialisation, so building ErrBusy from this sentinel does not
// depend on the order in which other globals are set up.
constinit const Error::Sentinel kErrBusy("explorer sync busy; next tick will reconcile");
const Error ErrBusy(kErrBusy);

namespace {

namespace stdfs = std::filesystem;

// 16 << 20 is 16777216 bytes, or 16 MiB, the limit passed when explorer.json is read.
constexpr int64_t kMaxRecordFile = 16 << 20;

// Changes ASCII letters alone. The bytes of multi-byte UTF-8 characters lie outside A to Z, so
// they pass through unchanged and can still be matched byte for byte.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// decodeDirectory refuses an identity member with any other name or type, so a key added or
// renamed here must be changed there too.
void writeIdentity(jsonio::Writer& w, const fs::Identity& id) {
  w.BeginObject();
  w.Key("volume");
  w.String(id.Volume);
  w.Key("serial");
  w.Uint(id.Serial);
  w.Key("fileId");
  w.String(id.FileID);
  w.EndObject();
}

void writeEmblems(jsonio::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& e : list) w.String(e);
  w.EndArray();
}

Error typeError(std::string_view key, std::string_view want) {
  return Errorf("explorer.json: {} must be {}", key, want);
}

// One element that is not a text fails the whole list. Null is refused as well, so a caller that
// allows null must test for it first.
Result<std::vector<std::string>> readEmblemList(const jsonio::Value& v, std::string_view key) {
  if (v.type() != jsonio::Type::kArray) return Fail(typeError(key, "a list of texts"));
  std::vector<std::string> out;
  for (const jsonio::Value& e : v.items()) {
    if (e.type() != jsonio::Type::kString) return Fail(typeError(key, "a list of texts"));
    out.push_back(e.AsString());
  }
  return out;
}

// Unknown members of a folder record are ignored and therefore vanish at the next save, while
// unknown members inside the identity are an error. Missing members keep the defaults of
// Directory, apart from the identity, which is required.
Result<Directory> decodeDirectory(const jsonio::Value& v) {
  if (v.type() != jsonio::Type::kObject) return Fail(Error("explorer.json: a folder record must be an object"));
  Directory d;
  bool identity = false;
  for (const jsonio::Member& m : v.members()) {
    const jsonio::Value& x = m.value;
    const auto text = [&](std::string* out) -> Error {
      if (x.type() != jsonio::Type::kString) return typeError(m.key, "a text");
      *out = x.AsString();
      return Error();
    };
    const auto time = [&](Time* out) -> Error {
      if (x.type() != jsonio::Type::kString) return typeError(m.key, "a time");
      auto t = jsonio::ParseTime(x.AsString());
      if (!t) return Wrapf(t.error(), "explorer.json: {}", m.key);
      *out = *t;
      return Error();
    };
    // Collects the result of the text and time readers so that one check at the end of the loop
    // body covers them; the other branches return their errors directly.
    Error err;
    if (m.key == "tag") {
      err = text(&d.tag);
    } else if (m.key == "previousTag") {
      err = text(&d.previousTag);
    } else if (m.key == "path") {
      err = text(&d.path);
    } else if (m.key == "permissionError") {
      err = text(&d.permissionError);
    } else if (m.key == "lastFailureAt") {
      err = time(&d.lastFailureAt);
    } else if (m.key == "nextRetryAt") {
      err = time(&d.nextRetryAt);
    } else if (m.key == "failureCount") {
      if (x.type() != jsonio::Type::kNumber) return Fail(typeError(m.key, "a number"));
      // std::stoll throws when the number does not fit, for example one with thirty digits; the
      // catch turns that into an ordinary error for the caller.
      try {
        d.failureCount = std::stoll(std::string(x.raw()));
      } catch (...) {
        return Fail(typeError(m.key, "a whole number"));
      }
    } else if (m.key == "noOwnedLabels" || m.key == "owned") {
      if (x.type() != jsonio::Type::kBool) return Fail(typeError(m.key, "true or false"));
      (m.key == "owned" ? d.owned : d.noOwnedLabels) = x.AsBool();
    } else if (m.key == "before") {
      // Null leaves `before` absent, meaning the folder had no emblem attribute. An empty list is
      // a different value and is kept as such.
      if (!x.IsNull()) {
        auto list = readEmblemList(x, m.key);
        if (!list) return Fail(list.error());
        d.before = std::move(*list);
      }
    } else if (m.key == "written") {
      auto list = readEmblemList(x, m.key);
      if (!list) return Fail(list.error());
      d.written = std::move(*list);
    } else if (m.key == "identity") {
      if (x.type() != jsonio::Type::kObject) return Fail(typeError(m.key, "an object"));
      for (const jsonio::Member& f : x.members()) {
        if (f.key == "volume" && f.value.type() == jsonio::Type::kString) {
          d.identity.Volume = f.value.AsString();
        } else if (f.key == "fileId" && f.value.type() == jsonio::Type::kString) {
          d.identity.FileID = f.value.AsString();
        } else if (f.key == "serial" && f.value.type() == jsonio::Type::kNumber) {
          try {
            d.identity.Serial = std::stoull(std::string(f.value.raw()));
          } catch (...) {
            return Fail(typeError("identity.serial", "a whole number"));
          }
        } else {
          return Fail(Errorf("explorer.json: unknown or mistyped identity member {}", f.key));
        }
      }
      identity = true;
    }
    if (err) return Fail(err);
  }
  // An identity object without a file ID is refused too, because the file ID is part of the key
  // under which the record is stored.
  if (!identity || d.identity.FileID.empty()) return Fail(Error("explorer.json: a folder record lacks its identity"));
  return d;
}

// The folder's identity, ErrNotFound when nothing is there; a folder behind a link is refused.
Result<fs::Identity> folderIdentity(fs::FS& fsys, const std::string& path) {
  auto in = fsys.Inspect(path);
  if (!in) return Fail(in.error());
  if (in->Mode == fs::ModeSymlink) return Fail(Error("label folder is a symbolic link"));
  if (in->Mode != fs::ModeDir) return Fail(Error("label folder is not a folder"));
  return in->Identity;
}

// Volume is left out, as it is in DirectoryKey, so two identities that compare equal here also
// share a key. Change both together.
bool sameIdentity(const fs::Identity& a, const fs::Identity& b) { return a.Serial == b.Serial && a.FileID == b.FileID; }

// What the ledger asks of one folder. `labels` and `items` are filled together in Sync and hold
// the same item names.
struct Wanted {
  std::string path;
  fs::Identity identity;
  std::map<std::string, Time> labels;  // item name -> burial time
  std::map<std::string, fs::Identity> items;  // item name -> identity in the ledger
  std::optional<project::Project> project;    // the Git work tree holding the folder
};

struct Projection {
  // Keyed by DirectoryKey like the loaded records, so a folder is matched by identity even after
  // it has moved to another path.
  std::map<std::string, Wanted> byKey;
};

}  // namespace

// Serial 42 with file ID "7f" gives "42:7f". The serial is a number, so the first colon ends it
// and different pairs cannot produce the same key.
std::string DirectoryKey(const fs::Identity& id) { return fmt::format("{}:{}", id.Serial, id.FileID); }

// Counts of 1 or less give 10 minutes, then 30 minutes, 2 hours and 6 hours; from the fifth
// failure on it stays at 24 hours. inPermissionBackoff relies on that maximum, so a longer delay
// here needs its limit raised as well.
Duration backoffDelay(int64_t n) {
  using namespace std::chrono;
  if (n <= 1) return minutes(10);
  if (n == 2) return minutes(30);
  if (n == 3) return hours(2);
  if (n == 4) return hours(6);
  return hours(24);
}

// Looks for fragments anywhere in the text, so "Access is denied." matches after lowering. A new
// fragment must have its ASCII letters in lower case or it can never match.
bool isPermissionErrorText(std::string_view text) {
  const std::string t = lower(text);
  for (std::string_view needle : {"access is denied", "permission denied", "may not be assigned as the owner",
                                  "security id", "拒绝访问", "所有者", "权限不足"}) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// System codes and the platform's own test come first; the message text is the last resort, for
// errors that carry no usable code. No error gives false.
bool isPermissionError(const Error& err) {
  if (!err) return false;
  for (int code : {5, 1307, 1314, 1300}) {
    if (platform::HasSystemCode(err, code)) return true;
  }
  if (platform::IsPermissionDenied(err)) return true;
  return isPermissionErrorText(err.Message());
}

void Directory::recordPermissionFailure(const std::string& current, const Error& err, Time now,
                                        std::optional<bool> ownedNow) {
  permissionError = err.Message();
  ++failureCount;
  lastFailureAt = now;
  // The caller's answer about labels in the folder outranks the record's own flag. With an unknown
  // path the earlier value of noOwnedLabels stays.
  if (!current.empty()) noOwnedLabels = !ownedNow.value_or(owned);
  // Only a folder without a mark is put on hold; one that still carries a mark is tried at each
  // synchronisation so the mark can be updated or removed. Clearing `candidate` lets a folder that
  // was never marked be saved, since otherwise its failure count would be lost between runs.
  if (noOwnedLabels) {
    candidate = false;
    nextRetryAt = now + backoffDelay(failureCount);
  }
}

// With a third failure at 12:00 and no mark, the next try is due at 14:00: at 13:00 this returns
// true, at 14:00 false.
bool Directory::inPermissionBackoff(Time now) const {
  if (permissionError.empty() || !noOwnedLabels || IsZero(nextRetryAt)) return false;
  // The clock has been set back to before the failure, so the stored times are no guide and the
  // folder is tried again.
  if (!IsZero(lastFailureAt) && now < lastFailureAt) return false;
  // No delay exceeds 24 hours, so a retry time further away than that is not believed and cannot
  // block the folder for long.
  if (nextRetryAt - now > std::chrono::hours(24)) return false;
  return now < nextRetryAt;
}

void Directory::clearPermissionFailure() {
  permissionError.clear();
  failureCount = 0;
  lastFailureAt = Time{};
  nextRetryAt = Time{};
  noOwnedLabels = false;
}

std::string encodeDirectories(const std::map<std::string, Directory>& records) {
  jsonio::Writer w;
  w.BeginObject();
  for (const auto& [key, d] : records) {
    if (d.candidate) continue;
    w.Key(key);
    w.BeginObject();
    if (!d.tag.empty()) {
      w.Key("tag");
      w.String(d.tag);
    }
    if (!d.previousTag.empty()) {
      w.Key("previousTag");
      w.String(d.previousTag);
    }
    w.Key("path");
    w.String(d.path);
    w.Key("identity");
    writeIdentity(w, d.identity);
    if (!d.permissionError.empty()) {
      w.Key("permissionError");
      w.String(d.permissionError);
    }
    if (d.failureCount != 0) {
      w.Key("failureCount");
      w.Int(d.failureCount);
    }
    w.Key("lastFailureAt");
    w.Time(d.lastFailureAt);
    w.Key("nextRetryAt");
    w.Time(d.nextRetryAt);
    if (d.noOwnedLabels) {
      w.Key("noOwnedLabels");
      w.Bool(true);
    }
    // `before` and `written` have a meaning only while the folder is marked, so they are stored
    // only then. Null for `before` means the attribute was absent, and unmarking then removes it
    // instead of writing an empty list.
    if (d.owned) {
      w.Key("owned");
      w.Bool(true);
      w.Key("before");
      if (d.before) {
        writeEmblems(w, *d.before);
      } else {
        w.Null();
      }
      w.Key("written");
      writeEmblems(w, d.written);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<std::map<std::string, Directory>> loadDirectories(const std::string& path) {
  std::map<std::string, Directory> out;
  auto bytes = fileio::ReadSharedIfPresent(path, kMaxRecordFile);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return out;
  auto doc = jsonio::Parse(**bytes);
  if (!doc) return Fail(Wrapf(doc.error(), "parse {}", path));
  if (doc->type() != jsonio::Type::kObject) return Fail(Errorf("{}: not a JSON object", path));
  for (const jsonio::Member& m : doc->members()) {
    auto d = decodeDirectory(m.value);
    if (!d) return Fail(Wrapf(d.error(), "{}", path));
    // The key is rebuilt from the identity and the member name in the file is not used. If two
    // members have the same identity, the later one replaces the earlier.
    out[DirectoryKey(d->identity)] = std::move(*d);
  }
  return out;
}

// The rename puts a fully written file in place, so a reader does not meet a half-written one. The
// temporary name is fixed, so two writers must not run at once; Sync calls this while holding its
// lock.
Error saveDirectories(const std::string& path, const std::map<std::string, Directory>& records) {
  const std::string tmp = path + ".tmp";
  if (Error err = fileio::WriteDurably(tmp, encodeDirectories(records))) return err;
  std::error_code ec;
  stdfs::rename(tmp, path, ec);
  if (ec) return Errorf("rename {}: {}", tmp, ec.message());
  return Error();
}

Result<std::vector<std::string>> CleanupTargets(const std::string& dataDir) {
  auto records = loadDirectories(pathutil::Join({dataDir, std::string(kRecordFile)}));
  if (!records) return Fail(records.error());
  // Records are keyed by identity, so two of them can name the same path, for instance after a
  // folder was replaced by another; the set merges them.
  std::set<std::string> paths;
  for (const auto& [key, d] : *records) paths.insert(d.path);
  return std::vector<std::string>(paths.begin(), paths.end());
}

// The line "  metadata::emblems: [a, b]" loses its prefix and brackets, and "a, b" is cut at ", "
// into a and b. "[]" gives an empty list, which is not the same as the absent value returned when
// no such line is found.
Emblems parseGioEmblems(std::string_view output) {
  constexpr std::string_view kAttr = "  metadata::emblems: ";
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(kAttr)) {
      std::string_view v = line.substr(kAttr.size());
      if (v.starts_with("[") && v.ends_with("]")) v = v.substr(1, v.size() - 2);
      std::vector<std::string> list;
      while (!v.empty()) {
        size_t comma = v.find(", ");
        list.emplace_back(v.substr(0, comma));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 2);
      }
      return list;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

namespace {

// What the folder's emblems must become. The mark of the record is the system's only while the
// emblems are still exactly those written; a folder whose mark someone took away is unmarked.
Result<std::pair<Emblems, Directory>> planFolder(const Directory& record, const Emblems& current, bool wanted) {
  // Say the emblems are [a]. When a mark is wanted, `before` becomes [a] and `written` becomes [a,
  // emblem-important]. When it is no longer wanted and the folder still shows exactly `written`,
  // the result is [a] again.
  Directory next = record;
  const auto has = [](const Emblems& e) {
    return e && std::find(e->begin(), e->end(), kEmblem) != e->end();
  };
  if (next.owned) {
    // The mark is gone, so the folder counts as unmarked and its present emblems become the new
    // `before`. If it is still wanted, the mark is added again on top of them.
    if (!has(current)) {
      next.owned = false;
    } else if (!current || *current != next.written) {
      // The mark is there but the list differs, for example because another emblem was added.
      // Restoring `before` would lose that change, so neither marking nor unmarking goes ahead.
      return Fail(Error("owned folder emblem changed; leaving the folder's emblems untouched"));
    }
  }
  if (!next.owned) {
    next.before = current;
    next.written.clear();
  }
  Emblems after = next.before;
  if (wanted) {
    std::vector<std::string> list = next.before.value_or(std::vector<std::string>{});
    // If the folder already had this emblem on its own, it is not added twice, and since `before`
    // contains it, unmarking leaves it in place.
    if (std::find(list.begin(), list.end(), kEmblem) == list.end()) list.emplace_back(kEmblem);
    after = list;
    next.owned = true;
    next.written = list;
  } else {
    next.owned = false;
    next.before.reset();
    next.written.clear();
  }
  // An unowned folder without a wish keeps what it has.
  if (!wanted && !record.owned) after = current;
  return std::pair<Emblems, Directory>{after, next};
}

// Brings one folder to its wanted state; a null `wanted` means the mark must go. The key must
// already be in `records`, because Sync is iterating over that map and passes a reference to one
// of its keys.
Error reconcile(const lifecycle::Service& s, const SyncOptions& o, const std::string& recordPath,
                std::map<std::string, Directory>& records, const std::string& key, const std::string& path,
                const Wanted* wanted) {
  Directory& record = records[key];
  // Labels kept in the folder replace the emblem path entirely: when a plan function is set, the
  // emblem store is not touched and may be empty. The plan changes nothing yet; the returned step
  // does, after the record has been saved.
  if (o.inFolder.plan) {
    static const std::map<std::string, Time> kNone;
    static const std::map<std::string, fs::Identity> kNoItems;
    auto commit = o.inFolder.plan(path, record.identity, wanted ? wanted->labels : kNone,
                                  wanted ? wanted->items : kNoItems, o.language);
    if (!commit) return commit.error();
    // desktop.ini in a work tree stays out of Git.
    if (wanted && wanted->project) {
      if (Error err = wanted->project->ExcludeExplorerLabels()) return err;
    }
    // Recorded before the file is touched, so a folder whose commit fails half-way is known to
    // the next synchronisation and to the clean-up.
    if (record.candidate) {
      record.candidate = false;
      if (Error err = saveDirectories(recordPath, records)) {
        // Back to candidate, so the final save in Sync does not list a folder that was never
        // touched.
        record.candidate = true;
        return err;
      }
    }
    return (*commit)();
  }
  auto id = folderIdentity(*s.FS, path);
  if (!id) return id.error();
  // The path may have come to name another folder since the record was made, and that folder must
  // not receive this one's emblems.
  if (!sameIdentity(*id, record.identity)) return Error("explorer directory changed before planning");
  if (wanted) {
    // Each labelled item must still be found in the folder. If one has disappeared since the
    // ledger was read, the folder fails now and is worked out afresh at the next synchronisation.
    for (const auto& [name, when] : wanted->labels) {
      (void)when;
      auto child = s.FS->Identify(pathutil::Join({path, name}));
      if (!child) return Wrapf(child.error(), "explorer child {}", name);
    }
  }
  auto current = o.emblems.read(path);
  if (!current) return current.error();
  auto planned = planFolder(record, *current, wanted != nullptr);
  if (!planned) return planned.error();
  // When the emblems already are as planned, there is no early save and no write; the updated
  // record reaches the file with the final save in Sync.
  const bool write = planned->first != *current;
  // Checked before the record claims a mark, so a folder that cannot be written fails with its old
  // record intact. Removing a mark skips this check and relies on the write itself to report an
  // error.
  if (write && wanted) {
    if (Error err = platform::CheckWritable(path)) return err;
  }
  Directory next = planned->second;
  next.candidate = false;
  // Recorded before the emblems change, so a folder is never lost from the record.
  const Directory kept = record;
  // The save takes the whole map, so the new state has to be in it first. `kept` is what the
  // failure paths below put back.
  record = next;
  if (write) {
    if (Error err = saveDirectories(recordPath, records)) {
      record = kept;
      return err;
    }
    // Read again because the save took time in which someone may have changed the emblems; writing
    // the old plan would overwrite that change. The restored record replaces the one just saved
    // when Sync writes the file at its end.
    auto again = o.emblems.read(path);
    if (!again) return again.error();
    if (*again != *current) {
      record = kept;
      return Error("folder emblems changed since planning");
    }
    if (Error err = o.emblems.write(path, planned->first)) {
      record = kept;
      return err;
    }
  }
  return Error();
}

}  // namespace

// Errors met while collecting the wanted folders end the run before any folder is changed. From
// the reconcile loop on, an error is noted and the next folder follows.
Error Sync(const lifecycle::Service& s, const SyncOptions& o) {
  if (!s.FS) return Error("explorer sync needs the file system");
  const std::string& home = s.Store.Home;
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return Errorf("create {}: {}", home, ec.message());
  // Does not wait for another holder but returns ErrBusy, leaving the work to a later call. The
  // records are loaded after this point so that no other synchronisation can change them in
  // between.
  auto lock = s.Store.TryLock(kLockFile);
  if (!lock) return lock.error();
  if (!lock->acquired) return ErrBusy;
  // Releases the lock on each way out of the function, including the many early error returns.
  struct Unlock {
    fileio::TryLock& l;
    ~Unlock() {
      if (l.release) l.release();
    }
  } unlock{*lock};

  const std::string recordPath = pathutil::Join({home, std::string(kRecordFile)});
  auto records = loadDirectories(recordPath);
  if (!records) return records.error();
  auto state = s.Store.ReadSnapshot();
  if (!state) return state.error();

  Projection projection;
  // When labels are disabled the projection stays empty, so each recorded folder counts as
  // unwanted and the loop below takes its mark away.
  if (o.enabled) {
    std::vector<std::string> scope;
    for (const std::string& f : o.folders) {
      auto abs = pathutil::Abs(f);
      if (!abs) return abs.error();
      auto real = s.FS->Resolve(*abs);
      if (!real) return real.error();
      scope.push_back(pathutil::Clean(*real));
    }
    std::map<std::string, bool> inGitProject;  // folder -> inside a work tree
    std::map<std::string, project::Project> projects;
    std::map<std::string, fs::Identity> folders;  // each folder examined once
    for (const ledger::Item& item : state->Items) {
      if (!item.IsFile() || !item.Identity) continue;
      auto id = s.FS->Identify(item.Path);
      if (!id) {
        // A ledger item whose file is gone gives no label; any other error ends the run, since a
        // folder might otherwise be taken for unwanted and lose its mark.
        if (Is(id.error(), fs::ErrNotFound)) continue;
        return id.error();
      }
      // Another file now has the tracked file's path, so the ledger entry says nothing about it.
      if (!sameIdentity(*id, *item.Identity)) continue;
      if (Error err = s.Guard.CheckContext(s.Store.Context(), item.Path, true)) {
        // A path the guard refuses is passed over; other guard errors end the run.
        if (As<guard::RefusedError>(err)) continue;
        return err;
      }
      const std::string folder = pathutil::Dir(item.Path);
      const std::string name = pathutil::Base(item.Path);
      if (pathutil::IsExplorerMetadata(name)) continue;
      bool inScope = o.everywhere || item.WatchID != 0 || item.Source == "watch";
      if (!inScope) {
        // Climbs from the item's folder to the root, where Dir returns its argument. With
        // /home/u/Downloads in scope, /home/u/Downloads/a/b matches on the third comparison, while
        // /home/u/Downloads2 does not match because whole paths are compared.
        for (std::string f = folder; !inScope;) {
          inScope = std::find(scope.begin(), scope.end(), f) != scope.end();
          const std::string up = pathutil::Dir(f);
          if (up == f) break;
          f = up;
        }
      }
      if (!inScope) continue;
      std::optional<project::Project> work;
      // The work tree is looked up only when it matters: to leave out folders in Git, or to give
      // reconcile the project in which to exclude the label file. The answer is cached per folder,
      // including "not in a work tree".
      if (!o.inGit || o.inFolder.plan) {
        auto cached = inGitProject.find(folder);
        if (cached == inGitProject.end()) {
          auto found = project::FindContext(s.Store.Context(), folder);
          if (!found) return found.error();
          cached = inGitProject.emplace(folder, found->found).first;
          if (found->found) projects.emplace(folder, found->Project);
        }
        if (cached->second) {
          if (!o.inGit) continue;
          work = projects.at(folder);
        }
      }
      auto known = folders.find(folder);
      if (known == folders.end()) {
        auto fid = folderIdentity(*s.FS, folder);
        if (!fid) return Wrapf(fid.error(), "{}", folder);
        known = folders.emplace(folder, *fid).first;
      }
      Wanted& w = projection.byKey[DirectoryKey(known->second)];
      if (w.path.empty()) {
        w.path = folder;
        w.identity = known->second;
      } else if (w.path != folder) {
        // Two different paths gave the same folder identity, for instance because the folder was
        // moved during the scan. One record cannot stand for both, so the run stops.
        return Error("explorer directory changed during authorization");
      }
      w.labels[name] = item.ExpiresAt;
      w.items[name] = *item.Identity;
      w.project = work;
    }
  }
  for (const auto& [key, w] : projection.byKey) {
    // A folder already on record keeps its saved emblems, failure state and first recorded path.
    if (records->count(key)) continue;
    Directory d;
    d.path = w.path;
    d.identity = w.identity;
    // As a candidate it stays out of the file until reconcile is about to mark it or a permission
    // failure has to be remembered.
    d.candidate = true;
    (*records)[key] = std::move(d);
  }

  const Time now = o.now ? o.now() : lifecycle::now(s);
  std::vector<Error> errs;
  std::vector<std::string> forget;
  for (auto& [key, record] : *records) {
    const auto want = projection.byKey.find(key);
    const Wanted* wanted = want == projection.byKey.end() ? nullptr : &want->second;
    // A wanted folder is reached through the path just found, which may differ from the recorded
    // one after a move. For an unwanted folder the recorded path is all there is.
    std::string current = wanted ? wanted->path : record.path;
    if (!wanted) {
      // The folder is gone from its recorded path when nothing is there or something else is (a
      // link, a file, another folder): it is forgotten, and nothing is written through what
      // stands there now.
      auto in = s.FS->Inspect(current);
      // Other inspection errors are not proof that the folder is gone, so they fall through to
      // reconcile and the record is kept.
      if (!in && Is(in.error(), fs::ErrNotFound)) {
        forget.push_back(key);
        continue;
      }
      if (in && (in->Mode != fs::ModeDir || !sameIdentity(in->Identity, record.identity))) {
        forget.push_back(key);
        continue;
      }
    }
    // A folder on hold is skipped without an error, and its record stays even if it is no longer
    // wanted.
    if (record.inPermissionBackoff(now)) continue;
    Error err = reconcile(s, o, recordPath, *records, key, current, wanted);
    Directory& r = (*records)[key];
    if (err) {
      if (isPermissionError(err)) {
        // Left empty when no in-folder check exists; recordPermissionFailure then goes by the
        // record's own `owned`.
        std::optional<bool> owned;
        if (o.inFolder.hasOwned) owned = o.inFolder.hasOwned(current);
        r.recordPermissionFailure(current, err, now, owned);
      }
      errs.push_back(Errorf("{}: {}", r.path, err.Message()));
      continue;
    }
    // One success resets the failure count, so a later failure starts again at 10 minutes.
    r.clearPermissionFailure();
    if (!wanted) forget.push_back(key);
  }
  // Erased after the loop, because erasing the current entry inside it would invalidate the
  // iterator.
  for (const std::string& key : forget) records->erase(key);
  // Saved even when some folders failed, so that their failure times and the successes of the
  // others are kept.
  if (Error err = saveDirectories(recordPath, *records)) errs.push_back(err);
  return Join(std::move(errs));
}

Error SyncWithProcess(const lifecycle::Service& service, bool enabled, bool inGit, bool everywhere,
                      const std::vector<std::string>& folders, const std::string& language) {
  SyncOptions o;
  o.enabled = enabled;
  o.inGit = inGit;
  o.everywhere = everywhere;
  o.folders = folders;
  o.language = language;
  o.inFolder = platform::InFolderLabels();
  // Sync uses the emblem store only without an in-folder plan, so it is built only in that case.
  // `now` stays unset, which makes Sync take the time from the service.
  if (!o.inFolder.plan) o.emblems = GioEmblems(procrun::ProcessEnv());
  return Sync(service, o);
}

}  // namespace yeld::shellint::labels
