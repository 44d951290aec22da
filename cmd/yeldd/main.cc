#include <cstdio>
#include <string>

#include "daemon/entry.h"

int main(int argc, char** argv) {
  yeld::daemon::EntryOptions options;
  options.on_terminate = yeld::daemon::OnTerminate;
  options.print_error = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
  return yeld::daemon::Main(yeld::daemon::ProgramArguments(argc, argv), std::move(options));
}
