#include <filesystem>

#include "cli/cmdutil/cmdutil.h"
#include "project/project.h"

namespace yeld::cli::cmdutil {

Scope BurialScope(const procrun::Env& env) {
  Scope scope;
  if (std::string v = env.Get("YELD_SESSION_ID"); !v.empty()) {
    scope.session = v;
  } else if (std::string c = env.Get("CLAUDE_CODE_SESSION_ID"); !c.empty()) {
    scope.session = "claude:" + c;
  } else if (std::string x = env.Get("CODEX_THREAD_ID"); !x.empty()) {
    scope.session = "codex:" + x;
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return scope;
  project::Tools tools;
  tools.env = &env;
  auto found = project::Find(cwd.string(), tools);
  if (found && found->found) scope.project = found->Project.Root;
  return scope;
}

Result<lifecycle::Service> BeginBurial(const lifecycle::Service& service, const procrun::Env& env) {
  Scope scope = BurialScope(env);
  return service.BeginBurial(scope.session, scope.project);
}

}  // namespace yeld::cli::cmdutil
