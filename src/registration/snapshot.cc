// Session snapshots: the untracked paths of a project when an agent session started, so that
// what is untracked at its end and was not then is the session's leftovers.
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/fileio/fileio.h"
#include "core/ledger/datadir.h"
#include "errors/quote.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "project/hostfs.h"
#include "registration/engine.h"
#include "registration/internal.h"
#include "registration/schema.h"

namespace yeld::registration {

namespace stdfs = std::filesystem;

namespace {

constexpr Duration kSessionFileAge = std::chrono::hours(24 * 30);
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Paths are held as UTF-8 strings; a plain path constructor would read them in the local code page
// on Windows.
stdfs::path Native(const std::string& utf8) { return stdfs::u8path(utf8); }

// Removes every entry of the sessions folder last modified more than 30 days before now.
// Failures are ignored: pruning never stops a snapshot. A folder is removed only when empty.
void Prune(const std::string& dir, Time now) {
  std::error_code ec;
  // A folder that cannot be opened yields the end iterator at once, and a failed step ends the
  // loop. Errors on a single entry go to entry_ec instead, so one unreadable file does not stop
  // the rest.
  for (stdfs::directory_iterator it(Native(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto written = stdfs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    // File times may count from another epoch than the system clock, so they are converted before
    // being compared with now.
    const Time at = std::chrono::time_point_cast<Duration>(
        std::chrono::file_clock::to_sys(written));
    // An entry exactly 30 days old stays, and so does one dated in the future, whose age is
    // negative.
    if (now - at > kSessionFileAge) stdfs::remove(it->path(), entry_ec);
  }
}

}  // namespace

// Makes ten characters from ten random bytes. The alphabet has 32 characters and 256 is a multiple
// of 32, so each is equally likely; byte 33, for example, gives index 1, the letter b. A shorter
// alphabet would be read past its end.
Result<std::string> internal::RandomPart() {
  std::array<uint8_t, 10> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string out;
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % 32]);
  return out;
}

Error MakeSessionsDir(const std::string& dir) {
  if (Error err = project::hostfs::MakeDirs(dir)) return err;
  // Lstat does not follow links, so a symbolic link in the folder's place is refused even if it
  // leads to a directory.
  auto kind = project::hostfs::Lstat(dir);
  if (!kind) return kind.error();
  if (*kind != project::hostfs::Kind::Directory) {
    return Errorf("sessions folder {} is not a plain directory", Quote(dir));
  }
  return Error();
}

// Writes under a random temporary name in the target's own folder and then swaps it in, so a
// reader does not meet a half-written snapshot. Pruning comes first and may remove an expired
// snapshot at this very path.
Error SaveSnapshot(const std::string& path, const registration::Snapshot& snapshot, Time now) {
  const std::string dir = pathutil::Dir(path);
  if (Error err = MakeSessionsDir(dir)) return err;
  Prune(dir, now);
  auto data = jsonio::MarshalExact(snapshot);
  if (!data) return data.error();
  auto part = internal::RandomPart();
  if (!part) return part.error();
  const std::string temp = pathutil::Join({dir, "snapshot-" + *part + ".tmp"});
  Error err = fileio::WriteDurably(temp, *data);
  if (!err) err = fileio::ReplaceFile(temp, path);
  if (err) {
    // The clean-up uses its own error code, so the caller gets the write or replace error and not
    // one from the removal.
    std::error_code ec;
    stdfs::remove(Native(temp), ec);
    stdfs::remove(Native(temp + ".tmp"), ec);
  }
  return err;
}

Result<registration::Snapshot> ReadSnapshot(const std::string& path) {
  auto kind = project::hostfs::Lstat(path);
  if (!kind) return Fail(kind.error());
  // Lstat reports a missing file as a kind, not an error. It becomes a not-found error here, which
  // Leftovers needs to tell a session without a snapshot from an unreadable one.
  if (*kind == project::hostfs::Kind::Missing) return Fail(internal::NotFound("open", path));
  auto data = fileio::ReadShared(path);
  if (!data) return Fail(data.error());
  registration::Snapshot out;
  if (Error err = jsonio::Unmarshal(*data, out)) return Fail(Wrapf(err, "read {}", path));
  return out;
}

// The first readable snapshot of a session wins: later calls change nothing, since a fresh list
// would hide files made in the meantime. One that is missing or cannot be read is taken anew.
Error Engine::Snapshot(const std::string& project, const std::string& session) {
  auto root = pathutil::LongAbs(project);
  if (!root) return root.error();
  const std::string path = SnapshotPath(Svc.Store.Home, *root, session);
  if (ReadSnapshot(path)) return Error();
  project::Project p{*root, Tools};
  auto untracked = p.Untracked();
  if (!untracked) return untracked.error();
  registration::Snapshot snap;
  snap.Project = *root;
  snap.Session = session;
  snap.At = now();
  // A name the snapshot's JSON cannot hold exactly is left out rather than costing the session
  // its snapshot; the ledger cannot hold it either, so it is never a leftover.
  std::erase_if(*untracked, [](const std::string& name) { return !jsonio::ValidUTF8(name); });
  // With nothing untracked, Paths stays unset, and Leftovers then treats every untracked path as
  // new.
  if (!untracked->empty()) snap.Paths = *untracked;
  snap.Git = true;
  return SaveSnapshot(path, snap, now());
}

// Compares the untracked paths of now with the session's snapshot and passes the new ones to
// observe. The result can carry notices and an error together.
Notices Engine::Leftovers(const std::string& project, const std::string& session) {
  // Cleared before the first return, so an early exit does not leave an earlier call's sets
  // behind.
  sets_.clear();
  Notices out;
  if (Svc.Proposals() == "off") return out;
  auto root = pathutil::LongAbs(project);
  if (!root) {
    out.err = root.error();
    return out;
  }
  auto snap = ReadSnapshot(SnapshotPath(Svc.Store.Home, *root, session));
  if (!snap) {
    // Without a snapshot nobody knows what was there at the start, so nothing is reported, and
    // this is no error.
    if (!Is(snap.error(), fs::ErrNotFound)) out.err = snap.error();
    return out;
  }

  std::set<std::string> before;
  if (snap->Paths) {
    for (const std::string& p : *snap->Paths) before.insert(ledger::ProjectKey(p));
  }
  project::Project p{*root, Tools};
  auto now_untracked = p.Untracked();
  if (!now_untracked) {
    out.err = now_untracked.error();
    return out;
  }
  auto state = Svc.Store.ReadHot();
  if (!state) {
    out.err = state.error();
    return out;
  }
  const std::string private_key = ledger::ProjectKey(pathutil::Join({*root, ".yeld"}));
  std::vector<std::string> fresh;
  for (const std::string& path : *now_untracked) {
    bool listed = false;
    // Walks from the path up to the root, because a folder listed at the start covers everything
    // below it. If /r/build was listed, /r/build/out/x.o matches at the third step and is not new.
    // The walk ends once the parent is shorter than the root.
    for (std::string cur = pathutil::Clean(path);;) {
      if (before.count(ledger::ProjectKey(cur))) {
        listed = true;
        break;
      }
      const std::string parent = pathutil::Parent(cur);
      if (parent == cur || parent.size() < root->size()) break;
      cur = parent;
    }
    // Snapshot drops names that are not valid UTF-8, so without the same test here they would look
    // new every time.
    if (listed || !jsonio::ValidUTF8(path) || state->LeftoverPathRejected(*root, path)) continue;
    const std::string key = ledger::ProjectKey(path);
    // Leaves out .yeld and its contents. The separator check keeps a sibling such as .yeldx, which
    // merely starts with the same letters.
    if (key == private_key ||
        (key.size() > private_key.size() && key.starts_with(private_key) &&
         pathutil::IsSeparator(key[private_key.size()]))) {
      continue;
    }
    fresh.push_back(path);
  }
  if (fresh.empty()) return out;
  Locations locations;
  Options options;
  options.Session = session;
  Observed observed = observe(fresh, locations, options);
  out.notices = std::move(observed.notices);
  out.err = observed.err;
  return out;
}

}  // namespace yeld::registration
