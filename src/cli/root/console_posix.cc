#include "cli/root/root.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace yeld::cli::root {

void PrepareConsole() {}

void PrepareHeap() {
#if defined(__GLIBC__)
  // A command reads and writes its ledger texts (megabytes at thousands of burials) several
  // times: above these sizes each such buffer would be a fresh mapping, and each release of a
  // thread's memory a trim, every page of it faulted in anew on the next use.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace yeld::cli::root
