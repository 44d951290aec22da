// The archive folders of buried Docker volumes: one folder per attempt under
// graveyard/docker-volumes in the data directory, named by the item's number, "-" and 16 random
// hexadecimal digits, holding volume.tar and, until the ledger holds the burial, the phase
// manifest volume.tar.json. Resurrection and purge reach them only beneath an open handle of
// the data directory, one name at a time, never through a link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/extres/extres.h"
#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"

namespace yeld::lifecycle::volumes {

inline constexpr std::string_view kArchiveName = "volume.tar";
inline constexpr std::string_view kManifestName = "volume.tar.json";
// The restore token of a resurrection under way, so that an interrupted one is recognised.
inline constexpr std::string_view kRestoreName = "volume.tar.restore";

// <data directory>/graveyard/docker-volumes.
std::string archiveRoot(const Service& s);

bool hasDotDotSegment(std::string_view path);
bool validVolumeArchiveDir(int64_t id, std::string_view name);

// Makes a new folder for item `id`: its full path, and the action that removes it with
// everything in it.
Result<std::pair<std::string, std::function<void()>>> prepareVolumeArchiveDir(const Service& s,
                                                                             int64_t id);
// The burial a volume burial records.
ledger::Burial volumeBurialFromArtifact(const Service& s, std::string_view reason,
                                        const ledger::Item& item, const extres::GraveArtifact& a);
// The BeforeSend hook's body: "archived", "removed" and "events-incomplete" rewrite the manifest
// whole; other phases write nothing.
Error writeVolumePhaseManifest(const Service& s, const std::string& manifest, std::string_view reason,
                               std::string_view phase, const ledger::Item& item,
                               std::string_view evidence);

// The burial's folder name, or the refusal wrapping fs::ErrUnsafeToRecycle.
Result<std::string> resolveVolumeArchiveDir(const Service& s, const ledger::Burial& b);

// An open directory of the platform (-1: none).
using dirHandle = std::intptr_t;
inline constexpr dirHandle kNoDir = -1;

struct volumeArchiveHandle {
  dirHandle root = kNoDir;  // graveyard/docker-volumes
  dirHandle sub = kNoDir;   // the archive folder
  std::string dir;
  void Close();
  ~volumeArchiveHandle() { Close(); }
  volumeArchiveHandle() = default;
  volumeArchiveHandle(const volumeArchiveHandle&) = delete;
  volumeArchiveHandle& operator=(const volumeArchiveHandle&) = delete;
};

Result<std::unique_ptr<volumeArchiveHandle>> openVolumeArchive(const Service& s, bool allowMissing,
                                                               const ledger::Burial& b);
// A regular file (not a link) beneath `dir`.
Result<std::unique_ptr<extres::GraveFile>> openRegularInRoot(dirHandle dir, const std::string& name);
// Deletes volume.tar (a missing one is fine), the manifest and the restore token, then the
// folder when it is empty.
Error removeVolumeArchive(volumeArchiveHandle* h);
Error checkVolumePurgeManifest(dirHandle sub, const ledger::Burial& b);
Error verifyVolumePurgeArchive(const volumeArchiveHandle& h, const ledger::Burial& b);
// Writes a small file beneath `dir` (replacing one of that name), or reads one of at most
// `limit` bytes; a missing file reads as nullopt.
Error writeSmallInRoot(dirHandle dir, const std::string& name, std::string_view bytes);
Result<std::optional<std::string>> readSmallInRoot(dirHandle dir, const std::string& name,
                                                   std::size_t limit);

// ---- Platform layer (posix: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
struct entryStat {
  bool exists = false;
  bool dir = false;
  bool regular = false;
  bool link = false;
  int64_t size = 0;
};
Result<dirHandle> openDirectory(const std::string& path);
Result<entryStat> statBeneath(dirHandle dir, const std::string& name);
Result<dirHandle> openDirBeneath(dirHandle dir, const std::string& name);
Result<std::unique_ptr<extres::GraveFile>> openFileBeneath(dirHandle dir, const std::string& name,
                                                           entryStat& st);
// A missing name is an error whose Is(…, fs::ErrNotFound) holds.
Error unlinkBeneath(dirHandle dir, const std::string& name, bool directory);
Error writeBeneath(dirHandle dir, const std::string& name, std::string_view bytes);
void closeDir(dirHandle dir);
bool missing(const Error& err);

// Folders of earlier attempts per item number, from one listing of the archive root; a burial's
// own folder is left out.
std::map<int64_t, std::vector<std::string>> leftoverFolders(const Service& s,
                                                            const ledger::State& state);

// Removes, from the leftovers, the folders of resurrections that committed: a restore token
// beside the archive means the resurrection had begun, and no burial or item of that number is
// left in the ledger, so the volume is back and its archive is kept by nothing. A resurrection
// killed between its ledger commit and the archive's removal leaves such a folder.
void dropResurrectedFolders(const Service& s, const ledger::State& state,
                            std::map<int64_t, std::vector<std::string>>& leftovers);

}  // namespace yeld::lifecycle::volumes
