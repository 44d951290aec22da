// The `docker` client: one runner for every command line, the engine target it is bound to, and
// the guarded container actions built on them.
#include <charconv>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "docker/docker.h"
#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"

namespace yeld::docker {

namespace {

using namespace std::chrono_literals;

// When an object repeats a key, the first one wins. The result points into v, so it must not
// outlive the parsed value; null means the key is absent.
const jsonio::Value* member(const jsonio::Value& v, std::string_view key) {
  for (const jsonio::Member& m : v.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A missing field and one of another type both come back as "", so callers that need the field
// test for emptiness, as bindNow does with "ID".
std::string stringOf(const jsonio::Value* v) {
  return v && v->type() == jsonio::Type::kString ? v->AsString() : std::string();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so a char that may be signed has to pass
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Output made up of blanks and line ends becomes "", which is how cleared and noNameCollision
// recognise a listing without entries.
std::string trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Both the sentinel and the cause are attached, so Is finds either one. The summary is appended as
// it stands and must bring its own separator.
Error unavailable(std::string_view sub, const Error& cause, std::string_view summary = "") {
  return Error(fmt::format("docker {}: {}: {}{}", sub, ErrDockerUnavailable.Message(),
                           cause.Message(), summary),
               {ErrDockerUnavailable, cause});
}

// Marks a failure that happened before the engine could see the command. Stop and Remove test for
// this mark to decide whether a look at the container afterwards is needed.
Error notSent(const Error& cause) { return Join({ErrActionNotSent, cause}); }

bool validID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads one JSON string per line and fails as a whole on the first bad line. With the output "x"
// and a line end, the first pass ends at the line end and the second sees an empty rest, which is
// skipped; empty output gives an empty list.
Result<std::vector<std::string>> decodeIDLines(std::string_view out) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while (i <= out.size()) {
    std::size_t j = out.find('\n', i);
    if (j == std::string_view::npos) j = out.size();
    const std::string line = trimmed(out.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    auto v = jsonio::Parse(line);
    if (!v) return Fail(v.error());
    if (v->type() != jsonio::Type::kString) {
      return Fail(Errorf("docker ps: line is not a JSON string: {}", Quote(line)));
    }
    ids.push_back(v->AsString());
  }
  return ids;
}

// Turns one element of the inspect array into a Container. Optional parts that are absent keep
// their defaults, but an identity that is not Valid, an unreadable StartedAt or a fractional
// StopTimeout fails the whole decoding.
Result<Container> decodeInspection(const jsonio::Value& e, const std::optional<Target>& target) {
  Container c;
  std::string name = stringOf(member(e, "Name"));
  // The engine reports names with a leading slash, "/rec1" for the container the user calls
  // "rec1".
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  c.Id.Target = target;
  c.Id.ID = stringOf(member(e, "Id"));
  auto created = jsonio::ParseTime(stringOf(member(e, "Created")));
  // A creation time that does not parse is left at its default here; the Valid check below has the
  // last word on the identity.
  if (created) c.Id.Created = *created;
  c.Id.Name = name;
  if (!c.Id.Valid()) return Fail(ErrIdentityChanged);
  c.Id.ShortID = c.Id.ID.substr(0, 12);
  if (const jsonio::Value* state = member(e, "State")) {
    const jsonio::Value* running = member(*state, "Running");
    c.Running = running && running->type() == jsonio::Type::kBool && running->AsBool();
    // Without a StartedAt string the field stays empty, which differs from the engine's zero time:
    // Remove refuses a recorded identity whose start time is empty.
    if (const jsonio::Value* started = member(*state, "StartedAt");
        started && started->type() == jsonio::Type::kString) {
      auto t = jsonio::ParseTime(started->AsString());
      if (!t) return Fail(Wrap(t.error(), "docker inspect: StartedAt"));
      c.Id.StartedAt = FormatStartedAt(*t);
    }
  }
  if (const jsonio::Value* config = member(e, "Config")) {
    if (const jsonio::Value* labels = member(*config, "Labels");
        labels && labels->type() == jsonio::Type::kObject) {
      for (const jsonio::Member& m : labels->members()) c.Labels[m.key] = stringOf(&m.value);
    }
    if (const jsonio::Value* stop = member(*config, "StopTimeout");
        stop && stop->type() == jsonio::Type::kNumber) {
      int64_t secs = 0;
      std::string_view raw = stop->raw();
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), secs);
      // from_chars stops at the first character it cannot use, so the end pointer is compared too:
      // "10" is accepted, while "2.5" and "1e1" stop after one digit and are refused.
      if (ec != std::errc() || p != raw.data() + raw.size()) {
        return Fail(Errorf("docker inspect: StopTimeout {} is not a whole number", raw));
      }
      c.StopTimeout = secs;
    }
  }
  if (const jsonio::Value* host = member(e, "HostConfig")) {
    const jsonio::Value* rm = member(*host, "AutoRemove");
    c.AutoRemove = rm && rm->type() == jsonio::Type::kBool && rm->AsBool();
  }
  if (const jsonio::Value* mounts = member(e, "Mounts")) {
    for (const jsonio::Value& m : mounts->items()) {
      const std::string type = stringOf(member(m, "Type"));
      if (type == "bind") {
        c.Binds.push_back(stringOf(member(m, "Source")));
      } else if (type == "volume") {
        // Mounts of other types, such as tmpfs, are left out of both lists, and so is a volume
        // without a name.
        if (std::string n = stringOf(member(m, "Name")); !n.empty()) c.Volumes.push_back(n);
      }
    }
  }
  return c;
}

}  // namespace

// The environment for a command whose engine is given by a flag. Names are compared without regard
// to case, so "docker_host" is dropped along with "DOCKER_HOST" and cannot compete with the flag.
std::vector<std::string> CLI::targetEnvironment() const {
  std::vector<std::string> out;
  for (const std::string& entry : environment().Entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (equalFoldASCII(name, "DOCKER_CONTEXT") || equalFoldASCII(name, "DOCKER_HOST")) continue;
    out.push_back(entry);
  }
  return out;
}

// Runs one client command and returns its standard output. When before is set, it is called ahead
// of the path search and the launch, and failures known to precede the launch carry
// ErrActionNotSent. Other failures mostly become ErrDockerUnavailable, apart from a missing
// container, which gets its own error.
Result<std::string> CLI::runBefore(const Context& ctx, const std::function<Error()>& before,
                                   std::vector<std::string> args, Duration timeout) const {
  // Taken before the target flags are inserted, so that time-outs and messages go by the
  // subcommand and not by "--host".
  const std::string sub = args.empty() ? "" : args.front();
  if (timeout <= Duration::zero()) timeout = Timeout;
  // The caller's time-out comes first, then the CLI's own Timeout, then these defaults. A stop
  // gets longer because the client waits until the container has ended.
  if (timeout <= Duration::zero()) timeout = sub == "stop" ? Duration(35s) : Duration(5s);
  const bool context_cmd = sub == "context";
  // Context commands read the client's own configuration and do not talk to the engine, so they
  // get no target flag even on a bound CLI.
  if (target && !context_cmd) {
    if (!target->Context.empty()) {
      args.insert(args.begin(), {"--context", target->Context});
    } else {
      args.insert(args.begin(), {"--host", target->Endpoint});
    }
  }
  procrun::Command cmd;
  cmd.args = std::move(args);
  if (target || context_cmd) {
    cmd.env = targetEnvironment();
  } else {
    cmd.env = environment().Entries();
  }
  if (context_cmd && !target && sub == "context" && cmd.args.size() > 1 && cmd.args[1] == "show") {
    cmd.env = environment().Entries();  // the current context is what the environment says
  }
  // Rounded up, so that a positive wait below one millisecond does not become zero.
  cmd.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::min(timeout, kLongestClientWait));
  cmd.max_output = kMaxClientOutput;
  // A failure here returns before anything is launched, so a caller can record its intent first
  // and be sure that nothing went out if the recording failed.
  if (before) {
    if (Error err = before()) return Fail(notSent(err));
  }
  auto path = procrun::LookPath(Executable.empty() ? "docker" : Executable, environment());
  if (!path) {
    if (before) return Fail(notSent(path.error()));
    return Fail(unavailable(sub, path.error()));
  }
  cmd.path = *path;
  const procrun::Runner& run = runner ? *runner : procrun::RealRunner();
  procrun::Output out = run.Run(ctx, cmd);
  // Checked ahead of success, since a cut listing would otherwise pass for a complete one. The
  // command did run, so the error is not marked as unsent.
  if (Error past = OutputPastBound("docker", sub, out)) return Fail(unavailable(sub, past));
  if (!out.error) return std::move(out.out);
  if (!out.started && before) return Fail(notSent(out.error));
  // A command that ran out of time may still have reached the engine, so this error does not claim
  // that nothing was sent.
  if (Is(out.error, ErrDeadlineExceeded) || Is(out.error, ErrCanceled)) {
    return Fail(Error(fmt::format("docker {}: {}: {}", sub, ErrDockerUnavailable.Message(),
                                  out.error.Message()),
                      {ErrDockerUnavailable, out.error}));
  }
  const procrun::ExitError* exit = As<procrun::ExitError>(out.error);
  // Counts the arguments without the target pair. Four means "container inspect -- ref" with a
  // single reference; a joint inspection that fails stays a general failure, because the text does
  // not speak for the whole batch.
  const std::size_t flags = cmd.args.size() - (target && !context_cmd ? 2 : 0);
  if (exit && flags == 4) {
    const std::size_t at = cmd.args.size() - 4;
    if (cmd.args[at] == "container" && cmd.args[at + 1] == "inspect") {
      const std::string err = trimmed(exit->stderr_text);
      const std::string& ref = cmd.args[at + 3];
      // The message must end with the very reference that was asked for, so an error about some
      // other object is not taken for this container's absence. Both wordings are accepted.
      for (const std::string& tail : {"No such container: " + ref, "No such object: " + ref}) {
        if (err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) {
          return Fail(ErrContainerNotFound);
        }
      }
    }
  }
  return Fail(unavailable(sub, out.error, errorSummary(out.error)));
}

// Returns an empty error when the runner kept all the output.
Error OutputPastBound(std::string_view client, std::string_view sub, const procrun::Output& out) {
  if (!out.out_cut) return Error();
  return Errorf("{} {} printed more than {} bytes", client, sub, kMaxClientOutput);
}

// Asks which endpoint a named context stands for now. It works on a copy without a target, and
// runBefore strips the engine variables, so the answer comes from the stored context.
Result<std::string> CLI::contextEndpoint(const Context& ctx, const std::string& name) const {
  CLI unbound = *this;
  unbound.target.reset();
  auto out = unbound.runBefore(ctx, nullptr, {"context", "inspect", name});
  if (!out) return Fail(out.error());
  auto v = jsonio::Parse(*out);
  if (!v) return Fail(v.error());
  // A single name must give a single description. Any other shape counts as a changed target,
  // since there is no endpoint to compare with.
  if (v->type() != jsonio::Type::kArray || v->items().size() != 1) return Fail(ErrTargetChanged);
  const jsonio::Value* endpoints = member(v->items()[0], "Endpoints");
  const jsonio::Value* docker = endpoints ? member(*endpoints, "docker") : nullptr;
  const jsonio::Value* host = docker ? member(*docker, "Host") : nullptr;
  if (!host || host->type() != jsonio::Type::kString) return Fail(ErrTargetChanged);
  return host->AsString();
}

// Finds the engine the user's environment selects: DOCKER_CONTEXT first, then DOCKER_HOST, then
// the client's current context. DOCKER_HOST is not even read when a context is named. The daemon
// ID stays empty until bindNow fills it.
Result<Target> CLI::resolveTarget(const Context& ctx) const {
  Target t;
  t.Context = environment().Get("DOCKER_CONTEXT");
  if (t.Context.empty()) t.Endpoint = environment().Get("DOCKER_HOST");
  if (t.Context.empty() && t.Endpoint.empty()) {
    CLI unbound = *this;
    unbound.target.reset();
    auto shown = unbound.runBefore(ctx, nullptr, {"context", "show"});
    if (shown) {
      // Only a client that ran and exited with an error leads to the second attempt; a time-out or
      // a missing executable is returned at once.
      t.Context = trimmed(*shown);
    } else if (As<procrun::ExitError>(shown.error())) {
      // Older clients have no "context show": the current context is the one "context inspect"
      // describes when it is given no name.
      auto inspected = unbound.runBefore(ctx, nullptr, {"context", "inspect"});
      // The first error is reported when both attempts fail.
      if (!inspected) return Fail(shown.error());
      auto v = jsonio::Parse(*inspected);
      if (!v) return Fail(v.error());
      if (v->type() != jsonio::Type::kArray || v->items().size() != 1) return Fail(ErrTargetChanged);
      t.Context = stringOf(member(v->items()[0], "Name"));
      if (t.Context.empty()) return Fail(ErrTargetChanged);
    } else {
      return Fail(shown.error());
    }
  }
  if (!t.Context.empty()) {
    auto endpoint = contextEndpoint(ctx, t.Context);
    if (!endpoint) return Fail(endpoint.error());
    t.Endpoint = *endpoint;
  }
  return t;
}

// A target in ctx outranks the CLI's own, and the environment is consulted when there is neither.
// A target given by endpoint alone is returned unchecked here, and bindNow then compares its
// daemon ID.
Result<Target> CLI::selectedTarget(const Context& ctx) const {
  std::optional<Target> candidate = TargetOf(ctx);
  if (!candidate) candidate = target;
  if (!candidate) return resolveTarget(ctx);
  if (!candidate->Context.empty()) {
    auto endpoint = contextEndpoint(ctx, candidate->Context);
    if (!endpoint) return Fail(endpoint.error());
    // A context can be edited under the same name, so a target recorded earlier is refused once
    // its context leads elsewhere.
    if (*endpoint != candidate->Endpoint) {
      return Fail(Error(fmt::format("{}: context {} now points to {} (expected {})",
                                    ErrTargetChanged.Message(), Quote(candidate->Context),
                                    Quote(*endpoint), Quote(candidate->Endpoint)),
                        {ErrTargetChanged}));
    }
  }
  return *candidate;
}

// Returns a copy of this CLI tied to one engine. A session remembers the result per target, so
// later calls skip the "docker info" round trip. Without a session or a known target there is
// nothing to look up, and the engine is asked.
Result<CLI> CLI::bind(const Context& ctx) const {
  const std::shared_ptr<Session> session = SessionOf(ctx);
  std::optional<Target> candidate = TargetOf(ctx);
  if (!candidate) candidate = target;
  if (!session || !candidate) return bindNow(ctx);
  {
    std::lock_guard lock(session->mu);
    // The lock ends with this block, because rebind takes the same mutex.
    if (auto it = session->bound.find(SessionKey(*candidate)); it != session->bound.end()) {
      CLI bound = *this;
      bound.target = it->second;
      return bound;
    }
  }
  return rebind(ctx);
}

// Asks the engine even when the session holds a binding, then stores the fresh answer or drops the
// stale one. After a failure the next bind therefore asks again.
Result<CLI> CLI::rebind(const Context& ctx) const {
  auto bound = bindNow(ctx);
  const std::shared_ptr<Session> session = SessionOf(ctx);
  std::optional<Target> candidate = TargetOf(ctx);
  if (!candidate) candidate = target;
  if (session && candidate) {
    std::lock_guard lock(session->mu);
    if (bound) {
      // The key is the target as requested, the same one bind looks up, and not the bound target
      // with its daemon ID filled in.
      session->bound.insert_or_assign(SessionKey(*candidate), *bound->target);
    } else {
      session->bound.erase(SessionKey(*candidate));
    }
  }
  return bound;
}

// Selects the target and asks the daemon behind it who it is. The result carries the daemon ID and
// OS type, so a later binding that starts from it can notice another daemon at the same address.
Result<CLI> CLI::bindNow(const Context& ctx) const {
  auto t = selectedTarget(ctx);
  if (!t) return Fail(t.error());
  // Without an endpoint, runBefore would have nothing to put after "--host".
  if (t->Endpoint.empty()) return Fail(ErrTargetChanged);
  CLI bound = *this;
  bound.target = *t;
  auto out = bound.runBefore(ctx, nullptr, {"info", "--format", "{{json .}}"});
  if (!out) return Fail(out.error());
  auto v = jsonio::Parse(*out);
  if (!v) return Fail(v.error());
  if (v->type() != jsonio::Type::kObject) {
    return Fail(Errorf("docker info: expected a JSON object, got {}", jsonio::TypeName(v->type())));
  }
  const std::string id = stringOf(member(*v, "ID"));
  // A client that cannot reach its daemon still prints its own part, with the server's errors.
  if (const jsonio::Value* errors = member(*v, "ServerErrors");
      id.empty() && errors && !errors->items().empty()) {
    std::string text;
    for (const jsonio::Value& e : errors->items()) {
      if (!text.empty()) text += "; ";
      text += stringOf(&e);
    }
    const Error server(text);
    return Fail(unavailable("info", server));
  }
  // A target seen for the first time has no daemon ID and accepts the one reported; a target that
  // has one accepts no other.
  if (id.empty() || (!t->DaemonID.empty() && t->DaemonID != id)) {
    return Fail(Error(fmt::format("{}: daemon {} (expected {}) at {}", ErrTargetChanged.Message(),
                                  Quote(id), Quote(t->DaemonID), t->Endpoint),
                      {ErrTargetChanged}));
  }
  bound.target->DaemonID = id;
  bound.target->OSType = stringOf(member(*v, "OSType"));
  return bound;
}

Error CLI::Available(const Context& ctx) const {
  auto bound = bind(ctx);
  return bound ? Error() : bound.error();
}

// Inspects all references in one command and stamps this CLI's target on each identity. One
// container that cannot be decoded fails them all. refs must not be empty, which holds for the
// callers here: batches yields no empty batch and List skips an empty listing.
Result<std::vector<Container>> CLI::inspectAll(const Context& ctx,
                                               const std::vector<std::string>& refs) const {
  std::vector<std::string> args = {"container", "inspect", "--"};
  args.insert(args.end(), refs.begin(), refs.end());
  auto out = runBefore(ctx, nullptr, std::move(args));
  if (!out) return Fail(out.error());
  auto v = jsonio::Parse(*out);
  if (!v) return Fail(v.error());
  if (v->type() != jsonio::Type::kArray) {
    return Fail(Errorf("docker inspect: expected a JSON array, got {}", jsonio::TypeName(v->type())));
  }
  std::vector<Container> containers;
  containers.reserve(v->items().size());
  for (const jsonio::Value& e : v->items()) {
    auto c = decodeInspection(e, target);
    if (!c) return Fail(c.error());
    containers.push_back(std::move(*c));
  }
  return containers;
}

Result<Container> CLI::inspect(const Context& ctx, const std::string& ref) const {
  auto all = inspectAll(ctx, {ref});
  if (!all) return Fail(all.error());
  if (all->size() != 1) return Fail(Error("docker inspect did not return exactly one container"));
  return std::move(all->front());
}

// The reference is checked before binding, so a bad one starts no process. Within a session an
// answer already fetched may be handed out instead of asking.
Result<Container> CLI::Inspect(const Context& ctx, const std::string& ref) const {
  if (Error err = CheckReference(ref)) return Fail(err);
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  if (const std::shared_ptr<Session> session = SessionOf(ctx)) {
    if (std::optional<Container> c = bound->lent(ctx, *session, ref)) return std::move(*c);
  }
  auto c = bound->inspect(ctx, ref);
  if (!c && Is(c.error(), ErrContainerNotFound)) {
    // Missing only while the same engine still answers: that is asked, not remembered.
    if (auto again = bound->rebind(ctx); !again) return Fail(again.error());
  }
  return c;
}

namespace {

// Keeps command lines bounded: a hundred full IDs of 64 characters come to 6400 characters before
// the separators.
constexpr std::size_t kJointBatch = 100;

std::vector<std::vector<std::string>> batches(const std::set<std::string>& ids) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& id : ids) {
    // A new batch begins at the first ID and whenever the last one is full, so 250 IDs give 100,
    // 100 and 50, and an empty set gives no batch at all.
    if (out.empty() || out.back().size() == kJointBatch) out.emplace_back();
    out.back().push_back(id);
  }
  return out;
}

}  // namespace

// Hands out an inspection the session already holds, at most once per stored answer. The first
// request for an expected ID fetches all the expected ones together. The mutex is held while the
// client runs, so nothing called from here may bind, which takes it too.
std::optional<Container> CLI::lent(const Context& ctx, Session& session,
                                   const std::string& id) const {
  if (!target) return std::nullopt;
  std::lock_guard lock(session.mu);
  auto found = session.engines.find(SessionKey(*target));
  if (found == session.engines.end()) return std::nullopt;
  Session::Engine& engine = found->second;
  if (engine.unlooked.contains(id)) {
    // One inspection for all of them; when one is missing the engine fails the whole batch,
    // and each is then inspected alone as usual.
    for (const std::vector<std::string>& batch : batches(engine.unlooked)) {
      auto got = inspectAll(ctx, batch);
      // A batch is used only if it is complete and holds nothing but requested IDs. Otherwise it
      // is dropped without an error, and Inspect falls back to asking for its container alone.
      if (!got || got->size() != batch.size()) continue;
      const std::set<std::string> asked(batch.begin(), batch.end());
      bool exact = true;
      for (const Container& c : *got) exact = exact && asked.contains(c.Id.ID);
      if (!exact) continue;
      for (Container& c : *got) engine.lent.try_emplace(c.Id.ID, std::move(c));
    }
    // Cleared after failures as well, so the joint inspection is tried once and not before every
    // container.
    engine.unlooked.clear();
  }
  auto it = engine.lent.find(id);
  if (it == engine.lent.end()) return std::nullopt;
  // Moved out and erased, so the next look at the same container goes to the engine and cannot see
  // an old state.
  Container c = std::move(it->second);
  engine.lent.erase(it);
  return c;
}

// Tells whether the session's joint test showed that no container is named like this ID. False
// means "not known", not "taken", and the caller then runs its own test. The mutex is held while
// the client runs, as in lent.
bool CLI::cleared(const Context& ctx, Session& session, const std::string& id) const {
  if (!target) return false;
  std::lock_guard lock(session.mu);
  auto found = session.engines.find(SessionKey(*target));
  if (found == session.engines.end()) return false;
  Session::Engine& engine = found->second;
  if (engine.untested.contains(id)) {
    // The engine ORs name filters: no output clears every ID of the batch at once; any output
    // leaves each to its own test.
    for (const std::vector<std::string>& batch : batches(engine.untested)) {
      std::vector<std::string> args = {"ps", "--all", "--no-trunc"};
      for (const std::string& each : batch) {
        args.push_back("--filter");
        // The filter is a regular expression matched against the name with its slash; the anchors
        // keep a name that merely contains the ID from matching.
        args.push_back(fmt::format("name=^/{}$", each));
      }
      args.insert(args.end(), {"--format", "{{json .ID}}"});
      auto out = runBefore(ctx, nullptr, std::move(args));
      if (out && trimmed(*out).empty()) engine.clear.insert(batch.begin(), batch.end());
    }
    engine.untested.clear();
  }
  // A clearance is used up by the first action that asks, so a second action on the same ID is
  // tested afresh.
  return engine.clear.erase(id) > 0;
}

// A single entry that is not a full lower-case ID fails the listing, because Remove compares two
// of these lists and needs them exact.
Result<std::vector<std::string>> CLI::listIDs(const Context& ctx) const {
  auto out = runBefore(ctx, nullptr, {"ps", "--all", "--no-trunc", "--format", "{{json .ID}}"});
  if (!out) return Fail(out.error());
  auto ids = decodeIDLines(*out);
  if (!ids) return Fail(ids.error());
  for (const std::string& id : *ids) {
    if (!validID(id)) return Fail(ErrIdentityChanged);
  }
  return ids;
}

Result<std::vector<std::string>> CLI::ListIDs(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  return bound->listIDs(ctx);
}

// Lists the IDs, then inspects them in groups of a hundred. The result is all or nothing: a
// container that disappears between the two steps fails the call and does not silently shorten the
// list.
Result<std::vector<Container>> CLI::List(const Context& ctx) const {
  auto bound = bind(ctx);
  if (!bound) return Fail(bound.error());
  auto out =
      bound->runBefore(ctx, nullptr, {"ps", "--all", "--no-trunc", "--format", "{{json .ID}}"});
  if (!out) return Fail(out.error());
  auto ids = decodeIDLines(*out);
  if (!ids) return Fail(ids.error());
  std::vector<Container> all;
  all.reserve(ids->size());
  for (std::size_t at = 0; at < ids->size(); at += 100) {
    const std::vector<std::string> batch(ids->begin() + static_cast<std::ptrdiff_t>(at),
                                         ids->begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(at + 100, ids->size())));
    auto got = bound->inspectAll(ctx, batch);
    if (!got) return Fail(got.error());
    if (got->size() != batch.size()) return Fail(ErrIdentityChanged);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      // Answers are matched by position, so a different order is refused along with a different
      // ID.
      if ((*got)[k].Id.ID != batch[k]) return Fail(ErrIdentityChanged);
      all.push_back(std::move((*got)[k]));
    }
  }
  return all;
}

// Looks at the container behind a recorded identity and checks that it is still the same one. It
// goes through inspect and not Inspect, so a lent answer is not used to justify an action.
Result<Container> CLI::verified(const Context& ctx, const Identity& recorded) const {
  if (!recorded.Valid()) return Fail(ErrIdentityChanged);
  auto c = inspect(ctx, recorded.ID);
  if (!c) return Fail(c.error());
  if (!Same(c->Id, recorded)) return Fail(ErrIdentityChanged);
  return c;
}

// Refuses the action when some container has the recorded full ID as its name, since the reference
// could then mean two containers. A failed test counts as a refusal too.
Error CLI::noNameCollision(const Context& ctx, const Identity& recorded) const {
  if (const std::shared_ptr<Session> session = SessionOf(ctx);
      session && cleared(ctx, *session, recorded.ID)) {
    return Error();
  }
  auto out = runBefore(ctx, nullptr,
                       {"ps", "--all", "--no-trunc", "--filter", "name=^/" + recorded.ID + "$",
                        "--format", "{{json .ID}}"});
  if (!out) return out.error();
  if (!trimmed(*out).empty()) {
    return Error(fmt::format("{}: {}", ErrNameIsFullID.Message(), recorded.ID), {ErrNameIsFullID});
  }
  return Error();
}

// Looks at the engine after a command went out, whatever the client reported, and adds what it
// finds to the action's own error. If everything is as expected, the action's error is returned
// unchanged, empty on success.
Error CLI::afterAction(const Context& ctx, bool expectGone, const Error& action,
                       const Identity& recorded) const {
  auto bound = bind(ctx);
  if (!bound) return Join({action, bound.error()});
  auto c = bound->inspect(ctx, recorded.ID);
  if (!c) {
    // Absence is the goal of a removal, so it adds nothing there; after a stop or start it is
    // reported even if the command succeeded.
    if (Is(c.error(), ErrContainerNotFound) && expectGone) return action;
    return Join({action, c.error()});
  }
  if (!Same(c->Id, recorded)) return Join({action, ErrSameNameRemoval});
  if (const std::shared_ptr<Session> session = SessionOf(ctx); session && bound->target) {
    std::lock_guard lock(session->mu);
    // The state seen after the action is kept for the next Inspect in the session and replaces any
    // older answer for this ID.
    session->engines[SessionKey(*bound->target)].lent.insert_or_assign(recorded.ID, std::move(*c));
  }
  return action;
}

namespace {

// The engine stored with the identity outranks the caller's, so an action goes to the engine where
// the container was recorded.
Context targeted(const Context& ctx, const Identity& recorded) {
  return recorded.Target ? WithTarget(ctx, *recorded.Target) : ctx;
}

}  // namespace

// Every check runs before the command, and each of their failures is marked as unsent. before
// receives the container as just inspected and is the last step that can still call the stop off.
Error CLI::Stop(const Context& caller, const Identity& recorded,
                const std::function<Error(const Container&)>& before) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return notSent(bound.error());
  auto c = bound->verified(ctx, recorded);
  if (!c) return notSent(c.error());
  // The engine deletes such a container as soon as it ends, so a stop would amount to a removal.
  if (c->AutoRemove) return notSent(ErrAutoRemove);
  if (Error err = bound->noNameCollision(ctx, recorded)) return notSent(err);
  // Without a Timeout of its own, the CLI gives the client the container's stop time-out plus a
  // margin: 8 seconds where StopTimeout is 3.
  const Duration wait = Timeout > Duration::zero() ? Timeout : StopWait(*c);
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*c) : Error(); }, {"stop", "--", recorded.ID}, wait);
  // Past this point the stop may have reached the engine, even if the client timed out, so the
  // container is inspected to learn what happened.
  if (!out && Is(out.error(), ErrActionNotSent)) return out.error();
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

// Makes the same identity and name checks as Stop, but takes no callback, so its errors carry no
// "not sent" mark and any failure of the command leads to an inspection.
Error CLI::Start(const Context& caller, const Identity& recorded) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return bound.error();
  if (auto c = bound->verified(ctx, recorded); !c) return c.error();
  if (Error err = bound->noNameCollision(ctx, recorded)) return err;
  auto out = bound->runBefore(ctx, nullptr, {"start", "--", recorded.ID});
  return afterAction(ctx, false, out ? Error() : out.error(), recorded);
}

// The flag is true when the container was started again after it was recorded and is therefore
// kept. In all other cases it is false, and the error tells whether the removal went through.
std::pair<bool, Error> CLI::Remove(
    const Context& caller, const Identity& recorded,
    const std::function<Error(const std::vector<std::string>&)>& before) const {
  const Context ctx = targeted(caller, recorded);
  auto bound = bind(ctx);
  if (!bound) return {false, bound.error()};
  // Listed before the command, so that there is something to compare with afterwards; the same
  // list is handed to before.
  auto ids = bound->listIDs(ctx);
  if (!ids) return {false, ids.error()};
  auto c = bound->verified(ctx, recorded);
  if (!c) return {false, c.error()};
  // verified accepts a container whose start time differs from the record. That difference is
  // judged here: a known, different start means it was taken back, and an unknown one is an error.
  auto [kept, unverified] = Reclaimed(*c, recorded);
  if (unverified) return {false, unverified};
  if (kept) return {true, Error()};
  if (Error err = bound->noNameCollision(ctx, recorded)) return {false, err};
  // No force flag is passed, so the engine itself refuses to remove a container that is running.
  auto out = bound->runBefore(
      ctx, [&]() { return before ? before(*ids) : Error(); }, {"rm", "--", recorded.ID});
  if (!out && Is(out.error(), ErrActionNotSent)) return {false, out.error()};
  Error after = afterAction(ctx, true, out ? Error() : out.error(), recorded);
  Error finding;
  // The second listing is taken even if the command failed, and both findings are joined, so one
  // does not hide the other.
  if (auto now = ListIDs(ctx); !now) {
    finding = now.error();
  } else {
    finding = CheckRemoval(*ids, *now, recorded.ID);
  }
  return {false, Join({after, finding})};
}

}  // namespace yeld::docker
