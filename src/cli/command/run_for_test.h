// A command run as the front end runs it, with its streams in memory: for the commands' tests.
#pragma once

#include <string>
#include <vector>

#include "cli/command/command.h"

namespace yeld::cli {

struct TestRun {
  Error err;
  std::string out;
  std::string err_text;
};

// Runs args below root with the given environment and typed input; a terminal when asked.
inline TestRun RunForTest(Command& root, const std::vector<std::string>& args,
                          const procrun::Env& env, const std::string& input = "",
                          bool terminal = false) {
  StringOutput out, err;
  StringInput in(input, terminal);
  IO io;
  io.out = &out;
  io.err = &err;
  io.in = &in;
  io.env = &env;
  TestRun r;
  r.err = Execute(root, args, io, RootOptions{"test"}).err;
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

}  // namespace yeld::cli
