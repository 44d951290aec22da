// The per-session files in the data directory's `sessions` folder: the snapshot a session start
// takes of a project's untracked paths, the record of every path the session wrote, and the
// cleanup marker that remembers whether the session was asked about its leftovers. The three
// share one stem: 12 hexadecimal digits of the project's key, a hyphen and the sanitised session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ledger/observation.h"
#include "core/ledger/state.h"
#include "errors/error.h"
#include "registration/engine.h"
#include "timeutil/time.h"

namespace yeld::hook {

inline constexpr std::string_view kSessionsFolder = "sessions";
// The most a write record is read up to; a line may be as long as the record.
inline constexpr std::int64_t kMaxWriteRecord = std::int64_t{64} << 20;

// The project in its long absolute form, as every session file names it.
yeld::Result<std::string> sessionProject(std::string_view project);
// The data directory's sessions folder, and the stem of a project's session files within it
// (the project already in long absolute form).
std::string sessionsDir(const std::string& home);
std::string sessionStem(std::string_view project_long, std::string_view session);
// The engine's snapshot of the session start, beside which these files live.
std::string snapshotPath(const std::string& home, std::string_view project_long,
                         std::string_view session);

// Whether the session created the path: it lies inside the project, nothing Git listed as
// untracked at the session's start is it, holds it or lies inside it, and it and everything
// inside it were created no earlier than two seconds before the snapshot.
bool createdIn(std::string_view project_long, std::string_view path,
               const registration::Snapshot& s);

// Appends the observations' paths to their sessions' write records. Observations without a
// project or session are passed over. The errors of all files, joined.
Error RecordWrites(const std::string& home, const std::vector<ledger::Observation>& observations);

// The paths of a write record, trimmed and cleaned, without empty lines and without repeats
// (compared in lower case), in first-seen order.
std::pair<std::vector<std::string>, Error> readLines(const std::string& path);

struct CleanupFile {
  std::string Path;
  std::int64_t Size = 0;

  friend bool operator==(const CleanupFile&, const CleanupFile&) = default;
};

// Whether the path is accounted for: the project's .yeld folder, a tracked file or folder, or
// a file candidate of a proposal is it or holds it.
bool accounted(std::string_view project_long, std::string_view path, const ledger::State& state);

struct cleanupSources {
  // The ledger's hot state.
  std::function<yeld::Result<ledger::State>()> readHot;
  // Which of the paths Git tracks, one answer per path.
  std::function<std::pair<std::vector<bool>, Error>(const std::string& root,
                                                    const std::vector<std::string>& paths)>
      tracked;
};
// The files the session wrote and created that have no lifespan and that Git does not track.
yeld::Result<std::vector<CleanupFile>> CleanupCandidates(const std::string& home,
                                                   std::string_view project,
                                                   std::string_view session,
                                                   const cleanupSources& sources);

// "pending", "asked" or "told"; empty when there is no marker or it does not read.
std::string CleanupState(const std::string& home, std::string_view project,
                         std::string_view session);
// "told" replaces any marker; "pending" and "asked" are written only where none exists (then
// written is false and there is no error).
std::pair<bool, Error> MarkCleanup(const std::string& home, std::string_view project,
                                   std::string_view session, std::string_view state);
// The sessions whose marker is pending for the project, in the order of their file names.
std::vector<std::string> PendingCleanups(const std::string& home, std::string_view project);

namespace platform {
// Appends the bytes to the file, creating it owner-only when missing.
Error appendFile(const std::string& path, std::string_view bytes);
// The object's creation time, read without following a final link; none when unknown.
std::optional<Time> birthTime(const std::string& path);
}  // namespace platform

}  // namespace yeld::hook
