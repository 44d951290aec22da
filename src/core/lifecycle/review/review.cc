// The monthly review, computed from the audit log and the ledger on demand. Events present in
// both audit files (a rotation while reading) count once; within a month an item counts at most
// once per kind of change, except extensions, which all count.
#include "core/ledger/records_schema.h"
#include "core/lifecycle/review/review.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ledger/records.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

namespace {

// A longer line ends the whole review with an error, unlike a line that fails to parse, which is
// skipped.
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::size_t kAvailableMonths = 24;

// Also the order of categories with equal counts. A category the classifier returns but this list
// lacks would still add to the sum and lower the other percentages, yet get no row of its own.
const std::vector<std::string> kCategoryOrder = {"downloads", "desktop", "screenshots",
                                                 "temp",      "containers", "other"};

// Zero padding makes text order equal date order for four-digit years, which the sorted set of
// months relies on.
std::string monthKey(int year, int month) { return fmt::format("{:04d}-{:02d}", year, month); }

std::string monthKeyOf(Time t, const Location& zone) {
  Civil c = zone.CivilOf(t);
  return monthKey(c.year, c.month);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so each byte passes through unsigned
  // char, as bytes of non-ASCII text may be negative as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool underFolder(const std::string& path, const std::string& folder) {
  // The added slash makes the match stop at a segment border: "/u/desk" does not cover
  // "/u/desktop". An empty folder, meaning an unknown hint, matches nothing.
  return !folder.empty() && (path == folder || path.starts_with(folder + "/"));
}

// Takes the first segment from the left that equals a listed word, so
// "/home/u/desktop/downloads/a.zip" is desktop. Whole segments are compared in lower case, so the
// path must already be normalized.
std::string classifyByPathSegments(const std::string& path) {
  static const std::vector<std::pair<std::string, std::set<std::string>>> kParts = {
      {"temp", {"tmp", "temp", "cache", ".cache", "scratch"}},
      {"downloads", {"download", "downloads", "下载", "下載"}},
      {"screenshots", {"screenshot", "screenshots", "截图", "截圖", "スクリーンショット"}},
      {"desktop", {"desktop", "桌面"}},
  };
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    for (const auto& [category, words] : kParts) {
      if (words.count(part)) return category;
    }
    start = end + 1;
  }
  return "other";
}

int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

// The full identity of an event. Two lines that agree in all five fields are taken as one event
// read twice.
struct ExactKey {
  std::string action;
  int64_t id;
  int64_t nanos;
  std::string path;
  std::string detail;
  auto operator<=>(const ExactKey&) const = default;
};

// Collects the numbers of one month. The audit files must be scanned before applyState runs,
// because the ledger pass skips the ids which the events have already counted.
struct monthlyAccumulator {
  Time start;
  Time end;
  Location zone;
  CategoryHints hints;
  MonthlyReview counts;
  int64_t recoverable = 0;
  std::set<ExactKey> seen;
  std::set<std::pair<int64_t, std::string>> pairs;
  // Ids counted from this month's events; applyState checks these two sets so that an item or
  // burial found in both sources counts once.
  std::unordered_set<int64_t> added;
  std::unordered_set<int64_t> buried;
  std::map<std::string, int64_t> categories;
  std::set<std::string> months;

  // The start belongs to the month and the end does not, so an event at midnight on the first
  // falls into exactly one month.
  bool inMonth(Time t) const { return start <= t && t < end; }

  // Works in two stages: an exact repeat is dropped first, extensions included, then a second
  // change of the same kind to the same id. If "buried" for id 5 stands in both files and
  // "recycled" for id 5 follows an hour later, the second line falls to the first stage and the
  // third to the second stage, since recycled is treated as buried.
  bool isDuplicateEvent(const ledger::Event& e) {
    ExactKey key{e.Action, e.ID, e.Time.time_since_epoch().count(), e.Path, e.Detail};
    if (!seen.insert(key).second) return true;
    // Id 0 identifies no item, so unrelated events that carry it must not be merged by id.
    if (e.ID == 0 || e.Action == "extended") return false;
    std::string action = e.Action == "recycled" ? "buried" : e.Action;
    return !pairs.insert({e.ID, action}).second;
  }

  void consumeEvent(const ledger::Event& e) {
    static const std::set<std::string> kCounted = {"added",    "buried",      "recycled", "purged",
                                                   "canceled", "resurrected", "extended"};
    if (IsZero(e.Time) || !kCounted.count(e.Action)) return;
    // Noted before the month test, so that months other than the reviewed one are offered too.
    months.insert(monthKeyOf(e.Time, zone));
    // The order matters: events outside the month must not enter the duplicate sets, or a change
    // in an earlier month would hide the same kind of change in this one.
    if (!inMonth(e.Time) || isDuplicateEvent(e)) return;
    if (e.Action == "extended") {
      counts.ExtendedCount++;
      // Leaves before the category count, so extensions never shift the percentages.
      return;
    }
    if (e.Action == "added") {
      counts.TrackedCount++;
      if (e.ID != 0) added.insert(e.ID);
    } else if (e.Action == "buried" || e.Action == "recycled") {
      counts.BuriedCount++;
      if (e.ID != 0) buried.insert(e.ID);
    } else if (e.Action == "purged") {
      counts.PurgedCount++;
    } else if (e.Action == "canceled") {
      counts.SparedCount++;
    } else {
      // Only "resurrected" gets this far; a new entry in kCounted needs its own branch above.
      counts.ResurrectedCount++;
    }
    // Categories count changes, not distinct paths: a file added and buried in the same month adds
    // two.
    categories[classifyMonthlyCategory(e.Path, hints)]++;
  }

  Error scanOneAuditFile(const std::string& path) {
    const std::filesystem::path native(std::u8string(path.begin(), path.end()));
    std::ifstream in(native, std::ios::binary);
    if (!in) {
      std::error_code ec;
      // A missing file is normal and counts as no events; only a file that is present but cannot
      // be opened is an error.
      if (!std::filesystem::exists(std::filesystem::symlink_status(native, ec))) return Error();
      return Errorf("open {}: cannot be read", path);
    }
    std::string line;
    line.reserve(64 * 1024);
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) return Errorf("read {}: line too long", path);
      // A fresh event for each line, so fields absent from one line cannot keep values from the
      // line before.
      ledger::Event e;
      if (jsonio::Unmarshal(line, e)) continue;
      consumeEvent(e);
    }
    // The loop ends both at the end of the file and on a read error; bad() tells the error apart,
    // so a partial count is not returned as complete.
    if (in.bad()) return Errorf("read {}: read failed", path);
    return Error();
  }

  Error scanAuditFiles(const std::string& home) {
    if (home.empty()) return Error();
    for (const char* name : {"audit.jsonl.1", "audit.jsonl"}) {
      if (Error err = scanOneAuditFile(pathutil::Join({home, name}))) return err;
    }
    return Error();
  }

  // Fills in what the audit files no longer show, from the items and burials still in the ledger.
  // Entries without a time are skipped, since they belong to no month.
  void applyState(const ledger::State& state) {
    for (const auto& item : state.Items) {
      if (IsZero(item.CreatedAt)) continue;
      months.insert(monthKeyOf(item.CreatedAt, zone));
      if (inMonth(item.CreatedAt) && !added.count(item.ID)) {
        counts.TrackedCount++;
        categories[classifyMonthlyCategory(item.Path, hints)]++;
      }
    }
    for (const auto& burial : state.Burials) {
      if (IsZero(burial.BuriedAt)) continue;
      months.insert(monthKeyOf(burial.BuriedAt, zone));
      if (!inMonth(burial.BuriedAt)) continue;
      // Added whether or not the log already counted the burial, because events contribute nothing
      // to this sum.
      if (burial.Size > 0) recoverable += burial.Size;
      if (!buried.count(burial.ID)) {
        counts.BuriedCount++;
        categories[classifyMonthlyCategory(burial.Path, hints)]++;
      }
    }
  }
};

std::vector<MonthlyCategory> buildMonthlyCategories(const std::map<std::string, int64_t>& counts) {
  int64_t sum = 0;
  for (const auto& [key, count] : counts) sum += count;
  std::vector<MonthlyCategory> out;
  // Also keeps the division below from dividing by zero.
  if (sum == 0) return out;
  for (const auto& key : kCategoryOrder) {
    auto it = counts.find(key);
    if (it == counts.end() || it->second <= 0) continue;
    int64_t percent = roundHalfAway(static_cast<double>(it->second) * 100.0 / static_cast<double>(sum));
    // Each share is rounded by itself and raised to at least 1, so the percentages need not add up
    // to 100. A count of 1 in 300 is 0.33, rounds to 0 and is shown as 1.
    out.push_back({key, it->second, std::max<int64_t>(percent, 1)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MonthlyCategory& a, const MonthlyCategory& b) { return a.Count > b.Count; });
  return out;
}

std::vector<std::string> buildAvailableMonths(std::set<std::string> months, Time currentStart,
                                              const Location& zone) {
  Civil c = zone.CivilOf(currentStart);
  months.insert(monthKey(c.year, c.month));
  // In January the month passed is 0; zone.Date carries it to December of the year before. With
  // the current month added as well, the list is never empty.
  months.insert(monthKeyOf(zone.Date(c.year, c.month - 1, 1), zone));
  // Reverse order puts the newest month first, so the cut below drops the oldest.
  std::vector<std::string> out(months.rbegin(), months.rend());
  if (out.size() > kAvailableMonths) out.resize(kAvailableMonths);
  return out;
}

// Hints go through the same normalization as the paths, because underFolder compares plain text.
CategoryHints normalizeCategoryHints(const CategoryHints& hints) {
  CategoryHints out;
  out.DownloadsDir = normalizeMatchPath(hints.DownloadsDir);
  out.DesktopDir = normalizeMatchPath(hints.DesktopDir);
  out.ScreenshotsDir = normalizeMatchPath(hints.ScreenshotsDir);
  for (const auto& dir : hints.TempDirs) {
    std::string n = normalizeMatchPath(dir);
    if (!n.empty()) out.TempDirs.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::string normalizeMatchPath(std::string_view text) {
  std::string out(trim(text));
  if (out.empty()) return out;
  std::replace(out.begin(), out.end(), '\\', '/');
  // Each pass removes one slash and searches again from the start, so "a///b" becomes "a//b" and
  // then "a/b".
  for (std::size_t at; (at = out.find("//")) != std::string::npos;) out.erase(at, 1);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return lower(out);
}

std::string classifyMonthlyCategory(std::string_view path, const CategoryHints& hints) {
  // Container prefixes are tested before any path handling, so "  Docker:web" is recognized
  // despite its blanks and capital letter.
  std::string head = lower(trim(path));
  for (const char* prefix : {"docker:", "podman:", "nerdctl:"}) {
    if (head.starts_with(prefix)) return "containers";
  }
  std::string p = normalizeMatchPath(path);
  if (p.empty()) return "other";
  // Screenshots come first because that folder may lie inside the desktop folder, where the
  // desktop test would claim its files. The names of segments decide only when no hint matches.
  if (underFolder(p, hints.ScreenshotsDir)) return "screenshots";
  if (underFolder(p, hints.DownloadsDir)) return "downloads";
  if (underFolder(p, hints.DesktopDir)) return "desktop";
  for (const auto& dir : hints.TempDirs) {
    if (underFolder(p, dir)) return "temp";
  }
  return classifyByPathSegments(p);
}

// Gives the month its share of the lifetime bytes by number of purges, as if each purge had freed
// the average: 3 of 10 purges and 1,000,000 bytes give 300,000, marked as estimated. When the
// month holds all known purges, or the lifetime count is missing, the whole total is returned
// unmarked.
FreedEstimate estimateMonthlyFreedBytes(int64_t m, int64_t P, int64_t B) {
  if (m <= 0 || B <= 0) return {0, false};
  if (P <= 0 || m >= P) return {B, false};
  double estimate = static_cast<double>(B) * (static_cast<double>(m) / static_cast<double>(P));
  int64_t rounded = roundHalfAway(estimate);
  return {std::clamp<int64_t>(rounded, 0, B), true};
}

Result<MonthlyReview> reviewMonthIn(const Service& s, int year, int month,
                                    const CategoryHints& hints, const Location& zone) {
  if (year < 1970 || year > 9999 || month < 1 || month > 12) {
    return Fail(Errorf("invalid month {:04d}-{:02d}", year, month));
  }
  const Time current = now(s);
  // For December the month passed is 13, which zone.Date carries into January of the next year.
  monthlyAccumulator acc{zone.Date(year, month, 1), zone.Date(year, month + 1, 1), zone};
  auto state = s.Store.Inspect();
  if (!state) return Fail(state.error());
  acc.hints = normalizeCategoryHints(hints);
  if (Error err = acc.scanAuditFiles(s.Store.Home)) return Fail(err);
  acc.applyState(*state);

  MonthlyReview r = acc.counts;
  r.Year = year;
  r.Month = month;
  r.MonthKey = monthKey(year, month);
  FreedEstimate freed =
      estimateMonthlyFreedBytes(r.PurgedCount, state->Stats.Purged, state->Stats.PurgedBytes);
  r.FreedBytes = freed.bytes;
  r.FreedBytesEstimated = freed.estimated;
  r.PrevMonthKey = monthKeyOf(zone.Date(year, month - 1, 1), zone);
  Civil c = zone.CivilOf(current);
  const Time currentStart = zone.Date(c.year, c.month, 1);
  // Set only if the reviewed month ended by the start of the current one: in December, November
  // links to December and December links to nothing.
  if (acc.end <= currentStart) r.NextMonthKey = monthKeyOf(acc.end, zone);
  r.RecoverableBytes = acc.recoverable;
  r.LifetimeFreedBytes = std::max<int64_t>(state->Stats.PurgedBytes, 0);
  // The lifetime total is left out on purpose of this test: it can be positive in a month where
  // nothing happened.
  r.IsEmpty = r.TrackedCount == 0 && r.BuriedCount == 0 && r.PurgedCount == 0 &&
              r.SparedCount == 0 && r.ResurrectedCount == 0 && r.ExtendedCount == 0 &&
              r.RecoverableBytes == 0;
  r.Categories = buildMonthlyCategories(acc.categories);
  r.AvailableMonths = buildAvailableMonths(acc.months, currentStart, zone);
  return r;
}

Result<MonthlyReview> previousMonthReviewIn(const Service& s, const CategoryHints& hints,
                                            const Location& zone) {
  Civil c = zone.CivilOf(now(s));
  // Converting the date back yields a valid year and month even when the current month is January.
  Civil prev = zone.CivilOf(zone.Date(c.year, c.month - 1, 1));
  return reviewMonthIn(s, prev.year, prev.month, hints, zone);
}

Result<MonthlyReview> latestMonthlyReviewIn(const Service& s, const CategoryHints& hints,
                                            const Location& zone) {
  auto previous = previousMonthReviewIn(s, hints, zone);
  // A failure is returned as it is; only a successful but empty review leads to the current month.
  if (!previous) return previous;
  if (!previous->IsEmpty) return previous;
  Civil c = zone.CivilOf(now(s));
  return reviewMonthIn(s, c.year, c.month, hints, zone);
}

// This and the next two functions only supply the local zone; the tests call the forms that take a
// zone, so their results do not depend on the machine.
Result<MonthlyReview> ReviewMonth(const Service& s, int year, int month,
                                  const CategoryHints& hints) {
  return reviewMonthIn(s, year, month, hints, Location::Local());
}

Result<MonthlyReview> PreviousMonthReview(const Service& s, const CategoryHints& hints) {
  return previousMonthReviewIn(s, hints, Location::Local());
}

Result<MonthlyReview> LatestMonthlyReview(const Service& s, const CategoryHints& hints) {
  return latestMonthlyReviewIn(s, hints, Location::Local());
}

}  // namespace yeld::lifecycle
