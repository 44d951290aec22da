// The `podman` client: one runner for every command line, the engine target it is bound to, and
// the guarded container actions built on them.
#include <charconv>

#include <fmt/format.h>

#include "docker/docker.h"
#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"
#include "podman/podman.h"

namespace yeld::podman {

namespace {

using namespace std::chrono_literals;

// Compares byte by byte. The casts are needed because std::tolower is undefined for negative
// values, which a plain char may hold for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Podman's JSON keys are matched without regard to case.
const jsonio::Value* member(const jsonio::Value* v, std::string_view key) {
  // Null in gives null out, so lookups can be nested without checks: a missing host makes host,
  // security, rootless end in null. If two keys differ only in case, the first one wins.
  if (!v) return nullptr;
  for (const jsonio::Member& m : v->members()) {
    if (equalFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

// A missing key, a value of another type and an empty string all read as empty; callers that need
// the value must check for that.
std::string stringOf(const jsonio::Value* v) {
  return v && v->type() == jsonio::Type::kString ? v->AsString() : std::string();
}
// Only a JSON true counts. The string "true" reads as false, as does a missing key.
bool boolOf(const jsonio::Value* v) { return v && v->type() == jsonio::Type::kBool && v->AsBool(); }

std::string trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps both ErrPodmanUnavailable and the cause as linked errors, so callers can test for either
// with Is.
Error unavailable(std::string_view sub, const Error& cause, std::string_view summary = "") {
  return Error(fmt::format("podman {}: {}: {}{}", sub, ErrPodmanUnavailable.Message(),
                           cause.Message(), summary),
               {ErrPodmanUnavailable, cause});
}

// Marks a failure that happened before the command could have any effect. Stop and Remove look for
// this mark to skip their check afterwards.
Error notSent(const Error& cause) { return Join({ErrActionNotSent, cause}); }

// The message must also mention the reference asked for, in any case, so that a complaint about
// some other object is not taken as proof that this container is gone. An empty reference accepts
// any such message.
bool notFoundStderr(const std::string& err, const std::string& ref) {
  const std::string text = lower(trimmed(err));
  const bool missing = text.find("no such container") != std::string::npos ||
                       text.find("no such object") != std::string::npos ||
                       text.find("no container with name or id") != std::string::npos;
  return missing && (ref.empty() || text.find(lower(ref)) != std::string::npos);
}

// Turns one element of the inspect answer into a Container. Absent optional fields keep their
// defaults; an invalid identity, an unreadable start time or a stop timeout that is not a whole
// number fails the whole decoding.
Result<Container> decodeInspection(const jsonio::Value& e, const std::optional<Target>& target) {
  Container c;
  std::string name = stringOf(member(&e, "Name"));
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  c.Id.Target = target;
  c.Id.ID = stringOf(member(&e, "Id"));
  // An unreadable creation time is not reported by itself: Created keeps its default and the
  // identity goes to Valid as it stands.
  if (auto created = jsonio::ParseTime(stringOf(member(&e, "Created")))) c.Id.Created = *created;
  c.Id.Name = name;
  if (!c.Id.Valid()) return Fail(ErrIdentityChanged);
  c.Id.ShortID = c.Id.ID.substr(0, 12);
  const jsonio::Value* state = member(&e, "State");
  c.Running = boolOf(member(state, "Running"));
  if (const jsonio::Value* started = member(state, "StartedAt");
      started && started->type() == jsonio::Type::kString) {
    auto t = jsonio::ParseTime(started->AsString());
    if (!t) return Fail(Wrap(t.error(), "podman inspect: StartedAt"));
    // A zero time is left out, so StartedAt stays empty instead of holding a formatted date that
    // means nothing.
    if (!IsZero(*t)) c.Id.StartedAt = jsonio::FormatTime(*t);
  }
  const jsonio::Value* config = member(&e, "Config");
  if (const jsonio::Value* labels = member(config, "Labels");
      labels && labels->type() == jsonio::Type::kObject) {
    for (const jsonio::Member& m : labels->members()) c.Labels[m.key] = stringOf(&m.value);
  }
  if (const jsonio::Value* stop = member(config, "StopTimeout");
      stop && stop->type() == jsonio::Type::kNumber) {
    int64_t secs = 0;
    const std::string_view raw = stop->raw();
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), secs);
    // Both tests are needed. For 10.5 the parser succeeds with 10 and stops at the dot, and only
    // the pointer comparison shows that text is left over.
    if (ec != std::errc() || p != raw.data() + raw.size()) {
      return Fail(Errorf("podman inspect: StopTimeout {} is not a whole number", raw));
    }
    c.StopTimeout = secs;
  }
  c.AutoRemove = boolOf(member(member(&e, "HostConfig"), "AutoRemove"));
  c.Pod = stringOf(member(&e, "Pod"));
  c.PodName = stringOf(member(&e, "PodName"));
  c.IsInfra = boolOf(member(&e, "IsInfra"));
  c.IsService = boolOf(member(&e, "IsService"));
  // Bind mounts are known by their host path and volumes by name. Volumes without a name and
  // mounts of other types are left out.
  if (const jsonio::Value* mounts = member(&e, "Mounts")) {
    for (const jsonio::Value& m : mounts->items()) {
      const std::string type = stringOf(member(&m, "Type"));
      if (type == "bind") {
        c.Binds.push_back(stringOf(member(&m, "Source")));
      } else if (type == "volume") {
        if (std::string n = stringOf(member(&m, "Name")); !n.empty()) c.Volumes.push_back(n);
      }
    }
  }
  return c;
}

// The engine target from the service's answer to "info".
Result<Target> targetFromInfo(Target t, const jsonio::Value& info) {
  const jsonio::Value* host = member(&info, "host");
  const std::string graph = trimmed(stringOf(member(member(&info, "store"), "graphRoot")));
  const std::string socket = trimmed(stringOf(member(member(host, "remoteSocket"), "path")));
  // With neither a storage root nor a socket path, nothing in the answer tells one engine from
  // another.
  if (graph.empty() && socket.empty()) return Fail(ErrTargetChanged);
  const bool remote = boolOf(member(host, "serviceIsRemote"));
  // A chosen connection or URL makes the target remote even if the service does not describe
  // itself that way.
  t.Mode = remote || !t.Connection.empty() || !t.URL.empty() ? "remote" : "local";
  t.GraphRoot = graph;
  t.Hostname = trimmed(stringOf(member(host, "hostname")));
  t.Rootless = boolOf(member(member(host, "security"), "rootless"));
  t.OSType = trimmed(stringOf(member(host, "os")));
  // Joins the mode, host name, rootless flag and storage root, for instance
  // local|box|rootless=true|/srv/store. bind compares this text with recorded ones, so a change to
  // its format would make every recorded engine look like a different one.
  t.EngineID = fmt::format("{}|{}|rootless={}|{}", t.Mode, t.Hostname, t.Rootless, t.GraphRoot);
  if (t.Endpoint().empty()) return Fail(ErrTargetChanged);
  return t;
}

// Puts the recorded target into the context, where bind prefers it to the client's own target and
// to the environment. An action thus goes to the engine the container was recorded on.
Context targeted(const Context& ctx, const Identity& recorded) {
  return recorded.Target ? WithTarget(ctx, *recorded.Target) : ctx;
}

}  // namespace

// Builds the environment for the podman process. The two variables that select a service are
// matched in any case and may be held back; all other entries pass unchanged.
std::vector<std::string> CLI::childEnvironment() const {
  std::vector<std::string> out;
  for (const std::string& entry : environment().Entries()) {
    const std::size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (equalFold(name, "CONTAINER_CONNECTION") || equalFold(name, "CONTAINER_HOST")) {
      // A bound client's flags alone choose the service; an unbound one drops only blanks.
      if (target) continue;
      // The test for a missing equals sign must come first, because npos plus one wraps to zero
      // and the whole entry would be taken for the value.
      if (eq == std::string::npos || trimmed(std::string_view(entry).substr(eq + 1)).empty()) continue;
    }
    out.push_back(entry);
  }
  return out;
}

// Every podman command goes through here: the target's flags are added, the hook runs, the program
// is looked up and started, and failures are sorted. Passing a hook also marks the command as an
// action, so a failure before the process starts comes back as ErrActionNotSent instead of
// ErrPodmanUnavailable.
Result<std::string> CLI::runBefore(const Context& ctx, const std::function<Error()>& before,
                                   std::vector<std::string> args, Duration timeout) const {
  // The subcommand and the original arguments are saved before the target's flags go in front.
  // Afterwards the first argument could be --connection, which would spoil the stop timeout, the
  // error texts and the test for a single inspection.
  const std::string sub = args.empty() ? "" : args.front();
  const std::vector<std::string> asked = args;
  // The first positive value wins: the argument, then the client's Timeout, then 35 seconds for
  // stop and 5 for anything else.
  if (timeout <= Duration::zero()) timeout = Timeout;
  if (timeout <= Duration::zero()) timeout = sub == "stop" ? Duration(35s) : Duration(5s);
  if (target && !target->Connection.empty()) {
    args.insert(args.begin(), {"--connection", target->Connection});
  } else if (target && !target->URL.empty()) {
    args.insert(args.begin(), {"--url", target->URL});
  }
  procrun::Command cmd;
  cmd.args = std::move(args);
  cmd.env = childEnvironment();
  // Rounding up keeps a positive wait below one millisecond from becoming zero.
  cmd.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::min(timeout, docker::kLongestClientWait));
  cmd.max_output = docker::kMaxClientOutput;
  // The hook is the last chance to refuse. If it fails, not even the program is looked up.
  if (before) {
    if (Error err = before()) return Fail(notSent(err));
  }
  auto path = procrun::LookPath(Executable.empty() ? "podman" : Executable, environment());
  if (!path) {
    if (before) return Fail(notSent(path.error()));
    return Fail(unavailable(sub, path.error()));
  }
  cmd.path = *path;
  const procrun::Runner& run = runner ? *runner : procrun::RealRunner();
  procrun::Output out = run.Run(ctx, cmd);
  // Comes before the success return, so output over the limit is refused even when podman itself
  // reported no error.
  if (Error past = docker::OutputPastBound("podman", sub, out)) return Fail(unavailable(sub, past));
  if (!out.error) return std::move(out.out);
  // Only a process that never started proves that nothing happened. Once it has started, the
  // outcome is open and the caller has to look.
  if (!out.started && before) return Fail(notSent(out.error));
  // Tested before the exit status, so that an inspection cut short by the deadline is not read as
  // an answer about the container.
  if (Is(out.error, ErrDeadlineExceeded) || Is(out.error, ErrCanceled)) {
    return Fail(Error(fmt::format("podman {}: {}: {}", sub, ErrPodmanUnavailable.Message(),
                                  out.error.Message()),
                      {ErrPodmanUnavailable, out.error}));
  }
  // Only an inspection of one reference, the four words container inspect -- ref, can say that a
  // container is missing. In a batch the same message becomes a general failure.
  const procrun::ExitError* exit = As<procrun::ExitError>(out.error);
  if (exit && asked.size() == 4 && asked[0] == "container" && asked[1] == "inspect" &&
      notFoundStderr(exit->stderr_text, asked[3])) {
    return Fail(ErrContainerNotFound);
  }
  return Fail(unavailable(sub, out.error, docker::errorSummary(out.error)));
}

// CONTAINER_HOST is read only if CONTAINER_CONNECTION is blank. With both blank the Mode stays
// empty, which bind takes to mean that nothing was selected.
Target CLI::resolveTarget() const {
  Target t;
  t.Connection = trimmed(environment().Get("CONTAINER_CONNECTION"));
  if (t.Connection.empty()) t.URL = trimmed(environment().Get("CONTAINER_HOST"));
  if (!t.Connection.empty() || !t.URL.empty()) t.Mode = "remote";
  return t;
}

// Finding the name is optional: a failed command, unreadable JSON or a list without a default all
// give an empty string, and bind carries on without a connection name.
std::string CLI::defaultConnection(const Context& ctx) const {
  auto out = runBefore(ctx, nullptr, {"system", "connection", "list", "--format", "json"});
  if (!out) return "";
  const std::string text = trimmed(*out);
  if (text.empty() || text == "null") return "";
  auto v = jsonio::Parse(text);
  if (!v) return "";
  for (const jsonio::Value& e : v->items()) {
    const std::string name = trimmed(stringOf(member(&e, "Name")));
    if (boolOf(member(&e, "Default")) && !name.empty()) return name;
  }
  return "";
}

// Fixes which engine the following commands talk to. The target comes from the context, else from
// this client, else from the environment; the service is asked for its info, and the answer must
// match whatever engine ID and storage root the target already holds. The public methods call this
// first and then work on the returned copy.
Result<CLI> CLI::bind(const Context& ctx) const {
  Target selected;
  if (auto carried = TargetOf(ctx)) {
    selected = *carried;
  } else if (target) {
    selected = *target;
  } else {
    selected = resolveTarget();
  }
  CLI asking = *this;
  // An empty selection is not set as the target, because a client with a target drops both service
  // variables from the child's environment.
  if (!selected.Connection.empty() || !selected.URL.empty() || !selected.Mode.empty()) {
    asking.target = selected;
  }
  auto out = asking.runBefore(ctx, nullptr, {"info", "--format", "json"});
  if (!out) return Fail(out.error());
  auto info = jsonio::Parse(*out);
  if (!info || info->type() != jsonio::Type::kObject) {
    const Error cause = info ? Errorf("expected a JSON object, got {}", jsonio::TypeName(info->type()))
                             : info.error();
    return Fail(Error(fmt::format("parse podman info: {}", cause.Message()), {cause}));
  }
  // Only an unnamed target that has no engine ID yet and turns out to be remote gets the default
  // connection's name. Later commands then pass it as --connection and do not depend on the
  // default staying the same.
  if (selected.URL.empty() && selected.Connection.empty() && selected.EngineID.empty() &&
      boolOf(member(member(&*info, "host"), "serviceIsRemote"))) {
    selected.Connection = asking.defaultConnection(ctx);
  }
  auto checked = targetFromInfo(selected, *info);
  if (!checked) return Fail(checked.error());
  if (!selected.EngineID.empty() && selected.EngineID != checked->EngineID) {
    return Fail(Error(fmt::format("{}: engine {} (expected {}) at {}", ErrTargetChanged.Message(),
                                  Quote(checked->EngineID), Quote(selected.EngineID),
                                  checked->Endpoint()),
                      {ErrTargetChanged}));
  }
  // Compared separately because a target may hold a storage root without an engine ID.
  if (!selected.GraphRoot.empty() && selected.GraphRoot != checked->GraphRoot) {
    return Fail(Error(fmt::format("{}: storage {} (expected {})", ErrTargetChanged.Message(),
                                  Quote(checked->GraphRoot), Quote(selected.GraphRoot)),
                      {ErrTargetChanged}));
  }
  // The result is a copy; this client stays as it was, so its next call selects and checks the
  // engine again.
  CLI bound = *this;
  bound.target = *checked;
  return bound;
}

Error CLI::Available(const Context& ctx) const {
  auto bound = bind(ctx);
  return bound ? Error() : bound.error();
}

// Results keep the order of podman's answer, and one element that cannot be decoded fails the
// whole call. The number of results is left for the callers to check.
Result<std::vector<Container>> CLI::inspectAll(const Context& ctx,
                                               const std::vector<std::string>& refs) const {
  // The double dash ends the options, so a reference that begins with a dash is not read as a
  // flag.
  std::vector<std::string> args = {"container", "inspect", "--"};
  args.insert(args.end(), refs.begin(), refs.end());
  auto out = runBefore(ctx, nullptr, std::move(args));
  if (!out) return Fail(out.error());
  auto v = jsonio::Parse(*out);
  if (!v) return Fail(v.error());
  if (v->type() != jsonio::Type::kArray) {
    return Fail(Errorf("podman inspect: expected a JSON array, got {}", jsonio::TypeName(v->type())));
  }
  std::vector<Container> all;
  all.reserve(v->items().size());
  for (const jsonio::Value& e : v->items()) {
    auto c = decodeInspection(e, target);
    if (!c) return Fail(c.error());
    all.push_back(std::move(*c));
  }
  return all;
}

// Passes exactly one reference, the form for which runBefore can return ErrContainerNotFound.
Result<Container> CLI::inspect(const Context& ctx, const std::string& ref) const {
  auto all = inspectAll(ctx, {ref});
  if (!all) return Fail(all.error());
  if (all->size() != 1) return Fail(Error("podman inspect did not return exactly one container"));
  return std::move(all->front());
}

Result<Container> CLI::Inspect(const Context& ctx, const std::string& ref) const {
  if (Error err = docker::CheckReference(ref)) return Fail(err);
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  auto c = bound->inspect(ctx, ref);
  if (!c && Is(c.error(), ErrContainerNotFound)) {
    // Before reporting a container as missing, the engine is checked once more. The bound client
    // knows the engine ID just read, so unless the context brings its own target, a switch to
    // another engine in between shows up as ErrTargetChanged.
    if (auto again = bound->bind(ctx); !again) return Fail(again.error());
  }
  return c;
}

Result<std::vector<CLI::Entry>> CLI::listEntries(const Context& ctx) const {
  auto out = runBefore(ctx, nullptr, {"ps", "--all", "--no-trunc", "--format", "json"});
  if (!out) return Fail(out.error());
  const std::string text = trimmed(*out);
  std::vector<Entry> entries;
  // No output or a JSON null means that there are no containers and is not an error.
  if (text.empty() || text == "null") return entries;
  auto v = jsonio::Parse(text);
  if (!v) return Fail(v.error());
  if (v->type() != jsonio::Type::kArray) {
    return Fail(Errorf("podman ps: expected a JSON array, got {}", jsonio::TypeName(v->type())));
  }
  entries.reserve(v->items().size());
  for (const jsonio::Value& e : v->items()) {
    Entry entry;
    entry.ID = stringOf(member(&e, "Id"));
    if (!ValidID(entry.ID)) return Fail(ErrIdentityChanged);
    // Names are gathered from the Names array and the single Name field alike, without the leading
    // slash. A name given in both appears twice, which does no harm to the search in
    // noNameCollision.
    auto add = [&](std::string name) {
      name = trimmed(name);
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
      if (!name.empty()) entry.Names.push_back(std::move(name));
    };
    if (const jsonio::Value* names = member(&e, "Names")) {
      for (const jsonio::Value& n : names->items()) add(stringOf(&n));
    }
    add(stringOf(member(&e, "Name")));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<std::string>> CLI::listIDs(const Context& ctx) const {
  auto entries = listEntries(ctx);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> ids;
  ids.reserve(entries->size());
  for (Entry& e : *entries) ids.push_back(std::move(e.ID));
  return ids;
}

Result<std::vector<std::string>> CLI::ListIDs(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  return bound->listIDs(ctx);
}

Result<std::vector<Container>> CLI::List(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  auto ids = bound->listIDs(ctx);
  if (!ids) return Fail(ids.error());
  std::vector<Container> all;
  all.reserve(ids->size());
  // Inspects 100 containers at a time, which bounds the length of each command line: 250 IDs make
  // batches of 100, 100 and 50.
  for (std::size_t at = 0; at < ids->size(); at += 100) {
    const auto first = ids->begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> batch(first, first + static_cast<std::ptrdiff_t>(
                                                            std::min<std::size_t>(100, ids->size() - at)));
    auto got = bound->inspectAll(ctx, batch);
    if (!got) return Fail(got.error());
    // Answers are matched to the request by position, so both the count and each ID must agree.
    // Otherwise the whole listing fails and no partial list is returned.
    if (got->size() != batch.size()) return Fail(ErrIdentityChanged);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if ((*got)[k].Id.ID != batch[k]) return Fail(ErrIdentityChanged);
      all.push_back(std::move((*got)[k]));
    }
  }
  return all;
}

// The ID only finds the container; Same then decides whether it is still the recorded one. Actions
// use what this returns, so their later checks rest on fresh data.
Result<Container> CLI::verified(const Context& ctx, const Identity& recorded) const {
  if (!recorded.Valid()) return Fail(ErrIdentityChanged);
  auto c = inspect(ctx, recorded.ID);
  if (!c) return Fail(c.error());
  if (!c->Id.Same(recorded)) return Fail(ErrIdentityChanged);
  return c;
}

// Podman deletes an auto-remove container once it stops, so afterAction would find it gone after a
// plain stop.
Error CLI::admitted(const Container& c) const {
  if (c.InPod()) return ErrInPod;
  if (c.AutoRemove) return ErrAutoRemove;
  return Error();
}

// Podman accepts a name wherever it accepts an ID. If some container is named with this full ID,
// the reference no longer points to one container only, so the action is refused.
Error CLI::noNameCollision(const Context& ctx, const Identity& recorded) const {
  auto entries = listEntries(ctx);
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    for (const std::string& name : e.Names) {
      if (name == recorded.ID) {
        return Error(fmt::format("{}: {}", ErrNameIsFullID.Message(), recorded.ID), {ErrNameIsFullID});
      }
    }
  }
  return Error();
}

// Looks at the container again after the command, whether or not the command succeeded, and adds
// what it finds to the action's own error. A missing container is fine only if expectGone is set;
// one with the same ID but another identity gives ErrSameNameRemoval. A container still there with
// its identity intact adds nothing.
Error CLI::afterAction(const Context& ctx, bool expectGone, const Error& action,
                       const Identity& recorded) const {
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

// Everything up to the start of the process fails as ErrActionNotSent, which tells the caller that
// the container was not touched by this call.
Error CLI::Stop(const Context& caller, const Identity& recorded,
                const std::function<Error(const Container&)>& before) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return notSent(bound.error());
  auto c = bound->verified(ctx, recorded);
  if (!c) return notSent(c.error());
  if (Error err = admitted(*c)) return notSent(err);
  if (Error err = bound->noNameCollision(ctx, recorded)) return notSent(err);
  const Duration wait = bound->Timeout > Duration::zero() ? bound->Timeout : c->StopWait();
  // The hook is wrapped so that runBefore always gets one. Without the wrapper, a caller that
  // passes no hook would lose the distinction between not sent and failed.
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*c) : Error(); }, {"stop", "--", recorded.ID}, wait);
  if (!out && Is(out.error(), ErrActionNotSent)) return out.error();
  // Runs even after an error, since a stop that timed out may still have taken effect.
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

// Makes the same checks as Stop but takes no hook, so its failures never carry ErrActionNotSent,
// and the container is inspected again even if podman could not be started.
Error CLI::Start(const Context& caller, const Identity& recorded) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return bound.error();
  auto c = bound->verified(ctx, recorded);
  if (!c) return c.error();
  if (Error err = admitted(*c)) return err;
  if (Error err = bound->noNameCollision(ctx, recorded)) return err;
  auto out = bound->runBefore(ctx, nullptr, {"start", "--", recorded.ID});
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

// The flag is true only when Reclaimed says to keep the container; nothing is removed then and the
// error is empty. In all other cases the flag is false and the error tells how the removal went.
std::pair<bool, Error> CLI::Remove(
    const Context& caller, const Identity& recorded,
    const std::function<Error(const std::vector<std::string>&)>& before) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return {false, bound.error()};
  // This list is taken before the removal for two uses: the hook receives it, and CheckRemoval
  // compares it with the list taken afterwards.
  auto ids = bound->listIDs(ctx);
  if (!ids) return {false, ids.error()};
  auto c = bound->verified(ctx, recorded);
  if (!c) return {false, c.error()};
  if (Error err = admitted(*c)) return {false, err};
  auto [kept, unverified] = c->Reclaimed(recorded);
  if (unverified) return {false, unverified};
  if (kept) return {true, Error()};
  if (Error err = bound->noNameCollision(ctx, recorded)) return {false, err};
  // Neither force nor volume removal is asked for, so podman itself refuses a running container.
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*ids) : Error(); }, {"rm", "--", recorded.ID});
  if (!out && Is(out.error(), ErrActionNotSent)) return {false, out.error()};
  Error after = afterAction(ctx, true, out ? Error() : out.error(), recorded);
  Error finding;
  // Listed again even if the removal reported an error. A failure of this listing becomes a
  // finding of its own and does not replace the result of afterAction.
  if (auto now = bound->listIDs(ctx); !now) {
    finding = now.error();
  } else {
    finding = CheckRemoval(*ids, *now, recorded.ID);
  }
  return {false, Join({after, finding})};
}

}  // namespace yeld::podman
