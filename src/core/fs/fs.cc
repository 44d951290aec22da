/*
 * Holds the parts of the fs layer that need no system calls of their own: shared error values,
 * comparison of file identities, the checks before a purge, the texts shown when a move or restore
 * fails, and a bounded folder listing. Identities compare by serial, file ID and a normalised
 * volume name, so different spellings of one volume match. A purge step runs only through
 * WithObject, which asks the plan's Guard for the protected IDs first.
 */
#include "core/fs/fs.h"

#include <algorithm>

namespace yeld::fs {

// constinit builds the sentinels at compile time, so they are ready before any start-up code runs,
// in whatever order files are initialised.
constinit const Error::Sentinel kErrNotFound("not found");
const Error ErrNotFound(kErrNotFound);
constinit const Error::Sentinel kErrUnsafeToRecycle("unsafe to recycle");
const Error ErrUnsafeToRecycle(kErrUnsafeToRecycle);
constinit const Error::Sentinel kErrUnsupported("operation is not supported on this platform");
const Error ErrUnsupported(kErrUnsupported);
constinit const Error::Sentinel kErrAlreadyExists("file already exists");
const Error ErrAlreadyExists(kErrAlreadyExists);

namespace {

// Folding touches ASCII letters only; it does not depend on the locale and leaves the bytes of
// multi-byte UTF-8 characters intact.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(s[i]) != lowerASCII(prefix[i])) return false;
  }
  return true;
}

// This is the base32 alphabet: 0, 1, 8, 9 and lower-case letters are refused.
bool isStageChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

}  // namespace

// Results keep the order of paths, one for each, and a path that fails does not stop the rest.
std::vector<Result<std::string>> FS::RealPaths(const std::vector<std::string>& paths) {
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(RealPath(path));
  return out;
}

Error DirectoryChanges::Moved(const std::string& path) {
  return Wrapf(ErrUnsupported, "follow the watched tree to {}", path);
}

std::string NormalizedVolume(std::string_view volume) {
  std::string v(volume);
  if (!v.empty() && v[0] == '/') return v;
  if (hasPrefixFold(v, R"(\\?\UNC\)")) {
    // The prefix is 8 characters long; the two backslashes put back restore the ordinary share
    // form.
    v = R"(\\)" + v.substr(8);
  } else if (v.starts_with(R"(\\?\)") && v.size() > 5 && v[5] == ':') {
    v.erase(0, 4);
  }
  if (v.size() > 1 && v[1] == ':') {
    v[0] = upperASCII(v[0]);
  } else {
    std::transform(v.begin(), v.end(), v.begin(), lowerASCII);
  }
  return v;
}

Identity Identity::Normalized() const {
  Identity out = *this;
  out.Volume = NormalizedVolume(Volume);
  return out;
}

bool operator==(const Identity& a, const Identity& b) {
  // Only the volume is normalised; one spelt alike on both sides normalises alike, and the
  // others are put in their normal form only to compare, which is rare.
  if (a.Serial != b.Serial || a.FileID != b.FileID) return false;
  // For example, "c:" and "\\?\C:" both normalise to "C:" and so match, provided serial and file
  // ID agree.
  return a.Volume == b.Volume || NormalizedVolume(a.Volume) == NormalizedVolume(b.Volume);
}

Error PurgePlan::WithObject(const std::string& id, bool unverifiable,
                            const std::function<Error()>& step) const {
  // Without a Guard nothing can be known about protection, so the purge is refused and step never
  // runs.
  if (!Guard) {
    return Wrapf(ErrUnsafeToRecycle, "protected or unverifiable grave entry {}", id);
  }
  return Guard([&](const ProtectedIDs& protectedIDs) -> Error {
    // An entry that cannot be verified might be any of the protected ones, so a single protected
    // ID is enough to refuse it; with none protected it may go ahead.
    if (protectedIDs.contains(id) || (unverifiable && !protectedIDs.empty())) {
      return Wrapf(ErrUnsafeToRecycle, "protected or unverifiable grave entry {}", id);
    }
    // step runs inside the Guard's callback, after the check on the same set of IDs. An empty step
    // makes this a check only.
    return step ? step() : Error();
  });
}

// A stage name is the prefix followed by exactly 26 base32 characters, and it must differ from the
// entry's own name.
bool PurgePlan::ValidStage() const {
  std::string_view s = Stage;
  if (!s.starts_with(PurgeStagePrefix)) return false;
  std::string_view rest = s.substr(PurgeStagePrefix.size());
  return rest.size() == 26 && std::all_of(rest.begin(), rest.end(), isStageChar) &&
         Stage != Name;
}

std::string MoveMismatchError::Message() const {
  // Retained decides which story is told: set, the rollback failed and the content lies there;
  // empty, the entry is back at Source. Rollback is read only in the first case.
  if (!Retained.empty()) {
    return fmt::format(
        "identity mismatch; never purge; content retained at {}; rollback to {} failed: {}; "
        "inspect both locations and manually move the retained object to an unused name; see "
        "yeld doctor: {}",
        Retained, Source, Rollback.Message(), Cause.Message());
  }
  return fmt::format(
      "identity mismatch after move; returned to {} without replacement; entry retained for "
      "retry: {}",
      Source, Cause.Message());
}

// Kind must match one of these strings exactly; an unknown or empty one gets the general text at
// the end. Each text says that the item is still in the graveyard, so a new kind should only be
// used where that holds.
std::string RestoreParentError::Message() const {
  const std::string& p = Path;
  if (Kind == "file") {
    return fmt::format(
        "original folder {} is now a file; the item is still in the graveyard; restore the "
        "original directory to its original path or recover manually",
        p);
  }
  if (Kind == "file_windows") {
    return fmt::format(
        "original folder {} is now a file; the item is still in the graveyard, and after that "
        "file is moved or renamed, yeld resurrect can restore it",
        p);
  }
  if (Kind == "link") {
    return fmt::format(
        "the link at {} changed; its current location cannot be verified; the item remains in "
        "the graveyard",
        p);
  }
  if (Kind == "link_file") {
    return fmt::format(
        "a file occupies the original link at {}; the item remains in the graveyard; restore "
        "the original link or recover the item manually",
        p);
  }
  if (Kind == "loop") {
    return fmt::format(
        "cannot resolve {} because its links form a loop; the item remains in the graveyard", p);
  }
  if (Kind == "missing") {
    return fmt::format(
        "cannot resolve {}: no such file or directory (the link target may be missing); the "
        "item remains in the graveyard",
        p);
  }
  if (Kind == "not_directory") {
    return fmt::format(
        "cannot traverse {} because its target is not a directory; the item remains in the "
        "graveyard",
        p);
  }
  if (Kind == "permission") {
    return fmt::format("permission denied inspecting {}; the item remains in the graveyard", p);
  }
  if (Kind == "pinned") {
    return fmt::format(
        "original parent {} no longer names the pinned directory; the item remains in the "
        "graveyard",
        p);
  }
  return fmt::format(
      "original parent {} changed or cannot be verified; the item remains in the graveyard", p);
}

// Reads until there are more than most names or no more come. The list is not cut to most: a
// result longer than that tells the caller the folder holds too many, and it may then lack some
// names.
Result<std::vector<std::string>> ListFolder(FS& fs, const std::string& path, const Identity& id,
                                            std::size_t most) {
  auto dir = fs.OpenBurialDirectory(path, id);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  while (names.size() <= most) {
    const std::size_t before = names.size();
    // The read error is the one reported; the result of closing is dropped here.
    if (Error err = (*dir)->ReadNames(1024, names)) {
      (void)(*dir)->Close();
      return Fail(err);
    }
    // A read that adds no name marks the end of the folder.
    if (names.size() == before) break;
  }
  if (Error err = (*dir)->Close()) return Fail(err);
  // Sorting makes the order independent of how the file system lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace yeld::fs
