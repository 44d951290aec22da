/*
 * Builds the reject command from the decide command it shares with approve.
 */
#include "cli/reject/reject.h"

#include "cli/approve/approve.h"

namespace yeld::cli::reject {

std::unique_ptr<Command> NewCmd() {
  return approve::NewDecideCmd("reject", "Reject proposals", false);
}

}  // namespace yeld::cli::reject
