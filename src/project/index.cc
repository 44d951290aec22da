/*
 * Answers which paths Git tracks and returns, with the answer, stamps of the files it depends on,
 * so that a caller can later test cheaply whether it still holds. ObserveIndex asks Git where its
 * folders and index are and stamps those routes and the configuration files. Each query checks
 * these stamps, scans the index if it has changed, runs Git, and then checks that nothing moved
 * meanwhile. ErrGitIndexChanged reports such a move; ErrGitMetadataStale means that stamps cannot
 * vouch for an answer in this repository state.
 */
#include "project/index.h"

#include <algorithm>

#include "hashing/sha256.h"
#include "procrun/procrun.h"
#include "unicode/fold.h"
#include "userdirs/paths.h"

namespace yeld::project {

constinit const Error::Sentinel kErrGitMetadataStale("Git metadata requires a fresh query");
const Error ErrGitMetadataStale(kErrGitMetadataStale);
constinit const Error::Sentinel kErrGitIndexChanged("Git index changed during verification; retry");
const Error ErrGitIndexChanged(kErrGitIndexChanged);

namespace {

using userdirs::JoinPath;

Result<IndexFile> Stamp(const std::string& path, bool absent_ok) {
  auto stamp = hostfs::ReadMetadata(path);
  if (!stamp) {
    // Absence is recorded as a state of its own, so a file that appears later shows up as a
    // change.
    if (absent_ok && Is(stamp.error(), fs::ErrNotFound)) return IndexFile{path, {}, true};
    return Fail(stamp.error());
  }
  // A folder's size and time change whenever an entry comes or goes, as with Git's lock files, so
  // only its identity is kept.
  if (stamp->Directory) {
    stamp->Size = 0;
    stamp->Modified = 0;
  }
  return IndexFile{path, *stamp, false};
}

// Stamps each file again and stops at the first difference. A file that has vanished is a
// difference, not an error; an empty list counts as the same.
Result<bool> SameFiles(const Context& ctx, const std::vector<IndexFile>& files) {
  for (const auto& f : files) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto now = Stamp(f.path, true);
    if (!now) return Fail(now.error());
    if (!(*now == f)) return false;
  }
  return true;
}

// Drops one final newline, so "a\nb\n" gives "a" and "b". Empty output still gives one empty line,
// which callers must allow for.
std::vector<std::string> Lines(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  std::vector<std::string> lines;
  size_t i = 0;
  while (i <= out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string_view::npos) j = out.size();
    std::string line(out.substr(i, j - i));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    i = j + 1;
  }
  return lines;
}

// The exit status of a failed git call, or -1.
int ExitCode(const Error& err, std::string* stderr_text) {
  // Failures that are not an exit status, such as a program that could not be started, give -1 and
  // leave stderr_text untouched.
  const procrun::ExitError* exit = As<procrun::ExitError>(err);
  if (!exit) return -1;
  if (stderr_text) *stderr_text = exit->stderr_text;
  return exit->code;
}

// The settings every git call of the system sets on its own command line.
bool OwnCommandLineKey(std::string_view key) {
  std::string lower;
  for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The options are read in pairs, and the second of each has the form name=value; only the name
  // is compared, without regard to ASCII case.
  for (size_t i = 0; i + 1 < SafetyOptions().size(); i += 2) {
    std::string option = SafetyOptions()[i + 1];
    std::string name = option.substr(0, option.find('='));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lower) return true;
  }
  return false;
}

// Checks that each setting Git reports comes from a file in kept or from our own command line. A
// setting from elsewhere could change unseen, so it makes the metadata stale.
Error CheckConfigOrigins(const Project& project, std::string_view reply,
                         const std::vector<IndexFile>& kept) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= reply.size()) {
    size_t j = reply.find('\0', i);
    if (j == std::string_view::npos) j = reply.size();
    parts.emplace_back(reply.substr(i, j - i));
    i = j + 1;
  }
  // The reply is origin, null, key, null, and so on. One entry splits into three parts with the
  // last one empty, so an even count or a non-empty tail means a broken reply. An empty reply
  // passes as no settings.
  if (parts.size() % 2 == 0 || !parts.back().empty())
    return Error("unexpected Git configuration origin reply");
  for (size_t k = 0; k + 1 < parts.size(); k += 2) {
    const std::string& origin = parts[k];
    std::string key = parts[k + 1];
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An include can bring in further files, or depend on a condition such as the branch, which
    // the stamps do not cover.
    if (lower.starts_with("include.") || lower.starts_with("includeif.")) return ErrGitMetadataStale;
    if (origin == "command line:" && OwnCommandLineKey(key)) continue;
    if (!origin.starts_with("file:")) return ErrGitMetadataStale;
    std::string path = origin.substr(5);
    // Git may print a path relative to the folder it ran in, such as "file:.git/config".
    if (!userdirs::IsAbsPath(path)) path = JoinPath(project.Root, path);
    auto abs = userdirs::AbsPath(path);
    if (!abs) return abs.error();
    bool known = std::any_of(kept.begin(), kept.end(), [&](const IndexFile& f) { return f.path == *abs; });
    if (!known) return ErrGitMetadataStale;
  }
  return {};
}

Result<std::vector<IndexFile>> IndexConfiguration(const Context& ctx, const Project& project,
                                                  const std::string& gitdir,
                                                  const std::string& common) {
  // Candidates need not exist: a missing one is kept as absent, so creating it later counts as a
  // change.
  std::vector<std::string> candidates = {JoinPath(common, "config"), JoinPath(gitdir, "config.worktree"),
                                         JoinPath(gitdir, "HEAD")};
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    auto out = project.Git(ctx, {"var", name});
    if (!out) {
      std::string err_text;
      int code = ExitCode(out.error(), &err_text);
      // Git that does not know the name answers 1 with nothing on standard error; Git 2.39
      // answers 129 with its usage.
      if ((code == 1 && err_text.empty()) || code == 129) continue;
      return Fail(out.error());
    }
    for (auto& line : Lines(*out)) {
      if (line.empty() || line == "/dev/null") continue;
      candidates.push_back(line);
    }
  }
  std::vector<IndexFile> kept;
  for (const auto& c : candidates) {
    auto abs = userdirs::AbsPath(c);
    if (!abs) return Fail(abs.error());
    // The same file can be named twice; one stamp is enough.
    if (std::any_of(kept.begin(), kept.end(), [&](const IndexFile& f) { return f.path == *abs; })) continue;
    auto stamp = Stamp(*abs, true);
    if (!stamp) return Fail(stamp.error());
    kept.push_back(*stamp);
  }
  auto origins = project.Git(ctx, {"config", "--list", "--name-only", "--show-origin", "--null", "--includes"});
  if (!origins) return Fail(origins.error());
  if (Error e = CheckConfigOrigins(project, *origins, kept)) return Fail(e);
  // The files were stamped before Git listed the settings, so an edit between the two steps is
  // caught here.
  auto same = SameFiles(ctx, kept);
  if (!same) return Fail(same.error());
  if (!*same) return Fail(ErrGitIndexChanged);
  return kept;
}

// Matches the text before the first dot: "sharedindex.12ab" passes, while "sharedindex" without a
// dot does not.
bool IsSharedIndexName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view head = name.substr(0, dot);
  return userdirs::NamesIgnoreCase() ? unicode::EqualFold(head, "sharedindex") : head == "sharedindex";
}

struct Shared {
  IndexFile file;
  std::string digest;
};

Result<std::vector<IndexFile>> SharedFiles(const Context& ctx, const std::string& gitdir,
                                           const std::string& index) {
  std::vector<std::string> dirs = {gitdir};
  std::string index_dir = userdirs::ParentPath(index);
  // The index can lie outside the Git folder; if it does not, listing the folder twice would give
  // duplicates.
  if (index_dir != gitdir) dirs.push_back(index_dir);
  std::vector<IndexFile> out;
  for (const auto& dir : dirs) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto names = hostfs::ListNames(dir);
    if (!names) return Fail(names.error());
    // Folder order is not fixed, and Query compares two of these lists position by position.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (!IsSharedIndexName(name)) continue;
      std::string path = JoinPath(dir, name);
      if (Error e = userdirs::CheckUnchanged(path)) return Fail(e);
      auto stamp = Stamp(path, false);
      if (!stamp) return Fail(stamp.error());
      out.push_back(*stamp);
    }
  }
  return out;
}

}  // namespace

Result<std::string> IndexDigest(const Context& ctx, const std::string& path) {
  if (ctx.Done()) return Fail(ctx.Err());
  hashing::Sha256 hash;
  std::string carry;
  bool sparse = false;
  // Hashes the file and looks for "sdir", the mark of a sparse index, in the same pass. The bytes
  // count wherever they occur, so a tracked path that contains them has the same effect.
  Error err = hostfs::ReadChunks(path, [&](std::string_view chunk) -> Error {
    if (ctx.Done()) return ctx.Err();
    std::string window = carry + std::string(chunk);
    if (window.find("sdir") != std::string::npos) {
      sparse = true;
      return ErrGitMetadataStale;
    }
    hash.Update(chunk);
    // The last three bytes go in front of the next chunk, so a mark split as "sd" and "ir" is
    // still found. Only the chunk is hashed, as the carried bytes already were.
    carry = window.substr(window.size() > 3 ? window.size() - 3 : 0);
    return {};
  });
  if (sparse) return Fail(ErrGitMetadataStale);
  if (err) {
    // Cancellation passes through unwrapped; other failures are given the context of the read.
    if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return Fail(err);
    return Fail(Wrap(err, "read Git index"));
  }
  return hashing::HexDigest(hash.Finish());
}

Result<IndexObserver> ObserveIndex(const Context& ctx, const Project& project) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string dotgit = JoinPath(project.Root, ".git");
  // Stamped before Git is asked and compared again at the end, so a .git replaced in between is
  // noticed.
  auto dotgit_stamp = Stamp(dotgit, false);
  if (!dotgit_stamp) return Fail(dotgit_stamp.error());
  auto reply = project.Git(ctx, {"rev-parse", "--path-format=absolute", "--absolute-git-dir",
                                 "--git-path", "index", "--git-common-dir"});
  if (!reply) return Fail(reply.error());
  auto lines = Lines(*reply);
  // One line for each path asked for, in that order: Git folder, index, common folder. A path
  // containing a newline would also fail here.
  if (lines.size() != 3) return Fail(Error("unexpected Git index path reply"));
  std::vector<std::string> abs;
  for (const auto& l : lines) {
    auto a = userdirs::AbsPath(l);
    if (!a) return Fail(a.error());
    abs.push_back(*a);
  }
  IndexObserver obs;
  obs.project_ = project;
  obs.gitdir_ = abs[0];
  obs.index_ = abs[1];
  auto gitdir_stamp = Stamp(obs.gitdir_, false);
  if (!gitdir_stamp) return Fail(gitdir_stamp.error());
  auto commondir = Stamp(JoinPath(obs.gitdir_, "commondir"), true);
  if (!commondir) return Fail(commondir.error());
  obs.routes_.push_back(*dotgit_stamp);
  // In an ordinary repository .git is the Git folder itself; in a linked working tree .git is a
  // file that points elsewhere, and both need a stamp.
  if (obs.gitdir_ != dotgit) obs.routes_.push_back(*gitdir_stamp);
  obs.routes_.push_back(*commondir);
  auto config = IndexConfiguration(ctx, project, obs.gitdir_, abs[2]);
  if (!config) return Fail(config.error());
  obs.config_ = std::move(*config);
  auto same = SameFiles(ctx, obs.routes_);
  if (!same) return Fail(same.error());
  if (!*same) return Fail(ErrGitIndexChanged);
  return obs;
}

Result<IndexObserver::Answer> IndexObserver::TrackedSnapshot(const Context& ctx,
                                                             const std::vector<std::string>& paths) {
  return Query(ctx, paths, false);
}

Result<IndexObserver::Answer> IndexObserver::TrackedRealSnapshot(const Context& ctx,
                                                                 const std::vector<std::string>& paths) {
  return Query(ctx, paths, true);
}

Result<IndexObserver::Answer> IndexObserver::Query(const Context& ctx,
                                                   const std::vector<std::string>& paths,
                                                   bool long_form) {
  // Nothing in Query clears this mark, so once it is set each later query fails at once and the
  // caller needs a new observer.
  if (uncached_) return Fail(ErrGitMetadataStale);
  auto config_same = SameFiles(ctx, config_);
  if (!config_same) return Fail(config_same.error());
  if (!*config_same) {
    uncached_ = true;
    return Fail(ErrGitMetadataStale);
  }
  auto routes_same = SameFiles(ctx, routes_);
  if (!routes_same) return Fail(routes_same.error());
  if (!*routes_same) {
    // The repository now leads elsewhere, so everything is observed again and replaces this
    // object, including format_; the index is then scanned afresh.
    auto fresh = ObserveIndex(ctx, project_);
    if (!fresh) return Fail(fresh.error());
    *this = std::move(*fresh);
  }
  auto index = Stamp(index_, true);
  if (!index) return Fail(index.error());
  // The digest itself is not used: the scan matters for the sparse mark. An index whose stamp
  // equals the last one that passed is not read again.
  if (!index->absent && !(*index == format_)) {
    auto digest = IndexDigest(ctx, index_);
    if (!digest) {
      if (Is(digest.error(), ErrGitMetadataStale)) uncached_ = true;
      return Fail(digest.error());
    }
  }
  IndexSnapshot snap;
  snap.files = routes_;
  snap.files.insert(snap.files.end(), config_.begin(), config_.end());

  auto shared = SharedFiles(ctx, gitdir_, index_);
  if (!shared) return Fail(shared.error());
  // Each shared file is hashed before and after the Git call, so the limit bounds that work: eight
  // are accepted, nine end caching for this observer.
  if (shared->size() > 8) {
    uncached_ = true;
    return Fail(ErrGitMetadataStale);
  }
  std::vector<std::string> digests;
  for (const auto& f : *shared) {
    auto d = IndexDigest(ctx, f.path);
    if (!d) return Fail(d.error());
    digests.push_back(*d);
  }
  auto [flags, err] = project_.TrackedBatchContext(ctx, paths, long_form);
  if (err) return Fail(err);
  auto again = SharedFiles(ctx, gitdir_, index_);
  if (!again) return Fail(again.error());
  if (again->size() != shared->size()) return Fail(ErrGitIndexChanged);
  for (size_t i = 0; i < again->size(); ++i) {
    const IndexFile &a = (*again)[i], &b = (*shared)[i];
    // The modification time is left out because Git may refresh it on a shared index it merely
    // uses; the digest below shows whether the content changed.
    if (a.path != b.path || a.stamp.Serial != b.stamp.Serial || a.stamp.FileID != b.stamp.FileID ||
        a.stamp.Size != b.stamp.Size)
      return Fail(ErrGitIndexChanged);
    auto d = IndexDigest(ctx, a.path);
    if (!d) return Fail(d.error());
    if (*d != digests[i]) return Fail(ErrGitIndexChanged);
  }
  // The later stamps are kept, since a time refreshed during the Git call would make the earlier
  // ones fail the next check.
  snap.files.insert(snap.files.end(), again->begin(), again->end());
  snap.files.push_back(*index);
  // The index was stamped before Git ran, so a write to it during the call is found here and the
  // answer is dropped.
  auto same = SameFiles(ctx, snap.files);
  if (!same) return Fail(same.error());
  if (!*same) return Fail(ErrGitIndexChanged);
  // Set only after all checks have passed, so a failed query never lets the next one skip the
  // scan.
  format_ = *index;
  return Answer{std::move(flags), std::move(snap)};
}

// Compares stamps only, without running Git or hashing. False means that some file has changed,
// appeared or vanished since the answer.
Result<bool> IndexSnapshot::Current(const Context& ctx) const { return SameFiles(ctx, files); }

}  // namespace yeld::project
