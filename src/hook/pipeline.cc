// One decoded event through the gateway: preparation, encoding, writing and acknowledgement.
#include "hook/pipeline.h"

#include <exception>

#include "errors/quote.h"
#include "core/lifecycle/model/service.h"
#include "hook/delete_guard.h"
#include "hook/gravenotices.h"
#include "hook/discovery.h"
#include "hook/log.h"
#include "project/project.h"

namespace yeld::hook {

// Carries one event from preparation to acknowledgement. runEvent asks a Preparer (prepareEvent
// when called through RunEvent) for a delivery, turns its text into a Result, has the agent's
// adapter encode that and writes the bytes. Only a complete write is acknowledged; a failure to
// prepare, encode or write closes the delivery unacknowledged. prepareEvent also leaves a record
// callback in the delivery that calls acknowledgeTold, so preparation fixes which engine the
// acknowledgement will use.
const procrun::Env& EnvOf(const Engine& engine) {
  return engine.Env != nullptr ? *engine.Env : procrun::ProcessEnv();
}

// The closure holds a pointer to the environment, not a copy, so it must not outlive the engine's
// Env. "cmd" stays "cmd", while an empty name or "zsh" becomes "bash".
std::function<std::string()> programFor(const Engine& engine, std::string_view shell) {
  const procrun::Env* env = &EnvOf(engine);
  std::string dialect = shell == "powershell" || shell == "cmd" ? std::string(shell) : "bash";
  return [env, dialect = std::move(dialect)] {
    guardrm::Context ctx;
    ctx.Shell = dialect;
    auto path = deleteGuardProgram()(ctx, *env);
    return path ? *path : std::string("yeld");
  };
}

Prepared prepareEvent(const Engine& engine, const HookRunner* runner, const Event& event) {
  Prepared p;
  // The service's clock where there is one, so that the notices and the rest of the event agree
  // on what has passed its retention.
  const Time now = engine.Service != nullptr && engine.Service->Now ? engine.Service->Now()
                                                                     : SystemClock().Now();
  p.d.program = programFor(engine, event.Shell);
  if (event.Name == "PreToolUse") {
    if (!event.NoticeOnly) {
      auto [reason, err] = guardDelete(engine, event);
      // A reason denies the call; an error alone returns without denying it. Either way the event
      // gets no grave notices and no record callback.
      if (!reason.empty() || err) {
        if (!reason.empty()) {
          p.d.lines.push_back(reason);
          p.d.deny = true;
        }
        p.err = err;
        return p;
      }
    }
    prepareGraveNotices(p.d, engine.Home, event, now);
    p.d.record = [engine](const delivery& d, const std::string& session) {
      acknowledgeTold(engine, d, session);
    };
    return p;
  }
  // Every ledger lock this event takes waits at most a second.
  std::shared_ptr<lifecycle::Service> service;
  Engine bounded = engine;
  if (engine.Service != nullptr) {
    service = std::make_shared<lifecycle::Service>(*engine.Service);
    // The deadline is one instant fixed here, so successive locks share the second. It is set on a
    // copy, which leaves the engine's own service unbounded, and uses the system clock because
    // `now` may come from the service's clock.
    service->Store = service->Store.WithDeadline(SystemClock().Now() + std::chrono::seconds(1));
    bounded.Service = service.get();
  }
  p = handleEvent(bounded, runner, event);
  // The assignment from handleEvent replaced all of `p`, including the program set at the top, so
  // it is filled in again unless the handler chose one.
  if (!p.d.program) p.d.program = programFor(engine, event.Shell);
  if (!p.err && !p.d.skipNotices) prepareGraveNotices(p.d, engine.Home, event, now);
  // bounded.Service is a raw pointer into `service`; capturing the shared pointer as well keeps it
  // valid when the callback runs after this function has returned.
  p.d.record = [bounded, service](const delivery& d, const std::string& session) {
    acknowledgeTold(bounded, d, session);
  };
  if (Auditing(EnvOf(engine))) {
    appendLog(engine.Home, kAuditLog,
              fmt::format("{} session={} cwd={} paths={} context={} err={}", event.Name,
                          event.Session, event.Cwd, event.Paths.size(), p.d.text().size(),
                          p.err ? p.err.Message() : "<nil>"));
  }
  return p;
}

void runEvent(const Engine& engine, Output& out, const HookRunner* runner, const Agent& agent,
              Event event, const Preparer& prepare) {
  event.Host = agent.Name;
  if (event.Name == "PostToolUse" && event.References.empty()) {
    event.References = event.Paths;
    event.Writing = true;
  }
  const Adapter& adapter = *agent.Adapter;
  // Declared outside the try block so that both handlers can close it.
  delivery d;
  try {
    if (Error err = configureAgentGuard(agent.Name, event, EnvOf(engine))) {
      Logf(engine.Home, "{} guard configuration: {}", agent.Name, err.Message());
      WriteFallback(adapter, out, event);
      return;
    }
    Prepared prepared = prepare(engine, runner, event);
    d = std::move(prepared.d);
    if (prepared.err) {
      d.close();
      LogEventError(engine.Home, agent.Name, prepared.err, event);
      WriteFallback(adapter, out, event);
      return;
    }
    Result result;
    const std::string text = d.text();
    if (d.deny) {
      result.Deny = true;
      result.Reason = text;
    } else {
      result.Context = text;
      result.Continue = d.continueAgent && event.CanContinue;
    }
    auto encoded = adapter.Encode(event, result);
    if (!encoded) {
      d.close();
      Logf(engine.Home, "{}: encode output: {}", agent.Name, encoded.error().Message());
      WriteFallback(adapter, out, event);
      return;
    }
    // An empty answer told the agent nothing, so the delivery is closed without being
    // acknowledged.
    if (encoded->empty()) {
      d.close();
      return;
    }
    auto written = out.Write(*encoded);
    // No fallback here: part of the answer may already be out, and more bytes would only be
    // appended to it.
    if (!written || *written != encoded->size()) {
      d.close();
      Logf(engine.Home, "{}: write output: {}", agent.Name,
           written ? std::string("short write") : written.error().Message());
      return;
    }
    d.acknowledge(event.Session);
    d.close();
  } catch (const std::exception& e) {
    d.close();
    Logf(engine.Home, "{}: panic: {}", agent.Name, e.what());
    WriteFallback(adapter, out, event);
  } catch (...) {
    d.close();
    Logf(engine.Home, "{}: panic: {}", agent.Name, "unknown exception");
    WriteFallback(adapter, out, event);
  }
}

void RunEvent(const Engine& engine, Output& out, const HookRunner* runner, const Agent& agent,
              Event event) {
  runEvent(engine, out, runner, agent, std::move(event), prepareEvent);
}

}  // namespace yeld::hook
