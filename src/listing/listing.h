// The listing of tracked items that `yeld list` prints and the daemon renders for its pipe, so
// that both give the same bytes for the same ledger, language and settings: an aligned table in
// the user's language, or JSON rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/records_schema.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::listing {

// How far a watched file is from counting as stable.
struct Stability {
  std::string StableWindow;  // a duration text such as 10m0s
  std::string QuietFor;      // the time still needed, whole seconds, such as 1m30s
  Time StableAt{};
  Time NextCheck{};
  // The same two durations, for texts that people read (LifespanText).
  Duration Window{};
  Duration Quiet{};
};

// One JSON row: the item's fields, then its stability.
struct Row : ledger::Item {
  std::optional<listing::Stability> Stability;
};

// The watch status of an item at now: present only for a file registered by a folder policy
// whose stability window has begun. A window of zero or less means 600 seconds.
std::optional<Stability> WatchStatus(const ledger::Item& item, Time now, Duration stable_window);

// Appends the listing of items (in the order given) to out: JSON rows, or the table with its
// header ("nothing is tracked" when there are none), paths and notes escaped (textutil::Escape).
// language is "en", "zh-CN", "zh-TW" or "ja". With emit, a long English table is handed to it in
// pieces of about a megabyte as it is made, out holding only what is left to emit on return, so
// that the whole text is never held at once; emit's error ends the listing.
Error Write(std::string* out, const std::vector<ledger::Item>& items, Time reference,
            const std::string& language, bool json, Duration stable_window,
            const std::function<Error(std::string_view)>& emit = nullptr);

// A duration as Go prints it: "10m0s", "1h2m3s", "1.5s", "0s".
std::string DurationText(Duration d);
// A duration as lifespans are written, in whole seconds rounded up: "10m", "9m58s", "1d12h", "0s".
std::string LifespanText(Duration d);

// The local minutes ("2006-01-02 15:04") of a listing's times, which often fall in the same
// minute: a minute's text is reused once the zone's offset is seen to be the same at both ends
// of that minute.
class LocalMinutes {
 public:
  void Append(std::string& out, Time t);

 private:
  bool known_ = false;
  bool checked_ = false;
  bool steady_ = false;
  int64_t minute_ = 0;
  std::string text_;
};

}  // namespace yeld::listing

namespace yeld::jsonio {

template <>
struct Schema<listing::Stability> {
  using T = listing::Stability;
  static constexpr auto fields = std::tuple{
      Field("stableWindow", &T::StableWindow),
      Field("quietFor", &T::QuietFor),
      Field("stableAt", &T::StableAt),
      Field("nextCheck", &T::NextCheck),
  };
};

// The item's fields as the ledger writes them, then the stability.
template <>
struct Schema<listing::Row> {
  static constexpr auto fields = std::tuple_cat(
      Schema<ledger::Item>::fields,
      std::tuple{Field("stability", &listing::Row::Stability, kOmitEmpty)});
};

}  // namespace yeld::jsonio
