// The volume commands of the `docker` client. Each binds the volume's recorded target first, so
// that no command reaches a volume of the same name on another daemon.
#include <map>
#include <algorithm>

#include <fmt/format.h>

#include "docker/volume.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "jsonio/timefmt.h"
#include "jsonio/value.h"

namespace yeld::docker {

// Runs the volume commands of the `docker` program and accepts their answers only after checking
// them. ArchiveVolume looks at the volume, creates the holder, streams a tar through a helper
// container and then has the engine's events judged; on success it leaves the holder's ID and the
// start of the event window in the Volume. RemoveVolume needs both: it lets that holder pass,
// releases it and judges the events since that start. CreateVolume and RestoreVolume rebuild a
// volume from its record and an archive, and DiscardRestored removes a half-restored one. The
// state between calls lives in the Volume passed in, not in the client.
const std::string_view kHelperImage =
    "docker.io/library/debian@sha256:734a72b3d6142a71993b4bc580ca01d8ca687f77a2c422d96a961d3376b179bc";

namespace {

// Compares names without regard to ASCII case and takes the first match, so "name" finds "Name".
// The pointer leads into `v`, which must outlive it; null means no such member.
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

// A missing member, a null and a value of another type all read as "", so callers can't tell them
// from an empty string.
std::string text(const jsonio::Value* v) {
  return v && v->type() == jsonio::Type::kString ? v->AsString() : std::string();
}

// Null or a non-object gives an empty map, which is what a volume without labels or options needs.
// A value that is no string is kept as "" under its key.
std::map<std::string, std::string> strings(const jsonio::Value* v) {
  std::map<std::string, std::string> out;
  if (!v || v->type() != jsonio::Type::kObject) return out;
  for (const jsonio::Member& m : v->members()) out[m.key] = text(&m.value);
  return out;
}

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

// A path with "." and ".." folded and repeated separators dropped ("/" stays "/").
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  const bool rooted = !p.empty() && p.front() == '/';
  std::size_t at = 0;
  // The bound is inclusive so that the empty piece after a trailing slash, and an empty path, pass
  // through the loop once and are dropped as empty segments.
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(at, slash - at);
    at = slash + 1;
    if (seg.empty() || seg == ".") continue;
    // A ".." takes back the last kept name. With nothing to take back it is dropped under a root
    // and kept in a relative path: "/../b" becomes "/b", while "a/../../b" becomes "../b".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Expects paths from cleanPath. The byte after the prefix must be a separator, so "/a" holds
// "/a/b" but not "/ab"; "/" needs its own case because it already ends in one.
bool within(const std::string& outer, const std::string& inner) {
  if (outer == inner) return true;
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

// Asks both ways, because a bind of a parent folder reaches the volume's data just as a bind of a
// folder inside it does.
bool overlaps(std::string_view a, std::string_view b) {
  const std::string ca = cleanPath(a), cb = cleanPath(b);
  return within(ca, cb) || within(cb, ca);
}

// Names the container in the text and keeps ErrVolumeReferenced as the cause.
Error referenced(const Container& c) {
  return Error(fmt::format("{}: {}", ErrVolumeReferenced.Message(), Display(c.Id)),
               {ErrVolumeReferenced});
}

// A writable mount, used by the holder and by the restore. volume-nocopy keeps Docker from filling
// an empty volume with what the image has at /volume, which would then count as the volume's data.
std::string holderMount(const Volume& v) {
  return fmt::format("type=volume,source={},destination=/volume,volume-nocopy", v.Name);
}

// Every chunk reaches the caller's sink, the digest and the count.
class teeSink : public ByteSink {
 public:
  explicit teeSink(ByteSink& out) : out_(out) {}
  Error Write(std::string_view b) override {
    // The caller's sink comes first: a chunk it refuses is neither hashed nor counted.
    if (Error err = out_.Write(b)) return err;
    sha_.Update(b);
    bytes += static_cast<int64_t>(b.size());
    return Error();
  }
  // Ends the hash, so it is for one call after the last Write.
  std::string digest() { return hashing::HexDigest(sha_.Finish()); }
  int64_t bytes = 0;

 private:
  ByteSink& out_;
  hashing::Sha256 sha_;
};

}  // namespace

std::string VolumeCLI::image() const {
  if (!Image.empty()) return Image;
  return std::string(kHelperImage);
}

Result<CLI> VolumeCLI::bound(const Context& ctx, const Volume* v) const {
  // With a volume the commands go to its recorded target; with null the target the context carries
  // decides.
  return cli.bind(v ? WithTarget(ctx, v->Target) : ctx);
}

std::pair<Volume, Error> VolumeCLI::InspectVolume(const Context& ctx, const std::string& name) const {
  // The name is checked before it becomes an argument; the "--" in front of it below ends the
  // options as well.
  if (!ValidVolumeName(name)) return {Volume{}, Error("invalid Docker volume name")};
  auto b = cli.bind(ctx);
  if (!b) return {Volume{}, b.error()};
  auto out = b->runBefore(ctx, nullptr, {"volume", "inspect", "--", name});
  if (!out) {
    // An absent volume is told from other failures only by the client's message, lowered so that
    // its capitals don't matter. Other failures keep their own error, so an unreachable engine
    // isn't taken for a missing volume.
    const std::string msg = lower(out.error().Message());
    if (msg.find("no such volume") != std::string::npos ||
        msg.find("no such object") != std::string::npos) {
      return {Volume{}, ErrVolumeNotFound};
    }
    return {Volume{}, out.error()};
  }
  auto parsed = jsonio::Parse(*out);
  if (!parsed) return {Volume{}, parsed.error()};
  const Error unexpected("volume inspect returned an unexpected object");
  if (parsed->type() != jsonio::Type::kArray || parsed->items().size() != 1 ||
      parsed->items()[0].type() != jsonio::Type::kObject) {
    return {Volume{}, unexpected};
  }
  const jsonio::Value& o = parsed->items()[0];
  Volume v;
  v.Name = text(memberFold(o, "Name"));
  // The answer must carry exactly the name asked for, since the callers go on to act on this
  // record.
  if (v.Name != name) return {Volume{}, unexpected};
  v.Driver = text(memberFold(o, "Driver"));
  v.Scope = text(memberFold(o, "Scope"));
  // An instant that can't be parsed leaves CreatedAt at its default and doesn't fail here; Check
  // below sees the record as it is.
  if (auto t = jsonio::ParseTime(text(memberFold(o, "CreatedAt")))) v.CreatedAt = *t;
  v.Labels = strings(memberFold(o, "Labels"));
  v.Options = strings(memberFold(o, "Options"));
  v.Mountpoint = text(memberFold(o, "Mountpoint"));
  // The target comes from the bound client, not from the answer, and ties the record to the daemon
  // that was asked.
  v.Target = *b->target;
  Error check = v.Check();
  return {std::move(v), check};
}

// A container counts as a user when it mounts the volume by name or binds a host path that
// overlaps its mountpoint. The holder is listed like the others, so callers who own it take it out
// themselves.
Result<std::vector<Container>> VolumeCLI::ListVolumeReferences(const Context& ctx,
                                                               const Volume& v) const {
  // With an empty mountpoint cleanPath would yield ".", which overlaps no absolute path, and
  // containers using a bind would go unnoticed.
  if (v.Name.empty() || v.Mountpoint.empty()) {
    return Fail(Error("volume reference requires a name and mountpoint"));
  }
  const Context pinned = WithTarget(ctx, v.Target);
  auto all = cli.List(pinned);
  if (!all) return Fail(all.error());
  std::vector<Container> users;
  for (Container& c : *all) {
    const bool named = std::find(c.Volumes.begin(), c.Volumes.end(), v.Name) != c.Volumes.end();
    const bool bound = std::any_of(c.Binds.begin(), c.Binds.end(),
                                   [&](const std::string& src) { return overlaps(src, v.Mountpoint); });
    if (named || bound) users.push_back(std::move(c));
  }
  return users;
}

// No holder is a success, so a second call does nothing. The ID is cleared only after the
// container is gone; when the command fails it stays for another try.
Error VolumeCLI::ReleaseVolumeHolder(const Context& ctx, Volume& v) const {
  if (v.HolderID.empty()) return Error();
  auto b = bound(ctx, &v);
  if (!b) return b.error();
  auto out = b->runBefore(ctx, nullptr, {"rm", "--", v.HolderID});
  if (!out) return out.error();
  v.HolderID.clear();
  return Error();
}

Result<std::vector<VolumeEvent>> VolumeCLI::VolumeEvents(const Context& ctx, const std::string& name,
                                                         Time since, Time until) const {
  // Binds whatever target the context carries, as InspectVolume does, so callers with a recorded
  // volume must pass a context pinned by WithTarget.
  auto b = cli.bind(ctx);
  if (!b) return Fail(b.error());
  const std::string from = jsonio::FormatTime(since), to = jsonio::FormatTime(until);
  std::vector<VolumeEvent> events;
  // Two queries are needed because Docker combines filters of different keys: type=container and
  // volume= in one would lose the container events. The first isn't limited to this volume, so
  // events of other containers come back too.
  for (const std::vector<std::string>& filters :
       {std::vector<std::string>{"--filter", "type=container"},
        std::vector<std::string>{"--filter", "type=volume", "--filter", "volume=" + name}}) {
    // The end instant makes the command finish; without it `docker events` would go on waiting for
    // new ones.
    std::vector<std::string> args = {"events", "--since", from, "--until", to};
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), {"--format", "{{json .}}"});
    auto out = b->runBefore(ctx, nullptr, std::move(args));
    if (!out) return Fail(out.error());
    const std::string all = trimmed(*out);
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      const std::string line = trimmed(std::string_view(all).substr(at, nl - at));
      at = nl + 1;
      if (line.empty()) continue;
      auto e = DecodeVolumeEvent(line);
      if (!e) return Fail(e.error());
      events.push_back(std::move(*e));
    }
  }
  // Merges the two answers into one sequence by time. Being stable, the sort keeps a container
  // event before a volume event of the same nanosecond.
  std::stable_sort(events.begin(), events.end(),
                   [](const VolumeEvent& x, const VolumeEvent& y) { return x.TimeNano < y.TimeNano; });
  return events;
}

Result<VolumeArchive> VolumeCLI::ArchiveVolume(const Context& caller, Volume& v, ByteSink& out) const {
  const Context ctx = WithTarget(caller, v.Target);
  auto b = cli.bind(ctx);
  if (!b) return Fail(b.error());
  auto [cur, err] = InspectVolume(ctx, v.Name);
  if (err) return Fail(err);
  // A volume of the same name isn't enough: one that was recreated differs in its creation
  // instant, and nothing is archived from it.
  if (!Same(cur, v)) return Fail(ErrIdentityChanged);
  auto users = ListVolumeReferences(ctx, cur);
  if (!users) return Fail(users.error());
  if (!users->empty()) return Fail(referenced(users->front()));
  // Taken before the holder is created, so that its creation falls inside the event window.
  // RemoveVolume later starts from the same instant.
  v.EventStarted = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  auto token = NewToken();
  if (!token) return Fail(token.error());
  // `create` makes the container without starting it, yet its mount already counts as a use of the
  // volume. The command prints the new ID, which becomes HolderID.
  auto created = b->runBefore(ctx, nullptr,
                              {"create", "--label", fmt::format("{}={}", kOperationLabel, *token),
                               "--mount", holderMount(v), image(), "sleep", "3600"});
  if (!created) return Fail(created.error());
  v.HolderID = trimmed(*created);
  if (v.HolderID.empty()) return Fail(Error("docker placeholder container returned no ID"));
  // A container may have arrived between the first listing and the holder's creation, so the users
  // are listed again, this time without the holder itself.
  auto again = ListVolumeReferences(ctx, cur);
  if (again) {
    auto self = std::find_if(again->begin(), again->end(),
                             [&](const Container& c) { return c.Id.ID == v.HolderID; });
    if (self != again->end()) again->erase(self);
  }
  // The failed listing is tested first, since `again` can't be read then. Either way the holder is
  // released before the error goes back.
  if (!again || !again->empty()) {
    (void)ReleaseVolumeHolder(ctx, v);
    return Fail(again ? referenced(again->front()) : again.error());
  }
  teeSink tee(out);
  // The helper has no network and mounts the volume read-only, so it can't alter what it archives.
  // The tar goes to standard output and through the tee, which hashes the very bytes the caller's
  // sink accepted.
  Error streamed = RunStreaming(
      ctx, *b,
      {"run", "--rm", "--network", "none", "--read-only", "--mount",
       fmt::format("type=volume,source={},destination=/volume,readonly,volume-nocopy", v.Name),
       image(), "tar", "--format=pax", "--numeric-owner", "--acls", "--xattrs", "--sparse", "-cpf",
       "-", "-C", "/volume", "."},
      nullptr, &tee);
  if (streamed) {
    (void)b->runBefore(ctx, nullptr, {"rm", "--", v.HolderID});
    v.HolderID.clear();
    return Fail(streamed);
  }
  // Taken after the helper has ended, so that its last events are inside the window too.
  const Time until = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  auto events = VolumeEvents(ctx, v.Name, v.EventStarted, until);
  Error judged = events ? CheckVolumeEvents(*events, v.Name, v.HolderID, false) : events.error();
  // Without complete evidence the archive isn't reported as good, though its bytes have already
  // reached `out`. On success the holder stays and HolderID remains set for RemoveVolume.
  if (judged) {
    (void)ReleaseVolumeHolder(ctx, v);
    if (!events) return Fail(judged);
    return Fail(Error(fmt::format("volume event evidence incomplete: {}", judged.Message()), {judged}));
  }
  VolumeArchive a;
  // Digest and size describe the stream as sent. Nothing is parsed here, so Entries keeps its 0.
  a.Digest = tee.digest();
  a.Bytes = tee.bytes;
  return a;
}

Error VolumeCLI::RemoveVolume(const Context& caller, Volume& v) const {
  const Context ctx = WithTarget(caller, v.Target);
  auto b = cli.bind(ctx);
  if (!b) return b.error();
  auto [cur, err] = InspectVolume(ctx, v.Name);
  if (err) return err;
  if (!Same(cur, v)) return ErrIdentityChanged;
  auto users = ListVolumeReferences(ctx, cur);
  if (!users) return users.error();
  // Only the recorded holder may still use the volume. With an empty HolderID no container is
  // excepted, and any user stops the removal.
  auto self = std::find_if(users->begin(), users->end(),
                           [&](const Container& c) { return !v.HolderID.empty() && c.Id.ID == v.HolderID; });
  if (self != users->end()) users->erase(self);
  if (!users->empty()) return referenced(users->front());
  // The holder has to go first, because Docker refuses to remove a volume that a container still
  // references.
  if (Error released = ReleaseVolumeHolder(ctx, v)) return released;
  if (auto rm = b->runBefore(ctx, nullptr, {"volume", "rm", "--", v.Name}); !rm) return rm.error();
  const Time until = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  auto events = VolumeEvents(ctx, v.Name, v.EventStarted, until);
  // From here on the volume is already gone. ErrVolumeRemovalEvidence tells the caller that the
  // proof is lacking, not that the removal failed.
  if (!events) return Join({ErrVolumeRemovalEvidence, events.error()});
  // ReleaseVolumeHolder has cleared HolderID by now, so the holder is passed as empty and inferred
  // from the events.
  if (Error judged = CheckVolumeEvents(*events, v.Name, "", true)) {
    return Join({ErrVolumeRemovalEvidence, judged});
  }
  return Error();
}

Result<Volume> VolumeCLI::CreateVolume(const Context& caller, const Volume& v,
                                       const std::string& token) const {
  const Context ctx = WithTarget(caller, v.Target);
  auto b = cli.bind(ctx);
  if (!b) return Fail(b.error());
  auto labels = RestoreLabels(v, nullptr, token);
  if (!labels) return Fail(labels.error());
  std::vector<std::string> args = {"volume", "create", "--driver", "local"};
  for (const auto& [key, value] : *labels) {
    args.push_back("--label");
    args.push_back(fmt::format("{}={}", key, value));
  }
  args.push_back("--");
  args.push_back(v.Name);
  if (auto made = b->runBefore(ctx, nullptr, std::move(args)); !made) return Fail(made.error());
  auto [cur, err] = InspectVolume(ctx, v.Name);
  if (err) return Fail(err);
  // `docker volume create` also succeeds when the name already exists and then leaves that volume
  // as it was. Comparing all labels, the one with the token included, shows whether this is the
  // volume just asked for.
  if (cur.Driver != v.Driver || cur.Scope != v.Scope || cur.Labels != *labels) {
    return Fail(ErrIdentityChanged);
  }
  cur.RestoreLabelOwned = true;
  return cur;
}

Error VolumeCLI::RestoreVolume(const Context& caller, const Volume& v, ByteSource& in) const {
  const Context ctx = WithTarget(caller, v.Target);
  auto b = cli.bind(ctx);
  if (!b) return b.error();
  // Unpacks standard input over /volume through the writable mount. Nothing is emptied first, and
  // a failure midway leaves what tar has written so far; DiscardRestored deals with such a volume.
  return RunStreaming(ctx, *b,
                      {"run", "--rm", "-i", "--network", "none", "--read-only", "--mount",
                       holderMount(v), image(), "tar", "--numeric-owner", "--acls", "--xattrs",
                       "--sparse", "-xpf", "-", "-C", "/volume"},
                      &in, nullptr);
}

namespace {

// The names `find -print0` writes, each checked against the archived names as it comes.
class foundNames : public ByteSink {
 public:
  explicit foundNames(const std::unordered_set<std::string>& archived) : archived_(archived) {}
  // Chunks may end anywhere, so an unfinished name waits in name_ for the next Write. A complete
  // "/volume/d/f" loses its root and is looked up as "d/f", the form VerifyVolumeArchive gives its
  // names.
  Error Write(std::string_view b) override {
    for (char c : b) {
      if (c != '\0') {
        // No path the kernel accepts is this long: the listing is not one.
        if (name_.size() >= kMaxName) return Error("volume listing holds an overlong name");
        name_.push_back(c);
        continue;
      }
      std::string_view name = name_;
      if (!name.starts_with(kRoot)) return Error("volume listing holds a name outside the volume");
      name.remove_prefix(kRoot.size());
      ++found;
      if (!archived_.contains(std::string(name))) ++unarchived;
      name_.clear();
    }
    return Error();
  }
  // To be asked after the stream has ended: leftover bytes mean the last name never got its
  // closing zero byte and wasn't counted.
  Error finish() const {
    return name_.empty() ? Error() : Error("volume listing ends inside a name");
  }
  // `unarchived` is the part of `found` that the archive doesn't name.
  int64_t found = 0, unarchived = 0;

 private:
  static constexpr std::string_view kRoot = "/volume/";
  static constexpr std::size_t kMaxName = 64 * 1024;
  // Held by reference, so the set must outlive the sink.
  const std::unordered_set<std::string>& archived_;
  std::string name_;
};

}  // namespace

Error VolumeCLI::DiscardRestored(const Context& caller, const Volume& current,
                                 const std::string& token,
                                 const std::unordered_set<std::string>& archived,
                                 ByteSource& archive) const {
  const Context ctx = WithTarget(caller, current.Target);
  auto b = cli.bind(ctx);
  if (!b) return b.error();
  auto [cur, err] = InspectVolume(ctx, current.Name);
  if (err) return err;
  auto label = cur.Labels.find(std::string(kRestoreLabel));
  // An empty token is refused outright, since it would match a restore label with an empty value.
  // The label must carry this restore's token and the volume must still be the one the caller saw.
  if (token.empty() || label == cur.Labels.end() || label->second != token || !Same(cur, current)) {
    return ErrIdentityChanged;
  }
  auto users = ListVolumeReferences(ctx, cur);
  if (!users) return users.error();
  if (!users->empty()) return referenced(users->front());
  // Someone may have worked in the volume since the interruption: it goes only when it is empty
  // or the archive would put back every byte it holds.
  const std::string mount =
      fmt::format("type=volume,source={},destination=/volume,readonly,volume-nocopy", cur.Name);
  foundNames listed(archived);
  if (Error failed = RunStreaming(ctx, *b,
                                  {"run", "--rm", "--network", "none", "--read-only", "--mount",
                                   mount, image(), "find", "/volume", "-mindepth", "1", "-print0"},
                                  nullptr, &listed)) {
    return failed;
  }
  if (Error partial = listed.finish()) return partial;
  const Error kept(
      "the volume an interrupted resurrection created holds data the archive does not; it was kept");
  if (listed.unarchived > 0) return kept;
  // An empty volume needs no comparison, and the archive is then left unread.
  if (listed.found > 0) {
    // `tar -d` fails when an archived entry is missing or differs, but says nothing of files the
    // archive lacks. That is why the listing above comes first; the two together cover both
    // directions.
    Error compared = RunStreaming(ctx, *b,
                                  {"run", "--rm", "-i", "--network", "none", "--read-only", "--mount",
                                   mount, image(), "tar", "--numeric-owner", "--acls", "--xattrs",
                                   "--sparse", "-df", "-", "-C", "/volume"},
                                  &archive, nullptr);
    if (compared) {
      return Join({Error("the volume an interrupted resurrection created differs from the archive "
                         "or could not be compared with it; it was kept"),
                   compared});
    }
  }
  auto rm = b->runBefore(ctx, nullptr, {"volume", "rm", "--", cur.Name});
  return rm ? Error() : rm.error();
}

}  // namespace yeld::docker
