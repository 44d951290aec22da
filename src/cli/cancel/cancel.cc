/*
 * Stops tracking the given paths or IDs and prints one receipt for each item canceled. Run cancels
 * everything in one service call, checks the error of that call, and then either hands the results
 * to the JSON reporter or writes them itself, receipts to the output and failures to the error
 * stream.
 */
#include "cli/cancel/cancel.h"

#include <algorithm>

#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/tracking/extend.h"
#include "i18n/format.h"
#include "textutil/textutil.h"

namespace yeld::cli::cancel {

// The catalogue text ends with its own newline, so Run adds none. An empty or unlisted Kind,
// "docker-volume" included, gets the on-disk text.
std::string CanceledLine(const i18n::Localizer& loc, const ledger::Item& item) {
  const bool container = item.Kind == "container" || item.Kind == "podman-container" ||
                         item.Kind == "nerdctl-container";
  return i18n::Sprintf(loc.Text(container ? "cli.cancel.canceled_container_kept"
                                          : "cli.cancel.canceled_kept_on_disk"),
                       item.ID, textutil::Escape(item.Path));
}

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  lifecycle::ItemResults canceled = lifecycle::Cancel(*service, args);
  // An error that Committed passes on ends the command before any result is printed.
  if (Error err = cmdutil::Committed(canceled.err, io)) return err;
  if (cmd.GetBool("json")) {
    return cmdutil::Report(canceled.results, true, io, lifecycle::now(*service));
  }
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  // One failed item does not stop the loop: the rest are still printed, and the command fails at
  // the end.
  bool failed = false;
  for (const auto& r : canceled.results) {
    if (!r.Error.empty()) {
      failed = true;
      (void)io.err->Write(loc.Text("cli.error_prefix") + " " +
                          cmdutil::ReferenceText(loc, r.Err, r.Error) + "\n");
    } else if (r.Item) {
      (void)io.out->Write(CanceledLine(loc, *r.Item));
    }
  }
  return failed ? cmdutil::ErrItemsFailed : Error();
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("cancel <id|path>...");
  c->aliases = {"spare"};
  c->args = ArgRule::AtLeast(1);
  c->short_text = "Spare paths or container IDs: stop tracking them and keep the objects";
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::cancel
