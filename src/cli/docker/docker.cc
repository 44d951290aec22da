/*
 * Builds the `docker`, `podman` and `nerdctl` commands, each with `add` and `list`, from one
 * shared implementation. A constant `Engine` holds what differs between them, and the handlers
 * keep a reference to it. `add` registers a container in the ledger with an expiry time, `list`
 * picks the ledger items of that engine's kind, and both print through `writeItems` unless JSON is
 * asked for.
 */
#include "cli/docker/docker.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "textutil/textutil.h"
#include "timeutil/time.h"

namespace yeld::cli::docker {

namespace {

// What sets one engine's command apart from the others'.
struct Engine {
  std::string_view name;  // the command, and the prefix of its message identifiers
  // `list` matches this against the kind in the ledger, so after a change it would no longer find
  // items recorded under the old value.
  std::string_view kind;  // the item kind
  std::string_view summary, addSummary, listSummary, longText;
  std::string_view example;
};

// Its kind doubles as the switch in `runAdd` between the Docker path and the one for external
// engines.
constexpr Engine kDocker{
    "docker", "container", "Give Docker containers a lifespan",
    "Register one Docker container; expiry stops it", "List registered Docker containers",
    "Track Docker containers by immutable full ID and creation time. Expiry stops the "
    "container and retains its writable layer. Resurrection starts it. After [graveyard] "
    "retention_days, purge removes stopped containers without removing volumes. This also "
    "applies in recycle mode. Images, volumes and networks are preserved.",
    "  yeld docker add web 2h"};

// A separate kind keeps these containers out of the Docker list, although both share one ledger.
constexpr Engine kPodman{
    "podman", "podman-container", "Give standalone Podman containers a lifespan",
    "Register one standalone Podman container; expiry stops it",
    "List registered standalone Podman containers",
    "Track standalone non-Pod Podman containers by immutable full ID and creation time. Expiry "
    "stops the container and retains its writable layer. Resurrection starts it. After "
    "[graveyard] retention_days, purge removes stopped containers without removing volumes or "
    "images. Pod members and --rm containers are refused.",
    "  yeld podman add web 2h"};

constexpr Engine kNerdctl{
    "nerdctl", "nerdctl-container", "Give standalone nerdctl containers a lifespan",
    "Register one standalone nerdctl container; expiry stops it",
    "List registered standalone nerdctl containers",
    "Track standalone non-Compose, non-Kubernetes nerdctl containers (containerd / Rancher "
    "Desktop) by immutable full ID, namespace and creation time. Expiry stops the container and "
    "retains its writable layer. Resurrection starts it. After [graveyard] retention_days, purge "
    "removes stopped containers without removing volumes or images. Kubernetes (k8s.io), "
    "Compose, service and --rm containers are refused.",
    "  yeld nerdctl add web 2h"};

// For Podman and "expires" this gives "cli.podman.expires", so the catalogue needs these texts
// under each engine's name.
std::string message(const Engine& e, std::string_view id) {
  return fmt::format("cli.{}.{}", e.name, id);
}

// Formats one entry per item and writes them in a single call, whose error is returned. `at` is
// the moment the expiry times are shown relative to.
Error writeItems(const IO& io, const Engine& e, const std::vector<ledger::Item>& items, Time at) {
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  const std::string line = loc.Text(message(e, "expires"));
  std::string out;
  for (const ledger::Item& item : items) {
    // The name is the engine's word, not ours: a hostile engine's control bytes stay visible.
    out += i18n::Sprintf(line, item.ID, textutil::Escape(item.Path),
                         cmdutil::When(loc, item.ExpiresAt, at));
  }
  return io.out->Write(out);
}

// The lifespan is parsed before the service is opened, so a mistyped duration fails without
// touching the ledger.
Error runAdd(const Engine& e, Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  auto life = lifespan::ParseDuration(args[1]);
  if (!life) return life.error();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  const Time at = lifecycle::now(*service);
  lifecycle::AddOptions options;
  // The ledger gets a point in time, not a duration: with "2h" at 10:00 the item expires at 12:00.
  // The start is read from the service's clock.
  options.ExpiresAt = at + *life;
  // Docker has its own registration function; the other engines share one that is told the kind.
  auto [item, err] = e.kind == kDocker.kind
                         ? lifecycle::AddContainer(*service, args[0], options)
                         : lifecycle::AddExternal(*service, e.kind, args[0], options);
  // `Committed` decides whether the error ends the command. When it returns none, the run goes on
  // even if `err` was set, which is why the item is checked separately next.
  if (Error left = cmdutil::Committed(err, io)) return left;
  if (!item) return Error("container was not registered");
  (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  if (json) return cmdutil::PrintJSON(*io.out, *item);
  return writeItems(io, e, {*item}, SystemClock().Now());
}

Error runList(const Engine& e, Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  auto state = service->Store.Read();
  if (!state) return state.error();
  std::vector<ledger::Item> items;
  for (const ledger::Item& item : state->Items) {
    // The ledger holds items of other kinds too, so the filter is on the kind alone, and the
    // ledger's order is kept.
    if (item.Kind == e.kind) items.push_back(item);
  }
  // Comes before the empty check, so JSON output gets the empty list itself rather than the
  // sentence meant for people.
  if (cmd.GetBool("json")) return cmdutil::PrintJSON(*io.out, items);
  if (items.empty()) {
    return io.out->Write(cmdutil::Localizer(*io.env).Text(message(e, "no_containers_are_tracked")) +
                         "\n");
  }
  return writeItems(io, e, items, SystemClock().Now());
}

// The handlers capture `e` by reference and run after this function returns, so it must refer to
// an object that lives as long as the command. The namespace-scope constants do; a temporary
// `Engine` would leave a dangling reference.
std::unique_ptr<Command> engineCmd(const Engine& e) {
  auto c = std::make_unique<Command>(std::string(e.name));
  c->short_text = std::string(e.summary);
  c->long_text = std::string(e.longText);
  c->args = ArgRule::None();

  auto add = std::make_unique<Command>("add <container name|ID> <lifespan>");
  add->short_text = std::string(e.addSummary);
  add->example = std::string(e.example);
  // This rule is what lets `runAdd` read `args[0]` and `args[1]` without checking the size.
  add->args = ArgRule::Exactly(2);
  add->BoolFlag("json", 0, "print JSON");
  add->run = [&e](Command& cmd, const std::vector<std::string>& args) { return runAdd(e, cmd, args); };
  c->AddCommand(std::move(add));

  auto list = std::make_unique<Command>("list");
  list->short_text = std::string(e.listSummary);
  list->args = ArgRule::None();
  list->BoolFlag("json", 0, "print JSON");
  list->run = [&e](Command& cmd, const std::vector<std::string>& args) { return runList(e, cmd, args); };
  c->AddCommand(std::move(list));
  return c;
}

}  // namespace

// The unprefixed name builds the Docker command; the other two engines have constructors of their
// own.
std::unique_ptr<Command> NewCmd() { return engineCmd(kDocker); }
std::unique_ptr<Command> NewPodmanCmd() { return engineCmd(kPodman); }
std::unique_ptr<Command> NewNerdctlCmd() { return engineCmd(kNerdctl); }

}  // namespace yeld::cli::docker
