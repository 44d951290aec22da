// The listing of folder policies, as text lines and as JSON.
#pragma once

#include <string>
#include <vector>

#include "core/ledger/decisions_schema.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/watch/watch.h"
#include "i18n/localizer.h"
#include "jsonio/codec.h"

namespace yeld::cli::watch {

// One registered child still waiting out its stability window.
struct watchChild {
  int64_t ID = 0;
  std::string Path;
  std::string StableWindow;
  std::string QuietFor;
  Time StableAt{};
  Time NextCheck{};
  Duration Window{};  // for the text; the JSON keeps the two texts above
  Duration Quiet{};
};

// One policy as listed: the policy's own keys, then what the listing adds.
struct listing_t : ledger::WatchPolicy {
  std::vector<ledger::WatchExemption> Exemptions;
  std::vector<watchChild> Stability;
  std::vector<lifecycle::WatchSkip> Skipped;
  std::string ScanError;
};

std::vector<listing_t> policyListings(const lifecycle::Service& s, const ledger::State& state,
                                      Time at);
// The age line and the filter lines of a policy.
std::string policyLines(const i18n::Localizer& loc, const ledger::WatchPolicy& p);
// The whole text of one listing.
std::string listingLines(const i18n::Localizer& loc, const listing_t& l);
std::string formatSizeFilter(int64_t min, int64_t max);

}  // namespace yeld::cli::watch

namespace yeld::jsonio {

template <>
struct Schema<cli::watch::watchChild> {
  using T = cli::watch::watchChild;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("stableWindow", &T::StableWindow),
      Field("quietFor", &T::QuietFor),
      Field("stableAt", &T::StableAt),
      Field("nextCheck", &T::NextCheck),
  };
};

template <>
struct Schema<lifecycle::WatchSkip> {
  using T = lifecycle::WatchSkip;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("reason", &T::Reason),
      Field("manage", &T::Manage),
  };
};

template <>
struct Schema<cli::watch::listing_t> {
  using T = cli::watch::listing_t;
  static constexpr auto fields = std::tuple_cat(
      Schema<ledger::WatchPolicy>::fields,
      std::tuple{
          Field("exemptions", &T::Exemptions),
          Field("stability", &T::Stability, kOmitEmpty),
          Field("skipped", &T::Skipped, kOmitEmpty),
          Field("scanError", &T::ScanError, kOmitEmpty),
      });
};

}  // namespace yeld::jsonio
