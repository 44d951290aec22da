/*
 * Turns candidate descriptions (a root, path segments and perhaps a wildcard segment) into folders
 * that exist and can be suggested, with file counts and sizes. DiscoverSuggestedFolders drives it:
 * each candidate is expanded, its folders are verified step by step without passing through links,
 * and the given statistics function, for which ShallowFolderStats has the matching signature,
 * decides whether a folder is offered. Work is bounded by the context and an entry budget, and an
 * interruption returns what was gathered together with the error.
 */
#include "checkup/suggest.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "checkup/dirfs.h"
#include "checkup/scanner.h"
#include "errors/saturating.h"
#include "hashing/sha256.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::checkup {

namespace {

// Entries read between two looks at the context; counting from 0 puts the first look before the
// first entry.
constexpr size_t kBatch = 256;
// One allowance for a folder and its month folders together, not for each of them.
constexpr int64_t kStatsBudget = 50000;

// Only ASCII letters change, so the bytes of other UTF-8 characters stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isStrictlyInside(const std::string& inner, const std::string& outer) {
  const std::string i = dirfs::Key(inner);
  std::string o = dirfs::Key(outer);
  while (!o.empty() && (o.back() == '/' || o.back() == '\\')) o.pop_back();
  // The 2 stands for a separator and at least one character after it. With outer "/a/b", "/a/b/c"
  // passes, while "/a/b/" is too short and "/a/bcd" has no separator at that place. An outer path
  // made only of separators trims to nothing and contains nothing.
  return !o.empty() && i.size() >= o.size() + 2 && i.starts_with(o) &&
         (i[o.size()] == '/' || i[o.size()] == '\\');
}

// The folder that root joined with the segments names, when every step is an ordinary folder
// (no link, no reparse point) and the end lies inside the root's real location.
std::optional<std::string> verifyOrdinaryChildChain(const std::string& root,
                                                    const std::vector<std::string>& segments) {
  if (root.empty() || segments.empty() || !dirfs::IsDirFollowing(root)) return std::nullopt;
  auto realRoot = dirfs::RealPath(root);
  if (!realRoot) return std::nullopt;
  std::string path = pathutil::Clean(root);
  for (const auto& s : segments) {
    // Dot segments would stay in place or climb out of the folder, so they are refused before
    // joining.
    if (s.empty() || s == "." || s == "..") return std::nullopt;
    path = dirfs::Join(path, s);
    // Lstat looks at the entry itself, so a link in the middle of the chain is refused and not
    // followed. The root is exempt: it may be a link, which is why its real location is resolved
    // above.
    auto info = dirfs::Lstat(path);
    if (!info || info->kind != dirfs::Kind::Dir || info->reparse) return std::nullopt;
  }
  auto real = dirfs::RealPath(path);
  if (!real || !isStrictlyInside(*real, *realRoot)) return std::nullopt;
  return path;
}

// The account folders directly inside a folder, sorted.
std::pair<std::vector<std::string>, Error> readImmediateAccountDirs(const Context& ctx,
                                                                    const std::string& dir) {
  std::vector<std::string> names;
  Error err;
  size_t seen = 0;
  dirfs::Each(dir, [&](const dirfs::Entry& e) {
    if (seen++ % kBatch == 0 && ctx.Done()) {
      err = ctx.Err();
      return false;
    }
    // Files and links are passed over; an account is an ordinary folder whose name is not in the
    // list below.
    if (e.kind != dirfs::Kind::Dir) return true;
    static constexpr std::string_view skipped[] = {"",       ".",      "..",     ".git",
                                                   "temp",   "wmpf",   "applet", "backup",
                                                   "config", "public", "default", "all users",
                                                   "all_users"};
    const std::string l = lower(e.name);
    if (std::find(std::begin(skipped), std::end(skipped), l) != std::end(skipped)) return true;
    names.push_back(e.name);
    return true;
  });
  // Listing order varies between file systems; sorting keeps the order of suggestions, and so
  // their IDs, steady.
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

std::pair<std::vector<std::string>, Error> expandCandidatePaths(const Context& ctx,
                                                                const ProbeCandidate& c) {
  std::vector<std::string> out;
  // An index outside the segments means there is no wildcard, and the chain is checked as it
  // stands.
  if (c.WildcardDepth < 0 || c.WildcardDepth >= static_cast<int>(c.Segments.size())) {
    if (auto p = verifyOrdinaryChildChain(c.Root, c.Segments)) out.push_back(*p);
    return {out, Error()};
  }
  // With segments A, *, B and depth 1, A is verified and listed; for accounts x and y the chains
  // A/x/B and A/y/B are then verified from the root again, and those that do not exist drop out.
  const std::vector<std::string> before(c.Segments.begin(), c.Segments.begin() + c.WildcardDepth);
  std::optional<std::string> parent = verifyOrdinaryChildChain(c.Root, before);
  if (!parent) return {out, Error()};
  auto [accounts, err] = readImmediateAccountDirs(ctx, *parent);
  if (err) return {out, err};
  for (const auto& name : accounts) {
    if (ctx.Done()) return {out, ctx.Err()};
    std::vector<std::string> segments = c.Segments;
    segments[static_cast<size_t>(c.WildcardDepth)] = name;
    if (auto p = verifyOrdinaryChildChain(c.Root, segments)) out.push_back(*p);
  }
  return {out, Error()};
}

// Regular files of one folder into the counts while the budget lasts; month folders are
// collected when asked for. False when the folder is not to be offered.
bool countFiles(const Context& ctx, const std::string& dir, int64_t& seen, FolderStats& st,
                bool top, std::vector<std::string>* months, Error& err) {
  bool offered = true;
  const bool opened = dirfs::Each(dir, [&](const dirfs::Entry& e) {
    // Running out of budget leaves `offered` true, so the folder keeps the partial counts.
    if (seen >= kStatsBudget) return false;
    if (seen % static_cast<int64_t>(kBatch) == 0 && ctx.Done()) {
      err = ctx.Err();
      offered = false;
      return false;
    }
    ++seen;
    if (top && lower(e.name) == ".git") {
      offered = false;
      return false;
    }
    if (e.kind == dirfs::Kind::File) {
      // The size comes from a fresh look at the file, which may have vanished or changed kind
      // since it was listed.
      if (auto info = dirfs::Lstat(dirfs::Join(dir, e.name));
          info && info->kind == dirfs::Kind::File) {
        ++st.files;
        st.bytes = SaturatingAdd(st.bytes, info->size);
      }
    } else if (months != nullptr && e.kind == dirfs::Kind::Dir && IsMonthName(e.name)) {
      months->push_back(e.name);
    }
    return true;
  });
  return opened && offered;
}

}  // namespace

// Counts the folder's direct files, plus those directly in month folders when the key is "wechat".
// A folder holding .git is not offered.
FolderStats ShallowFolderStats(const Context& ctx, const std::string& folder,
                               const std::string& key) {
  FolderStats st;
  if (dirfs::Lstat(dirfs::Join(folder, ".git"))) return st;
  int64_t seen = 0;
  std::vector<std::string> months;
  Error err;
  if (!countFiles(ctx, folder, seen, st, true, key == "wechat" ? &months : nullptr, err)) {
    st.err = err;
    // Partial counts are dropped. The error is set only when the context ended; otherwise the
    // folder is simply not offered.
    st.files = st.bytes = 0;
    return st;
  }
  if (key == "wechat") {
    std::sort(months.begin(), months.end());
    // Names of the form year-month sort by date, so going backwards spends the remaining budget on
    // the newest months.
    for (auto m = months.rbegin(); m != months.rend() && seen < kStatsBudget; ++m) {
      const std::string dir = dirfs::Join(folder, *m);
      auto info = dirfs::Lstat(dir);
      if (!info || info->kind != dirfs::Kind::Dir || info->reparse) continue;
      Error monthErr;
      // The return value is ignored on purpose of the counts alone: a month folder that cannot be
      // opened adds nothing and does not withdraw its parent.
      countFiles(ctx, dir, seen, st, false, nullptr, monthErr);
      if (monthErr) {
        st.offered = true;
        st.err = monthErr;
        return st;
      }
    }
  }
  st.offered = true;
  return st;
}

// Hashes the comparison key, so spellings with the same key get the same six hex digits.
std::string ShortPathHash(std::string_view path) {
  return hashing::Sha256Hex(dirfs::Key(path)).substr(0, 6);
}

// Gives the folder that holds the chat data folder, as read from the application's settings file,
// or an empty string when there is no usable drive path.
std::string ReadWeChatCustomParent(const std::string& roaming) {
  if (roaming.empty()) return "";
  const std::string file =
      pathutil::Join({roaming, "Tencent", "WeChat", "All Users", "config", "3ebffe94.ini"});
  auto info = dirfs::Lstat(file);
  if (!info || info->kind != dirfs::Kind::File || info->reparse) return "";
  auto text = dirfs::ReadHead(file, 4096);
  if (!text) return "";
  std::string t = *text;
  if (t.size() > 2 && t.starts_with("\xEF\xBB\xBF")) t.erase(0, 3);
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
  };
  while (!t.empty() && blank(t.front())) t.erase(t.begin());
  while (!t.empty() && blank(t.back())) t.pop_back();
  // The length test comes first and guards the indexing here and below. Only a drive letter, a
  // colon and a separator pass, so relative and network paths are refused.
  const bool letter = t.size() > 2 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
  if (!letter || t[1] != ':' || (t[2] != '\\' && t[2] != '/')) return "";
  auto abs = pathutil::Abs(t);
  if (!abs) return "";
  std::string parent = pathutil::Clean(*abs);
  const std::string last = lower(parent.substr(parent.find_last_of("\\/") + 1));
  // "D:\Chats\WeChat Files" yields "D:\Chats"; a path with another last part is returned whole.
  if (last == "wechat files" || last == "xwechat_files") parent = pathutil::Parent(parent);
  return parent;
}

std::pair<std::vector<SuggestedFolder>, Error> DiscoverSuggestedFolders(
    const Context& parent, const CandidateSource& candidates, const StatsFunction& stats) {
  Context ctx = parent;
  Context::CancelFunc cancel = [] {};
  // A caller's own deadline is respected; the 1.5 seconds apply only when there is none.
  if (!parent.Deadline()) {
    std::tie(ctx, cancel) = Context::WithTimeout(parent, std::chrono::milliseconds(1500));
  }
  // Cancels on each way out of the function. It refers to `cancel`, which is declared earlier and
  // so outlives it.
  struct Release {
    Context::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  std::vector<SuggestedFolder> out;
  if (ctx.Done()) return {out, ctx.Err()};
  auto list = candidates(ctx);
  if (!list) return {out, list.error()};
  std::unordered_set<std::string> keys;
  Error stop;
  for (const auto& c : *list) {
    if (ctx.Done()) {
      stop = ctx.Err();
      break;
    }
    auto [folders, err] = expandCandidatePaths(ctx, c);
    bool ended = false;
    for (const auto& folder : folders) {
      // A folder the page could not name exactly (not UTF-8) cannot become a folder policy.
      if (!jsonio::ValidUTF8(folder)) continue;
      const std::string key = dirfs::Key(folder);
      // The first candidate to offer a folder wins. The key is stored only after an offer, so a
      // folder refused for one candidate is measured again for a later one.
      if (keys.contains(key)) continue;
      FolderStats st = stats(ctx, folder, c.AppKey);
      if (st.err) {
        stop = st.err;
        ended = true;
        break;
      }
      if (!st.offered) continue;
      keys.insert(key);
      out.push_back({c.BaseID, c.AppKey, folder, c.RecommendedDays,
                     c.RecommendedAge.empty() ? "first-seen" : c.RecommendedAge, st.files,
                     st.bytes, false});
    }
    if (ended) break;
    // An expansion error is looked at only after the folders found before it have been handled, so
    // they are not lost.
    if (err) {
      stop = err;
      break;
    }
  }
  std::unordered_set<std::string> bases;
  for (auto& f : out) {
    // The first folder of a base keeps the plain ID; later ones gain "-" and the path's hash,
    // which does not depend on their position in the list.
    if (!bases.insert(f.ID).second) {
      f.ID += '-';
      f.ID += ShortPathHash(f.Path);
    }
  }
  return {out, stop};
}

}  // namespace yeld::checkup
