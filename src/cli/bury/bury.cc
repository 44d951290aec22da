/*
 * Moves the named paths or Docker volumes into the graveyard and prints what became of them. Run
 * opens the service, derives a burial scope from it and lets the docker-volume flag choose between
 * two burial calls that fill the same result struct. Starting the daemon, reporting and error
 * handling then follow in that order for both. SuccessLine is passed to the reporter as the
 * formatter.
 */
#include "cli/bury/bury.h"

#include <algorithm>

#include "app/open.h"
#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/burial/bury_guarded.h"
#include "core/lifecycle/extres/volumes.h"
#include "i18n/format.h"
#include "textutil/textutil.h"

namespace yeld::cli::bury {

// The action picks the text first, then the presence of a Burial. A result with neither a matching
// action nor a Burial, such as "recovery pending" without one, falls through to the padded label
// and its Ref.
std::string SuccessLine(const lifecycle::GraveResult& r, const i18n::Localizer& loc) {
  if (r.Action == "recycled") {
    return loc.Text("cli.bury.recycled",
                    {{"Action", loc.Label(r.Action)}, {"Ref", textutil::Escape(r.Ref)}});
  }
  // Needs the Burial for its ID but shows r.Path, not the path stored in the burial.
  if (r.Action == "resurrected" && r.Burial) {
    return loc.Text("cli.bury.resurrected",
                    {{"ID", r.Burial->ID}, {"Path", textutil::Escape(r.Path)}});
  }
  if (r.Burial) {
    return loc.Text("cli.bury.buried", {{"ID", r.Burial->ID},
                                        {"Path", textutil::Escape(r.Burial->Path)},
                                        {"Size", textutil::Bytes(r.Burial->Size)},
                                        {"PurgeAt", cmdutil::LocalMinute(r.Burial->PurgeAt)}});
  }
  return cmdutil::ActionLabel(loc, r.Action, 8) + " " + textutil::Escape(r.Ref);
}

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  const bool volumes = cmd.GetBool("docker-volume");
  // Named paths: the guard, which reads the user's folders and the password database, is made
  // while the ledger is first read, before any path is looked at.
  auto service = volumes ? cmdutil::Open(io) : cmdutil::OpenToRead(io);
  if (!service) return service.error();
  auto scoped = cmdutil::BeginBurial(*service, *io.env);
  if (!scoped) return scoped.error();
  lifecycle::Service::BuryResults buried;
  if (volumes) {
    auto [results, err] = lifecycle::BuryDockerVolumes(*scoped, args, cmd.GetString("note"));
    buried.results = std::move(results);
    buried.err = err;
  } else {
    // The lambda below holds home and io by reference, so it must not be called once this block
    // has ended.
    const std::string home = service->Store.Home;
    buried = lifecycle::BuryGuardedLater(*scoped, args, cmd.GetBool("force"),
                                         cmd.GetString("note"),
                                         [&] { return app::Guard(home, *io.env); });
  }
  // Results that were all recycled or resurrected start no daemon. In JSON mode the call is quiet,
  // and its error never changes the outcome of the command.
  if (std::any_of(buried.results.begin(), buried.results.end(), [](const auto& r) {
        return r.Action == "buried" || r.Action == "recovery pending";
      })) {
    (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  }
  // Reported before buried.err is looked at, so results that were reached are shown even when the
  // call also failed; that error then takes precedence over the report's own.
  Error report = cmdutil::ReportBury(buried.results, json, io, SuccessLine);
  if (Error err = cmdutil::Committed(buried.err, io)) return err;
  return report;
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("bury <path>...");
  c->args = ArgRule::AtLeast(1);
  c->short_text = "Move paths using the configured deletion mode; recovery depends on that mode";
  c->BoolFlag("force", 0, "allow folders that contain a .git repository");
  c->BoolFlag("docker-volume", 0, "treat operands as Docker volume names");
  c->StringFlag("note", 0, "", "free-text note kept with the burial");
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  cmdutil::SetBurialHelp(*c);
  return c;
}

}  // namespace yeld::cli::bury
