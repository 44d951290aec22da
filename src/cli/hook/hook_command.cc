/*
 * Turns one agent host event into an answer on the output stream, and builds the `hook` command
 * tree around that path. An event passes from runAgentHook, which finds the data directory, reads
 * and decodes the input, to runDecodedEvent, which assembles as much of the service as the event's
 * name calls for and hands over to the gateway. Failures on that path are logged where the data
 * directory is known and answered with the adapter's fallback, so the host command itself reports
 * success. The background `finish` logs its errors in the same way, while `audit` returns them to
 * its caller. Dialects are registered before agents are looked up.
 */
#include "cli/hook/hook_command.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "cli/cmdutil/cmdutil.h"
#include "core/fileio/fileio.h"
#include "core/fs/fs.h"
#include "errors/scope_exit.h"
#include "hook/log.h"
#include "hook/replay.h"
#include "registration/engine.h"
#include "pathutil/pathutil.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::hook {

namespace gw = ::yeld::hook;

namespace {

std::string trustStore(const std::string& home) { return pathutil::Join({home, "trusted_rules.json"}); }

// The service comes without its guard, which runDecodedEvent puts in afterwards if the event needs
// one. The copy returned is bound to the context of this command.
Result<lifecycle::Service> openAfterTool(const IO& io) {
  auto service = runnerOps().open_unguarded(*io.env);
  if (!service) return service;
  return service->WithContext(io.ctx);
}

void runDecodedEvent(const std::string& home, const gw::Agent& agent, const gw::Event& event,
                     gw::Output& out, const IO& io) {
  // Before a tool runs the gateway needs only the delete guard and grave notices, which read
  // what they need themselves: the service, with its configuration, ledger and guard, is not
  // assembled and no background work follows.
  if (event.Name == "PreToolUse") {
    // A null runner means the gateway has nothing to start background work with, and the engine
    // carries no service.
    gw::RunEvent(gw::Engine{home, trustStore(home), io.env}, out, nullptr, agent, event);
    return;
  }
  // After a tool call the guard, which reads the user's folders and the password database, is
  // made only when the event may register or propose something or replay what waits: with
  // proposals off and nothing deferred it hands over nothing that the guard decides.
  const bool after_tool = event.Name == "PostToolUse" || event.Name == "Context";
  // Event names other than the two above and PreToolUse, a session's start for example, get the
  // fully opened service.
  auto service = after_tool ? openAfterTool(io) : cmdutil::Open(io);
  if (!service) {
    gw::LogEventError(home, agent.Name, Wrap(service.error(), "open service"), event);
    gw::WriteFallback(*agent.Adapter, out, event);
    return;
  }
  // Tells the engine that the guard was left out on purpose. It stays false for a service from
  // cmdutil::Open and for one given its guard below.
  bool unguarded = false;
  if (after_tool) {
    if (service->Proposals() != "off" || service->Store.HasDeferredObservations()) {
      // Either condition is enough: with proposals off, observations deferred earlier are still
      // replayed, and the guard decides on them.
      service->Guard = runnerOps().guard(service->Store.Home, *io.env);
    } else {
      unguarded = true;
    }
  }
  // Set up before the event runs, so that changes made by the event are only noted. The scope exit
  // then syncs once, after RunEvent has returned or thrown, and while the service declared above
  // it still exists.
  const std::function<void()> sync = DeferExplorerSync(*service);
  ScopeExit synced([&] { sync(); });
  const gw::HookRunner runner = Runner(*service);
  const std::string& data = service->Store.Home;
  gw::Engine engine{data, trustStore(data), io.env, &*service};
  engine.Unguarded = unguarded;
  gw::RunEvent(engine, out, &runner, agent, event);
}

// The callback captures the agent by value, since it runs after this function's reference may have
// ended. It returns no error whatever happened: runAgentHook has already logged the failure and
// written the answer.
std::unique_ptr<Command> agentHook(const gw::Agent& agent) {
  auto c = std::make_unique<Command>(agent.Name);
  c->short_text = "Handle one " + agent.Name + " hook event from stdin; errors fail open";
  c->args = ArgRule::None();
  c->StringFlag("event", 0, "", "host event name when omitted from the payload");
  c->BoolFlag("notice-only", 0, "deliver advisory context without the deletion guard");
  c->run = [agent](Command& cmd, const std::vector<std::string>&) {
    runAgentHook(cmd.GetString("event"), cmd.GetBool("notice-only"), agent, ProcessStreams(),
                 cmd.io());
    return Error();
  };
  return c;
}

std::unique_ptr<Command> finishCmd() {
  auto c = std::make_unique<Command>("finish");
  c->short_text = "Compute a session's leftovers (started in the background by the hooks)";
  c->hidden = true;
  c->args = ArgRule::None();
  c->StringFlag("project", 0, "", "project root");
  c->StringFlag("session", 0, "", "agent session id");
  c->run = [](Command& cmd, const std::vector<std::string>&) {
    const IO& io = cmd.io();
    gw::Event event;
    event.Name = "finish";
    event.Cwd = cmd.GetString("project");
    event.Session = cmd.GetString("session");
    auto service = cmdutil::Open(io);
    if (!service) {
      // Without a service there is no Store.Home, so the data directory is looked up on its own to
      // find the log. If that fails too, the command ends silently.
      const userdirs::Dir data = userdirs::Data(*io.env);
      if (!data.err) {
        gw::LogEventError(data.path, "background", Wrap(service.error(), "open service"), event);
      }
      return Error();
    }
    registration::Engine engine = registration::Engine::For(*service);
    // The engine's tools and trust checks get the command's environment, the same one the service
    // was opened with.
    engine.Tools.env = io.env;
    engine.Trust.env = io.env;
    const registration::Notices finished = gw::Finish(engine, event.Cwd, event.Session);
    if (finished.err) gw::LogEventError(service->Store.Home, "background", finished.err, event);
    return Error();
  };
  return c;
}

std::unique_ptr<Command> auditCmd() {
  auto c = std::make_unique<Command>("audit");
  c->short_text = "Show hook and delete-guard audit trails";
  c->args = ArgRule::None();
  c->IntFlag("lines", 'n', 40, "number of lines per source");
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Error {
    const userdirs::Dir data = userdirs::Data(*cmd.io().env);
    if (data.err) return data.err;
    return printAudit(data.path, cmd.GetInt("lines"), *cmd.io().out);
  };
  return c;
}

// Strips ASCII blanks from both ends and returns a copy; text of blanks alone becomes empty.
// printAudit relies on this so that a log's final newline does not count as a line.
std::string trimSpace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Error inputWaitError() {
  return Errorf("read standard input: the input did not end within {}s", kInputWait.count());
}

void runAgentHook(const std::string& event_flag, bool notice_only, const gw::Agent& agent,
                  const Streams& streams, const IO& io) {
  gw::Output& out = *streams.out;
  // Empty until the data directory is known; the handlers below test it, because before that there
  // is no place to log to.
  std::optional<std::string> home;
  // Until the payload is decoded, the event is what the command line names.
  gw::Event event;
  // Fallback answers are shaped by the event, so it needs a name even when reading or decoding
  // fails.
  event.Name = event.HostEvent = event_flag;
  try {
    if (gw::Disabled(*io.env)) {
      gw::WriteFallback(*agent.Adapter, out, event);
      return;
    }
    const userdirs::Dir data = userdirs::Data(*io.env);
    if (data.err) {
      gw::WriteFallback(*agent.Adapter, out, event);
      return;
    }
    home = data.path;
    auto input = gw::ReadInput(streams.in);
    // A read failure is carried on as a decode failure, so both are logged and answered in the one
    // branch below.
    yeld::Result<gw::Event> decoded =
        input ? gw::Decode(*agent.Adapter, *input, gw::Invocation{agent.Name, event_flag, io.env})
              : yeld::Result<gw::Event>(Fail(input.error()));
    if (!decoded) {
      // A skipped event is an expected outcome and leaves no log entry, yet the host still gets
      // its fallback answer.
      if (!Is(decoded.error(), gw::ErrEventSkipped)) {
        gw::LogInputError(*home, agent.Name, event_flag, input ? std::string_view(*input) : "",
                          decoded.error());
      }
      gw::WriteFallback(*agent.Adapter, out, event);
      return;
    }
    event = std::move(*decoded);
    // Set after the move, which replaces the whole event and would overwrite an earlier value.
    event.NoticeOnly = notice_only;
    // A session's start is where usage is observed; the usage report, which arrives later,
    // records it here.
    runDecodedEvent(*home, agent, event, out, io);
  } catch (const std::exception& e) {
    if (home) gw::Logf(*home, "{}: panic: {}", agent.Name, e.what());
    gw::WriteFallback(*agent.Adapter, out, event);
  } catch (...) {
    if (home) gw::Logf(*home, "{}: panic: {}", agent.Name, "unknown exception");
    gw::WriteFallback(*agent.Adapter, out, event);
  }
}

Error printAudit(const std::string& home, int64_t lines, Output& out) {
  // A negative count is taken as 0, which prints the heading of a non-empty log with no lines
  // under it.
  const int64_t keep = std::max<int64_t>(lines, 0);
  bool any = false;
  for (std::string_view name : {std::string_view(gw::kAuditLog), std::string_view("delete-guard.jsonl")}) {
    auto content = fileio::ReadShared(pathutil::Join({home, name}));
    if (!content) {
      // A log that was never written is passed over; any other read error ends the command, even
      // if the first log was already printed.
      if (Is(content.error(), fs::ErrNotFound)) continue;
      return content.error();
    }
    const std::string text = trimSpace(*content);
    if (text.empty()) continue;
    std::vector<std::string_view> all;
    // Splits without copying, so the views in `all` hold only while `text` lives. For "a\nb" the
    // first pass adds "a" and moves start to 2; the second finds no newline, adds "b" and stops.
    for (size_t start = 0;;) {
      const size_t nl = text.find('\n', start);
      all.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // The comparison comes first because the subtraction is unsigned and would wrap. With 100
    // lines and 40 to keep, first is 60; with 3 lines it is 0 and all are shown.
    const size_t first = all.size() > static_cast<size_t>(keep) ? all.size() - static_cast<size_t>(keep) : 0;
    std::string kept;
    for (size_t i = first; i < all.size(); ++i) {
      if (i > first) kept += '\n';
      kept += all[i];
    }
    if (Error err = out.Write("== " + std::string(name) + " ==\n" + kept + "\n")) return err;
    any = true;
  }
  // Reached with nothing printed when both logs are missing or blank.
  if (!any) {
    return out.Write(
        "no audit trail in hook-audit.log or delete-guard.jsonl; delete denials are recorded "
        "automatically; set YELD_HOOK_AUDIT=1 to also record hook events and skipped commands\n");
  }
  return Error();
}

bool RunHost(std::string_view host, const IO& io) {
  // Lookup is tried only after registration, since this path does not go through NewCmd.
  gw::RegisterDialects();
  const std::optional<gw::Agent> agent = gw::Lookup(host);
  if (!agent) return false;
  // The subcommand's flags at their defaults: no event named, the guard on.
  runAgentHook(std::string(), false, *agent, ProcessStreams(), io);
  return true;
}

std::unique_ptr<Command> NewCmd(std::string_view only) {
  gw::RegisterDialects();
  auto c = std::make_unique<Command>("hook");
  c->short_text = "Agent hook entry points (called by the agent, not by people)";
  c->args = ArgRule::None();
  // A host runs its own subcommand on every event: the other hosts' are neither built nor parsed.
  if (std::optional<gw::Agent> agent = only.empty() ? std::nullopt : gw::Lookup(only)) {
    c->AddCommand(agentHook(*agent));
  } else {
    // Also taken when `only` names no known host, so a mistyped name still meets the full set of
    // subcommands.
    for (const gw::Agent& each : gw::Agents()) c->AddCommand(agentHook(each));
  }
  c->AddCommand(finishCmd());
  c->AddCommand(auditCmd());
  return c;
}

}  // namespace yeld::cli::hook
