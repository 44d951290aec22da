// One decoded event through the gateway: preparation, encoding, writing and acknowledgement.
#include "hook/pipeline.h"

#include <exception>

#include "errors/quote.h"
#include "hook/delete_guard.h"
#include "hook/discovery.h"
#include "hook/log.h"
#include "project/project.h"

namespace yeld::hook {

const procrun::Env& EnvOf(const Engine& engine) {
  return engine.Env != nullptr ? *engine.Env : procrun::ProcessEnv();
}

namespace {

// Grave notices for the paths the event names, added after the event's own lines. The
// grave-notice selection over the ledger's notice index takes this place; until then there
// are none.
void prepareGraveNotices(delivery&, const Engine&, const Event&) {}

struct Project {
  std::string root;
  bool found = false;
};

// The event-specific work: session snapshots and start context, the hand-over of written files,
// proposals and receipts told to the agent, the cleanup question. The automatic-registration
// engine fills each of these places; what runs now is the background work the runner lends.
delivery startSession(const HookRunner* runner, const Project&, const Event&) {
  if (runner != nullptr && runner->RunTick) runner->RunTick();
  return {};
}

delivery postToolContext(const Project&, const Event&) { return {}; }

delivery finishSession(const HookRunner* runner, const Project& project, const Event& event) {
  const bool end = event.Name == "SessionEnd";
  if (runner != nullptr && runner->StartFinish) {
    runner->StartFinish(project.found ? project.root : event.Cwd, event.Session, end);
  }
  if (end && runner != nullptr && runner->RunTick) runner->RunTick();
  return {};
}

Prepared handle(const Engine& engine, const HookRunner* runner, const Event& event) {
  if (event.Cwd.empty() || event.Session.empty()) {
    return {{}, Error("payload lacks cwd or session id")};
  }
  // A workspace that is not a local folder.
  if (event.Cwd.find("://") != std::string::npos) return {};
  Project project;
  project::Tools tools;
  tools.env = &EnvOf(engine);
  auto found = project::Find(event.Cwd, tools);
  if (found) {
    project.found = found->found;
    if (project.found) project.root = found->Project.Root;
  } else if (event.Name != "PostToolUse") {
    if (skipDiscoveryDenied(found.error())) {
      Logf(engine.Home, "skip: project discovery unavailable; event={} cwd={} reason={}",
           Quote(event.Name), Quote(event.Cwd), Quote(found.error().Message()));
      Prepared skipped;
      skipped.d.skipNotices = true;
      return skipped;
    }
    return {{}, Wrap(found.error(), "discover project from " + Quote(event.Cwd))};
  }
  if (event.Name == "SessionStart") return {startSession(runner, project, event), Error()};
  if (event.Name == "PostToolUse" || event.Name == "Context") {
    return {postToolContext(project, event), Error()};
  }
  if (event.Name == "Stop" || event.Name == "SessionEnd") {
    return {finishSession(runner, project, event), Error()};
  }
  return {};
}

}  // namespace

Prepared prepareEvent(const Engine& engine, const HookRunner* runner, const Event& event) {
  Prepared p;
  if (event.Name == "PreToolUse") {
    if (!event.NoticeOnly) {
      auto [reason, err] = guardDelete(engine, event);
      if (!reason.empty() || err) {
        if (!reason.empty()) {
          p.d.lines.push_back(reason);
          p.d.deny = true;
        }
        p.err = err;
        return p;
      }
    }
    prepareGraveNotices(p.d, engine, event);
    return p;
  }
  p = handle(engine, runner, event);
  if (!p.err && !p.d.skipNotices) prepareGraveNotices(p.d, engine, event);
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
    if (encoded->empty()) {
      d.close();
      return;
    }
    auto written = out.Write(*encoded);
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
