// The listing of tracked items that `yeld list` prints and the daemon renders for its pipe, so
// that both give the same bytes for the same ledger, language and settings: an aligned table in
// the user's language, or JSON rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ledger/records.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::listing {

// How far a watched file is from counting as stable.
struct Stability {
  std::string StableWindow;  // a duration text such as 10m0s
  std::string QuietFor;      // the time still needed, whole seconds, such as 1m30s
  Time StableAt{};
  Time NextCheck{};
};

// One JSON row: the item's fields, then its stability.
struct Row : ledger::Item {
  std::optional<listing::Stability> Stability;
};

// The watch status of an item at now: present only for a file registered by a folder policy
// whose stability window has begun. A window of zero or less means 600 seconds.
std::optional<Stability> WatchStatus(const ledger::Item& item, Time now, Duration stable_window);

// Appends the listing of items (in the order given) to out: JSON rows, or the table with its
// header ("nothing is tracked" when there are none). language is "en", "zh-CN", "zh-TW" or "ja".
Error Write(std::string* out, const std::vector<ledger::Item>& items, Time reference,
            const std::string& language, bool json, Duration stable_window);

// A duration as Go prints it: "10m0s", "1h2m3s", "1.5s", "0s".
std::string DurationText(Duration d);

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

template <>
struct Schema<listing::Row> {
  using T = listing::Row;
  static constexpr auto fields = std::tuple{
      Field("kind", &T::Kind, kOmitEmpty),
      Field("container", &T::Container, kOmitEmpty),
      Field("volume", &T::Volume, kOmitEmpty),
      Field("id", &T::ID),
      Field("rev", &T::Rev),
      Field("external", &T::External, kOmitEmpty),
      Field("path", &T::Path),
      Field("isDir", &T::IsDir),
      Field("identity", &T::Identity, kOmitEmpty),
      Field("createdAt", &T::CreatedAt),
      Field("expiresAt", &T::ExpiresAt),
      Field("force", &T::Force, kOmitEmpty),
      Field("note", &T::Note, kOmitEmpty),
      Field("source", &T::Source, kOmitEmpty),
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("watch", &T::Watch, kOmitEmpty),
      Field("attempts", &T::Attempts, kOmitEmpty),
      Field("nextAttempt", &T::NextAttempt, kOmitZero),
      Field("lastError", &T::LastError, kOmitEmpty),
      Field("stability", &T::Stability, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
