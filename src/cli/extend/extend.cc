/*
 * Moves the expiry of one or more ledger items by a single duration. Run parses the duration,
 * opens the service, extends the references and reports each result.
 */
#include "cli/extend/extend.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifespan/lifespan.h"

namespace yeld::cli::extend {

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  // The last argument is the duration, so "3 debug.log 30m" extends 3 and debug.log. AtLeast(2) in
  // NewCmd guarantees it exists beside one reference.
  auto by = lifespan::ParseDuration(args.back());
  if (!by) return by.error();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  const std::vector<std::string> refs(args.begin(), args.end() - 1);
  lifecycle::ItemResults extended = lifecycle::Extend(*service, refs, *by);
  if (Error err = cmdutil::Committed(extended.err, io)) return err;
  return cmdutil::Report(extended.results, cmd.GetBool("json"), io, lifecycle::now(*service));
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("extend <id|path>... <duration>");
  c->args = ArgRule::AtLeast(2);
  c->short_text = "Push expiries back (counted from now if already due)";
  c->example =
      "  yeld extend 3 1d\n"
      "  yeld extend debug.log 30m";
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::extend
