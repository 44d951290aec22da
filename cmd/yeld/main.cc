#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/clock.h"
#include "cli/root/root.h"
#include "core/fs/kept_helpers.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "update/channel.h"
#include "update/swap.h"
#include "usage/usage.h"

int main(int argc, char** argv) {
  yeld::cli::root::PrepareHeap();
  yeld::cli::root::PrepareConsole();
  // A test's clock holds from the first reading of the time, which some commands take before
  // they open the service.
  if (const yeld::Error err = yeld::app::InstallTestClock(yeld::procrun::ProcessEnv())) {
    std::fprintf(stderr, "yeld: %s\n", err.Message().c_str());
    return 1;
  }
  // An update killed between two renames of the programs is undone by the next start; the hook,
  // on an agent's critical path, leaves that to the other starts.
  if (argc < 2 || std::string_view(argv[1]) != "hook") {
    if (auto self = yeld::procrun::SelfExecutable()) {
      (void)yeld::update::RecoverInterruptedSwaps(yeld::update::Dir(*self));
    }
  }
  // Only the program observes its use: tests that run the command tree in their own process
  // leave the observer off.
  yeld::cli::root::usageObserver() = [](const std::string&) {
    yeld::usage::ObserveUsage(yeld::procrun::ProcessEnv());
  };
  // The helpers outlive the command: what they still have to free when it is done (the records
  // of a long list, megabytes of them) is not awaited, since the end of the process takes all of
  // it back at once. Every file the command wrote was flushed and closed before it returned.
  yeld::fs::KeptHelpers helpers;
  auto args = yeld::cli::root::ProcessArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "yeld: %s\n", args.error().Message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const int code = yeld::cli::root::Run(*args, yeld::cli::ProcessIO());
  std::fflush(nullptr);
  std::_Exit(code);
}
