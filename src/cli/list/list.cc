#include "cli/list/list.h"

#include <utility>

#include "cli/cmdutil/cmdutil.h"
#include "config/config.h"
#include "listing/listing.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::list {

namespace {

// The items read for a listing are left to the end of the process: freeing a large ledger record
// by record costs as much as printing it. A listing is the command's last work. Held from here
// they stay reachable; a later listing in the same process frees the earlier one.
void keepUntilExit(ledger::State&& state) {
  static ledger::State* kept = nullptr;
  delete kept;
  kept = new ledger::State(std::move(state));
}

}  // namespace

std::pair<bool, Error> printedByResident(const IO& io, bool json) {
  config::Loaded loaded = config::Load(*io.env);
  if (loaded.err) return {false, Error()};
  const userdirs::Dir data = userdirs::Data(*io.env);
  if (data.err) return {false, Error()};
  auto listed = cmdutil::hooks().resident_list(data.path, cmdutil::Language(*io.env), json,
                                               loaded.Config.Watch.Stability());
  if (!listed) return {false, Error()};
  return {true, io.out->Write(*listed)};
}

Error printLocally(const IO& io, bool json) {
  // A listing reads the ledger and buries nothing: the guard is not made.
  auto service = cmdutil::OpenToRead(io);
  if (!service) return service.error();
  // The text of store.json is not kept: it is read in place where it can be, not copied.
  auto state = service->Store.ReadActive();
  if (!state) return state.error();
  std::string out;
  auto emit = [&](std::string_view piece) { return io.out->Write(piece); };
  if (Error err = listing::Write(&out, state->Items, SystemClock().Now(), cmdutil::Language(*io.env),
                                 json, service->options.WatchStableWindow, emit)) {
    return err;
  }
  Error err = io.out->Write(out);
  keepUntilExit(std::move(*state));
  return err;
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("list");
  c->aliases = {"ls"};
  c->args = ArgRule::None();
  c->short_text = "Show tracked paths and Docker containers, soonest expiry first";
  c->BoolFlag("json", 0, "print JSON");
  c->run = [](Command& cmd, const std::vector<std::string>&) {
    const bool json = cmd.GetBool("json");
    auto [printed, err] = printedByResident(cmd.io(), json);
    if (printed) return err;
    return printLocally(cmd.io(), json);
  };
  cmdutil::SetLocalizedHelp(*c, [](const i18n::Localizer& loc, Command& cmd) {
    cmd.short_text = loc.Text("cli.list.short");
    cmd.FindFlag("json")->usage = loc.Text("cli.list.json");
  });
  return c;
}

}  // namespace yeld::cli::list
