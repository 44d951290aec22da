// The in-place swap of the program files: the new ones are staged in a folder beside the
// installation, then swapped in by renames only, never by overwriting. A journal in the staging
// folder records which file is which (by identity) before anything moves, so that a failure, or
// a kill between two renames, is undone: by the swap itself, or by the next program that starts
// from the installation folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/fileio/fileio.h"
#include "errors/error.h"

namespace yeld::update {

inline constexpr std::string_view kSwapPrefix = ".velmoria-update-";

struct Swap {
  std::string dir, root, staged, kept;
  std::vector<std::string> names, moved, placed;
  bool stranded = false;
  fileio::Release lock;  // held while the swap is live, so no recovery touches it
  // Called before every rename with a step number (tests stop the process there).
  std::function<void(int step)> before_step;

  Error commit();
  Error abort(const Error& cause);
  // Marks the swap finished: recovery leaves it alone from now on.
  Error finish();
};

Result<Swap> newSwap(const std::string& dir, const std::vector<std::string>& names);

// Undoes every unfinished swap left in the installation folder by a process that ended in the
// middle of one. Swaps still held by a live process are left alone. Quiet: returns what it could
// not put back.
Error RecoverInterruptedSwaps(const std::string& dir);

}  // namespace yeld::update
