#include "cli/root/root.h"
#include "procrun/env.h"
#include "usage/usage.h"

int main(int argc, char** argv) {
  yeld::cli::root::PrepareHeap();
  yeld::cli::root::PrepareConsole();
  // Only the program observes its use: tests that run the command tree in their own process
  // leave the observer off.
  yeld::cli::root::usageObserver() = [](const std::string&) {
    yeld::usage::ObserveUsage(yeld::procrun::ProcessEnv());
  };
  return yeld::cli::root::Run(yeld::cli::root::ProcessArguments(argc, argv),
                              yeld::cli::ProcessIO());
}
