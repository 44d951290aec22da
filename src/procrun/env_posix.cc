/*
 * Reads the live process environment through getenv and environ, keeping no copy between calls.
 */
#include <cstdlib>
#include <cstring>

#include "procrun/env.h"

extern char** environ;

namespace yeld::procrun {
namespace {

class PosixEnv : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // The copy supplies the ending NUL that getenv needs and a string_view need not have.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  std::vector<std::string> Entries() const override {
    std::vector<std::string> out;
    // environ itself can be null, for example after clearenv().
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
};

}  // namespace

bool EnvNamesIgnoreCase() { return false; }

const Env& ProcessEnv() {
  static const PosixEnv env;
  return env;
}

}  // namespace yeld::procrun
