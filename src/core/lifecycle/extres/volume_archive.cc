/*
 * Makes, checks, opens and removes the archive folders of buried Docker volumes, and finds folders
 * that no burial owns. A burial's Grave path is not opened as given: resolveVolumeArchiveDir
 * reduces it to a folder name, and openVolumeArchive walks down from the data directory to that
 * folder, one open handle at a time. Later reads and unlinks then take a plain file name beneath
 * the handle. removeVolumeArchive looks at no content, so a purge has to run
 * verifyVolumePurgeArchive first. dropResurrectedFolders works on the map that leftoverFolders
 * built.
 */
#include "core/lifecycle/extres/volume_archive.h"

#include <set>
#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/pathcheck/pathcheck.h"
#include "docker/volume.h"
#include "docker/volume_provider.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::volumes {

namespace stdfs = std::filesystem;

std::string archiveRoot(const Service& s) {
  return pathutil::Join({s.Store.Home, "graveyard", "docker-volumes"});
}

// Compares whole segments, with both separators on every platform: "a/../b" and "a\.." match,
// "a..b" does not.
bool hasDotDotSegment(std::string_view path) {
  std::size_t at = 0;
  // The bound includes path.size(), so an empty last segment is looked at too; a segment that ends
  // the path sets at to size + 1, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// Accepts exactly the names prepareVolumeArchiveDir makes, with hex digits of either case. For id
// 12, "12-0123456789abcdef" passes; "012-0123456789abcdef" fails because the prefix is rebuilt
// from the number and must match as text.
bool validVolumeArchiveDir(int64_t id, std::string_view name) {
  if (id <= 0 || name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string_view::npos) {
    return false;
  }
  const std::string prefix = fmt::format("{}-", id);
  if (!name.starts_with(prefix)) return false;
  const std::string_view hex = name.substr(prefix.size());
  if (hex.size() != 16) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<std::pair<std::string, std::function<void()>>> prepareVolumeArchiveDir(const Service& s,
                                                                             int64_t id) {
  const std::string root = archiveRoot(s);
  std::error_code ec;
  // Made one level at a time, each owner-only when it is new.
  for (const std::string& dir : {pathutil::Join({s.Store.Home, "graveyard"}), root}) {
    // create_directory returns false without an error when the directory is already there, so the
    // permissions of an existing one are left alone.
    if (stdfs::create_directory(dir, ec)) {
      stdfs::permissions(dir, stdfs::perms::owner_all, ec);
    }
    if (ec) return Fail(Errorf("create {}: {}", dir, ec.message()));
    // An archive written through a link would lie outside the graveyard, where no resurrection
    // or purge reaches it: refused before the volume is touched.
    if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::directory) {
      return Fail(Error(fmt::format("Docker volume graveyard {} is not a plain directory: {}", dir,
                                    fs::ErrUnsafeToRecycle.Message()),
                        {fs::ErrUnsafeToRecycle}));
    }
  }
  std::array<uint8_t, 8> bytes{};
  if (Error err = ledger::randomBytes(bytes)) return Fail(err);
  std::string name = fmt::format("{}-", id);
  // Two digits per byte, zero-padded: 0x0a gives "0a". Eight bytes thus always give the 16 digits
  // validVolumeArchiveDir demands.
  for (uint8_t b : bytes) name += fmt::format("{:02x}", b);
  const std::string dir = pathutil::Join({root, name});
  // A name that already exists counts as a failure, so two attempts never share a folder and the
  // cleanup returned below cannot delete another attempt's archive.
  if (!stdfs::create_directory(dir, ec)) {
    return Fail(Errorf("create {}: {}", dir, ec ? ec.message() : "already exists"));
  }
  stdfs::permissions(dir, stdfs::perms::owner_all, ec);
  return std::pair<std::string, std::function<void()>>{dir, [dir] {
                                                          std::error_code ignored;
                                                          stdfs::remove_all(dir, ignored);
                                                        }};
}

// Joins the ledger item with what the archiving reported. An item without a Volume, or a start
// time that is empty or does not parse, leaves that field of the burial at its default.
ledger::Burial volumeBurialFromArtifact(const Service& s, std::string_view reason,
                                        const ledger::Item& item, const extres::GraveArtifact& a) {
  ledger::Burial b;
  b.Kind = "docker-volume";
  if (item.Volume) b.Volume = *item.Volume;
  b.VolumeArchiveDigest = a.Digest;
  b.VolumeHolderID = a.HolderID;
  if (!a.EventStarted.empty()) {
    if (auto t = jsonio::ParseTime(a.EventStarted)) b.VolumeEventStarted = *t;
  }
  b.ID = item.ID;
  b.Path = item.Path;
  b.Grave = a.Path;
  b.IsDir = false;
  b.Size = a.Size;
  b.BuriedAt = now(s);
  // Counted from the stored BuriedAt, not from a second clock reading, so the two differ by
  // exactly the retention.
  b.PurgeAt = b.BuriedAt + retention(s);
  b.Reason = std::string(reason);
  b.Note = item.Note;
  b.Source = item.Source;
  b.Project = item.Project;
  b.Session = item.Session;
  return b;
}

// An empty manifest path turns this into a no-op. Evidence is decoded before the phase is looked
// at, so malformed evidence is an error even for a phase that writes nothing.
Error writeVolumePhaseManifest(const Service& s, const std::string& manifest, std::string_view reason,
                               std::string_view phase, const ledger::Item& item,
                               std::string_view evidence) {
  if (manifest.empty()) return Error();
  extres::GraveArtifact a;
  if (!evidence.empty()) {
    auto decoded = docker::DecodeGraveArtifact(evidence);
    if (!decoded) return decoded.error();
    a = *decoded;
  }
  // Stays empty for "archived". checkVolumePurgeManifest accepts only "removed", so a manifest
  // left at "archived" or "events-incomplete" blocks a purge.
  std::string written;
  if (phase == "removed" || phase == "events-incomplete") {
    written = std::string(phase);
  } else if (phase != "archived") {
    return Error();
  }
  internal::burialManifest m =
      internal::makeManifest(internal::kManifestBurial, volumeBurialFromArtifact(s, reason, item, a));
  m.VolumePhase = written;
  return internal::writeGraveManifest(manifest, m);
}

// Decides from the path text and the burial's number, and returns only the folder name, for use
// beneath an open handle.
Result<std::string> resolveVolumeArchiveDir(const Service& s, const ledger::Burial& b) {
  const auto refuse = [&] {
    return Fail(Error(fmt::format("#{}: {} is not a Docker volume archive in this graveyard: {}", b.ID,
                                  b.Grave, fs::ErrUnsafeToRecycle.Message()),
                      {fs::ErrUnsafeToRecycle}));
  };
  // Has to come before lexically_normal, which folds ".." away: "x/../7-…/volume.tar" would
  // otherwise look like a plain path.
  if (b.ID <= 0 || b.Grave.empty() || hasDotDotSegment(b.Grave)) return refuse();
  const stdfs::path grave = stdfs::path(b.Grave).lexically_normal();
  if (grave.filename() != kArchiveName || !grave.is_absolute()) return refuse();
  const std::string dir = grave.parent_path().filename().string();
  if (!validVolumeArchiveDir(b.ID, dir)) return refuse();
  // The checks so far cover only the last two path elements; this comparison ties the rest to this
  // data directory's graveyard.
  const std::string expected = pathutil::Join({archiveRoot(s), dir, std::string(kArchiveName)});
  if (!pathcheck::SamePath(grave.string(), expected)) return refuse();
  return dir;
}

// Resetting both fields makes a second call harmless, which matters because the destructor calls
// this again after an explicit Close.
void volumeArchiveHandle::Close() {
  closeDir(sub);
  closeDir(root);
  sub = root = kNoDir;
}

// With allowMissing, an absent level is no error and the handle tells how far the walk came: root
// and sub both kNoDir when the data directory or a graveyard level is absent, only sub kNoDir when
// just the archive folder is. Callers must test sub before use. Links and non-directories are
// refused either way.
Result<std::unique_ptr<volumeArchiveHandle>> openVolumeArchive(const Service& s, bool allowMissing,
                                                               const ledger::Burial& b) {
  auto dir = resolveVolumeArchiveDir(s, b);
  if (!dir) return Fail(dir.error());
  auto h = std::make_unique<volumeArchiveHandle>();
  h->dir = *dir;
  auto home = openDirectory(s.Store.Home);
  if (!home) {
    if (allowMissing && missing(home.error())) return h;
    return Fail(home.error());
  }
  dirHandle at = *home;
  // Holds a reference, so on each early return it closes whichever directory the walk has reached
  // by then.
  struct closer {
    dirHandle& d;
    ~closer() { closeDir(d); }
  } closeAt{at};
  for (const char* element : {"graveyard", "docker-volumes"}) {
    auto st = statBeneath(at, element);
    if (!st) return Fail(st.error());
    if (!st->exists) {
      if (allowMissing) return h;
      return Fail(Error(fmt::format("#{}: {}: not found", b.ID, element), {fs::ErrNotFound}));
    }
    if (!st->dir || st->link) {
      const std::string shown = std::string_view(element) == "graveyard"
                                    ? pathutil::Join({s.Store.Home, "graveyard"})
                                    : archiveRoot(s);
      return Fail(Error(fmt::format("#{}: Docker volume graveyard {} is not a plain directory: {}", b.ID,
                                    shown, fs::ErrUnsafeToRecycle.Message()),
                        {fs::ErrUnsafeToRecycle}));
    }
    auto next = openDirBeneath(at, element);
    if (!next) return Fail(next.error());
    // The parent is closed only after the child is open, since the child is opened relative to it.
    closeDir(at);
    at = *next;
  }
  auto st = statBeneath(at, *dir);
  if (!st) return Fail(st.error());
  h->root = at;
  // Ownership has passed to h; without this reset, closeAt would close the directory that h->root
  // still refers to.
  at = kNoDir;
  if (!st->exists) {
    if (allowMissing) return h;
    return Fail(Error(fmt::format("#{}: {}: not found", b.ID, *dir), {fs::ErrNotFound}));
  }
  if (!st->dir || st->link) {
    return Fail(Error(fmt::format("#{}: Docker volume archive directory is not a plain directory: {}",
                                  b.ID, fs::ErrUnsafeToRecycle.Message()),
                      {fs::ErrUnsafeToRecycle}));
  }
  auto sub = openDirBeneath(h->root, *dir);
  if (!sub) return Fail(sub.error());
  h->sub = *sub;
  return h;
}

// Checks twice: the first stat keeps a link or special file from being opened, and the second
// looks at the entry stat that came with the open, in case the name was replaced in between.
Result<std::unique_ptr<extres::GraveFile>> openRegularInRoot(dirHandle dir, const std::string& name) {
  const auto notRegular = [&] {
    return Fail(Error(fmt::format("{} is not a regular file: {}", name, fs::ErrUnsafeToRecycle.Message()),
                      {fs::ErrUnsafeToRecycle}));
  };
  auto st = statBeneath(dir, name);
  if (!st) return Fail(st.error());
  if (!st->exists) return Fail(Error(fmt::format("{}: not found", name), {fs::ErrNotFound}));
  if (!st->regular || st->link) return notRegular();
  entryStat opened;
  auto f = openFileBeneath(dir, name, opened);
  if (!f) return Fail(f.error());
  if (!opened.regular || opened.link) return notRegular();
  return f;
}

// Deletes volume.tar first and stops if that fails, leaving the manifest and token in place. The
// token goes last of the three files, so after an interruption dropResurrectedFolders can still
// recognise the folder. Failures after the archive is gone are ignored, and a null handle is a
// success.
Error removeVolumeArchive(volumeArchiveHandle* h) {
  if (!h) return Error();
  if (h->sub != kNoDir) {
    if (Error err = unlinkBeneath(h->sub, std::string(kArchiveName), false); err && !missing(err)) {
      return err;
    }
    (void)unlinkBeneath(h->sub, std::string(kManifestName), false);
    (void)unlinkBeneath(h->sub, std::string(kRestoreName), false);
    // Closed before the folder itself is removed, as some platforms do not let an open directory
    // go.
    closeDir(h->sub);
    h->sub = kNoDir;
  }
  if (h->root != kNoDir) (void)unlinkBeneath(h->root, h->dir, true);
  return Error();
}

// An empty file reads as an empty string, which keeps it distinct from a missing one.
Result<std::optional<std::string>> readSmallInRoot(dirHandle dir, const std::string& name,
                                                   std::size_t limit) {
  auto f = openRegularInRoot(dir, name);
  if (!f) {
    if (missing(f.error())) return std::optional<std::string>();
    return Fail(f.error());
  }
  std::string out;
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // Checked after each append, so a file of exactly limit bytes passes, and memory use stays
    // within limit plus one 8192-byte buffer.
    if (out.size() > limit) return Fail(Errorf("{} exceeds {} bytes", name, limit));
  }
  return std::optional<std::string>(std::move(out));
}

Error writeSmallInRoot(dirHandle dir, const std::string& name, std::string_view bytes) {
  return writeBeneath(dir, name, bytes);
}

// Success means that no manifest speaks against the purge: a missing folder or manifest passes,
// while one that is present must be readable, at version 1, in phase "removed" and about this very
// burial.
Error checkVolumePurgeManifest(dirHandle sub, const ledger::Burial& b) {
  if (sub == kNoDir) return Error();
  constexpr std::size_t kLimit = internal::kMaxManifestBytes;
  auto f = openRegularInRoot(sub, std::string(kManifestName));
  if (!f) {
    if (missing(f.error())) return Error();
    return Wrap(f.error(), "refusing to purge Docker volume archive with unreadable evidence");
  }
  const Error tooBig("refusing to purge Docker volume archive with invalid evidence: manifest exceeds 1 MiB");
  std::string data;
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n) return Wrap(n.error(), "refusing to purge Docker volume archive with unreadable evidence");
    if (*n == 0) break;
    data.append(buf.data(), *n);
    if (data.size() > kLimit) return tooBig;
  }
  internal::burialManifest m;
  if (Error err = jsonio::Unmarshal(data, m)) {
    return Wrap(err, "refusing to purge Docker volume archive with invalid evidence");
  }
  if (m.Version != 1) {
    return Errorf("refusing to purge Docker volume archive with invalid evidence: unsupported manifest "
                  "version {}",
                  m.Version);
  }
  if (m.VolumePhase != "removed") {
    return Errorf("refusing to purge Docker volume archive with incomplete evidence ({})", m.VolumePhase);
  }
  // Number, kind, path and digest must all agree, so a manifest copied from another folder or left
  // by another attempt does not vouch for this one.
  if (m.ID != b.ID || m.Kind != "docker-volume" || !pathcheck::SamePath(m.Grave, b.Grave) ||
      m.VolumeArchiveDigest != b.VolumeArchiveDigest) {
    return Error("refusing to purge Docker volume archive with mismatched evidence");
  }
  return Error();
}

namespace {

// Lets the archive verifier read an open grave file. It borrows the file, which must outlive it.
class graveSource : public docker::ByteSource {
 public:
  explicit graveSource(extres::GraveFile& f) : f_(f) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return f_.Read(buf, n); }

 private:
  extres::GraveFile& f_;
};

}  // namespace

// Runs the manifest check first, then reads the archive and compares its digest with the ledger's.
Error verifyVolumePurgeArchive(const volumeArchiveHandle& h, const ledger::Burial& b) {
  if (Error err = checkVolumePurgeManifest(h.sub, b)) return err;
  if (h.sub == kNoDir) return Error();
  auto f = openRegularInRoot(h.sub, std::string(kArchiveName));
  if (!f) {
    // With PurgeIntent set, a missing archive is accepted, so a purge that got as far as deleting
    // volume.tar can be repeated. Without it, the absence is an error.
    if (missing(f.error()) && b.PurgeIntent) return Error();
    return Wrap(f.error(), "refusing to purge unverified Docker volume archive");
  }
  graveSource in(**f);
  auto a = docker::VerifyVolumeArchive(in);
  if (!a) return Wrap(a.error(), "refusing to purge unverified Docker volume archive");
  if (a->Digest != b.VolumeArchiveDigest) {
    return Error("refusing to purge unverified Docker volume archive: archive digest mismatch");
  }
  return Error();
}

std::map<int64_t, std::vector<std::string>> leftoverFolders(const Service& s,
                                                            const ledger::State& state) {
  std::map<int64_t, std::vector<std::string>> out;
  std::error_code ec;
  const std::string root = archiveRoot(s);
  stdfs::directory_iterator it(root, ec), end;
  // A root that cannot be listed, for instance because no volume was ever buried, gives an empty
  // map.
  if (ec) return out;
  std::set<std::string> owned;
  for (const ledger::Burial& b : state.Burials) {
    if (b.Kind == "docker-volume") {
      // A burial whose path does not resolve owns no folder here, so its folder can be listed as a
      // leftover.
      if (auto dir = resolveVolumeArchiveDir(s, b)) owned.insert(*dir);
    }
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || owned.contains(name)) continue;
    int64_t id = 0;
    for (char c : name.substr(0, dash)) {
      // Tested before the multiplication so that it cannot overflow: the largest id let through is
      // 922337203685477571, and ten times that plus 9 is still below INT64_MAX. A bad digit or a
      // too large number yields 0, which validVolumeArchiveDir refuses.
      if (c < '0' || c > '9' || id > INT64_MAX / 10 - 9) {
        id = 0;
        break;
      }
      id = id * 10 + (c - '0');
    }
    if (validVolumeArchiveDir(id, name)) out[id].push_back(name);
  }
  // Directory listings come in no fixed order; sorting makes the result repeatable.
  for (auto& [id, names] : out) std::sort(names.begin(), names.end());
  return out;
}

void dropResurrectedFolders(const Service& s, const ledger::State& state,
                            std::map<int64_t, std::vector<std::string>>& leftovers) {
  if (leftovers.empty()) return;
  // One live item or burial protects every folder of its number, with or without a token.
  std::set<int64_t> kept;
  for (const ledger::Item& item : state.Items) kept.insert(item.ID);
  for (const ledger::Burial& b : state.Burials) kept.insert(b.ID);
  const std::string root = archiveRoot(s);
  for (auto it = leftovers.begin(); it != leftovers.end();) {
    if (kept.contains(it->first)) {
      ++it;
      continue;
    }
    std::vector<std::string>& names = it->second;
    std::erase_if(names, [&](const std::string& name) {
      // A stand-alone burial with just the two fields resolveVolumeArchiveDir reads, so these
      // folders pass the same path and link checks as real burials.
      ledger::Burial b;
      b.ID = it->first;
      b.Grave = pathutil::Join({root, name, std::string(kArchiveName)});
      auto h = openVolumeArchive(s, false, b);
      if (!h) return false;
      auto token = statBeneath((*h)->sub, std::string(kRestoreName));
      // Without a plain token file nothing shows that a resurrection had begun, so the folder
      // stays among the leftovers.
      if (!token || !token->exists || !token->regular || token->link) return false;
      // An Error is true when it holds a failure, so the name is dropped from the list only once
      // the archive is gone.
      return !removeVolumeArchive(h->get());
    });
    // A number whose folders are all gone leaves the map, so callers see no empty lists from here.
    it = names.empty() ? leftovers.erase(it) : std::next(it);
  }
}

}  // namespace yeld::lifecycle::volumes
