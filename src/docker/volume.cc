// The volume record's comparisons and restore labels, and the judgement of the engine's events.
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/ledger/datadir.h"
#include "docker/volume.h"
#include "jsonio/value.h"

namespace yeld::docker {

// constinit has the sentinels initialised at compile time, so they are ready before dynamic
// initialisers run in other source files.
constinit const Error::Sentinel kErrVolumeNotFound(
    "docker volume does not exist on the original daemon");
const Error ErrVolumeNotFound(kErrVolumeNotFound);
constinit const Error::Sentinel kErrVolumeReferenced("docker volume is referenced by a container");
const Error ErrVolumeReferenced(kErrVolumeReferenced);
constinit const Error::Sentinel kErrVolumeRemovalEvidence(
    "volume removal event evidence incomplete");
const Error ErrVolumeRemovalEvidence(kErrVolumeRemovalEvidence);
constinit const Error::Sentinel kErrVolumeOperationsUnavailable(
    "docker volume operations are unavailable");
const Error ErrVolumeOperationsUnavailable(kErrVolumeOperationsUnavailable);

// A name needs at least two characters and must begin with a letter or digit, so "db_1" passes
// while "a" and "-v" fail; a leading dash could be read as an option. The ranges are spelled out
// to keep the test ASCII-only in every locale.
bool ValidVolumeName(std::string_view name) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.size() < 2 || !alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Volumes are told apart by their properties, so one recreated under the same name differs by its
// creation time. RestoreLabelOwned is not compared.
bool Same(const Volume& a, const Volume& b) {
  return a.Name == b.Name && a.Driver == b.Driver && a.Scope == b.Scope &&
         a.CreatedAt == b.CreatedAt && a.Target == b.Target && a.Labels == b.Labels &&
         a.Options == b.Options;
}

Result<std::map<std::string, std::string>> RestoreLabels(const Volume& v, const Volume* current,
                                                         const std::string& token) {
  if (Error err = v.Check()) return Fail(err);
  if (token.empty()) return Fail(Error("missing restore transaction"));
  const std::string key(kRestoreLabel);
  // A restore label already on the volume is overwritten only if the record marks it as owned or
  // the live volume still equals the record. With a null current, ownership is the only way
  // through.
  if (v.Labels.contains(key) && !v.RestoreLabelOwned && !(current && Same(v, *current))) {
    return Fail(Error("io.velmoria.restore is not owned by this ledger"));
  }
  std::map<std::string, std::string> labels = v.Labels;
  labels[key] = token;
  return labels;
}

Result<std::string> NewToken() {
  std::array<uint8_t, 16> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string out;
  // The two-digit format keeps leading zeros, so 0x0a gives "0a" and 16 bytes always give 32
  // characters.
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// Finds a member whatever the case of its key, and the first match wins. Callers check beforehand
// that the value is an object. The casts matter because tolower is undefined for negative char
// values.
const jsonio::Value* memberFold(const jsonio::Value& v, std::string_view key) {
  for (const jsonio::Member& m : v.members()) {
    if (m.key.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m.key[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &m.value;
  }
  return nullptr;
}

std::string text(const jsonio::Value* v) {
  return v && v->type() == jsonio::Type::kString ? v->AsString() : std::string();
}

}  // namespace

// Strict about the shape of the line and about timeNano, lenient elsewhere: a text member that is
// missing or not a string becomes empty, and CheckVolumeEvents then judges whether the evidence
// suffices.
Result<VolumeEvent> DecodeVolumeEvent(std::string_view line) {
  auto v = jsonio::Parse(line);
  if (!v) return Fail(v.error());
  if (v->type() != jsonio::Type::kObject) return Fail(Error("docker events: line is not an object"));
  VolumeEvent e;
  e.Type = text(memberFold(*v, "Type"));
  e.Action = text(memberFold(*v, "Action"));
  if (const jsonio::Value* t = memberFold(*v, "timeNano"); t && t->type() == jsonio::Type::kNumber) {
    int64_t n = 0;
    // The digits are read from the raw text because a double cannot hold every nanosecond count of
    // this size exactly. A sign, fraction or exponent is refused.
    for (char c : t->raw()) {
      if (c < '0' || c > '9') return Fail(Error("docker events: timeNano is not a whole number"));
      // Checked before multiplying, so that n * 10 + 9 still fits. The largest value accepted is
      // therefore 9223372036854775799.
      if (n > (INT64_MAX - 9) / 10) return Fail(Error("docker events: timeNano out of range"));
      n = n * 10 + (c - '0');
    }
    e.TimeNano = n;
  }
  if (const jsonio::Value* actor = memberFold(*v, "Actor"); actor && actor->type() == jsonio::Type::kObject) {
    e.ActorID = text(memberFold(*actor, "ID"));
    if (const jsonio::Value* attrs = memberFold(*actor, "Attributes");
        attrs && attrs->type() == jsonio::Type::kObject) {
      for (const jsonio::Member& m : attrs->members()) e.Attributes[m.key] = text(&m.value);
    }
  }
  return e;
}

std::string SummarizeVolumeEvents(const std::vector<VolumeEvent>& events) {
  std::string out;
  for (const VolumeEvent& e : events) {
    if (!out.empty()) out += ',';
    out.append(e.Type).append(":").append(e.Action).append(":").append(e.ActorID);
  }
  return out;
}

// Success needs a holder container whose creation was seen and exactly one helper. For an archival
// the volume must not have been destroyed; for a deletion it must have been destroyed once and the
// holder too. Anything unclear is an error, never an assumed success.
Error CheckVolumeEvents(const std::vector<VolumeEvent>& events, const std::string& volume,
                        const std::string& holderID, bool deletion) {
  std::string holder = holderID;
  bool started = false, holderDestroyed = false;
  int64_t destroyed = 0, last = 0;
  std::set<std::string> helpers, created;
  for (const VolumeEvent& e : events) {
    // Times must be positive and may repeat but not go back, since the recreation test below
    // relies on the order of events.
    if (e.TimeNano <= 0 || e.TimeNano < last) return Error("daemon event time is inconsistent");
    last = e.TimeNano;
    if (e.Type == "container") {
      if (e.Action == "create") {
        if (!holder.empty() && e.ActorID == holder) {
          started = true;
        } else if (!e.ActorID.empty()) {
          created.insert(e.ActorID);
        }
      } else if (e.Action == "destroy" && !holder.empty() && e.ActorID == holder) {
        holderDestroyed = true;
      }
    } else if (e.Type == "volume" && e.ActorID == volume) {
      // The engine also logs a "create" of the volume whenever a container that mounts it is
      // created; only one that follows the volume's destruction is a recreation.
      if (e.Action == "create" && destroyed > 0) {
        return Error("volume was recreated during archival");
      }
      if (e.Action == "destroy") ++destroyed;
      if (e.Action == "mount" || e.Action == "unmount") {
        auto c = e.Attributes.find("container");
        // A mount or unmount names its container in the attributes; whichever is not the holder
        // counts as a helper.
        if (c != e.Attributes.end() && !c->second.empty() && c->second != holder) {
          helpers.insert(c->second);
        }
      }
    }
  }
  // With no mount evidence, the created containers other than the holder stand in as helpers. That
  // leaves no candidates below, so a holder can be inferred only when mounts have identified the
  // helper.
  if (helpers.empty()) {
    for (const std::string& c : created) {
      if (c != holder) helpers.insert(c);
    }
  }
  if (!started) {
    std::vector<std::string> candidates;
    for (const std::string& c : created) {
      if (!helpers.contains(c)) candidates.push_back(c);
    }
    // Infers the holder if exactly one created container is not a helper. With h and w created and
    // only w mounting the volume, h becomes the holder; two such containers would be ambiguous and
    // leave it undecided.
    if (candidates.size() == 1) {
      holder = candidates.front();
      started = true;
      // A second pass is needed because the first could not recognise the destruction of a holder
      // that was not yet known.
      for (const VolumeEvent& e : events) {
        if (e.Type == "container" && e.Action == "destroy" && e.ActorID == holder) {
          holderDestroyed = true;
        }
      }
    }
  }
  if (started && helpers.size() == 1) {
    if (deletion) {
      // A count other than 1 means that the destruction was not seen or was seen more than once,
      // and neither proves this deletion.
      if (holderDestroyed && destroyed == 1) return Error();
      return Error("volume deletion event evidence incomplete; do not assume success");
    }
    if (destroyed == 0) return Error();
    return Error("volume was destroyed before archival completed");
  }
  return Errorf(
      "volume event evidence incomplete: started={} helpers={} created={} destroyed={} "
      "holderDestroyed={} holder={} events={}",
      started, helpers.size(), created.size(), destroyed, holderDestroyed, holder,
      SummarizeVolumeEvents(events));
}

}  // namespace yeld::docker
