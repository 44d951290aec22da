// Reusing answers about tracked paths while the Git files they rest on stay unchanged. An
// observer learns once per project which files those are (the index, the repository's routing
// files, every configuration file git reads, the split index's shared files), answers tracked
// queries together with a snapshot of their metadata stamps, and refuses with
// ErrGitMetadataStale whenever watching those files might not be enough.
#pragma once

#include <string>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "project/hostfs.h"
#include "project/project.h"

namespace yeld::project {

extern const Error ErrGitMetadataStale;  // "Git metadata requires a fresh query"
extern const Error ErrGitIndexChanged;   // "Git index changed during verification; retry"

struct IndexFile {
  std::string path;
  hostfs::MetadataStamp stamp;  // a folder's size and time are zero: only its identity counts
  bool absent = false;
  friend bool operator==(const IndexFile&, const IndexFile&) = default;
};

struct IndexSnapshot {
  std::vector<IndexFile> files;
  // Whether every recorded file still has its recorded stamp.
  Result<bool> Current(const Context& ctx) const;
};

class IndexObserver {
 public:
  struct Answer {
    std::vector<bool> flags;
    IndexSnapshot snapshot;
  };
  // Paths in any form.
  Result<Answer> TrackedSnapshot(const Context& ctx, const std::vector<std::string>& paths);
  // The project root and the paths already absolute and in long form.
  Result<Answer> TrackedRealSnapshot(const Context& ctx, const std::vector<std::string>& paths);

  bool Uncached() const { return uncached_; }
  const std::vector<IndexFile>& Routes() const { return routes_; }
  const std::vector<IndexFile>& ConfigFiles() const { return config_; }

 private:
  friend Result<IndexObserver> ObserveIndex(const Context& ctx, const Project& project);
  Result<Answer> Query(const Context& ctx, const std::vector<std::string>& paths, bool long_form);

  Project project_;
  std::vector<IndexFile> routes_;
  std::string index_;
  std::string gitdir_;
  std::vector<IndexFile> config_;
  IndexFile format_;
  bool uncached_ = false;
};

// A new observer of the project's index, or an error (ErrGitMetadataStale when the
// configuration cannot be watched, ErrGitIndexChanged when it changed meanwhile).
Result<IndexObserver> ObserveIndex(const Context& ctx, const Project& project);

// The SHA-256 of an index file, or ErrGitMetadataStale when it holds the sparse-directory mark.
Result<std::string> IndexDigest(const Context& ctx, const std::string& path);

}  // namespace yeld::project
