/*
 * Holds the common ground for providers of external resources: the errors they share, the names of
 * verdicts, the JSON form of stop and removal evidence, a lookup of providers by kind, and the
 * rules that tie a resource to a project folder. Evidence is written by an Encode function and
 * read back by its Decode partner, so key names and units must change in both together. Decoding
 * checks types strictly, but takes empty text as evidence with default values.
 */
#include "core/extres/extres.h"

#include <charconv>

#include "core/ledger/external_schema.h"
#include "jsonio/codec.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::extres {

// constinit has these ready before any dynamic initialiser runs. The ErrResource constants and the
// table from Sentinels() are built on the same objects, so both name the same conditions.
constinit const Error::Sentinel kNotFound("external resource not found");
constinit const Error::Sentinel kUnavailable("external resource unavailable");
constinit const Error::Sentinel kActionNotSent("external action was not sent");
constinit const Error::Sentinel kActionAmbiguous(
    "external action may have affected another resource; verify before retrying");
constinit const Error::Sentinel kRestarted("external resource was restarted since burial; kept");
constinit const Error::Sentinel kUnsupported("external resource operation unsupported");

const ContractErrors& Sentinels() {
  // Built on the first call, so other static initialisers can use it whatever the order of
  // translation units. IdentityChanged is taken from the ledger instead of being defined here.
  static const ContractErrors errors{
      .NotFound = Error(kNotFound),
      .IdentityChanged = ledger::extres::ExternalIdentityChanged(),
      .Unavailable = Error(kUnavailable),
      .ActionNotSent = Error(kActionNotSent),
      .ActionAmbiguous = Error(kActionAmbiguous),
      .Restarted = Error(kRestarted),
      .Unsupported = Error(kUnsupported),
  };
  return errors;
}

const Error ErrResourceNotFound(kNotFound);
const Error ErrResourceUnavailable(kUnavailable);
const Error ErrResourceActionNotSent(kActionNotSent);
const Error ErrResourceActionAmbiguous(kActionAmbiguous);
const Error ErrResourceRestarted(kRestarted);
const Error ErrResourceUnsupported(kUnsupported);

std::string_view String(Verdict v) {
  switch (v) {
    case Verdict::Present: return "present";
    case Verdict::NotFound: return "not-found";
    case Verdict::Identity: return "identity";
    case Verdict::Reclaimed: return "reclaimed";
    case Verdict::Busy: return "busy";
    case Verdict::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the listed verdicts. With no default label, the compiler can
  // warn when a new verdict lacks a name.
  return "unknown";
}

namespace {

// Returns the first match when a key is repeated, and null when it is absent. The pointer must not
// outlive v.
const jsonio::Value* member(const jsonio::Value& v, std::string_view key) {
  for (const jsonio::Member& m : v.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Result<int64_t> integer(const jsonio::Value& v, std::string_view what) {
  int64_t n = 0;
  std::string_view raw = v.raw();
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The number must use up the whole raw text: 1.5 stops at the point and 1e3 at the e, so both
  // are refused, as is 9223372036854775808, which overflows int64_t.
  if (v.type() != jsonio::Type::kNumber || ec != std::errc() || p != raw.data() + raw.size()) {
    return Fail(Errorf("evidence: {} is not a whole number", what));
  }
  return n;
}

Result<jsonio::Value> object(std::string_view json) {
  auto v = jsonio::Parse(json);
  if (!v) return Fail(Wrap(v.error(), "evidence"));
  if (v->type() != jsonio::Type::kObject) return Fail(Error("evidence: not a JSON object"));
  return v;
}

}  // namespace

std::string EncodeStopEvidence(const StopEvidence& e) {
  jsonio::Writer w;
  w.BeginObject();
  if (!e.StartedAt.empty()) {
    w.Key("startedAt");
    w.String(e.StartedAt);
  }
  w.Key("running");
  w.Bool(e.Running);
  // An optional, so a timeout of 0 is written and stays distinct from none. StopWait has no such
  // distinction: zero is left out and comes back as zero.
  if (e.StopTimeout) {
    w.Key("stopTimeout");
    w.Int(*e.StopTimeout);
  }
  if (e.StopWait != Duration::zero()) {
    w.Key("stopWait");
    // The count is in Duration's own tick, and the decoder rebuilds it with Duration(n). Changing
    // that tick would change the meaning of evidence already stored.
    w.Int(e.StopWait.count());
  }
  if (e.Updated) {
    auto cred = jsonio::Marshal(*e.Updated);
    w.Key("updated");
    // Null keeps the JSON valid when marshalling fails; the decoder reads it as no credential.
    w.Raw(cred ? *cred : "null");
  }
  w.EndObject();
  return w.Take();
}

// Absent keys keep their defaults and unknown keys are ignored, but one value of the wrong type
// fails the whole decode. Null is accepted for updated alone.
Result<StopEvidence> DecodeStopEvidence(std::string_view json) {
  StopEvidence e;
  if (json.empty()) return e;
  auto v = object(json);
  if (!v) return Fail(v.error());
  if (const jsonio::Value* s = member(*v, "startedAt")) {
    if (s->type() != jsonio::Type::kString) return Fail(Error("evidence: startedAt is not a text"));
    e.StartedAt = s->AsString();
  }
  if (const jsonio::Value* r = member(*v, "running")) {
    if (r->type() != jsonio::Type::kBool) return Fail(Error("evidence: running is not a boolean"));
    e.Running = r->AsBool();
  }
  if (const jsonio::Value* t = member(*v, "stopTimeout")) {
    auto n = integer(*t, "stopTimeout");
    if (!n) return Fail(n.error());
    e.StopTimeout = *n;
  }
  if (const jsonio::Value* t = member(*v, "stopWait")) {
    auto n = integer(*t, "stopWait");
    if (!n) return Fail(n.error());
    e.StopWait = Duration(*n);
  }
  if (const jsonio::Value* u = member(*v, "updated"); u && !u->IsNull()) {
    Credential c;
    if (Error err = jsonio::Decode(*u, c)) return Fail(Wrap(err, "evidence: updated"));
    e.Updated = std::move(c);
  }
  return e;
}

std::string EncodeRemovalEvidence(const RemovalEvidence& e) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("ids");
  w.BeginArray();
  for (const std::string& id : e.IDs) w.String(id);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<RemovalEvidence> DecodeRemovalEvidence(std::string_view json) {
  RemovalEvidence e;
  if (json.empty()) return e;
  auto v = object(json);
  if (!v) return Fail(v.error());
  // A null or absent list means no ids, though the encoder writes an array even when it is empty.
  if (const jsonio::Value* ids = member(*v, "ids"); ids && !ids->IsNull()) {
    if (ids->type() != jsonio::Type::kArray) return Fail(Error("evidence: ids is not a list"));
    for (const jsonio::Value& id : ids->items()) {
      if (id.type() != jsonio::Type::kString) return Fail(Error("evidence: an id is not a text"));
      e.IDs.push_back(id.AsString());
    }
  }
  return e;
}

Registry::Registry(std::vector<std::shared_ptr<const Provider>> providers) {
  for (auto& p : providers) {
    if (!p) continue;
    // The kind is copied out before p is moved into the map. When two providers report the same
    // kind, the later one replaces the earlier.
    std::string kind = p->Kind();
    if (kind.empty()) continue;
    byKind_[kind] = std::move(p);
  }
}

std::shared_ptr<const Provider> Registry::Get(std::string_view kind) const {
  if (kind.empty()) return nullptr;
  auto it = byKind_.find(kind);
  return it == byKind_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Kinds() const {
  std::vector<std::string> out;
  for (const auto& [kind, p] : byKind_) out.push_back(kind);
  return out;
}

// Returns the project folder, the reason for the choice and an error. A path that is not absolute
// gives three empty values, meaning no attribution rather than a failure. Without a resolver the
// cleaned folder itself is the project.
std::tuple<std::string, std::string, Error> AttributeWorkingDir(
    const std::string& dir, const std::function<Result<std::string>(const std::string&)>& resolve) {
  if (!pathutil::IsAbs(dir)) return {};
  if (!resolve) return {pathutil::Clean(dir), "compose working_dir", Error()};
  auto project = resolve(dir);
  if (!project) return {"", "", project.error()};
  return {*project, "compose working_dir", Error()};
}

std::tuple<std::string, std::string, Error> AttributeBinds(
    const std::vector<std::string>& binds,
    const std::function<std::tuple<std::string, bool, Error>(const std::string&)>& findProject) {
  if (!findProject) return {};
  const auto key = [](const std::string& path) {
    std::string k = pathutil::Clean(path);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes beyond ASCII can be. The key serves comparison only; the returned root keeps its
    // spelling.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  };
  std::string root, rootKey;
  for (const std::string& source : binds) {
    if (!pathutil::IsAbs(source)) continue;
    auto [found, ok, err] = findProject(source);
    if (err) return {"", "", err};
    if (!ok) continue;
    const std::string k = key(found);
    // The mounts must agree on one project. Sources in /srv/a and /srv/a/logs that both resolve to
    // /srv/a give /srv/a; one more that resolves to /srv/b gives no attribution at all. Mounts
    // outside any project are skipped and do not count against the rest.
    if (!rootKey.empty() && k != rootKey) return {};
    rootKey = k;
    root = found;
  }
  if (root.empty()) return {};
  return {root, "bind mount in project", Error()};
}

}  // namespace yeld::extres
