// `yeld graveyard` (alias `graves`): what lies buried and can still be resurrected, the graves
// that need attention, and the resurrections crash recovery finished while reading.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "i18n/localizer.h"

namespace yeld::cli::graveyard {

// What --json prints.
struct GraveyardListing {
  std::vector<ledger::Burial> Burials;
  std::vector<lifecycle::PendingGrave> Pending;
  int64_t PendingCount = 0;
  int64_t GraveBytes = 0;
  int64_t GraveMaxBytes = 0;
  std::vector<lifecycle::GraveResult> Restored;
  std::string Warning;
};

std::unique_ptr<Command> NewCmd();

// The line of one pending grave: its status, the ID and original path of its burial when the
// record behind them verified, the manifest and the warning.
std::string PendingLine(const lifecycle::PendingGrave& pending, const i18n::Localizer& loc);

// The burial table, its header and one line per burial, laid out as the language's tables are,
// appended to out.
Error AppendBurialTable(std::string& out, const std::vector<ledger::Burial>& burials,
                        const i18n::Localizer& loc, Time now);

// What --json prints, handed to emit in pieces of about a megabyte as it is made, each burial laid
// out as it is written: the whole text is never held at once. The bytes are those of the listing
// marshalled and indented whole (cmdutil::PrintJSON), and a newline.
Error WriteListingJSON(const GraveyardListing& listing,
                       const std::function<Error(std::string_view)>& emit);

// The PURGE column of one burial.
std::string PurgeColumn(const ledger::Burial& burial, const i18n::Localizer& loc, Time now);

}  // namespace yeld::cli::graveyard

namespace yeld::jsonio {

template <>
struct Schema<cli::graveyard::GraveyardListing> {
  using T = cli::graveyard::GraveyardListing;
  static constexpr auto fields = std::tuple{
      Field("burials", &T::Burials),
      Field("pending", &T::Pending),
      Field("pendingCount", &T::PendingCount),
      Field("graveBytes", &T::GraveBytes, kOmitEmpty),
      Field("graveMaxBytes", &T::GraveMaxBytes, kOmitEmpty),
      Field("restored", &T::Restored, kOmitEmpty),
      Field("warning", &T::Warning, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
