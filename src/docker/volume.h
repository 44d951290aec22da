// Docker named volumes as the system acts on them: the record that pins a volume to its engine,
// the check of an archive of one, the engine's event evidence of an archival or a removal, and
// the volume commands of the `docker` client. Archiving and restoring run a short-lived helper
// container; from the archival until the removal a holder container (created, never started)
// keeps the volume in use so that nobody removes or recreates it unnoticed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ledger/external.h"
#include "docker/docker.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::docker {

using Volume = ledger::docker::Volume;

extern const Error ErrVolumeNotFound;         // "docker volume does not exist on the original daemon"
extern const Error ErrVolumeReferenced;       // "docker volume is referenced by a container"
extern const Error ErrVolumeRemovalEvidence;  // "volume removal event evidence incomplete"
extern const Error ErrVolumeOperationsUnavailable;  // "docker volume operations are unavailable"

// Labels this system writes: on the holder container, and on a volume its restore created.
inline constexpr std::string_view kOperationLabel = "io.velmoria.operation";
inline constexpr std::string_view kRestoreLabel = "io.velmoria.restore";

// A letter or digit, then at least one more letter, digit, "_", "." or "-".
bool ValidVolumeName(std::string_view name);
// Same name, driver, scope, creation instant, target, labels and options.
bool Same(const Volume& a, const Volume& b);
// The labels a restore gives the volume: its own plus the restore label set to `token`. A restore
// label the volume already carries must be ours (RestoreLabelOwned) or the volume must be
// `current` itself.
Result<std::map<std::string, std::string>> RestoreLabels(const Volume& v, const Volume* current,
                                                         const std::string& token);
// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> NewToken();

// ---- Byte streams (an archive on its way in or out).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// ---- The archive check.
struct VolumeArchive {
  std::string Digest;  // SHA-256 of every byte, 64 lower-case hexadecimal digits
  int64_t Bytes = 0;
  int64_t Entries = 0;
};
// Reads the source to its end: a pax tar whose first entry is the volume's root ".", whose
// names are canonical and beneath it, each below a directory archived before it, of the types
// file, hard link (to a file archived before), symbolic link and directory only, closed by the
// end marker and followed by nothing but zero blocks. Never extracts anything. When `names` is
// given, the canonical name of every entry ("." for the root, "d/f" beneath it) is added to it.
Result<VolumeArchive> VerifyVolumeArchive(ByteSource& in,
                                          std::unordered_set<std::string>* names = nullptr);

// ---- Event evidence.
struct VolumeEvent {
  std::string Type;
  std::string Action;
  int64_t TimeNano = 0;
  std::string ActorID;
  std::map<std::string, std::string> Attributes;
};
// One line of `docker events --format {{json .}}`.
Result<VolumeEvent> DecodeVolumeEvent(std::string_view line);
// Whether the events tell exactly the story of one archival (deletion false) or of one removal:
// the holder came, one helper used the volume and, for a removal, the holder and then the volume
// went, with nobody recreating the volume meanwhile. An empty holder is inferred.
Error CheckVolumeEvents(const std::vector<VolumeEvent>& events, const std::string& volume,
                        const std::string& holder, bool deletion);
std::string SummarizeVolumeEvents(const std::vector<VolumeEvent>& events);

// ---- The engine's volume operations.
class VolumeClient {
 public:
  virtual ~VolumeClient() = default;
  // Writes the tar stream of the volume to `out`; sets EventStarted and HolderID in `v`.
  virtual Result<VolumeArchive> ArchiveVolume(const Context& ctx, Volume& v, ByteSink& out) const = 0;
  virtual Result<Volume> CreateVolume(const Context& ctx, const Volume& v,
                                      const std::string& token) const = 0;
  // The volume even when its Check fails (the error is then that Check's).
  virtual std::pair<Volume, Error> InspectVolume(const Context& ctx, const std::string& name) const = 0;
  virtual Result<std::vector<Container>> ListVolumeReferences(const Context& ctx,
                                                              const Volume& v) const = 0;
  virtual Error ReleaseVolumeHolder(const Context& ctx, Volume& v) const = 0;
  virtual Error RemoveVolume(const Context& ctx, Volume& v) const = 0;
  virtual Error RestoreVolume(const Context& ctx, const Volume& v, ByteSource& in) const = 0;
  // Removes `current`, a volume an interrupted restore created (its restore label is `token`),
  // when no container uses it and it holds nothing the archive would not put back: it is empty,
  // or it holds exactly the archived entries (`archived`, their names), each unchanged against
  // `archive`, which is read to its end. Anything else there may be someone's work since the
  // interruption, and the volume is kept.
  virtual Error DiscardRestored(const Context& ctx, const Volume& current, const std::string& token,
                                const std::unordered_set<std::string>& archived,
                                ByteSource& archive) const = 0;
  virtual Error Available(const Context& ctx) const = 0;
};

// The volume operations over the `docker` program, bound to the volume's recorded target.
class VolumeCLI : public VolumeClient {
 public:
  CLI cli;
  // The helper image (holder, archive and restore): the pinned Debian image unless set.
  std::string Image;

  Result<VolumeArchive> ArchiveVolume(const Context& ctx, Volume& v, ByteSink& out) const override;
  Result<Volume> CreateVolume(const Context& ctx, const Volume& v,
                              const std::string& token) const override;
  std::pair<Volume, Error> InspectVolume(const Context& ctx, const std::string& name) const override;
  Result<std::vector<Container>> ListVolumeReferences(const Context& ctx,
                                                      const Volume& v) const override;
  Error ReleaseVolumeHolder(const Context& ctx, Volume& v) const override;
  Error RemoveVolume(const Context& ctx, Volume& v) const override;
  Error RestoreVolume(const Context& ctx, const Volume& v, ByteSource& in) const override;
  Error DiscardRestored(const Context& ctx, const Volume& current, const std::string& token,
                        const std::unordered_set<std::string>& archived,
                        ByteSource& archive) const override;
  Error Available(const Context& ctx) const override { return cli.Available(ctx); }

  Result<std::vector<VolumeEvent>> VolumeEvents(const Context& ctx, const std::string& name,
                                                Time since, Time until) const;
  std::string image() const;

 private:
  Result<CLI> bound(const Context& ctx, const Volume* v) const;
};

// The pinned helper image.
extern const std::string_view kHelperImage;

// Runs one long command (archive or restore) with the target flags of a bound client: standard
// input from `in`, standard output to `out` as it comes, the first 8192 bytes of standard error
// kept for the message; at most 600 s.
Error RunStreaming(const Context& ctx, const CLI& bound, std::vector<std::string> args,
                   ByteSource* in, ByteSink* out);

}  // namespace yeld::docker
