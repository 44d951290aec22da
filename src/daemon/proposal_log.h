// The proposal transition log: a proposal refresh that fails for one project is logged once when
// the failure starts or changes and once when it clears, and remembered in proposal-log.json so
// that a restarted daemon does not log it again. Everything else the tick failed with goes back
// to the caller.
#pragma once

#include <string>
#include <vector>

#include "daemon/log.h"
#include "errors/error.h"

namespace yeld::daemon {

inline constexpr std::string_view kProposalLogFile = "proposal-log.json";
inline constexpr std::string_view kProposalLogLock = "proposal-log.lock";

// A proposal failure bound to one project. The automatic-registration engine returns it; its
// message is Err's.
struct ProposalProjectError {
  std::string Project;
  Error Err;
  std::string Message() const { return Err.Message(); }
  std::vector<Error> Causes() const { return {Err}; }
};

// What a tick failed with: all step errors joined (the message), and apart the proposal
// refresh's error and the other errors joined.
struct TickErrors {
  Error joined;
  Error proposals;
  Error other;
  std::string Message() const { return joined.Message(); }
  std::vector<Error> Causes() const { return {joined}; }
};

// None when every error is empty; else a TickErrors holding the others in order, then the
// proposal error.
Error JoinTickErrors(const Error& proposals, const std::vector<Error>& others);

// Logs the transitions of per-project proposal failures and returns what the caller should
// still report.
Error ProposalLogErrors(const std::string& data_dir, Log& log, const Error& tick_err);

}  // namespace yeld::daemon
