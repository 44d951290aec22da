// The monthly review page: a month's report computed by the lifecycle from the audit log and the
// ledger, and the banner that invites the user to the previous month's review, with its two
// preferences in monthly-review.json.
#include <regex>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/lifecycle/review/review.h"
#include "errors/quote.h"
#include "gui/api.h"
#include "gui/atomic.h"
#include "jsonio/reader.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace {

// The initial values are also what a missing or undecodable file reads as: reminder on, no month
// dismissed, never updated.
struct MonthlyPrefsFile {
  int64_t Version = 1;
  bool ReminderEnabled = true;
  std::string DismissedMonth;
  Time UpdatedAt{};
};

// The whole key must match, with a two-digit month from 01 to 12: "2026-11" passes, while
// "2026-1", "2026-13" and the empty string do not.
bool validMonthKey(std::string_view key) {
  static const std::regex pattern(R"(^\d{4}-(0[1-9]|1[0-2])$)");
  return std::regex_match(key.begin(), key.end(), pattern);
}

}  // namespace
}  // namespace yeld::gui

namespace yeld::jsonio {
// Used for decoding only, as writeMonthlyPrefs builds its text by hand. The specialization has to
// be declared before readMonthlyPrefs makes use of it.
template <>
struct Schema<gui::MonthlyPrefsFile> {
  using T = gui::MonthlyPrefsFile;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),
      Field("reminderEnabled", &T::ReminderEnabled),
      Field("dismissedMonth", &T::DismissedMonth, kOmitEmpty),
      Field("updatedAt", &T::UpdatedAt, kOmitZero),
  };
};
}  // namespace yeld::jsonio

namespace yeld::gui {

namespace {

std::string prefsPath(const std::string& config_dir) {
  return pathutil::Join({config_dir, "monthly-review.json"});
}

// Fails only when the file can't be read. A missing file or one that does not decode gives the
// defaults, so a damaged file never blocks the review page.
Result<MonthlyPrefsFile> readMonthlyPrefs(const std::string& config_dir) {
  MonthlyPrefsFile prefs;
  auto text = fileio::ReadSharedIfPresent(prefsPath(config_dir), 64 * 1024);
  if (!text) return Fail(text.error());
  if (!*text) return prefs;
  MonthlyPrefsFile decoded;
  // Unmarshal returns an error, so true means failure. Decoding goes into a separate object so
  // that a half-filled one is dropped and the untouched defaults are returned.
  if (jsonio::Unmarshal(**text, decoded)) return prefs;
  if (decoded.Version == 0) decoded.Version = 1;
  // A bad month is dropped on its own; the reminder switch read beside it is kept.
  if (!validMonthKey(decoded.DismissedMonth)) decoded.DismissedMonth.clear();
  return decoded;
}

Error writeMonthlyPrefs(const std::string& config_dir, MonthlyPrefsFile prefs) {
  if (prefs.Version == 0) prefs.Version = 1;
  // The doubled braces are fmt's escape for a literal one. Each optional key below brings its own
  // leading comma, so the object stays valid JSON whichever of them are left out.
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"reminderEnabled\": {}", prefs.Version,
                                prefs.ReminderEnabled ? "true" : "false");
  if (!prefs.DismissedMonth.empty()) {
    out += fmt::format(",\n  \"dismissedMonth\": {}", *jsonio::Marshal(prefs.DismissedMonth));
  }
  if (!IsZero(prefs.UpdatedAt)) {
    out += fmt::format(",\n  \"updatedAt\": {}", *jsonio::Marshal(prefs.UpdatedAt));
  }
  out += "\n}\n";
  return writeFileAtomic(prefsPath(config_dir), out);
}

}  // namespace

// A folder that can't be found leaves its hint empty instead of failing the review.
lifecycle::CategoryHints API::monthlyCategoryHints() const {
  lifecycle::CategoryHints h;
  const procrun::Env& env = procrun::ProcessEnv();
  if (auto d = userdirs::Downloads(env); !d.err) h.DownloadsDir = d.path;
  if (auto d = userdirs::Desktop(env); !d.err) h.DesktopDir = d.path;
  if (auto d = userdirs::Screenshots(env); !d.err) h.ScreenshotsDir = d.path;
  const std::string temp = Trim(std::filesystem::temp_directory_path().string());
  if (!temp.empty()) h.TempDirs.push_back(temp);
  return h;
}

// Works on a copy, so filling in a missing clock does not change the Service that deps_ points to.
lifecycle::Service API::reviewService() const {
  lifecycle::Service s = *deps_.Service;
  if (!s.Now) s.Now = deps_.Now;
  return s;
}

// The month shown and the month the banner names are separate: previous alone decides the banner.
// With a busy 2026-11, the reminder on and nothing dismissed, the banner shows; once "2026-11" is
// dismissed the keys are equal and it hides; in January previous is 2026-12, which differs, so it
// can show again.
Result<MonthlyReviewState> API::bannerState(lifecycle::MonthlyReview shown,
                                            const lifecycle::MonthlyReview& previous) {
  auto prefs = readMonthlyPrefs(deps_.ConfigDir);
  if (!prefs) return Fail(prefs.error());
  MonthlyReviewState st;
  st.Review = std::move(shown);
  st.ReminderEnabled = prefs->ReminderEnabled;
  st.DismissedMonth = prefs->DismissedMonth;
  // Set even when the reminder is off or the month is dismissed; only ShouldShowBanner depends on
  // those.
  if (!previous.IsEmpty) st.BannerMonthKey = previous.MonthKey;
  st.ShouldShowBanner =
      !previous.IsEmpty && prefs->ReminderEnabled && previous.MonthKey != prefs->DismissedMonth;
  return st;
}

// The caller must hold mu_, since no lock is taken here.
Result<MonthlyReviewState> API::latestMonthlyReviewLocked() {
  const lifecycle::Service s = reviewService();
  const lifecycle::CategoryHints hints = monthlyCategoryHints();
  auto previous = lifecycle::PreviousMonthReview(s, hints);
  if (!previous) return Fail(previous.error());
  auto shown = lifecycle::LatestMonthlyReview(s, hints);
  if (!shown) return Fail(shown.error());
  return bannerState(std::move(*shown), *previous);
}

Result<MonthlyReviewState> API::MonthlyReview(int64_t year, int64_t month) {
  std::lock_guard lock(mu_);
  const lifecycle::Service s = reviewService();
  const lifecycle::CategoryHints hints = monthlyCategoryHints();
  // Comes before the casts to int below, so only values that fit reach them.
  if (year < 1970 || year > 9999 || month < 1 || month > 12) {
    return Fail(Errorf("invalid month {:04d}-{:02d}", year, month));
  }
  auto report = lifecycle::ReviewMonth(s, static_cast<int>(year), static_cast<int>(month), hints);
  if (!report) return Fail(report.error());
  auto previous = lifecycle::PreviousMonthReview(s, hints);
  if (!previous) return Fail(previous.error());
  return bannerState(std::move(*report), *previous);
}

Result<MonthlyReviewState> API::LatestMonthlyReview() {
  std::lock_guard lock(mu_);
  return latestMonthlyReviewLocked();
}

Result<MonthlyReviewState> API::DismissMonthlyBanner(const std::string& month_key) {
  std::lock_guard lock(mu_);
  std::string key = Trim(month_key);
  // A blank key stands for the previous month, the one the banner names.
  if (key.empty()) {
    auto previous = lifecycle::PreviousMonthReview(reviewService(), monthlyCategoryHints());
    if (!previous) return Fail(previous.error());
    key = previous->MonthKey;
  }
  // Checked before the file is read or written, so a refused key leaves the preferences as they
  // were.
  if (!validMonthKey(key)) {
    return Fail(Errorf("invalid month key {} (expected YYYY-MM)", Quote(key)));
  }
  // The stored preferences are read first so that the reminder switch survives the rewrite.
  auto prefs = readMonthlyPrefs(deps_.ConfigDir);
  if (!prefs) return Fail(prefs.error());
  prefs->DismissedMonth = key;
  prefs->UpdatedAt = now();
  if (Error err = writeMonthlyPrefs(deps_.ConfigDir, *prefs)) return Fail(err);
  // The state returned is read back from the file just written.
  return latestMonthlyReviewLocked();
}

// Keeps the dismissed month, so turning the reminder off and on again does not bring back a banner
// already dismissed.
Result<MonthlyReviewState> API::SetMonthlyReminderEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  auto prefs = readMonthlyPrefs(deps_.ConfigDir);
  if (!prefs) return Fail(prefs.error());
  prefs->ReminderEnabled = enabled;
  prefs->UpdatedAt = now();
  if (Error err = writeMonthlyPrefs(deps_.ConfigDir, *prefs)) return Fail(err);
  return latestMonthlyReviewLocked();
}

}  // namespace yeld::gui
