// Tests only, on Linux: one environment variable put back at the end of a test as it was at its
// start, set or not.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace yeld::testing {

class EnvRestored {
 public:
  explicit EnvRestored(std::string name) : name_(std::move(name)) {
    if (const char* v = getenv(name_.c_str())) saved_ = v;
  }
  ~EnvRestored() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvRestored(const EnvRestored&) = delete;
  EnvRestored& operator=(const EnvRestored&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace yeld::testing
