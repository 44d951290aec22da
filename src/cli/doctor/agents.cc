/*
 * Adapts the set-up package's read side to the AgentInspection interface that Diagnose and run
 * work through. One inspector and one planner are built with the object and reused for each host
 * asked about. Results and errors pass through as Result values, so a host that cannot be
 * inspected becomes a check row and not an abort.
 */
#include "cli/doctor/doctor.h"
#include "setup/inspect.h"
#include "setup/planner.h"

namespace yeld::cli::doctor {
namespace {

// The set-up commands' inspection over the global scope, with one inspection cache for the run.
class SetupInspection : public AgentInspection {
 public:
  SetupInspection(const i18n::Localizer& loc, const cmdutil::Executable& executable,
                  const std::string& data_dir, const procrun::Env& env)
      : loc_(loc), env_(env), planner_{.Executable = program(executable)},
        inspector_(loc, scope(data_dir), program(executable)) {}

  std::pair<bool, Error> Present(const std::string& agent) override {
    setup::AgentInspector::Presence p = inspector_.Present(agent);
    return {p.present, p.err};
  }

  Result<AgentStatus> Inspect(const std::string& agent) override {
    auto st = inspector_.Inspect(agent);
    if (!st) return Fail(st.error());
    return AgentStatus{st->Installation, st->Detail, st->Capabilities};
  }

  Result<GuardStatus> Guard(const std::string& agent) override {
    // The guard text comes from a plan that is only computed here, using the inspector's own scope
    // so both answers describe the same installation.
    auto plan = planner_.IntegrationPlan(agent, false, inspector_.scope());
    if (!plan) return Fail(plan.error());
    setup::GuardLine line = setup::DeleteGuardStatusOf(loc_, *plan, agent, env_);
    return GuardStatus{line.text, line.attention};
  }

  std::string CapabilityText(const hook::Capabilities& capabilities) override {
    return setup::CapabilityText(loc_, capabilities);
  }

 private:
  static setup::ProgramPath program(const cmdutil::Executable& executable) {
    // The closure holds its own copy of the executable and resolves the path when called, so a
    // path error surfaces there and not in the constructor.
    return [executable] { return executable.Path(); };
  }
  static integrate::Scope scope(const std::string& data_dir) {
    integrate::Scope s;
    s.Global = true;
    s.DataDir = data_dir;
    return s.ForInspection();
  }

  i18n::Localizer loc_;
  const procrun::Env& env_;
  setup::Planner planner_;
  setup::AgentInspector inspector_;
};

}  // namespace

std::vector<std::string> AgentNames() { return setup::AgentNames(); }

std::unique_ptr<AgentInspection> NewAgentInspection(const i18n::Localizer& loc,
                                                    const cmdutil::Executable& executable,
                                                    const std::string& data_dir,
                                                    const procrun::Env& env) {
  return std::make_unique<SetupInspection>(loc, executable, data_dir, env);
}

}  // namespace yeld::cli::doctor
