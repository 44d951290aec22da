// The space checkup's scan: a bounded, read-only walk that lists files worth reclaiming (stale
// installers, old or already extracted archives, old screenshots, large old files, old files of
// chat applications and, on request, leftovers in the temporary folder). It never writes,
// moves or deletes anything and never reads the ledger: the caller gives it the folders, the
// paths to keep out, two callbacks that decide exclusion and admission, and the limits. Every
// problem met on the way is skipped; the scan always returns a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "errors/context.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::checkup {

// A chat application's folder and the application's key ("wechat", "qq", "telegram", "feishu",
// "captures"; anything else is "app").
struct AppRoot {
  std::string Path;
  std::string AppKey;
};

using PathCheck = std::function<bool(const Context& ctx, const std::string& path, bool is_dir)>;

struct Options {
  std::string DownloadsDir;
  std::string DesktopDir;
  std::string ScreenshotsDir;
  std::vector<AppRoot> AppRoots;
  std::string TempDir;  // empty: the system's temporary folder
  bool IncludeTemp = false;
  std::vector<std::string> ExcludeDirs;   // never scanned, with all they contain
  std::vector<std::string> TrackedPaths;  // never offered, nothing inside scanned
  std::vector<std::string> SparedPaths;   // as TrackedPaths
  PathCheck IsExcluded;                   // may be absent
  PathCheck AllowPath;                    // may be absent
  int64_t MaxEntries = 0;                 // 0 or less: 5000
  int64_t MaxResults = 0;                 // 0 or less: 200
  int64_t MaxDepth = 0;                   // 0 or less: 3
  std::chrono::milliseconds Timeout{0};   // 0 or less: 3 s
  std::function<Time()> Now;              // absent: the system clock
};

struct Item {
  std::string Path;
  std::string Name;
  std::string Category;  // installers, archives, large, screenshots, app, temp
  int64_t Size = 0;
  Time ModTime{};
  int64_t AgeDays = 0;
  bool IsDir = false;
  std::string Source;  // downloads, desktop, screenshots, app, app:<key>, temp
  std::string AppKey;
  std::string Reason;  // extracted_archive or empty
};

struct CategorySummary {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

struct Report {
  std::vector<Item> Items;
  int64_t TotalBytes = 0;
  int64_t TotalCount = 0;
  int64_t ScannedEntries = 0;
  int64_t DurationMs = 0;
  bool Truncated = false;
  bool IncludeTemp = false;
  std::map<std::string, CategorySummary> Categories;
  std::vector<std::string> ScannedRoots;
};

// The only entry. The context may end the scan early; the callbacks get a context that ends
// with the scan's own time budget.
Report Scan(const Context& ctx, const Options& opts);

// Helpers shared with the suggestion probe and tested on their own.
// Whether the name is a month folder's: four digits, "-", a month 01 to 12.
bool IsMonthName(std::string_view name);
// The name's tail from its last "." on, lower-cased; empty when it has no ".".
std::string Extension(std::string_view name);
// Whether `path` is `base` or lies inside it (comparison keys, trailing separators trimmed).
bool SameOrInside(std::string_view path, std::string_view base);
// Names every walk passes over: .git, desktop shortcuts, system and Explorer metadata and the
// volumes' recycle bins.
bool ShouldSkipCommonName(std::string_view name);

}  // namespace yeld::checkup

namespace yeld::jsonio {

template <>
struct Schema<checkup::Item> {
  using T = checkup::Item;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("name", &T::Name),
      Field("category", &T::Category),
      Field("size", &T::Size),
      Field("modTime", &T::ModTime),
      Field("ageDays", &T::AgeDays),
      Field("isDir", &T::IsDir),
      Field("source", &T::Source),
      Field("appKey", &T::AppKey, kOmitEmpty),
      Field("reason", &T::Reason, kOmitEmpty),
  };
};

template <>
struct Schema<checkup::CategorySummary> {
  using T = checkup::CategorySummary;
  static constexpr auto fields = std::tuple{
      Field("count", &T::Count),
      Field("bytes", &T::Bytes),
  };
};

template <>
struct Schema<checkup::Report> {
  using T = checkup::Report;
  static constexpr auto fields = std::tuple{
      Field("items", &T::Items),
      Field("totalBytes", &T::TotalBytes),
      Field("totalCount", &T::TotalCount),
      Field("scannedEntries", &T::ScannedEntries),
      Field("durationMs", &T::DurationMs),
      Field("truncated", &T::Truncated),
      Field("includeTemp", &T::IncludeTemp),
      Field("categories", &T::Categories),
      Field("scannedRoots", &T::ScannedRoots),
  };
};

}  // namespace yeld::jsonio
