#include "cli/resurrect/resurrect.h"

#include <fmt/format.h>

#include "app/open.h"
#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/resurrect/resurrect.h"
#include "textutil/textutil.h"

namespace yeld::cli::resurrect {

std::string ResultLine(const lifecycle::GraveResult& r, const i18n::Localizer& loc) {
  const int64_t id = r.Burial ? r.Burial->ID : int64_t{0};
  // A grave can also close without coming back: a container removed by hand is "lost", and the
  // line says so, with the burial's path, rather than "resurrected".
  if (!r.Action.empty() && r.Action != "resurrected") {
    return fmt::format("#{} {}  {}", id, cmdutil::ActionLabel(loc, r.Action, 0),
                       textutil::Escape(r.Burial ? r.Burial->Path : r.Path));
  }
  return loc.Text("cli.resurrect.result", {{"ID", id}, {"Path", textutil::Escape(r.Path)}});
}

Error checkArgs(bool last, const std::vector<std::string>& args, const std::string& command_path) {
  if (last && !args.empty()) return UnknownCommand(args.front(), command_path);
  if (!last && args.empty()) return MinArgs(1, 0);
  return Error();
}

void Localize(const i18n::Localizer& loc, Command& cmd) {
  cmd.short_text = loc.Text("cli.resurrect.short");
  cmd.FindFlag("json")->usage = loc.Text("cli.resurrect.json");
  cmd.FindFlag("last")->usage = loc.Text("cli.resurrect.last");
}

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool last = cmd.GetBool("last");
  // References named on the command line: the guard, which reads the user's folders and the
  // password database, is made while the ledger is first read, before anything is checked.
  auto service = last ? cmdutil::Open(io) : cmdutil::OpenToRead(io);
  if (!service) return service.error();
  std::vector<std::string> refs = args;
  std::vector<lifecycle::GraveResult> results;
  lifecycle::Service::BuryResults raised;
  if (last) {
    const cmdutil::Scope scope = cmdutil::BurialScope(*io.env);
    auto found = service->LastBurialRefs(scope.session, scope.project);
    if (!found) return found.error();
    refs = std::move(found->refs);
    results = std::move(found->resurrected);
    raised = service->Resurrect(refs);
  } else {
    const std::string home = service->Store.Home;
    raised = lifecycle::ResurrectGuardedLater(
        *service, refs, [&] { return app::Guard(home, *io.env); });
  }
  results.insert(results.end(), raised.results.begin(), raised.results.end());
  Error report = cmdutil::ReportGraves(results, cmd.GetBool("json"), io, ResultLine);
  if (Error err = cmdutil::Committed(raised.err, io)) return err;
  return report;
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("resurrect <id|original path>... | --last");
  c->aliases = {"raise"};
  c->BoolFlag("json", 0, "");
  c->BoolFlag("last", 0, "");
  c->validate_args = [](Command& cmd, const std::vector<std::string>& args) {
    return checkArgs(cmd.GetBool("last"), args, cmd.CommandPath());
  };
  c->run = Run;
  cmdutil::SetLocalizedHelp(*c, Localize);
  return c;
}

}  // namespace yeld::cli::resurrect
