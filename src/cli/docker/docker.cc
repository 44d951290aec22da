#include "cli/docker/docker.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "timeutil/time.h"

namespace yeld::cli::docker {

namespace {

constexpr std::string_view kKind = "container";

Error writeItems(const IO& io, const std::vector<ledger::Item>& items, Time at) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  std::string out;
  for (const ledger::Item& item : items) {
    out += i18n::Sprintf(loc.Text("cli.docker.expires"), item.ID, item.Path,
                         cmdutil::When(loc, item.ExpiresAt, at));
  }
  return io.out->Write(out);
}

Error runAdd(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  auto life = lifespan::ParseDuration(args[1]);
  if (!life) return life.error();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  const Time at = lifecycle::now(*service);
  lifecycle::AddOptions options;
  options.ExpiresAt = at + *life;
  auto [item, err] = lifecycle::AddContainer(*service, args[0], options);
  if (Error left = cmdutil::Committed(err, io)) return left;
  if (!item) return Error("container was not registered");
  (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  if (json) return cmdutil::PrintJSON(*io.out, *item);
  return writeItems(io, {*item}, SystemClock().Now());
}

Error runList(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  auto state = service->Store.Read();
  if (!state) return state.error();
  std::vector<ledger::Item> items;
  for (const ledger::Item& item : state->Items) {
    if (item.Kind == kKind) items.push_back(item);
  }
  if (cmd.GetBool("json")) return cmdutil::PrintJSON(*io.out, items);
  if (items.empty()) {
    return io.out->Write(cmdutil::Localizer(*io.env).Text("cli.docker.no_containers_are_tracked") +
                         "\n");
  }
  return writeItems(io, items, SystemClock().Now());
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("docker");
  c->short_text = "Give Docker containers a lifespan";
  c->long_text =
      "Track Docker containers by immutable full ID and creation time. Expiry stops the "
      "container and retains its writable layer. Resurrection starts it. After [graveyard] "
      "retention_days, purge removes stopped containers without removing volumes. This also "
      "applies in recycle mode. Images, volumes and networks are preserved.";
  c->args = ArgRule::None();

  auto add = std::make_unique<Command>("add <container name|ID> <lifespan>");
  add->short_text = "Register one Docker container; expiry stops it";
  add->example = "  yeld docker add web 2h";
  add->args = ArgRule::Exactly(2);
  add->BoolFlag("json", 0, "print JSON");
  add->run = runAdd;
  c->AddCommand(std::move(add));

  auto list = std::make_unique<Command>("list");
  list->short_text = "List registered Docker containers";
  list->args = ArgRule::None();
  list->BoolFlag("json", 0, "print JSON");
  list->run = runList;
  c->AddCommand(std::move(list));
  return c;
}

}  // namespace yeld::cli::docker
