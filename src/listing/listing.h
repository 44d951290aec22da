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
#include "core/ledger/stability.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::listing {

// One JSON row: the item's fields, then its stability.
struct Row : ledger::Item {
  std::optional<ledger::Stability> Stability;
};

// Appends the listing of items (in the order given) to out: JSON rows, or the table with its
// header ("nothing is tracked" when there are none), paths and notes escaped (textutil::Escape).
// language is "en", "zh-CN", "zh-TW" or "ja". With emit, a long English table or JSON text is
// handed to it in pieces of about a megabyte as it is made, out holding only what is left to emit
// on return, so that the whole text is never held at once; emit's error ends the listing.
Error Write(std::string* out, const std::vector<ledger::Item>& items, Time reference,
            const std::string& language, bool json, Duration stable_window,
            const std::function<Error(std::string_view)>& emit = nullptr);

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
struct Schema<ledger::Stability> {
  using T = ledger::Stability;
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
