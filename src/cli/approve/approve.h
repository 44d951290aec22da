// `yeld approve` and `yeld reject`: two instances of one command that decides on proposals by
// number, each reference on its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command/command.h"
#include "core/lifecycle/proposals/proposals.h"
#include "i18n/localizer.h"
#include "timeutil/time.h"

namespace yeld::cli::approve {

// `use` is the command's name; approving registers or buries what the proposals list,
// otherwise they are rejected.
std::unique_ptr<Command> NewDecideCmd(const std::string& name, const std::string& short_text,
                                      bool approving);
std::unique_ptr<Command> NewCmd();

struct Decisions {
  struct Chunk {
    bool error = false;  // for standard error
    std::string text;
    bool last_of_result = false;  // the result's quota eviction follows
  };
  std::vector<Chunk> chunks;
  std::string out;  // the chunks of each stream, joined
  std::string err;
  bool failed = false;   // a result or one of its candidates failed
  bool changed = false;  // something was registered or buried, or a folder policy approved
};
// The text form of the results (quota evictions are printed by the caller).
Decisions PrintDecisions(const i18n::Localizer& loc,
                         const std::vector<lifecycle::ProposalResult>& results, bool approving,
                         Time now);

}  // namespace yeld::cli::approve
