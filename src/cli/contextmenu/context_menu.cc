/*
 * Carries out one Explorer menu action per call: proposing a watch policy for folders, sparing
 * chosen paths, or bringing back the latest burial. The first argument names the action and the
 * rest are paths. Both are checked before the lifecycle service is opened, and that service is
 * then handed to one of three handlers. Results go to standard output, while failures of single
 * items in a spare go to the error stream and turn the final result into an error.
 */
#include "cli/contextmenu/context_menu.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/view/graveyard_view.h"
#include "core/lifecycle/watch/watch.h"
#include "i18n/format.h"
#include "textutil/textutil.h"

namespace yeld::cli::contextmenu {

namespace {

// A folder chosen in Explorer is watched with children expiring 30 days after first sight.
constexpr const char* kPolicyLifespan = "30d";
constexpr const char* kPolicyAge = "first-seen";

Error localized(const i18n::Localizer& loc, const char* id) { return Error(loc.Text(id)); }

// Folders are handled in order and the first error that is not let through ends the loop, so
// policies set for earlier folders remain.
Error proposePolicies(const lifecycle::Service& s, const IO& io, const i18n::Localizer& loc,
                      const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    auto [policy, err] = lifecycle::SetWatch(s, folder, kPolicyLifespan, kPolicyAge);
    if (err) {
      // ID 0 means no policy came back, so the error is final. With an ID the policy exists
      // despite the error, and Committed decides whether to carry on and report it.
      if (policy.ID == 0) return err;
      if (Error left = cmdutil::Committed(err, io)) return left;
    }
    // Read again after each SetWatch, so that proposals belonging to the policy just set can be
    // listed under it.
    auto state = s.Store.ReadHot();
    if (!state) return state.error();
    std::string out = i18n::Sprintf(loc.Text("cli.context_menu.folder_policy"), policy.ID,
                                    textutil::Escape(policy.Path), policy.Lifespan, policy.Age,
                                    policy.Consent);
    for (const auto& p : state->Proposals) {
      if (p.WatchID == policy.ID) out += i18n::Sprintf(loc.Text("cli.watch.proposed"), p.ID);
    }
    if (Error werr = io.out->Write(out)) return werr;
  }
  return Error();
}

// All paths go to the service in one call, then each result is reported. One failed item makes the
// whole command fail, but the others are still spared and printed. Write errors are discarded here
// so that they do not cut the report short.
Error spareSelection(const lifecycle::Service& s, const IO& io, const i18n::Localizer& loc,
                     const std::vector<std::string>& paths) {
  lifecycle::ItemResults spared = lifecycle::SparePaths(s, paths);
  if (Error err = cmdutil::Committed(spared.err, io)) return err;
  bool failed = false;
  for (const auto& r : spared.results) {
    if (!r.Error.empty()) {
      failed = true;
      (void)io.err->Write(loc.Text("cli.error_prefix") + " " +
                          cmdutil::ReferenceText(loc, r.Err, r.Error) + "\n");
    } else if (r.Action == lifecycle::kCanceled && r.Item) {
      (void)io.out->Write(i18n::Sprintf(loc.Text("cli.context_menu.spared"), r.Item->ID,
                                        textutil::Escape(r.Item->Path)));
    } else {
      // A result may lack an item, or have one without a path; the reference it was asked for is
      // then shown instead.
      const std::string& path = r.Item && !r.Item->Path.empty() ? r.Item->Path : r.Ref;
      (void)io.out->Write(
          i18n::Sprintf(loc.Text("cli.context_menu.spared_untracked"), textutil::Escape(path)));
    }
  }
  return failed ? cmdutil::ErrItemsFailed : Error();
}

// Later burial time wins; on a tie the higher ID.
bool newer(const ledger::Burial& candidate, const ledger::Burial& newest) {
  if (candidate.BuriedAt != newest.BuriedAt) return candidate.BuriedAt > newest.BuriedAt;
  return candidate.ID > newest.ID;
}

// A result without a burial is shown with ID 0 rather than dereferenced.
std::string restoredText(const lifecycle::GraveResult& r, const i18n::Localizer& loc) {
  return i18n::Sprintf(loc.Text("cli.context_menu.resurrected"),
                       r.Burial ? r.Burial->ID : int64_t{0}, textutil::Escape(r.Path));
}

// Picks the newest grave among those still buried and those whose resurrection was finished by
// this very read, then raises it or reports it as already raised.
Error resurrectLatest(const lifecycle::Service& s, const IO& io, const i18n::Localizer& loc) {
  lifecycle::GraveyardRead read = lifecycle::ReadGraveyard(s);
  if (Error err = cmdutil::Committed(read.err, io)) return err;
  if (!read.view) return localized(loc, "cli.context_menu.empty");
  const lifecycle::GraveyardView& view = *read.view;
  // A grave awaiting recovery may be the latest one: nothing is chosen until each is settled,
  // unless this very read finished its resurrection.
  for (const auto& pending : view.Pending) {
    // Pending grave 7 is settled if 7 is also in Restored. A pending entry without a burial cannot
    // be matched, so it stops the command.
    bool settled = false;
    if (pending.Burial) {
      for (const auto& restored : view.Restored) {
        if (restored.Burial && restored.Burial->ID == pending.Burial->ID) settled = true;
      }
    }
    if (!settled) return localized(loc, "cli.context_menu.recovery_needed");
  }
  // Both pointers refer to elements inside view, so read must stay alive and unchanged until they
  // have been used.
  const ledger::Burial* newest = nullptr;
  const lifecycle::GraveResult* finished = nullptr;
  for (const auto& burial : view.Burials) {
    if (newest == nullptr || newer(burial, *newest)) newest = &burial;
  }
  // Restored graves compete too. If 5 was buried at 10:00 and 6, buried at 11:00, was just
  // finished, 6 is reported; ignoring it would raise 5 as a second grave for one click.
  for (const auto& restored : view.Restored) {
    if (!restored.Burial) continue;
    if (newest == nullptr || newer(*restored.Burial, *newest)) {
      newest = &*restored.Burial;
      finished = &restored;
    }
  }
  if (newest == nullptr) return localized(loc, "cli.context_menu.empty");
  if (finished != nullptr) return cmdutil::ReportGraves({*finished}, false, io, restoredText);
  lifecycle::Service::BuryResults raised = s.Resurrect({std::to_string(newest->ID)});
  // Results are printed before raised.err is examined, so they are seen even if the call failed;
  // that error then takes precedence over the report's own.
  Error report = cmdutil::ReportGraves(raised.results, false, io, restoredText);
  if (Error err = cmdutil::Committed(raised.err, io)) return err;
  return report;
}

// Reading args[0] relies on the AtLeast(1) rule set in NewCmd. Paths given with "resurrect" are
// ignored.
Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  const std::string& verb = args[0];
  const std::vector<std::string> paths(args.begin() + 1, args.end());
  if (verb != "policy" && verb != "spare" && verb != "resurrect") {
    return Error(i18n::Sprintf(loc.Text("cli.context_menu.unknown_context_menu_action"), verb));
  }
  if (verb == "policy" && paths.empty()) {
    return localized(loc, "cli.context_menu.policy_requires_path");
  }
  if (verb == "spare" && paths.empty()) return localized(loc, "cli.context_menu.spare_requires_path");
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  if (verb == "policy") return proposePolicies(*service, io, loc, paths);
  if (verb == "spare") return spareSelection(*service, io, loc, paths);
  return resurrectLatest(*service, io, loc);
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("context-menu <resurrect|policy|spare> [path]...");
  c->hidden = true;
  c->args = ArgRule::AtLeast(1);
  c->short_text = "Run an Explorer menu action (used by the daemon)";
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::contextmenu
