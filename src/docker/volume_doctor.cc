// The doctor's questions to the volume provider: whether the engine answers, and which archive
// folders in the data directory no committed burial accounts for (what a kill or a failed step
// in the middle of a burial leaves), with what to keep. Only reads, never follows a link.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/ledger/external_schema.h"
#include "docker/volume_provider.h"
#include "errors/quote.h"
#include "jsonio/codec.h"

namespace yeld::docker {

namespace {

namespace stdfs = std::filesystem;

// Walks the volume folder beneath the data directory and warns of archive folders that no
// committed burial record accounts for. DiagnoseVolumeArchives first checks the path down to that
// folder, then indexes the ledger records by ID and takes the entries in name order. A folder
// whose record points at its archive is passed over; for the others the manifest beside the
// archive, decoded into volumeManifest through its Schema, decides which warning is given. Trouble
// with one entry becomes a warning and the walk goes on, while trouble with the folder itself ends
// it.
struct volumeManifest {
  int64_t Version = 0;
  int64_t ID = 0;
  std::string Kind;
  std::string Path;
  std::string Grave;
  std::optional<Volume> Vol;
  std::string VolumePhase;
};

// Every finding shares one check name and the level WARN; `summary` is the short code that tells
// them apart.
extres::DoctorCheck warn(std::string summary, std::string detail,
                         std::map<std::string, std::string> data = {}) {
  return extres::DoctorCheck{"docker-volume-recovery", "WARN", std::move(summary), std::move(detail),
                             std::move(data)};
}

// Looks at `path` without following a link: false when it does not exist.
Result<stdfs::file_status> look(const stdfs::path& path) {
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(path, ec);
  // A missing path isn't a failure: it comes back as a status of type not_found, which callers
  // test for. Only other errors, such as a denied access, fail.
  if (ec && st.type() != stdfs::file_type::not_found) return Fail(Error(fmt::format("{}: {}", path.string(), ec.message())));
  return st;
}

}  // namespace
}  // namespace yeld::docker

namespace yeld::jsonio {
// Maps the manifest's JSON keys to the fields. It stands in the jsonio namespace because a
// template is specialized in the namespace that declares it.
template <>
struct Schema<docker::volumeManifest> {
  using T = docker::volumeManifest;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version), Field("id", &T::ID),         Field("kind", &T::Kind),
      Field("path", &T::Path),       Field("grave", &T::Grave),   Field("volume", &T::Vol),
      Field("volumePhase", &T::VolumePhase),
  };
};
}  // namespace yeld::jsonio

namespace yeld::docker {

std::pair<std::string, Error> VolumeProvider::Available(const Context& ctx) const {
  // Without a client there is nothing to ask, and the code is the same as for an engine that can't
  // be reached. Any other error is returned with an empty code.
  if (!client_) return {"docker-unavailable", ErrVolumeOperationsUnavailable};
  Error err = client_->Available(ctx);
  if (!err) return {"", Error()};
  return {Is(err, ErrDockerUnavailable) ? "docker-unavailable" : "", err};
}

std::vector<extres::DoctorCheck> DiagnoseVolumeArchives(const extres::DiagnoseRequest& req) {
  std::vector<extres::DoctorCheck> out;
  // Without a usable data directory there is nothing to look at, and no warning is given here.
  if (req.Home.empty() || !req.HomeError.empty()) return out;
  const stdfs::path home(req.Home);
  const stdfs::path rel = req.VolumeDir.empty() ? stdfs::path("graveyard") / "docker-volumes"
                                                : stdfs::path(req.VolumeDir);
  // The path is normalized before the test, so "a/../../x" is seen as "../x" and refused.
  if (rel.is_absolute() || rel.lexically_normal().string().starts_with("..")) {
    out.push_back(warn("volume-error", fmt::format("{}: not beneath the data directory", rel.string())));
    return out;
  }
  // Every element from the data directory down to the volume folder must be a plain folder.
  stdfs::path at = home;
  auto st = look(at);
  if (!st) return {warn("volume-error", st.error().Message())};
  // A missing data directory or volume folder just means that nothing was archived, so the answer
  // is empty.
  if (st->type() == stdfs::file_type::not_found) return out;
  for (const stdfs::path& element : rel) {
    at /= element;
    st = look(at);
    if (!st) return {warn("volume-error", st.error().Message())};
    if (st->type() == stdfs::file_type::not_found) return out;
    // look doesn't follow links, so a symbolic link on the way shows as a link and stops the walk
    // instead of leading it elsewhere.
    if (st->type() != stdfs::file_type::directory) {
      return {warn("volume-error", fmt::format("{}: not a plain directory", at.string()))};
    }
  }
  std::error_code ec;
  std::vector<std::string> names;
  // A failed step sets `ec` and ends the loop; the check below then reports the folder as
  // unreadable rather than judging part of it.
  for (stdfs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {warn("volume-error", fmt::format("{}: {}", at.string(), ec.message()))};
  // Directory order is arbitrary; sorting gives the warnings a steady order.
  std::sort(names.begin(), names.end());
  std::map<int64_t, std::string> burials, items;
  for (const extres::ResourceRecord& r : req.Records) {
    if (r.Kind != "docker-volume") continue;
    // Burial records say where the archive of an ID lies; item records only lend a display name to
    // the message about an incomplete archive.
    if (r.Scope == "burial") burials[r.ID] = r.Grave;
    if (r.Scope == "item" && !r.Cred.Display.empty()) items[r.ID] = r.Cred.Display;
  }
  for (const std::string& name : names) {
    // Plain files, links and entries that can't be looked at are passed over without a warning.
    if (auto s = look(at / name); !s || s->type() != stdfs::file_type::directory) continue;
    const std::string relArchive = (rel / name / "volume.tar").string();
    const std::string dir = (home / rel / name).string();
    const std::string archive = (home / relArchive).string();
    // The ID is what stands before the first "-": "12-data" gives "12". Without a "-" the whole
    // name is taken.
    const std::string prefix = name.substr(0, name.find('-'));
    int64_t id = 0;
    auto [p, err] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), id);
    // The whole prefix must be a positive number. "12x" stops short of its end, "0" isn't
    // positive, and a name that starts with "-" has an empty prefix.
    if (err != std::errc() || p != prefix.data() + prefix.size() || id <= 0) {
      out.push_back(warn("volume-entry-invalid",
                         fmt::format("{}: invalid Docker volume entry {}", dir, Quote(prefix)),
                         {{"dir", dir}, {"prefix", prefix}}));
      continue;
    }
    // The ID alone doesn't settle it: the recorded path must equal this archive's, so a second
    // folder with the same ID is still examined.
    if (auto b = burials.find(id); b != burials.end() && b->second == archive) continue;
    const stdfs::path manifestPath = home / (relArchive + ".json");
    const std::string manifestRel = relArchive + ".json";
    auto ms = look(manifestPath);
    if (!ms) {
      out.push_back(warn("volume-error", fmt::format("{}: {}", dir, ms.error().Message()),
                         {{"dir", dir}, {"err", ms.error().Message()}}));
      continue;
    }
    if (ms->type() == stdfs::file_type::not_found) {
      std::string found;
      // The partial file is looked for first, so it is the one named when both are there.
      for (const std::string& candidate : {relArchive + ".partial", relArchive}) {
        auto cs = look(home / candidate);
        if (cs && cs->type() != stdfs::file_type::not_found) {
          found = (home / candidate).string();
          break;
        }
      }
      // A folder with neither archive nor partial file holds nothing to keep, so it isn't
      // reported.
      if (found.empty()) continue;
      std::string itemText = fmt::format("#{}", id);
      if (auto i = items.find(id); i != items.end()) itemText += " " + i->second;
      out.push_back(warn("volume-incomplete",
                         fmt::format("{}: archive incomplete or missing its manifest. Check yeld list on "
                                     "this installation; keep {} and do not restore from an unverified "
                                     "archive.",
                                     itemText, found),
                         {{"name", itemText}, {"path", found}}));
      continue;
    }
    const auto size = stdfs::file_size(manifestPath, ec);
    // Checked before the file is opened: the type comes from look, so a link is refused even when
    // its target is regular, and the limit of 1 MiB bounds what is read into memory.
    if (ms->type() != stdfs::file_type::regular || ec || size > (1u << 20)) {
      out.push_back(warn("volume-manifest-invalid",
                         fmt::format("{}: invalid volume manifest: {}", dir, manifestRel),
                         {{"dir", dir}, {"manifest", manifestRel}}));
      continue;
    }
    std::ifstream in(manifestPath, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    volumeManifest m;
    if (Error decode = jsonio::Unmarshal(data, m)) {
      out.push_back(warn("volume-error", fmt::format("{}: {}", dir, decode.Message()),
                         {{"dir", dir}, {"err", decode.Message()}}));
      continue;
    }
    // The manifest must agree with the folder's ID and the archive's full path, and its volume
    // must pass its own Check. `!m.Vol` stands before the uses of m.Vol because the volume may be
    // absent from the JSON.
    if (m.Version != 1 || m.ID != id || m.Kind != "docker-volume" || m.Grave != archive || !m.Vol ||
        m.Vol->Check() || m.Vol->Name != m.Path) {
      out.push_back(warn("volume-manifest-mismatch",
                         fmt::format("{}: volume manifest does not match archive {}", dir, archive),
                         {{"dir", dir}, {"archive", archive}}));
      continue;
    }
    // The phase tells how far the burial got. A manifest without a phase decodes to "", the state
    // in which the archive exists but no removal was noted.
    static const std::map<std::string, std::pair<std::string, std::string>> phases = {
        {"", {"volume-unconfirmed", "Archive verified, removal unconfirmed"}},
        {"removed", {"volume-commit", "Removal confirmed, ledger commit unconfirmed"}},
        {"events-incomplete", {"volume-events", "Archive verified, removal event evidence incomplete"}},
    };
    auto ph = phases.find(m.VolumePhase);
    if (ph == phases.end()) {
      out.push_back(warn("volume-phase-unknown",
                         fmt::format("{}: unknown volume manifest phase {}", dir, Quote(m.VolumePhase)),
                         {{"dir", dir}, {"phase", m.VolumePhase}}));
      continue;
    }
    // The known phases differ only in code and opening words. Each message names the daemon and
    // the volume to inspect and the archive to keep.
    out.push_back(warn(ph->second.first,
                       fmt::format("{}; On the original Docker daemon ({}), run docker volume inspect -- "
                                   "{}. Keep {} and its manifest; only committed burials appear in yeld "
                                   "graveyard.",
                                   ph->second.second, m.Vol->Target.DaemonID, m.Vol->Name, archive),
                       {{"daemon", m.Vol->Target.DaemonID}, {"volume", m.Vol->Name}, {"archive", archive}}));
  }
  return out;
}

std::vector<extres::DoctorCheck> VolumeProvider::Diagnose(const Context&,
                                                          const extres::DiagnoseRequest& req) const {
  return DiagnoseVolumeArchives(req);
}

}  // namespace yeld::docker
