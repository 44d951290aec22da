// The steps of the diagnosis, the repairs and the extension of graves, for their own files and
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/repair/repair.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// The most paths one hard-link walk looks at.
inline constexpr int64_t kHardlinkScanLimit = 50000;

// A grave directory proven to be its burial's, with its real path.
struct verifiedGraveDir {
  ledger::Burial burial;
  std::string dir;
  std::string real;  // cleaned
};
using verifiedDirs = std::map<int64_t, verifiedGraveDir>;

struct hardlinkAnalysis {
  int64_t hardlinkFiles = 0;
  int64_t externalLinks = 0;
  std::vector<std::string> externalSamples;
  std::vector<int64_t> peerIDs;
  std::vector<std::string> peerPaths;
  bool incomplete = false;
  Error err;
};

verifiedDirs verifiedBurialDirs(const Service& s, const ledger::State& state);
std::vector<std::string> allowedGraveDirsForVolume(const verifiedDirs& dirs,
                                                   const ledger::Burial& burial);
hardlinkAnalysis analyzeBurialHardlinks(const Service& s, const verifiedDirs& dirs,
                                        const ledger::Burial& burial);
bool pathWithinDir(const Service& s, const std::string& path, const std::string& dir);
Result<std::string> verifyGraveAllowHardlinks(const Service& s,
                                              const std::vector<std::string>& allowed,
                                              const ledger::Burial& burial);
Error collectGraveFileIDs(fs::HardlinkInspector& inspector, fs::FS& fs, const std::string& path,
                          uint64_t serial, std::set<std::string>& ids, int64_t& counter);
GraveDiagnostic diagnosePendingGrave(const Service& s, const verifiedDirs& dirs,
                                     const PendingGrave& pending);

// The names of a file with several links. Where the system cannot list them (Linux), they are
// looked for in the verified grave directories, and those not found there are counted as
// outside without a name. The graves are walked once per analysis (`index`), within the bound
// of the walk.
struct linkNames {
  std::vector<std::string> names;
  int64_t unnamedOutside = 0;
  bool incomplete = false;
};
struct graveLinkIndex {
  std::vector<std::string> graveDirs;
  bool built = false;
  bool incomplete = false;
  std::map<std::pair<uint64_t, std::string>, std::vector<std::string>> names;
};
Result<linkNames> hardlinkNamesOf(const Service& s, fs::HardlinkInspector& inspector,
                                  const std::string& path, const fs::HardlinkInspection& file,
                                  graveLinkIndex& index);

std::string formatExternalHardlinkRefusal(int64_t id, const hardlinkAnalysis& a);

// ---- Extending graves.
struct extendTarget {
  std::string ref;
  int64_t id = 0;
  Error err;
};
std::pair<std::vector<extendTarget>, std::map<int64_t, Error>> prepareExtendGraves(
    const Service& s, const std::vector<std::string>& refs, ledger::State& state);
Error canExtendBurial(const ledger::State& state, const ledger::Burial& burial,
                      const std::map<int64_t, Error>& manifestErrs);
void extendBurialPurgeAt(ledger::Burial& burial, Time now, Duration by);

}  // namespace yeld::lifecycle::internal
