/*
 * Looks through the user's folders, chat application folders and, on request, the temporary folder
 * for files old or large enough to be worth clearing, and reports them without changing anything
 * on disk. Scan makes one Radar, whose Run resolves the application roots, walks the three kinds
 * of root in turn and then sorts and sums what was found. Walked entries are paid for through
 * tick(), so all roots share one entry limit and one deadline. Findings enter the list through
 * tryAddCandidate, which checks them against the root set by enterRoot; that must therefore run
 * before a root is walked.
 */
#include "checkup/scanner.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "checkup/dirfs.h"
#include "core/guard/guard.h"
#include "errors/saturating.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::checkup {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr auto kDay = std::chrono::hours(24);
// buildReport enters all of these, so a category in which nothing was found shows zeros instead of
// being absent.
constexpr std::array<std::string_view, 6> kCategories = {"installers", "archives", "large",
                                                         "screenshots", "app", "temp"};

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 names stay intact and the length
// does not change; archiveStem relies on that length.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The extension must be lower-case and include its dot, as Extension returns it; the two tests
// below expect the same.
bool isInstaller(std::string_view ext) {
  return oneOf(ext, {".exe", ".msi", ".pkg", ".deb", ".dmg", ".appimage"});
}
bool isArchive(std::string_view ext) {
  return oneOf(ext, {".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".zst"});
}
bool isImage(std::string_view ext) {
  return oneOf(ext, {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic", ".avif", ".tif",
                     ".tiff"});
}

// Matches the start of the name only: "Screenshot_1.png" passes, "my screenshot.png" does not.
bool looksLikeScreenshotName(std::string_view name) {
  const std::string l = lower(name);
  for (std::string_view p : {"screenshot", "screen shot", "screen_shot", "屏幕截图", "截屏", "截图",
                             "snipaste_", "微信截图_", "qq截图"}) {
    if (l.starts_with(p)) return true;
  }
  return false;
}

// Folders that walkAppDir does not enter. The whole name is compared without regard to ASCII case,
// so "Cache" is blocked and "cache2" is not.
bool isBlockedAppSubdir(std::string_view name) {
  return oneOf(lower(name), {"msg", "wmpf", "cache", "nt_db", "tdata", "applet", "backup",
                             "config", "database", "micromsg", "all users", "all_users",
                             "databases", "db_storage", "xwechat_files"});
}

// A match keeps the file out of the candidates whatever its size or age, because
// evaluateAppRegularFile asks this before classifying.
bool isChatDatabaseFile(std::string_view name) {
  const std::string l = lower(name);
  for (std::string_view e : {".db", ".db-wal", ".db-shm", ".db-journal", ".sqlite", ".sqlite3",
                             ".sqlite-wal", ".sqlite-shm", ".sqlite-journal", ".sqlite3-wal",
                             ".sqlite3-shm", ".sqlite3-journal", ".sql", ".ldb", ".sst", ".dat",
                             ".ini", ".cfg", ".key"}) {
    if (l.ends_with(e)) return true;
  }
  return false;
}

// At the top of the temporary folder a match skips that one entry. Inside a folder it makes
// inspectTempChild fail, and the whole folder is then left alone.
bool isUnsafeTempName(std::string_view name) {
  if (ShouldSkipCommonName(name)) return true;
  const std::string l = lower(name);
  for (std::string_view p : {"yeld-", "yeldd-", "yeld-gui-", "velmoria-", ".velmoria-",
                             "cairnbox-", ".cairnbox-"}) {
    if (l.starts_with(p)) return true;
  }
  return oneOf(Extension(name), {".lck", ".pid", ".lock", ".sock", ".socket"});
}

// Unknown and blank keys become "app", so the result is never empty: " WeChat " gives "wechat" and
// "other" gives "app".
std::string normalizeAppKey(std::string_view key) {
  std::string k = lower(key);
  while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.erase(k.begin());
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
  return oneOf(k, {"wechat", "qq", "telegram", "feishu", "captures"}) ? k : "app";
}

std::string cleanExistingPath(std::string_view path) {
  size_t b = 0, e = path.size();
  while (b < e && (path[b] == ' ' || path[b] == '\t' || path[b] == '\n' || path[b] == '\r')) ++b;
  while (e > b &&
         (path[e - 1] == ' ' || path[e - 1] == '\t' || path[e - 1] == '\n' || path[e - 1] == '\r')) {
    --e;
  }
  // Blank input returns before Clean is called, so callers can take an empty result to mean that
  // no path was set.
  if (b == e) return "";
  return pathutil::Clean(path.substr(b, e - b));
}

// The archive's name without its archive suffix, when it has one of those that name a folder.
std::optional<std::string> archiveStem(std::string_view name) {
  const std::string l = lower(name);
  // Plain ".gz", ".xz" and the like are absent because they usually pack a single file: "a.tar.gz"
  // gives "a", while "a.gz" gives nothing.
  for (std::string_view suffix :
       {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst", ".zip", ".7z", ".rar", ".tgz"}) {
    if (!l.ends_with(suffix)) continue;
    std::string stem(name.substr(0, name.size() - suffix.size()));
    const bool blank = std::all_of(stem.begin(), stem.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
    // These stems name no folder of their own: "..zip" leaves "." and "...zip" leaves "..", which
    // would point at the listed folder itself or its parent.
    if (stem.empty() || stem == "." || stem == ".." || blank) return std::nullopt;
    return stem;
  }
  return std::nullopt;
}

// Judges by the first 16 names. If these are all system or Explorer metadata, the folder counts as
// empty, and so the archive beside it does not count as extracted.
bool isNonEmptyRealDir(const std::string& path) {
  auto info = dirfs::Lstat(path);
  if (!info || info->kind != dirfs::Kind::Dir || info->reparse) return false;
  auto names = dirfs::FirstNames(path, 16);
  if (!names) return false;
  for (const auto& n : *names) {
    if (!guard::IsSystemMetadata(n) && !pathutil::IsExplorerMetadata(n)) return true;
  }
  return false;
}

// What the extracted-archive test knows of one listed folder.
struct Siblings {
  std::unordered_map<std::string, std::string> index;  // lower-cased name -> name as listed
  std::unordered_map<std::string, bool> cache;         // lower-cased stem -> answer
};

Siblings buildSiblings(const std::vector<dirfs::Entry>& entries) {
  Siblings s;
  for (const auto& e : entries) {
    // Files are indexed along with folders, and isNonEmptyRealDir turns them away later. Where two
    // names differ only in ASCII case, the first one listed is kept.
    if (e.kind != dirfs::Kind::Dir && e.kind != dirfs::Kind::File) continue;
    s.index.emplace(lower(e.name), e.name);
  }
  return s;
}

// Tells whether an archive seems to have been unpacked beside itself: a 3 MiB "Photos.zip" next to
// a non-empty folder "photos" does. The cheap tests on size, suffix and index come before the one
// that reads the disk, and its answer is cached by stem, so "a.zip" and "a.7z" cost one look.
bool hasExtractedSiblingDir(const std::string& dir, std::string_view name, int64_t size,
                            Siblings& s) {
  if (size < kMiB || s.index.empty()) return false;
  auto stem = archiveStem(name);
  if (!stem) return false;
  const std::string key = lower(*stem);
  auto found = s.index.find(key);
  if (found == s.index.end()) return false;
  if (auto cached = s.cache.find(key); cached != s.cache.end()) return cached->second;
  const bool answer = isNonEmptyRealDir(dirfs::Join(dir, found->second));
  s.cache.emplace(key, answer);
  return answer;
}

// The reason is empty unless the file is an archive found to be extracted.
struct Classified {
  std::string category;
  std::string reason;
};

// The first matching rule decides, so the order matters: a 200 MiB installer 20 days old goes to
// "installers", not "large". An extracted archive is taken at any age, since that test comes
// before the age limits on archives. Ages and sizes exactly at a limit pass.
std::optional<Classified> classifyUserFile(std::string_view name, std::string_view source,
                                           int64_t size, Duration age, bool extracted) {
  const std::string ext = Extension(name);
  if (isInstaller(ext) && age >= 7 * kDay) return Classified{"installers", ""};
  if (extracted) return Classified{"archives", "extracted_archive"};
  if (isArchive(ext) && age >= 14 * kDay && size >= 5 * kMiB) return Classified{"archives", ""};
  // In the screenshots folder the extension is enough; elsewhere the name must look like a
  // screenshot too.
  if (isImage(ext) && age >= 30 * kDay && (source == "screenshots" || looksLikeScreenshotName(name))) {
    return Classified{"screenshots", ""};
  }
  if (size >= 100 * kMiB && age >= 14 * kDay) return Classified{"large", ""};
  return std::nullopt;
}

// The text returned is the reason, not a category. An empty string accepts the file without a
// special reason, while an absent value rejects it, so callers must test the optional and not the
// string.
std::optional<std::string> classifyAppFile(std::string_view name, int64_t size, Duration age,
                                           bool extracted) {
  const std::string ext = Extension(name);
  if (extracted) return std::string("extracted_archive");
  if (isInstaller(ext) && age >= 7 * kDay) return std::string();
  if (isArchive(ext) && age >= 14 * kDay) {
    if (size >= 5 * kMiB) return std::string();
    return std::nullopt;
  }
  if (size >= 100 * kMiB && age >= 14 * kDay) return std::string();
  // Looser than the rules for user files: a 12 MiB video 40 days old is accepted here but would
  // need 100 MiB in a user folder.
  if (size >= 10 * kMiB && age >= 30 * kDay) return std::string();
  return std::nullopt;
}

// Made by resolveAppRoots: the path is cleaned and was a real folder when looked up, and the key
// is normalized.
struct ValidatedAppRoot {
  std::string path;
  std::string appKey;
};

// Holds the state of one scan and serves a single Run, which moves the results out and leaves the
// counters used up. The options are held by reference and must outlive the object.
class Radar {
 public:
  Radar(const Context& ctx, const Options& opts) : opts_(opts) {
    // Read once, so that all ages in a scan are measured from the same moment.
    now_ = opts.Now ? opts.Now() : SystemClock().Now();
    // Zero or negative limits stand for the defaults: 5000 entries, 200 results, 3 levels and 3000
    // milliseconds.
    maxEntries_ = opts.MaxEntries > 0 ? opts.MaxEntries : 5000;
    maxResults_ = opts.MaxResults > 0 ? opts.MaxResults : 200;
    maxDepth_ = opts.MaxDepth > 0 ? opts.MaxDepth : 3;
    const auto budget = opts.Timeout.count() > 0 ? opts.Timeout : std::chrono::milliseconds(3000);
    std::tie(ctx_, cancel_) = Context::WithTimeout(ctx, budget);
    for (const auto* list : {&opts.ExcludeDirs, &opts.TrackedPaths, &opts.SparedPaths}) {
      for (const auto& p : *list) {
        if (std::string c = cleanExistingPath(p); !c.empty()) {
          // A path made only of separators trims to nothing and is dropped here, as there would be
          // no key to look up.
          if (std::string k = trimmedKey(c); !k.empty()) exclude_.insert(std::move(k));
        }
      }
    }
  }
  ~Radar() { cancel_(); }

  Report Run(std::chrono::steady_clock::time_point started) {
    // Resolved before the user folders are walked, because visitUserEntry uses these keys to step
    // round a chat folder lying inside, say, Downloads. That folder is then walked under the
    // application rules instead.
    const std::vector<ValidatedAppRoot> apps = resolveAppRoots();
    for (const auto& a : apps) appRootKeys_.insert(dirfs::Key(a.path));
    std::unordered_set<std::string> kept;
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& [dir, source] : {std::pair{opts_.DownloadsDir, "downloads"},
                                      std::pair{opts_.DesktopDir, "desktop"},
                                      std::pair{opts_.ScreenshotsDir, "screenshots"}}) {
      std::string c = cleanExistingPath(dir);
      // The key is inserted last, so a folder that cannot be used does not claim it. When two
      // settings name the same path, it is walked once, under the first source. These roots may
      // themselves be links.
      if (c.empty() || !dirfs::IsDirFollowing(c) || !kept.insert(dirfs::Key(c)).second) continue;
      users.emplace_back(std::move(c), source);
    }
    for (const auto& [dir, source] : users) {
      if (stopped()) break;
      // Recorded when the walk of a root begins, so roots not reached before the scan stopped are
      // missing from the report.
      roots_.push_back(dir);
      enterRoot(dir);
      walkUserDir(dir, source, 1);
    }
    if (!stopped()) scanAppRoots(apps);
    if (opts_.IncludeTemp && !stopped()) scanTempRoot();
    return buildReport(started);
  }

 private:
  // Once true it stays true, which lets nested walks unwind without further checks of the
  // deadline. A call made with the entry limit used up marks the scan as truncated, whether or not
  // anything was left to see.
  bool stopped() {
    if (truncated_) return true;
    if (ctx_.Done() || scanned_ >= maxEntries_) {
      truncated_ = true;
      return true;
    }
    return false;
  }
  // Counts an entry before it is handled. With a limit of 5000, the 5000th entry is still handled
  // and the next call returns false.
  bool tick() {
    if (stopped()) return false;
    ++scanned_;
    return true;
  }
  // A time in the future gives age zero, so the file counts as new and meets no age limit. A time
  // so early that the subtraction overflows gives the greatest age instead of wrapping round.
  Duration ageOf(Time modified) const {
    if (modified > now_) return Duration::zero();
    Duration::rep age = 0;
    if (__builtin_sub_overflow(now_.time_since_epoch().count(), modified.time_since_epoch().count(),
                               &age)) {
      return Duration::max();
    }
    return Duration(age);
  }
  static int64_t days(Duration age) {
    return age <= Duration::zero() ? 0 : static_cast<int64_t>(age / kDay);
  }
  // Goes further than dirfs::Key, which leaves the separator on a short path such as c:\. Here
  // that becomes "c:", the same form isStaticExcluded reaches when it cuts a path at its
  // separators.
  static std::string trimmedKey(std::string_view path) {
    std::string k = dirfs::Key(path);
    while (!k.empty() && (k.back() == '/' || k.back() == '\\')) k.pop_back();
    return k;
  }
  // Whether the path is an excluded one or lies inside one (SameOrInside any of them): the path
  // and each folder above it looked up in the set, so that a ledger of many items costs each
  // entry a few lookups rather than a comparison with every item.
  bool isStaticExcluded(const std::string& path) const {
    if (exclude_.empty() || path.empty()) return false;
    std::string k = trimmedKey(path);
    // For c:\a\b\f.zip the lookups are the path itself, then c:\a\b, c:\a and c:. Cutting at
    // separators means an excluded c:\a does not cover c:\ab.
    while (!k.empty()) {
      if (exclude_.contains(k)) return true;
      const size_t cut = k.find_last_of("/\\");
      if (cut == std::string::npos) break;
      k.resize(cut);
    }
    return false;
  }
  bool isDynamicExcluded(const std::string& path, bool dir) const {
    return opts_.IsExcluded && opts_.IsExcluded(ctx_, path, dir);
  }
  // A folder's entries for the walk, read no further than the entries left to look at; absent
  // when it cannot be listed or holds a Git working tree's marker. Only a root is listed
  // through a link.
  std::optional<std::vector<dirfs::Entry>> listForWalk(const std::string& dir, bool root) {
    // Looked up directly because the listing below is capped and could end before it reaches the
    // marker. The loop after it also catches other letter cases.
    if (dirfs::Lstat(dirfs::Join(dir, ".git"))) return std::nullopt;
    // Kept at 1 or more, since a negative number cast to size_t would become a huge limit.
    const int64_t left = std::max<int64_t>(maxEntries_ - scanned_, 1);
    auto entries = dirfs::List(dir, static_cast<size_t>(left), root);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
      if (lower(e.name) == ".git") return std::nullopt;
    }
    return entries;
  }

  // The root now walked and where it really lies, so that every candidate can be checked to lie
  // where it was found.
  void enterRoot(const std::string& root) {
    // Must run before the root is walked. If the real path cannot be found it is left empty, and
    // stillInsideRoot then refuses all candidates from this root.
    root_ = root;
    rootReal_ = dirfs::RealPath(root).value_or("");
  }
  // Whether the path, with every link resolved, is the root's real location joined with what
  // follows the root in the path: a folder on the way swapped for a link while the walk went
  // on would have led the walk out of the root, and what it found there is not offered; so is
  // an object that is no longer the one the path led to when it was judged.
  bool stillInsideRoot(const std::string& path, const dirfs::Info& seen) const {
    if (rootReal_.empty() || path.size() <= root_.size() || !path.starts_with(root_)) return false;
    auto real = dirfs::RealPathOf(path, seen);
    // With root C:\D really lying at E:\Data, the path C:\D\x\f.zip must resolve to
    // E:\Data\x\f.zip. Comparing keys ignores differences in ASCII case.
    return real && dirfs::Key(*real) == dirfs::Key(rootReal_ + path.substr(root_.size()));
  }

  void tryAddCandidate(Item item, const dirfs::Info& seen) {
    // The page names an item by its path in JSON text: a name that is not UTF-8 would reach it
    // with its bad bytes replaced, naming another file or none, so it is not offered.
    if (!jsonio::ValidUTF8(item.Path)) return;
    const std::string key = dirfs::Key(item.Path);
    // Overlapping roots can lead to the same path twice; the first finding keeps its source and
    // category. The key is stored only after all tests have passed.
    if (seen_.contains(key) || !stillInsideRoot(item.Path, seen)) return;
    // An exclusion wins over a permission. A callback that is not set neither excludes nor forbids
    // anything.
    if ((opts_.IsExcluded && opts_.IsExcluded(ctx_, item.Path, item.IsDir)) ||
        (opts_.AllowPath && !opts_.AllowPath(ctx_, item.Path, item.IsDir))) {
      return;
    }
    seen_.insert(key);
    candidates_.push_back(std::move(item));
  }

  Item makeItem(const std::string& path, const std::string& name, std::string category,
                const dirfs::Info& info, std::string source, std::string reason) const {
    Item it;
    it.Path = path;
    it.Name = name;
    it.Category = std::move(category);
    it.Size = info.size;
    it.ModTime = info.modified;
    it.AgeDays = days(ageOf(info.modified));
    it.Source = std::move(source);
    it.Reason = std::move(reason);
    return it;
  }

  // ---- The user folders.
  void walkUserDir(const std::string& dir, const std::string& source, int64_t depth) {
    if (depth > maxDepth_ || stopped()) return;
    auto entries = listForWalk(dir, depth == 1);
    if (!entries) return;
    // Built from the whole listing before the loop, so an archive listed ahead of its folder still
    // finds it.
    Siblings siblings = buildSiblings(*entries);
    for (const auto& e : *entries) {
      if (!tick()) return;
      visitUserEntry(dir, e.name, source, depth, siblings);
    }
  }

  void visitUserEntry(const std::string& dir, const std::string& name, const std::string& source,
                      int64_t depth, Siblings& siblings) {
    if (ShouldSkipCommonName(name)) return;
    const std::string path = dirfs::Join(dir, name);
    if (isStaticExcluded(path)) return;
    // The entry is looked up again instead of relying on the kind in the listing. Links are
    // dropped here, so they are neither followed nor offered.
    auto info = dirfs::Lstat(path);
    if (!info || info->reparse) return;
    if (info->kind == dirfs::Kind::Dir) {
      // With a depth limit of 3, the root and two levels of folders below it are listed, and a
      // folder found at the third level is not entered.
      if (appRootKeys_.contains(dirfs::Key(path)) || depth >= maxDepth_) return;
      if (isDynamicExcluded(path, true)) return;
      walkUserDir(path, source, depth + 1);
      return;
    }
    if (info->kind != dirfs::Kind::File) return;
    const bool extracted = hasExtractedSiblingDir(dir, name, info->size, siblings);
    auto c = classifyUserFile(name, source, info->size, ageOf(info->modified), extracted);
    if (!c) return;
    tryAddCandidate(makeItem(path, name, c->category, *info, source, c->reason), *info);
  }

  // ---- Chat applications' folders.
  std::vector<ValidatedAppRoot> resolveAppRoots() const {
    std::vector<ValidatedAppRoot> out;
    std::unordered_set<std::string> keys;
    for (const auto& r : opts_.AppRoots) {
      std::string c = cleanExistingPath(r.Path);
      if (c.empty() || isStaticExcluded(c)) continue;
      // Unlike the user folders, a chat folder that is itself a link is left out.
      auto info = dirfs::Lstat(c);
      if (!info || info->kind != dirfs::Kind::Dir || info->reparse) continue;
      if (!keys.insert(dirfs::Key(c)).second) continue;
      out.push_back({std::move(c), normalizeAppKey(r.AppKey)});
    }
    return out;
  }

  void scanAppRoots(const std::vector<ValidatedAppRoot>& apps) {
    for (const auto& a : apps) {
      if (stopped()) return;
      roots_.push_back(a.path);
      enterRoot(a.path);
      if (a.appKey == "wechat") {
        walkWeChatRoot(a);
      } else {
        walkAppDir(a.path, a.appKey, 1);
      }
    }
  }

  // Works in two passes: the files lying directly in the root first, then the month folders set
  // aside meanwhile. Other folders go to visitAppFile, which ignores them, so they are not
  // entered.
  void walkWeChatRoot(const ValidatedAppRoot& a) {
    if (stopped()) return;
    auto entries = listForWalk(a.path, false);
    if (!entries) return;
    Siblings siblings = buildSiblings(*entries);
    std::vector<std::string> months;
    for (const auto& e : *entries) {
      if (!tick()) return;
      if (e.kind == dirfs::Kind::Dir && IsMonthName(e.name)) {
        months.push_back(e.name);
      } else {
        visitAppFile(a.path, e.name, a.appKey, siblings);
      }
    }
    // IsMonthName guarantees a fixed-width year and month, so text order is date order. Going
    // backwards visits the newest month first, and the older ones are lost if the entry limit or
    // deadline is reached.
    std::sort(months.begin(), months.end());
    for (auto m = months.rbegin(); m != months.rend() && !stopped(); ++m) {
      walkWeChatMonthDir(dirfs::Join(a.path, *m), a.appKey);
    }
  }

  void walkWeChatMonthDir(const std::string& dir, const std::string& key) {
    // The pass over the root looked only at the name and the listed kind, so exclusions and links
    // are checked here before the folder is listed.
    if (isStaticExcluded(dir)) return;
    auto info = dirfs::Lstat(dir);
    if (!info || info->kind != dirfs::Kind::Dir || info->reparse) return;
    if (isDynamicExcluded(dir, true)) return;
    auto entries = listForWalk(dir, false);
    if (!entries) return;
    Siblings siblings = buildSiblings(*entries);
    for (const auto& e : *entries) {
      if (!tick()) return;
      visitAppFile(dir, e.name, key, siblings);
    }
  }

  // The depth is fixed at the root and its direct subfolders, whatever maxDepth_ says.
  void walkAppDir(const std::string& dir, const std::string& key, int64_t depth) {
    if (depth > 2 || stopped()) return;
    auto entries = listForWalk(dir, false);
    if (!entries) return;
    Siblings siblings = buildSiblings(*entries);
    for (const auto& e : *entries) {
      if (!tick()) return;
      if (ShouldSkipCommonName(e.name)) continue;
      const std::string path = dirfs::Join(dir, e.name);
      if (isStaticExcluded(path)) continue;
      auto info = dirfs::Lstat(path);
      if (!info || info->reparse) continue;
      if (info->kind != dirfs::Kind::Dir) {
        evaluateAppRegularFile(dir, e.name, path, *info, key, siblings);
        continue;
      }
      if (isBlockedAppSubdir(e.name) || depth >= 2) continue;
      if (isDynamicExcluded(path, true)) continue;
      walkAppDir(path, key, depth + 1);
    }
  }

  // Handles files only; a folder or link passed in is ignored, which lets the callers hand over
  // what they list without sorting it first.
  void visitAppFile(const std::string& dir, const std::string& name, const std::string& key,
                    Siblings& siblings) {
    if (ShouldSkipCommonName(name)) return;
    const std::string path = dirfs::Join(dir, name);
    if (isStaticExcluded(path)) return;
    auto info = dirfs::Lstat(path);
    if (!info || info->kind == dirfs::Kind::Dir || info->reparse) return;
    evaluateAppRegularFile(dir, name, path, *info, key, siblings);
  }

  void evaluateAppRegularFile(const std::string& dir, const std::string& name,
                              const std::string& path, const dirfs::Info& info,
                              const std::string& key, Siblings& siblings) {
    if (info.kind != dirfs::Kind::File || isChatDatabaseFile(name)) return;
    const bool extracted = hasExtractedSiblingDir(dir, name, info.size, siblings);
    auto reason = classifyAppFile(name, info.size, ageOf(info.modified), extracted);
    if (!reason) return;
    // A recognized application is named in the source, as in "app:qq"; the general key gives plain
    // "app".
    const std::string source = key.empty() || key == "app" ? "app" : "app:" + key;
    Item it = makeItem(path, name, "app", info, source, *reason);
    it.AppKey = key;
    tryAddCandidate(std::move(it), info);
  }

  // ---- The temporary folder.
  void scanTempRoot() {
    std::string root = cleanExistingPath(opts_.TempDir);
    // An unset or blank option falls back to the system's temporary folder.
    if (root.empty()) root = cleanExistingPath(dirfs::TempDir());
    if (root.empty() || !dirfs::IsDirFollowing(root)) return;
    roots_.push_back(root);
    enterRoot(root);
    const int64_t left = std::max<int64_t>(maxEntries_ - scanned_, 1);
    // Lists without listForWalk, so a Git marker here does not stop the scan; the entry itself is
    // skipped by isUnsafeTempName.
    auto entries = dirfs::List(root, static_cast<size_t>(left), true);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (!tick()) return;
      visitTempEntry(root, e.name);
    }
  }

  void visitTempEntry(const std::string& root, const std::string& name) {
    if (isUnsafeTempName(name)) return;
    const std::string path = dirfs::Join(root, name);
    if (isStaticExcluded(path)) return;
    auto info = dirfs::Lstat(path);
    if (!info || info->reparse) return;
    if (info->kind == dirfs::Kind::Dir) {
      visitTempDir(path, name, *info);
      return;
    }
    if (info->kind != dirfs::Kind::File || info->size <= 0) return;
    // The age is tested first because IsBusy has to open the file.
    if (ageOf(info->modified) < 7 * kDay || dirfs::IsBusy(path)) return;
    tryAddCandidate(makeItem(path, name, "temp", *info, "temp", ""), *info);
  }

  // A folder is offered whole or not at all, and its own modification time is tested before the
  // costlier look inside.
  void visitTempDir(const std::string& path, const std::string& name, const dirfs::Info& info) {
    if (ageOf(info.modified) < 7 * kDay || isDynamicExcluded(path, true)) return;
    int64_t total = 0;
    Time newest = info.modified;
    if (!inspectTempSubtree(path, 1, total, newest)) return;
    // A folder holding nothing but empty files or folders has a total of zero and is not offered.
    if (total <= 0 || ageOf(newest) < 7 * kDay) return;
    dirfs::Info whole = info;
    whole.size = total;
    whole.modified = newest;
    Item it = makeItem(path, name, "temp", whole, "temp", "");
    it.IsDir = true;
    // The item shows the summed size and the newest time, but the check of identity needs the
    // folder's own details as looked up, so info is passed and not whole.
    tryAddCandidate(std::move(it), info);
  }

  bool inspectTempSubtree(const std::string& dir, int64_t depth, int64_t& total, Time& newest) {
    // False rejects the whole top-level folder, so running out of entries or time, or nesting
    // beyond four levels, never leads to an offer based on a partial look.
    if (depth > 4 || stopped()) return false;
    const int64_t left = std::max<int64_t>(maxEntries_ - scanned_, 1);
    // Asks for one entry more than the limit leaves. With 10 left and 11 or more present, the
    // eleventh tick() fails and the folder is refused, where a list cut at 10 would pass for
    // complete.
    auto entries = dirfs::List(dir, static_cast<size_t>(left) + 1);
    if (!entries) return false;
    for (const auto& e : *entries) {
      if (!tick()) return false;
      if (!inspectTempChild(dirfs::Join(dir, e.name), e.name, depth, total, newest)) return false;
    }
    return true;
  }

  // A single unfit child, such as a link, a lock file, a file in use or something changed within 7
  // days, fails the whole folder. Otherwise the child's time raises newest and a file's size is
  // added to total.
  bool inspectTempChild(const std::string& path, const std::string& name, int64_t depth,
                        int64_t& total, Time& newest) {
    if (isUnsafeTempName(name) || isStaticExcluded(path)) return false;
    auto info = dirfs::Lstat(path);
    if (!info || info->reparse) return false;
    if (ageOf(info->modified) < 7 * kDay) return false;
    newest = std::max(newest, info->modified);
    if (info->kind == dirfs::Kind::Dir) {
      if (isDynamicExcluded(path, true)) return false;
      return inspectTempSubtree(path, depth + 1, total, newest);
    }
    if (info->kind != dirfs::Kind::File || dirfs::IsBusy(path) || isDynamicExcluded(path, false)) {
      return false;
    }
    total = SaturatingAdd(total, info->size);
    return true;
  }

  Report buildReport(std::chrono::steady_clock::time_point started) {
    // Largest first, then oldest, then by path, so that equal items come out in a stable order.
    std::sort(candidates_.begin(), candidates_.end(), [](const Item& a, const Item& b) {
      if (a.Size != b.Size) return a.Size > b.Size;
      if (a.ModTime != b.ModTime) return a.ModTime < b.ModTime;
      return a.Path < b.Path;
    });
    // Cut after sorting, so the largest items remain. The sums below cover just the items kept.
    if (static_cast<int64_t>(candidates_.size()) > maxResults_) {
      truncated_ = true;
      candidates_.resize(static_cast<size_t>(maxResults_));
    }
    Report r;
    for (std::string_view c : kCategories) r.Categories[std::string(c)] = {};
    for (const auto& it : candidates_) {
      auto& sum = r.Categories[it.Category];
      ++sum.Count;
      sum.Bytes = SaturatingAdd(sum.Bytes, it.Size);
      r.TotalBytes = SaturatingAdd(r.TotalBytes, it.Size);
    }
    // Must be read before the list is moved into the report on the next line.
    r.TotalCount = static_cast<int64_t>(candidates_.size());
    r.Items = std::move(candidates_);
    r.ScannedEntries = scanned_;
    r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    r.Truncated = truncated_;
    r.IncludeTemp = opts_.IncludeTemp;
    r.ScannedRoots = std::move(roots_);
    return r;
  }

  const Options& opts_;
  Context ctx_;
  Context::CancelFunc cancel_;
  Time now_{};
  int64_t maxEntries_ = 0, maxResults_ = 0, maxDepth_ = 0;
  std::unordered_set<std::string> exclude_;  // comparison keys, trailing separators trimmed
  std::unordered_set<std::string> appRootKeys_;
  // Comparison keys of the candidates already accepted, across all roots.
  std::unordered_set<std::string> seen_;
  std::vector<Item> candidates_;
  int64_t scanned_ = 0;
  bool truncated_ = false;
  std::vector<std::string> roots_;
  std::string root_, rootReal_;
};

}  // namespace

// Accepts four digits, a dash and a month from 01 to 12: "2024-07" passes, "2024-13" and "2024-7"
// do not.
bool IsMonthName(std::string_view name) {
  if (name.size() != 7 || name[4] != '-') return false;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const int month = (name[5] - '0') * 10 + (name[6] - '0');
  return month >= 1 && month <= 12;
}

// Runs from the last dot, which is included: "A.TAR.GZ" gives ".gz", and a name without a dot
// gives an empty string.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lower(name.substr(dot));
}

bool SameOrInside(std::string_view path, std::string_view base) {
  auto trim = [](std::string k) {
    while (!k.empty() && (k.back() == '/' || k.back() == '\\')) k.pop_back();
    return k;
  };
  if (path.empty() || base.empty()) return false;
  const std::string p = trim(dirfs::Key(path));
  const std::string b = trim(dirfs::Key(base));
  if (p.empty() || b.empty()) return false;
  if (p == b) return true;
  // Being inside takes a separator and at least one more character after the base. The separator
  // test keeps c:\ab from counting as inside c:\a.
  return p.size() >= b.size() + 2 && p.starts_with(b) && (p[b.size()] == '/' || p[b.size()] == '\\');
}

// Names passed over in user, application and temporary folders alike, whether they belong to a
// file or a folder.
bool ShouldSkipCommonName(std::string_view name) {
  return lower(name) == ".git" || guard::IsDesktopShortcut(name) || guard::IsSystemMetadata(name) ||
         pathutil::IsExplorerMetadata(name) || dirfs::IsRecycleBinName(name);
}

Report Scan(const Context& ctx, const Options& opts) {
  // Started before the Radar is built, so the reported duration includes its setup.
  const auto started = std::chrono::steady_clock::now();
  Radar radar(ctx, opts);
  return radar.Run(started);
}

}  // namespace yeld::checkup
