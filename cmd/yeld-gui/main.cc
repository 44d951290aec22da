/*
 * Runs the window program through gui::Run, which gets the arguments without the program name,
 * then writes the collected texts to the standard streams and shows a failure's text with
 * ShowFailure.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/window.h"
#include "gui/program.h"
#include "procrun/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out, err;
  const int code = yeld::gui::Run(args, yeld::procrun::ProcessEnv(), &out, &err,
                                  yeld::desktop::RunWindow);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(nullptr);
  if (code != 0 && !err.empty()) yeld::desktop::ShowFailure(err);
  return code;
}
