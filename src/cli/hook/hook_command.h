// `yeld hook`: the entry points that agent hosts run, one subcommand per registered agent, which
// read one event from standard input and always leave an answer the host can live with; the
// hidden `finish`, started in the background to settle a session's leftovers; and `audit`,
// which shows the audit trails to a person.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command/command.h"
#include "core/guard/guard.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "hook/hook.h"

namespace yeld::cli::hook {

// The hook command with every host's subcommand, or with only `only`'s when it names a host.
std::unique_ptr<Command> NewCmd(std::string_view only = {});

// `yeld hook <host>` with no other word, as hosts call it on every event: runs the host's
// subcommand as the command tree would, without building the tree or parsing. False, with
// nothing run, when no host has that name.
bool RunHost(std::string_view host, const IO& io);

// Where a hook reads its event and writes its answer.
struct Streams {
  yeld::hook::Reader in;
  yeld::hook::Output* out = nullptr;
};
// The process's standard input and output, read and written as bytes. The input must end within
// kInputWait of this call, well inside every host's hook timeout; a host that keeps it open
// longer gets inputWaitError and the neutral answer.
inline constexpr std::chrono::seconds kInputWait{5};
Error inputWaitError();
Streams ProcessStreams();

// One host event: switch, data directory, input, decoding, then the gateway. Never fails.
void runAgentHook(const std::string& event_flag, bool notice_only, const yeld::hook::Agent& agent,
                  const Streams& streams, const IO& io);

// The audit trails hook-audit.log and delete-guard.jsonl of the data directory, the last `lines`
// lines of each.
Error printAudit(const std::string& home, int64_t lines, Output& out);

// ---- Background work after hook events, when no daemon does it.

// The operations the background work reaches the application assembly through; tests replace
// them.
struct RunnerOps {
  std::function<bool(const std::string& home)> running;
  std::function<Error(const std::string& home)> run_once;
  std::function<Error(const std::vector<std::string>& args)> spawn_self;
  // The service of an event after a tool call, without its guard, and the guard put in when the
  // event may register, propose or replay.
  std::function<Result<lifecycle::Service>(const procrun::Env& env)> open_unguarded;
  std::function<guard::Guard(const std::string& home, const procrun::Env& env)> guard;
};
RunnerOps& runnerOps();

// The runner handed to the gateway: a background tick, and `hook finish` started detached.
yeld::hook::HookRunner Runner(const lifecycle::Service& service);

// Whether a background finish of the project and session is due: no stamp
// sessions/<16 hex>.finish of the last minute. When due, the stamp is written.
bool finishDue(const std::string& home, const std::string& project, const std::string& session);

// Starts one background daemon round when something waits or is due, else looks for grave
// manifests to recover; nothing while the daemon runs.
void tickInBackground(const lifecycle::Service& service);

// A daemon round for the grave manifests in the graveyard folder, not again for the same set
// within ten minutes (manifest-recovery.json).
Error recoverInBackground(const lifecycle::Service& service);

// Makes the service's change callback only note a change; the function returned starts a daemon
// round for Explorer's folder labels when there was one and no daemon runs.
std::function<void()> DeferExplorerSync(lifecycle::Service& service);

namespace platform {
// The project as the finish stamp keys it: lower-cased where names ignore case.
std::string FoldCase(std::string_view path);
}  // namespace platform

}  // namespace yeld::cli::hook
