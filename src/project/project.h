// Git projects: finding the work tree a path lies in (from the file system alone, the way Git
// finds a repository), running the git client safely inside it, and asking which paths it
// tracks.
//
// git runs through the process runner with an argument vector, a 15-second limit and an
// environment that cannot redirect it to another repository. Folders such as Downloads may hold
// a planted repository, so every call also switches off the repository settings that would make
// git start another program (the file-system monitor hook and the hooks folder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/context.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace yeld::project {

// Where a Project finds its environment and runs its programs; tests give their own.
struct Tools {
  const procrun::Env* env = &procrun::ProcessEnv();
  const procrun::Runner* runner = &procrun::RealRunner();
};

struct Project {
  // The work tree's root folder, the one holding .git, in its final form.
  std::string Root;
  project::Tools Tools;

  friend bool operator==(const Project& a, const Project& b) { return a.Root == b.Root; }

  // git's standard output for the arguments, run in Root (git -C Root ...).
  Result<std::string> Git(const Context& ctx, const std::vector<std::string>& args) const;

  // The path relative to Root with `/` separators; "%s is not inside %s" otherwise.
  Result<std::string> Rel(std::string_view path) const;

  // Creates the private folder .yeld in Root and keeps it out of Git (info/exclude).
  Error Ensure() const;
  // Keeps Explorer's desktop.ini label files out of Git (info/exclude).
  Error ExcludeExplorerLabels() const;

  // Whether git tracks the path (a folder: anything inside it). On any error: true and the error.
  std::pair<bool, Error> Tracked(std::string_view path) const;
  // One flag per path, in order; on any error every flag is true.
  std::pair<std::vector<bool>, Error> TrackedBatch(const std::vector<std::string>& paths) const;
  std::pair<std::vector<bool>, Error> TrackedBatchContext(const Context& ctx,
                                                          const std::vector<std::string>& paths) const;
  // The absolute paths of untracked files and folders (an untracked folder once, as a whole).
  Result<std::vector<std::string>> Untracked() const;

  // Shared with the index observer: the root and paths already absolute and in long form when
  // long_form is set.
  std::pair<std::vector<bool>, Error> TrackedBatchContext(const Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          bool long_form) const;

  struct Batches {
    std::vector<std::vector<std::string>> args;  // each: ls-files -z -- <pathspecs>
    std::vector<std::string> keys;               // per path: relative form, A-Z lower-cased
  };
  // The argument lists of the ls-files calls, each fitting one Windows command line.
  Result<Batches> TrackedArguments(const std::string& root, const std::vector<std::string>& paths,
                                   bool long_form) const;
};

struct Found {
  project::Project Project;
  bool found = false;
};

// The Git work tree the path lies in; the path may be relative, a file, a folder or not exist.
Result<Found> FindContext(const Context& ctx, std::string_view path, const Tools& tools = {});
Result<Found> Find(std::string_view path, const Tools& tools = {});

// The entries git may see of an environment: those that would point it at another repository,
// index or object store, or inject configuration, are removed.
std::vector<std::string> RepositoryEnvironment(const std::vector<std::string>& entries);

// The options placed before -C on every git command line.
const std::vector<std::string>& SafetyOptions();

// The UTF-16 length of one argument on a Windows command line after quoting, plus one.
size_t CommandArgSize(std::string_view arg);

// The longest command line a git call may have, in UTF-16 units.
inline constexpr size_t kMaxCommandLine = 30719;

}  // namespace yeld::project
