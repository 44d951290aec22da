// `yeld git-clean`: the options of git clean; Git itself says, in a dry run, which paths a clean
// would remove, and exactly those are buried with the semantics of `rm -r`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command/command.h"
#include "errors/error.h"

namespace yeld::cli::gitclean {

std::unique_ptr<Command> NewCmd();

// The worktree top (links resolved) and the working directory's prefix as Git printed it, from
// the output of `git rev-parse --show-toplevel --show-prefix` run in cwd.
struct Worktree {
  std::string top;
  std::string prefix;
};
Result<Worktree> ReadWorktree(std::string_view output, const std::string& cwd);

// The absolute paths a `git clean -n` output lists for removal, in Git's order.
Result<std::vector<std::string>> PreviewPaths(std::string_view output, const Worktree& tree);

// Whether every folder from the top down to the parent of path (absolute, below the top) is
// still a real folder, as when Git listed the path: Git never lists a path beneath a link, so a
// link or file in its place means the tree changed after the preview and the path may now name
// something outside the worktree. The empty text when nothing changed or the folder is gone;
// otherwise the reason.
std::string ChangedParent(const std::string& top, const std::string& path);

// The caller's environment for Git with its locale forced to C: an inherited LC_ALL or LANG is
// dropped rather than left ahead of ours, since the C library takes the first entry of a name.
std::vector<std::string> GitEnvironment(std::vector<std::string> entries);

// A name as Git quotes it with core.quotePath: C escapes and octal bytes inside double quotes.
Result<std::string> UnquoteC(std::string_view quoted);

}  // namespace yeld::cli::gitclean
