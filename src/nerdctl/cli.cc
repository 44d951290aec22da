// The `nerdctl` client: one runner for every command line, the engine target it is bound to, and
// the guarded container actions built on them.
#include <filesystem>

#include <fmt/format.h>

#include "docker/docker.h"
#include "errors/quote.h"
#include "jsonio/value.h"
#include "nerdctl/internal.h"
#include "nerdctl/nerdctl.h"

namespace yeld::nerdctl {

namespace {

using namespace std::chrono_literals;

// These names are read by resolveTarget and withheld by childEnvironment once a client is bound. A
// name added here must also reach the child through the bound target, or its setting is lost.
constexpr std::array<std::string_view, 3> kTargetVars = {"CONTAINERD_ADDRESS", "CONTAINERD_NAMESPACE",
                                                         "NERDCTL_TOML"};

bool targetVar(std::string_view name) {
  for (std::string_view v : kTargetVars) {
    if (EqualFold(name, v)) return true;
  }
  return false;
}

// Keeps ErrActionNotSent and the cause both matchable. Stop and Remove test for the first to tell
// an action that never began from one whose outcome must be looked up.
Error notSent(const Error& cause) { return Join({ErrActionNotSent, cause}); }

Error unavailable(std::string_view sub, const Error& cause, std::string_view summary = "") {
  return Error(fmt::format("nerdctl {}: {}: {}{}", sub, ErrNerdctlUnavailable.Message(), cause.Message(), summary),
               {ErrNerdctlUnavailable, cause});
}

Error badEnv(std::string_view name, std::string_view value) {
  return Error(fmt::format("{}: invalid {} {}", ErrTargetChanged.Message(), name, Quote(value)), {ErrTargetChanged});
}

// An empty namespace passes, meaning none was chosen. The address and config file go to their
// validators even when empty.
Error validateSelected(const Target& t) {
  if ((!t.Namespace.empty() && !ValidNamespace(t.Namespace)) || !ValidAddress(t.Address) ||
      !ValidConfigFile(t.ConfigFile)) {
    return ErrTargetChanged;
  }
  return Error();
}

// The message is lowered first, so the phrases searched for must be written in lower case.
bool unsupportedInfoMode(const Error& err) {
  const std::string text = Lower(err.Message());
  return text.find("unknown flag: --mode") != std::string::npos ||
         text.find("flag provided but not defined: -mode") != std::string::npos ||
         text.find("unknown mode") != std::string::npos;
}

// Compares only what the chosen target fills in. One read from the environment has no engine ID or
// storage root, so whichever engine answers is accepted; one that came from an earlier bind has
// them, so a switch of engine behind the same address is noticed.
Error verifyTargetMatch(const Target& chosen, const Target& resolved) {
  if (!chosen.Namespace.empty() && chosen.Namespace != resolved.Namespace) {
    return Error(fmt::format("{}: namespace {} (expected {})", ErrTargetChanged.Message(), Quote(resolved.Namespace),
                             Quote(chosen.Namespace)),
                 {ErrTargetChanged});
  }
  if (!chosen.EngineID.empty() && chosen.EngineID != resolved.EngineID) {
    return Error(fmt::format("{}: engine {} (expected {}) at {}", ErrTargetChanged.Message(), Quote(resolved.EngineID),
                             Quote(chosen.EngineID), resolved.Endpoint()),
                 {ErrTargetChanged});
  }
  if (!chosen.ContainerdRoot.empty() && chosen.ContainerdRoot != resolved.ContainerdRoot) {
    return Error(fmt::format("{}: storage {} (expected {})", ErrTargetChanged.Message(),
                             Quote(resolved.ContainerdRoot), Quote(chosen.ContainerdRoot)),
                 {ErrTargetChanged});
  }
  return Error();
}

// Puts the recorded target into the context, where selectedTarget prefers it to the client's own
// target and to the environment. An action therefore goes to the engine the container was recorded
// on.
Context targeted(const Context& ctx, const Identity& recorded) {
  return recorded.Target ? WithTarget(ctx, *recorded.Target) : ctx;
}

}  // namespace

// Turns an info reply into a full target. How to reach the engine is copied from the chosen
// target, while the facts that identify it come from the reply. The order of the names in the
// Fields call fixes the indexes f[0] to f[10] used below, so the two must change together.
Result<Target> TargetFromInfo(const Target& chosen, const jsonio::Value& info) {
  const auto f = Fields<11>(&info, {"Namespace", "Snapshotter", "Rootless", "Daemon", "ID", "Name", "OSType",
                                    "Driver", "ContainerdRoot", "SecurityOptions", "Client"});
  const auto client = Fields<2>(f[10], {"Namespace", "Snapshotter"});
  // The daemon's identity is the first non-blank of ID, Daemon.Server.uuid and Daemon.Server.UUID.
  std::string daemon = Trim(StringOf(f[4]));
  if (daemon.empty()) {
    const auto server = Fields<1>(Fields<1>(f[3], {"Server"})[0], {"uuid"});
    daemon = Trim(StringOf(server[0]));
    if (daemon.empty()) {
      const auto alt = Fields<2>(Fields<1>(f[3], {"Server"})[0], {"uuid", "UUID"});
      daemon = Trim(StringOf(alt[1]));
    }
  }
  const std::string host = Trim(StringOf(f[5]));
  std::string driver = Trim(StringOf(f[1]));
  if (driver.empty()) driver = Trim(StringOf(f[7]));
  if (driver.empty()) driver = Trim(StringOf(client[1]));
  const std::string root = Trim(StringOf(f[8]));
  // One identifying fact is enough, even just the host name. With none, the engine ID would be
  // made of blanks and would equal that of another engine that told as little.
  if (daemon.empty() && host.empty() && driver.empty() && root.empty()) return Fail(ErrTargetChanged);

  const std::string replyNS = StringOf(f[0]);
  const std::string clientNS = StringOf(client[0]);
  if (!replyNS.empty() && !clientNS.empty() && replyNS != clientNS) {
    return Fail(Error(fmt::format("{}: conflicting info namespaces {} and {}", ErrTargetChanged.Message(),
                                  Quote(replyNS), Quote(clientNS)),
                      {ErrTargetChanged}));
  }
  // The reply's own namespace wins, then its client section's, then the chosen one, then
  // "default". When the reply names none, the chosen namespace is carried over and
  // verifyTargetMatch finds it equal.
  std::string ns = !replyNS.empty() ? replyNS : !clientNS.empty() ? clientNS : chosen.Namespace;
  if (ns.empty()) ns = "default";

  // Either the flag or a security option is enough. The option may carry more text, so
  // "name=rootless,x" counts as well.
  bool rootless = BoolOf(f[2]);
  if (!rootless && f[9]) {
    for (const jsonio::Value& o : f[9]->items()) {
      const std::string opt = Lower(Trim(StringOf(&o)));
      if (opt == "rootless" || opt.find("name=rootless") != std::string::npos) rootless = true;
    }
  }
  Target t;
  t.Mode = chosen.Address.empty() ? "default" : "explicit";
  t.Address = chosen.Address;
  t.ConfigFile = chosen.ConfigFile;
  t.Namespace = ns;
  t.Hostname = host;
  t.Driver = driver;
  t.ContainerdRoot = root;
  t.Rootless = rootless;
  t.OSType = Trim(StringOf(f[6]));
  // For daemon "d1", host "box", driver "overlayfs", namespace "default" and root "/data" this
  // gives "d1|box|overlayfs|rootless=false|default|/data". A change in one of these parts makes
  // verifyTargetMatch refuse an ID recorded earlier, and so does a change to this format.
  t.EngineID = fmt::format("{}|{}|{}|rootless={}|{}", daemon, host, driver, rootless, ns);
  if (!root.empty()) t.EngineID += "|" + root;
  if (!t.Valid()) return Fail(ErrTargetChanged);
  return t;
}

std::vector<std::string> CLI::childEnvironment() const {
  std::vector<std::string> out;
  for (const std::string& entry : environment().Entries()) {
    // An entry without "=" gives npos, so the whole entry is taken as the name; if it is a target
    // variable it is dropped below as blank.
    const std::size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (targetVar(name)) {
      // A bound client's flags and file alone choose the engine; an unbound one drops blanks.
      if (target) continue;
      if (eq == std::string::npos || Trim(std::string_view(entry).substr(eq + 1)).empty()) continue;
    }
    out.push_back(entry);
  }
  // Added after the loop has removed inherited copies, so the child sees a single value. The
  // address and namespace travel as flags instead, which runBefore adds.
  if (target && !target->ConfigFile.empty()) out.push_back("NERDCTL_TOML=" + target->ConfigFile);
  return out;
}

// Runs one nerdctl command and returns its standard output. A non-null before marks a guarded
// action: it is called just ahead of the lookup and launch, and failures up to the start of the
// process are then reported as ErrActionNotSent. Without it the same failures are
// ErrNerdctlUnavailable.
Result<std::string> CLI::runBefore(const Context& ctx, const std::function<Error()>& before,
                                   std::vector<std::string> args, Duration timeout) const {
  if (args.empty()) return Fail(Error("nerdctl: no command"));
  const std::string sub = args.front();
  // Kept because args gains target flags and is then moved away, while the not-found test near the
  // end needs the words at their original positions.
  const std::vector<std::string> asked = args;
  if (timeout <= Duration::zero()) timeout = Timeout;
  // The caller's timeout comes first, then the client's Timeout, then these defaults. Zero or a
  // negative duration means not set.
  if (timeout <= Duration::zero()) timeout = sub == "stop" ? Duration(35s) : Duration(5s);
  if (target) {
    std::vector<std::string> flags;
    if (!target->Address.empty()) flags.insert(flags.end(), {"--address", target->Address});
    if (!target->Namespace.empty()) flags.insert(flags.end(), {"--namespace", target->Namespace});
    // The flags are global and go ahead of the subcommand, as in "--address A --namespace N stop
    // -- ID".
    args.insert(args.begin(), flags.begin(), flags.end());
  }
  procrun::Command cmd;
  cmd.args = std::move(args);
  cmd.env = childEnvironment();
  cmd.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  cmd.max_output = docker::kMaxClientOutput;
  if (before) {
    if (Error err = before()) return Fail(notSent(err));
  }
  auto path = procrun::LookPath(Executable.empty() ? "nerdctl" : Executable, environment());
  if (!path) {
    if (before) return Fail(notSent(path.error()));
    return Fail(unavailable(sub, path.error()));
  }
  cmd.path = *path;
  const procrun::Runner& run = runner ? *runner : procrun::RealRunner();
  // The run's own deadline: a command that ended after it counts as failed, whatever it said.
  auto [child, cancel] = Context::WithTimeout(
      ctx, std::chrono::ceil<Context::Clock::duration>(std::min(timeout, docker::kLongestClientWait)));
  procrun::Output out = run.Run(child, cmd);
  // Read before cancel(), which ends the child context too; read afterwards, a prompt command
  // would look as if it had overrun.
  const bool ended = child.Done();
  const Error why = ended ? child.Err() : Error();
  cancel();
  // Tested before success, so a command that exits cleanly still fails if its output went past the
  // bound.
  if (Error past = docker::OutputPastBound("nerdctl", sub, out)) return Fail(unavailable(sub, past));
  if (!out.error && !ended) return std::move(out.out);
  // Comes before the deadline test, so a guarded command that never started is reported as not
  // sent even if the time has also run out.
  if (out.error && !out.started && before) return Fail(notSent(out.error));
  if (ended) {
    return Fail(Error(fmt::format("nerdctl {}: {}: {}", sub, ErrNerdctlUnavailable.Message(), why.Message()),
                      {ErrNerdctlUnavailable, why}));
  }
  const procrun::ExitError* exit = As<procrun::ExitError>(out.error);
  // Only an inspection of exactly one reference can become ErrContainerNotFound. With two or more
  // IDs the command has over four words, and a missing container is reported as a general failure.
  if (exit && asked.size() == 4 && asked[0] == "container" && asked[1] == "inspect" && asked[2] == "--" &&
      IsNotFoundStderr(exit->stderr_text, asked[3])) {
    return Fail(ErrContainerNotFound);
  }
  return Fail(unavailable(sub, out.error, docker::errorSummary(out.error)));
}

// Reads the target from the environment. A blank variable counts as unset, but a non-blank invalid
// one is an error, so a typing mistake does not quietly lead to the default engine.
Result<Target> CLI::resolveTarget() const {
  Target t;
  const procrun::Env& e = environment();
  if (const std::string v = e.Get("CONTAINERD_ADDRESS"); !Trim(v).empty()) {
    if (!ValidAddress(v)) return Fail(badEnv("CONTAINERD_ADDRESS", v));
    t.Address = v;
    t.Mode = "explicit";
  }
  if (const std::string v = e.Get("CONTAINERD_NAMESPACE"); !Trim(v).empty()) {
    if (!ValidNamespace(v)) return Fail(badEnv("CONTAINERD_NAMESPACE", v));
    t.Namespace = v;
  }
  if (const std::string v = e.Get("NERDCTL_TOML"); !Trim(v).empty()) {
    if (!ValidConfigFile(v)) return Fail(badEnv("NERDCTL_TOML", v));
    std::error_code ec;
    // Made absolute so that the file no longer depends on the working directory: "a/../n.toml"
    // under /work becomes "/work/n.toml". The result is a new string, hence the second validation.
    const std::filesystem::path abs = std::filesystem::absolute(v, ec).lexically_normal();
    if (ec || !ValidConfigFile(abs.string())) return Fail(badEnv("NERDCTL_TOML", v));
    t.ConfigFile = abs.string();
  }
  return t;
}

// A target carried by the context comes first, then the client's own, then the environment. An
// invalid one ends the search with an error instead of passing to the next source.
Result<Target> CLI::selectedTarget(const Context& ctx) const {
  if (auto carried = TargetOf(ctx)) {
    if (Error err = validateSelected(*carried)) return Fail(err);
    return *carried;
  }
  if (target) {
    if (Error err = validateSelected(*target)) return Fail(err);
    return *target;
  }
  return resolveTarget();
}

Result<std::string> CLI::fetchInfo(const Context& ctx) const {
  auto out = runBefore(ctx, nullptr, {"info", "--mode", "native", "--format", "json"});
  // Only a client that does not know the mode is asked again. Other failures are returned at once,
  // so an unreachable engine does not cost a second wait.
  if (!out && unsupportedInfoMode(out.error())) return runBefore(ctx, nullptr, {"info", "--format", "json"});
  return out;
}

// Asks the chosen engine who it is, checks the answer against what was chosen and returns a copy
// bound to the result; this client stays unchanged. Public operations begin here, and the commands
// they send afterwards go through the copy.
Result<CLI> CLI::bind(const Context& ctx) const {
  auto chosen = selectedTarget(ctx);
  if (!chosen) return Fail(chosen.error());
  CLI asking = *this;
  // With nothing chosen the asking client stays unbound, so no target flags are added and the
  // environment's target variables are not stripped.
  if (!chosen->Address.empty() || !chosen->Namespace.empty() || !chosen->Mode.empty() ||
      !chosen->ConfigFile.empty()) {
    asking.target = *chosen;
  }
  auto out = asking.fetchInfo(ctx);
  if (!out) return Fail(out.error());
  auto info = jsonio::Parse(*out);
  if (!info || info->type() != jsonio::Type::kObject) {
    const Error cause = info ? Errorf("expected a JSON object, got {}", jsonio::TypeName(info->type())) : info.error();
    return Fail(Error(fmt::format("parse nerdctl info: {}", cause.Message()), {cause}));
  }
  auto resolved = TargetFromInfo(*chosen, *info);
  if (!resolved) return Fail(resolved.error());
  if (Error err = verifyTargetMatch(*chosen, *resolved)) return Fail(err);
  CLI bound = *this;
  // The resolved target names its namespace even where none was chosen, so later commands pass it
  // explicitly, for example "--namespace default".
  bound.target = *resolved;
  return bound;
}

Error CLI::Available(const Context& ctx) const {
  auto bound = bind(ctx);
  return bound ? Error() : bound.error();
}

// The "--" keeps a reference that starts with a dash from being read as a flag. One element that
// cannot be decoded fails the whole call. The number and order of the results are left for the
// callers to check.
Result<std::vector<Container>> CLI::inspectAll(const Context& ctx, const std::vector<std::string>& refs) const {
  std::vector<std::string> args = {"container", "inspect", "--"};
  args.insert(args.end(), refs.begin(), refs.end());
  auto out = runBefore(ctx, nullptr, std::move(args));
  if (!out) return Fail(out.error());
  auto elements = UnmarshalInspections(*out);
  if (!elements) return Fail(elements.error());
  std::vector<Container> all;
  all.reserve(elements->size());
  for (const jsonio::Value& e : *elements) {
    auto c = DecodeInspection(e, target);
    if (!c) return Fail(c.error());
    all.push_back(std::move(*c));
  }
  return all;
}

Result<Container> CLI::inspect(const Context& ctx, const std::string& ref) const {
  auto all = inspectAll(ctx, {ref});
  if (!all) return Fail(all.error());
  if (all->size() != 1) return Fail(Error("nerdctl inspect did not return exactly one container"));
  return std::move(all->front());
}

Result<Container> CLI::Inspect(const Context& ctx, const std::string& ref) const {
  if (Error err = docker::CheckReference(ref)) return Fail(err);
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  auto c = bound->inspect(ctx, ref);
  if (!c && Is(c.error(), ErrContainerNotFound)) {
    // A container can seem missing because another engine now answers. Binding again from the
    // bound client compares engine IDs, unless the context carries a target of its own, and a
    // mismatch is returned in place of not found.
    if (auto again = bound->bind(ctx); !again) return Fail(again.error());
  }
  return c;
}

// Stopped containers are included and IDs are left whole, because callers compare these IDs for
// equality with inspected and recorded ones.
Result<std::vector<PSEntry>> CLI::listEntries(const Context& ctx) const {
  auto out = runBefore(ctx, nullptr, {"ps", "--all", "--no-trunc", "--format", "json"});
  if (!out) return Fail(out.error());
  return ParsePSEntries(*out);
}

Result<std::vector<std::string>> CLI::listIDs(const Context& ctx) const {
  auto entries = listEntries(ctx);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> ids;
  ids.reserve(entries->size());
  for (PSEntry& e : *entries) ids.push_back(std::move(e.ID));
  return ids;
}

Result<std::vector<std::string>> CLI::ListIDs(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  return bound->listIDs(ctx);
}

// Lists the IDs, then inspects them in batches of at most 100, so 250 IDs take three inspections
// of 100, 100 and 50. Each batch must come back complete and in the order asked; otherwise the
// whole list fails rather than returning part of it.
Result<std::vector<Container>> CLI::List(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  auto ids = bound->listIDs(ctx);
  if (!ids) return Fail(ids.error());
  std::vector<Container> all;
  all.reserve(ids->size());
  for (std::size_t at = 0; at < ids->size(); at += 100) {
    const auto first = ids->begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(100, ids->size() - at)));
    auto got = bound->inspectAll(ctx, batch);
    if (!got) return Fail(got.error());
    if (got->size() != batch.size()) return Fail(ErrIdentityChanged);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if ((*got)[k].Id.ID != batch[k]) return Fail(ErrIdentityChanged);
      all.push_back(std::move((*got)[k]));
    }
  }
  return all;
}

// Inspects the recorded ID afresh and accepts it only if the identity still matches and the
// observed namespace agrees. The recorded target is dereferenced here, so it must be set.
Result<Container> CLI::verified(const Context& ctx, const Identity& recorded) const {
  if (!recorded.Valid()) return Fail(ErrIdentityChanged);
  auto c = inspect(ctx, recorded.ID);
  if (!c) return Fail(c.error());
  if (!c->Id.Same(recorded)) return Fail(ErrIdentityChanged);
  if (Error err = c->VerifyObservedNamespace(recorded.Target->Namespace)) return Fail(err);
  return c;
}

// Stop, Start and Remove pass the full ID as their reference. If some container bears that ID as
// its name, the reference could mean either, so the action is refused.
Error CLI::noNameCollision(const Context& ctx, const Identity& recorded) const {
  auto entries = listEntries(ctx);
  if (!entries) return entries.error();
  for (const PSEntry& e : *entries) {
    for (const std::string& name : e.Names) {
      if (name == recorded.ID) {
        return Error(fmt::format("{}: {}", ErrNameIsFullID.Message(), recorded.ID), {ErrNameIsFullID});
      }
    }
  }
  return Error();
}

// Looks at the container again after a command and adds what it finds to the command's own error.
// Not found is accepted only when expectGone is set; a different identity under the same reference
// is an error in both cases. It binds anew, so a change of engine during the action is caught too.
Error CLI::afterAction(const Context& caller, bool expectGone, const Error& action, const Identity& recorded) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return Join({action, bound.error()});
  auto c = bound->inspect(ctx, recorded.ID);
  if (!c) {
    if (Is(c.error(), ErrContainerNotFound) && expectGone) return action;
    return Join({action, c.error()});
  }
  if (!c->Id.Same(recorded)) return Join({action, ErrSameNameRemoval});
  return action;
}

// Checks identity, admission and name collisions in turn before sending anything, and reports each
// refusal as ErrActionNotSent. The caller's before runs last, on the container as just inspected,
// and can still call the stop off.
Error CLI::Stop(const Context& caller, const Identity& recorded,
                const std::function<Error(const Container&)>& before) const {
  if (!recorded.Valid()) return notSent(ErrIdentityChanged);
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return notSent(bound.error());
  auto c = bound->verified(ctx, recorded);
  if (!c) return notSent(c.error());
  if (Error err = c->AdmissionError()) return notSent(err);
  if (Error err = bound->noNameCollision(ctx, recorded)) return notSent(err);
  const Duration wait = bound->Timeout > Duration::zero() ? bound->Timeout : c->StopWait();
  // The lambda is passed even when before is empty, so runBefore treats the stop as guarded and
  // marks a failed launch as not sent.
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*c) : Error(); }, {"stop", "--", recorded.ID}, wait);
  // Nothing was sent, so there is no outcome to look up. After other errors, a timeout included,
  // the stop may have reached the engine, and afterAction checks.
  if (!out && Is(out.error(), ErrActionNotSent)) return out.error();
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

Error CLI::Start(const Context& caller, const Identity& recorded) const {
  if (!recorded.Valid()) return ErrIdentityChanged;
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return bound.error();
  auto c = bound->verified(ctx, recorded);
  if (!c) return c.error();
  if (Error err = c->AdmissionError()) return err;
  if (Error err = bound->noNameCollision(ctx, recorded)) return err;
  // No guard is passed, so a launch failure arrives as ErrNerdctlUnavailable and still goes
  // through afterAction.
  auto out = bound->runBefore(ctx, nullptr, {"start", "--", recorded.ID});
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

// The flag in the result is true only when Reclaimed says the container is to be kept; no command
// is sent then and the error is empty. In the other cases it is false and the error tells the
// outcome.
std::pair<bool, Error> CLI::Remove(const Context& caller, const Identity& recorded,
                                   const std::function<Error(const std::vector<std::string>&)>& before) const {
  if (!recorded.Valid()) return {false, ErrIdentityChanged};
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return {false, bound.error()};
  // Taken before the removal as the baseline for CheckRemoval, and also handed to the caller's
  // before.
  auto ids = bound->listIDs(ctx);
  if (!ids) return {false, ids.error()};
  auto c = bound->verified(ctx, recorded);
  if (!c) return {false, c.error()};
  if (Error err = c->AdmissionError()) return {false, err};
  auto [kept, unverified] = c->Reclaimed(recorded);
  if (unverified) return {false, unverified};
  if (kept) return {true, Error()};
  if (Error err = bound->noNameCollision(ctx, recorded)) return {false, err};
  // No force flag is given, so nerdctl itself refuses to remove a running container.
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*ids) : Error(); }, {"rm", "--", recorded.ID});
  if (!out && Is(out.error(), ErrActionNotSent)) return {false, out.error()};
  Error after = afterAction(ctx, true, out ? Error() : out.error(), recorded);
  Error finding;
  // The second listing is made even if the removal reported an error, and both findings are
  // joined, so a failed command does not hide a change in the set of containers.
  if (auto now = bound->listIDs(ctx); !now) {
    finding = now.error();
  } else {
    finding = CheckRemoval(*ids, *now, recorded.ID);
  }
  return {false, Join({after, finding})};
}

}  // namespace yeld::nerdctl
