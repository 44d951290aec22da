// The monthly review: what the system did for the user in one calendar month, computed on
// demand from the audit log (audit.jsonl.1, then audit.jsonl) and the current ledger. It takes
// no lock and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

struct MonthlyCategory {
  std::string Key;  // downloads, desktop, screenshots, temp, containers or other
  int64_t Count = 0;
  int64_t Percent = 0;

  friend bool operator==(const MonthlyCategory&, const MonthlyCategory&) = default;
};

struct MonthlyReview {
  int64_t Year = 0;
  int64_t Month = 0;
  std::string MonthKey;  // "2026-03"
  bool IsEmpty = true;
  int64_t TrackedCount = 0;
  int64_t BuriedCount = 0;
  int64_t PurgedCount = 0;
  int64_t SparedCount = 0;
  int64_t ResurrectedCount = 0;
  int64_t ExtendedCount = 0;
  int64_t FreedBytes = 0;
  bool FreedBytesEstimated = false;
  int64_t RecoverableBytes = 0;
  int64_t LifetimeFreedBytes = 0;
  std::vector<MonthlyCategory> Categories;
  std::vector<std::string> AvailableMonths;  // newest first, at most 24
  std::string PrevMonthKey;
  std::string NextMonthKey;  // empty when that month lies after the current one
};

// The user's folders that decide a path's category; empty when unknown.
struct CategoryHints {
  std::string DownloadsDir;
  std::string DesktopDir;
  std::string ScreenshotsDir;
  std::vector<std::string> TempDirs;
};

// The review of one month in the local time zone; "invalid month %04d-%02d" outside 1970-01 to
// 9999-12. On any failure the review is the empty record.
Result<MonthlyReview> ReviewMonth(const Service& s, int year, int month,
                                  const CategoryHints& hints);
// The month before the current one.
Result<MonthlyReview> PreviousMonthReview(const Service& s, const CategoryHints& hints);
// The previous month's review, or the current month's when the previous one is empty.
Result<MonthlyReview> LatestMonthlyReview(const Service& s, const CategoryHints& hints);

// ---- Steps, in a given zone.
Result<MonthlyReview> reviewMonthIn(const Service& s, int year, int month,
                                    const CategoryHints& hints, const Location& zone);
Result<MonthlyReview> previousMonthReviewIn(const Service& s, const CategoryHints& hints,
                                            const Location& zone);
Result<MonthlyReview> latestMonthlyReviewIn(const Service& s, const CategoryHints& hints,
                                            const Location& zone);

// Blanks trimmed, "\" made "/", repeated "/" folded, trailing "/" removed, lower case.
std::string normalizeMatchPath(std::string_view text);
std::string classifyMonthlyCategory(std::string_view path, const CategoryHints& normalized);
struct FreedEstimate {
  int64_t bytes = 0;
  bool estimated = false;
};
FreedEstimate estimateMonthlyFreedBytes(int64_t monthPurges, int64_t lifetimePurges,
                                        int64_t lifetimeBytes);

}  // namespace yeld::lifecycle

namespace yeld::jsonio {

template <>
struct Schema<lifecycle::MonthlyCategory> {
  using T = lifecycle::MonthlyCategory;
  static constexpr auto fields = std::tuple{
      Field("key", &T::Key),
      Field("count", &T::Count),
      Field("percent", &T::Percent),
  };
};

template <>
struct Schema<lifecycle::MonthlyReview> {
  using T = lifecycle::MonthlyReview;
  static constexpr auto fields = std::tuple{
      Field("year", &T::Year),
      Field("month", &T::Month),
      Field("monthKey", &T::MonthKey),
      Field("isEmpty", &T::IsEmpty),
      Field("trackedCount", &T::TrackedCount),
      Field("buriedCount", &T::BuriedCount),
      Field("purgedCount", &T::PurgedCount),
      Field("sparedCount", &T::SparedCount),
      Field("resurrectedCount", &T::ResurrectedCount),
      Field("extendedCount", &T::ExtendedCount),
      Field("freedBytes", &T::FreedBytes),
      Field("freedBytesEstimated", &T::FreedBytesEstimated, kOmitEmpty),
      Field("recoverableBytes", &T::RecoverableBytes),
      Field("lifetimeFreedBytes", &T::LifetimeFreedBytes),
      Field("categories", &T::Categories),
      Field("availableMonths", &T::AvailableMonths),
      Field("prevMonthKey", &T::PrevMonthKey, kOmitEmpty),
      Field("nextMonthKey", &T::NextMonthKey, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
