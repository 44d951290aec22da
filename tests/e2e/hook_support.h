// `yeld hook` run as a host runs it: the built program with a payload on standard input, its
// answer, its exit status and the lines it adds to the logs.
#pragma once

#include <string>
#include <vector>

#include "e2e_support.h"

namespace yeld::e2e {

struct HookRan {
  int code = -1;
  std::string out, err;
  std::vector<std::string> log;    // messages added to hook.log, without their times
  std::vector<std::string> audit;  // the same for hook-audit.log
};

// Runs yeld with the arguments and the payload, in the home's work folder.
HookRan Hook(const Home& h, const std::vector<std::string>& args, const std::string& payload,
             const std::vector<std::string>& extra_env = {});

// One host call and what it must leave: the answer byte for byte and the lines of hook.log and
// hook-audit.log, each a regular expression the whole line matches. Every call exits 0 and
// writes nothing on stderr.
struct HookCase {
  std::string what;
  std::vector<std::string> args;  // after "hook"
  std::string payload;
  std::string out;
  std::vector<std::string> log = {};
  std::vector<std::string> env = {};
  std::vector<std::string> audit = {};
};
void ExpectHooks(const Home& h, const std::vector<HookCase>& cases);

// The text as a JSON string literal.
std::string Q(const std::string& text);
// A regular expression that matches exactly the text.
std::string Literal(const std::string& text);

}  // namespace yeld::e2e
