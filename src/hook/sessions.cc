/*
 * Keeps small files for each session in one folder under home and answers from them which files a
 * session may have left behind. RecordWrites appends the written paths; CleanupCandidates later
 * reads them back and drops those that are gone, accounted for in the ledger, not provably created
 * since the session's snapshot, or tracked by Git. MarkCleanup stores how far the cleanup question
 * has got, and CleanupState and PendingCleanups read that marker. The file names all derive from
 * the long form of the project path and the session, so each entry point resolves the project
 * first.
 */
#include "hook/sessions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/records.h"
#include "core/ledger/store.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

// The content of a .cleanup file. Project holds the long path, which PendingCleanups compares; the
// states given a meaning here are "pending" and "told".
struct cleanupMarker {
  std::string Project;
  std::string Session;
  std::string State;
};

}  // namespace yeld::hook

namespace yeld::jsonio {

template <>
struct Schema<hook::cleanupMarker> {
  using T = hook::cleanupMarker;
  // These keys are the format on disk: a renamed one no longer matches the markers already
  // written.
  static constexpr auto fields = std::tuple{Field("project", &T::Project),
                                            Field("session", &T::Session),
                                            Field("state", &T::State)};
};

}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

namespace stdfs = std::filesystem;

// A file born slightly before the snapshot's time still counts as new: with a snapshot at
// 10:00:05, births from 10:00:03 on are accepted.
constexpr auto kCreatedSlack = std::chrono::seconds(2);
// Counts the folder itself, so at most 4999 entries below it are looked at; a larger folder is not
// reported as created.
constexpr int kCreatedWalkLimit = 5000;
constexpr std::int64_t kMaxMarker = 1 << 20;

// Goes through u8string because a plain narrow string would be read in the native encoding on
// Windows, not as UTF-8.
stdfs::path fsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string utf8(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The part of the stem that names the project, the hyphen included.
std::string projectPrefix(std::string_view project_long) {
  const std::string stem = registration::SessionStem(project_long, "");
  return stem.substr(0, stem.find('-') + 1);
}

// Whether the key lies strictly inside the folder's key.
bool keyInside(const std::string& key, const std::string& folder) {
  // A common prefix is not enough: "/a/bc" starts with "/a/b" but is not inside it, so the next
  // character must be a separator. A folder that already ends in one, such as "/", needs no
  // further check.
  if (key.size() <= folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
  if (!folder.empty() && pathutil::IsSeparator(folder.back())) return true;
  return pathutil::IsSeparator(key[folder.size()]);
}

std::string sessionFile(const std::string& home, std::string_view project_long,
                        std::string_view session, std::string_view suffix) {
  return pathutil::Join({sessionsDir(home), sessionStem(project_long, session) + std::string(suffix)});
}

// Fails alike for a missing, oversized or malformed marker; the error tells them apart.
yeld::Result<cleanupMarker> readCleanup(const std::string& home, std::string_view project,
                                  std::string_view session) {
  auto project_long = sessionProject(project);
  if (!project_long) return Fail(project_long.error());
  auto text = fileio::ReadShared(sessionFile(home, *project_long, session, ".cleanup"), kMaxMarker);
  if (!text) return Fail(text.error());
  cleanupMarker marker;
  if (Error err = jsonio::Unmarshal(*text, marker)) return Fail(err);
  return marker;
}

}  // namespace

yeld::Result<std::string> sessionProject(std::string_view project) { return pathutil::LongAbs(project); }

std::string sessionsDir(const std::string& home) { return pathutil::Join({home, kSessionsFolder}); }

std::string sessionStem(std::string_view project_long, std::string_view session) {
  return registration::SessionStem(project_long, session);
}

std::string snapshotPath(const std::string& home, std::string_view project_long,
                         std::string_view session) {
  return registration::SnapshotPath(home, project_long, session);
}

namespace {

// Keys of paths (ProjectKey form), asked which of them hold a path or lie inside it. Each
// question costs a lookup per level of the path, not one comparison per key, so checking every
// path of a session against every tracked record stays linear.
class pathKeys {
 public:
  void add(std::string_view path) { keys_.insert(ledger::ProjectKey(path)); }

  // Whether a key is the given key or a folder that holds it.
  bool holds(const std::string& key) const {
    if (keys_.empty()) return false;
    if (keys_.contains(key)) return true;
    // Tries each folder above the key, with and without its separator. For "/a/b" that is "" and
    // "/", then "/a" and "/a/"; the form with the separator is what matches a root such as "/".
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (!pathutil::IsSeparator(key[i])) continue;
      const std::string_view above(key.data(), i);
      if (keys_.contains(above) || keys_.contains(std::string_view(key.data(), i + 1))) return true;
    }
    return false;
  }

  // Whether a key lies strictly inside the given key. Keys are cleaned, so a folder's insides
  // all begin with the folder and one separator of the platform's own.
  bool within(const std::string& key) const {
    if (keys_.empty()) return false;
    std::string prefix = key;
    if (prefix.empty() || !pathutil::IsSeparator(prefix.back())) prefix += pathutil::Separator();
    // Keys with a common prefix are neighbours in the set, so the first key not below the prefix
    // settles it. With "/a-b" and "/a/x" stored and "/a" asked, the search for "/a/" lands on
    // "/a/x".
    const auto it = keys_.lower_bound(prefix);
    return it != keys_.end() && it->starts_with(prefix);
  }

 private:
  std::set<std::string, std::less<>> keys_;
};

// What a session's start recorded, prepared once for the questions about each of its paths.
struct sessionStart {
  std::string project_key;
  pathKeys listed;
};

sessionStart prepareStart(std::string_view project_long, const registration::Snapshot& s) {
  sessionStart out;
  out.project_key = ledger::ProjectKey(project_long);
  // Without a recorded list nothing counts as present at the start, and the place and birth times
  // alone decide.
  if (s.Paths) {
    for (const std::string& listed : *s.Paths) out.listed.add(listed);
  }
  return out;
}

// Answers true only on positive evidence; a missing birth time, an unreadable folder or too many
// entries all give false. The key comparisons come first because they need no access to the disk.
bool createdSince(const sessionStart& start, std::string_view path,
                  const registration::Snapshot& s) {
  if (!s.Git) return false;
  const std::string key = ledger::ProjectKey(path);
  if (!keyInside(key, start.project_key)) return false;
  // Rules out a path that was listed or lies in a listed folder, and also a folder with something
  // listed inside it, since that folder must have existed at the start.
  if (start.listed.holds(key) || start.listed.within(key)) return false;
  const Time earliest = s.At - kCreatedSlack;
  auto bornAfter = [&](const std::string& p) {
    const std::optional<Time> born = platform::birthTime(p);
    return born && *born >= earliest;
  };
  const std::string root(path);
  if (!bornAfter(root)) return false;
  std::error_code ec;
  // The link itself is examined, so a link to a folder ends here like a file and its target is
  // never walked.
  if (!stdfs::is_directory(stdfs::symlink_status(fsPath(root), ec))) return true;
  int visited = 1;
  stdfs::recursive_directory_iterator it(fsPath(root), stdfs::directory_options::none, ec);
  if (ec) return false;
  for (stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || ++visited > kCreatedWalkLimit) return false;
    // A single older entry, such as a file moved into a new folder, disqualifies the whole folder.
    if (!bornAfter(utf8(it->path()))) return false;
  }
  // A failed increment also turns the iterator into the end, so leaving the loop does not prove
  // that the walk was complete.
  return !ec;
}

// The paths a cleanup question leaves out: the project's .yeld folder, tracked files and
// folders, and the file candidates of proposals, with everything inside them.
pathKeys accountedKeys(std::string_view project_long, const ledger::State& state) {
  pathKeys keys;
  keys.add(pathutil::Join({project_long, ".yeld"}));
  for (const ledger::Item& item : state.Items) {
    if (item.IsFile()) keys.add(item.Path);
  }
  for (const ledger::Proposal& p : state.Proposals) {
    for (const ledger::Candidate& c : p.Candidates) {
      if (c.IsFile()) keys.add(c.Path);
    }
  }
  return keys;
}

}  // namespace

bool createdIn(std::string_view project_long, std::string_view path,
               const registration::Snapshot& s) {
  // Prepares the snapshot anew at each call; for many paths prepare it once, as CleanupCandidates
  // does.
  return createdSince(prepareStart(project_long, s), path, s);
}

// Collects the paths by target file first, so each file gets one append with all its lines.
// Observations without a project or session, or whose project does not resolve, are skipped
// without an error.
Error RecordWrites(const std::string& home, const std::vector<ledger::Observation>& observations) {
  std::vector<std::string> order;
  std::map<std::string, std::string> blocks;
  for (const ledger::Observation& o : observations) {
    if (o.Project.empty() || o.Session.empty()) continue;
    auto project_long = sessionProject(o.Project);
    if (!project_long) continue;
    const std::string file = sessionFile(home, *project_long, o.Session, ".writes");
    auto [it, fresh] = blocks.try_emplace(file);
    // The map sorts by name; order keeps the files as they were first met.
    if (fresh) order.push_back(file);
    it->second += o.Path;
    it->second += '\n';
  }
  // Returns before the folder is made, so a call with nothing to record leaves no trace on disk.
  if (order.empty()) return Error();
  if (Error err = registration::MakeSessionsDir(sessionsDir(home))) return err;
  std::vector<Error> errs;
  // A failed append does not keep the other files from being written.
  for (const std::string& file : order) errs.push_back(platform::appendFile(file, blocks[file]));
  return Join(std::move(errs));
}

// Returns the paths in the order first written. Writes are appended without a check for repeats,
// so repeats are removed here.
std::pair<std::vector<std::string>, Error> readLines(const std::string& path) {
  auto text = fileio::ReadShared(path, kMaxWriteRecord);
  if (!text) return {{}, text.error()};
  std::vector<std::string> paths;
  std::set<std::string> seen;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr takes the rest as the last line.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    std::string cleaned = pathutil::Clean(line);
    if (cleaned == ".") continue;
    // Compared by key, so two spellings with the same key count once and the first spelling is
    // kept.
    if (!seen.insert(ledger::ProjectKey(cleaned)).second) continue;
    paths.push_back(std::move(cleaned));
  }
  return {std::move(paths), Error()};
}

bool accounted(std::string_view project_long, std::string_view path, const ledger::State& state) {
  return accountedKeys(project_long, state).holds(ledger::ProjectKey(path));
}

// The tests run from cheap to costly, and Git is asked once, about all the paths that remain. A
// result with files in it has passed every test; where evidence is missing, the path is left out.
yeld::Result<std::vector<CleanupFile>> CleanupCandidates(const std::string& home,
                                                   std::string_view project,
                                                   std::string_view session,
                                                   const cleanupSources& sources) {
  auto project_long = sessionProject(project);
  if (!project_long) return Fail(project_long.error());
  auto [written, read_err] = readLines(sessionFile(home, *project_long, session, ".writes"));
  if (read_err) {
    // No record means no known writes, which is an empty answer; any other read failure is
    // reported.
    if (Is(read_err, fs::ErrNotFound)) return std::vector<CleanupFile>{};
    return Fail(read_err);
  }
  auto snapshot = registration::ReadSnapshot(snapshotPath(home, *project_long, session));
  // Without a readable snapshot of a Git project nothing can be shown to be new, so nothing is
  // offered.
  if (!snapshot || !snapshot->Git) return std::vector<CleanupFile>{};
  auto state = sources.readHot();
  if (!state) return Fail(state.error());
  const pathKeys done = accountedKeys(*project_long, *state);
  const sessionStart start = prepareStart(*project_long, *snapshot);
  std::vector<CleanupFile> kept;
  for (const std::string& path : written) {
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still exists here as itself.
    const auto status = stdfs::symlink_status(fsPath(path), ec);
    if (ec || !stdfs::exists(status)) continue;
    if (done.holds(ledger::ProjectKey(path))) continue;
    if (!createdSince(start, path, *snapshot)) continue;
    // Stays 0 for folders, links and files whose size cannot be read.
    std::int64_t size = 0;
    if (stdfs::is_regular_file(status)) {
      const auto n = stdfs::file_size(fsPath(path), ec);
      if (!ec) size = static_cast<std::int64_t>(n);
    }
    kept.push_back({path, size});
  }
  if (kept.empty()) return kept;
  // Same order as kept, because tracked[i] is taken as the answer for kept[i].
  std::vector<std::string> paths;
  paths.reserve(kept.size());
  for (const CleanupFile& f : kept) paths.push_back(f.Path);
  auto [tracked, git_err] = sources.tracked(*project_long, paths);
  // Offers nothing when Git cannot answer, since tracked files might be among the paths.
  if (git_err) return Fail(git_err);
  std::vector<CleanupFile> untracked;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A path without an answer, when tracked is shorter than kept, is treated as tracked and left
    // out.
    if (i < tracked.size() && !tracked[i]) untracked.push_back(std::move(kept[i]));
  }
  return untracked;
}

// Empty when there is no marker and also when it cannot be read.
std::string CleanupState(const std::string& home, std::string_view project,
                         std::string_view session) {
  auto marker = readCleanup(home, project, session);
  return marker ? marker->State : std::string();
}

// The flag says whether this call took the marker, not that the write succeeded: it can be true
// together with an error, so look at the error as well. Only "told" overwrites a marker; any other
// state is stored just when none exists yet.
std::pair<bool, Error> MarkCleanup(const std::string& home, std::string_view project,
                                   std::string_view session, std::string_view state) {
  auto project_long = sessionProject(project);
  if (!project_long) return {false, project_long.error()};
  auto encoded =
      jsonio::MarshalExact(cleanupMarker{*project_long, std::string(session), std::string(state)});
  if (!encoded) return {false, encoded.error()};
  const std::string dir = sessionsDir(home);
  if (Error err = registration::MakeSessionsDir(dir)) return {false, err};
  auto folder = fileio::OpenFolder(dir);
  if (!folder) return {false, folder.error()};
  const std::string name = sessionStem(*project_long, session) + ".cleanup";
  // Written beside the marker and swapped in only after a complete write and close, so a failed
  // write leaves the old marker as it was.
  if (state == "told") {
    const std::string temp = name + ".tmp";
    auto file = folder->Open(temp, fileio::OpenMode::kCreateTruncate);
    if (!file) return {false, file.error()};
    // The list is evaluated from left to right and in full, so the file is closed even when the
    // write fails.
    Error err = Join({file->WriteAll(*encoded), file->Close()});
    if (!err) err = fileio::ReplaceFile(pathutil::Join({dir, temp}), pathutil::Join({dir, name}));
    return {true, err};
  }
  // Creation fails if the name exists, so of several processes marking the same session only one
  // gets true.
  auto file = folder->Open(name, fileio::OpenMode::kCreateNew);
  if (!file) {
    std::error_code ec;
    // An existing marker is the normal case of coming second and no error; otherwise the failure
    // to open is passed on.
    if (stdfs::exists(stdfs::symlink_status(fsPath(pathutil::Join({dir, name})), ec))) {
      return {false, Error()};
    }
    return {false, file.error()};
  }
  return {true, Join({file->WriteAll(*encoded), file->Close()})};
}

std::vector<std::string> PendingCleanups(const std::string& home, std::string_view project) {
  auto project_long = sessionProject(project);
  if (!project_long) return {};
  const std::string prefix = projectPrefix(*project_long);
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder does not exist, ec is set, the loop does not run and the answer is empty.
  for (stdfs::directory_iterator it(fsPath(sessionsDir(home)), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    // The 8 is the length of ".cleanup"; it keeps the prefix and the suffix from overlapping in a
    // short name.
    if (name.size() >= prefix.size() + 8 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.ends_with(".cleanup")) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified; sorting by file name makes the answer repeatable.
  std::sort(names.begin(), names.end());
  const std::string key = ledger::ProjectKey(*project_long);
  std::vector<std::string> sessions;
  for (const std::string& name : names) {
    auto text = fileio::ReadShared(pathutil::Join({sessionsDir(home), name}), kMaxMarker);
    // A marker that cannot be read or decoded is passed over, so it does not hide the others.
    if (!text) continue;
    cleanupMarker marker;
    if (jsonio::Unmarshal(*text, marker)) continue;
    // The file name only narrows the search; the project stored in the marker decides.
    if (marker.State == "pending" && ledger::ProjectKey(marker.Project) == key) {
      sessions.push_back(marker.Session);
    }
  }
  return sessions;
}

}  // namespace yeld::hook
