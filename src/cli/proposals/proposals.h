// `yeld proposals`: the proposals still open, the registrations made without asking, and the
// proposal mode with how to change it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/ledger/decisions.h"
#include "i18n/localizer.h"
#include "timeutil/time.h"

namespace yeld::cli::proposals {

std::unique_ptr<Command> NewCmd();

// A proposal as `proposals --json` prints it: its own keys, then why a candidate that is not a
// file cannot be carried out now.
struct ProposalView {
  ledger::Proposal proposal;
  std::string Blocked;
};
std::vector<ProposalView> ProposalViews(const std::vector<ledger::Proposal>& proposals);

// The text form: open proposals (already reduced to existing candidates), the registrations
// made without asking, and the mode lines naming the configuration file.
std::string Text(const i18n::Localizer& loc, const std::vector<ledger::Proposal>& open,
                 const std::vector<ledger::AutoHandled>& handled, Time now,
                 const std::string& mode, const std::string& config_path);

}  // namespace yeld::cli::proposals
