#include "cli/root/root.h"

#include "core/ledger/datadir.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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
  // The heap is grown once by room for such a command, and that room is kept to be offered to
  // the system for huge pages once a large ledger is read: a command that fills tens of megabytes
  // with records then takes a fault for each 2 MiB it uses rather than for each page, and no
  // page it leaves unused is ever backed.
  constexpr std::size_t kRoom = std::size_t{128} << 20;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kRoom));
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // More than the heap has free at start, so that malloc must grow it, by the pad.
  void* grown = std::malloc(std::size_t{1} << 20);
  std::free(grown);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t begin = (before + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = after & ~(kHuge - 1);
  if (grown != nullptr && before != UINTPTR_MAX && end > begin) {
    ledger::keepHeapRoomForHugePages(reinterpret_cast<void*>(begin), end - begin);
  }
  // Later growth is by the usual steps.
  mallopt(M_TOP_PAD, 128 << 10);
#endif
}

Result<std::vector<std::string>> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace yeld::cli::root
