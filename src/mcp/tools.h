// The ten tools of `yeld mcp`, each a thin adapter from one call to the lifecycle service: the
// agent reaches no further than the command line lets it (the guard, the burial engine's checks
// and the force rules apply as they do to the commands), and every path it gives must be
// absolute, because the server's working directory need not be the agent's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "mcp/reply.h"
#include "mcp/server.h"
#include "procrun/env.h"

namespace yeld::mcp {

struct ToolOptions {
  const procrun::Env* env = nullptr;
  // Makes sure the daemon serves the data directory; the command line's quiet start when unset.
  std::function<Error(const std::string& data_dir)> ensure_daemon;
  std::function<Result<std::string>()> temp_dir;
};

// The server with the ten tools registered in their order. The bury tool's description follows
// the graveyard mode of the service given here.
std::unique_ptr<Server> NewServer(const lifecycle::Service& service, const std::string& version,
                                  Options options, ToolOptions tools);

// The tools alone, in order.
std::vector<Tool> Tools(const lifecycle::Service& service, const ToolOptions& options);

// ---- Pieces, for tests.

// Checks the references of a call; with IDs allowed, numeric references are rewritten in place
// to "#<n>".
Error References(std::vector<std::string>& refs, bool ids, bool burials);

// Whether a reference is an absolute path in this platform's form, and in each form.
bool AbsolutePath(std::string_view path);
// The paths' dialect as the tool texts name it ("Windows ", before "path"); empty on Linux.
std::string_view PathDialect();
bool WindowsAbsolute(std::string_view path);
bool PosixAbsolute(std::string_view path);

// The envelope of an operation that may have committed although it reports an error.
Reply CommittedResult(Reply reply, const Error& err, bool committed);
Reply ItemsReply(const std::vector<lifecycle::ItemResult>& results, const Error& err);
Reply GravesReply(std::vector<lifecycle::GraveResult> results, const Error& err);
std::string QuotaOverflowMessage(const std::vector<lifecycle::GraveResult>& results);
std::string QuotaEvictionWarning(const std::vector<lifecycle::GraveResult>& results);
// Adds the warning that the daemon could not be started, when it could not.
void DaemonWarning(Reply& reply, const std::string& data_dir, const ToolOptions& options);

// The proposals with every candidate of no kind whose path is gone dropped (links not
// followed), and the proposals left without candidates.
std::vector<ledger::Proposal> ExistingProposals(std::vector<ledger::Proposal> proposals);

}  // namespace yeld::mcp
