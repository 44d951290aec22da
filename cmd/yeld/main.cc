#include "cli/root/root.h"

int main(int argc, char** argv) {
  yeld::cli::root::PrepareConsole();
  return yeld::cli::root::Run(yeld::cli::root::ProcessArguments(argc, argv),
                              yeld::cli::ProcessIO());
}
