// Tests only, on Linux: environment variables set for one test.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace yeld::gui::testing {

// Environment variables set for one test and put back as they were when it ends.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
  }
  // A home of the test's own: HOME, the XDG folders, the data and configuration folders, and
  // the English language.
  void Home(const std::string& home, const std::string& data, const std::string& config) {
    Set("HOME", home);
    Set("XDG_CONFIG_HOME", home + "/.config");
    Set("XDG_DATA_HOME", home + "/.local/share");
    Set("YELD_CONFIG_DIR", config);
    Set("YELD_HOME", data);
    Set("YELD_USER_HOME", std::nullopt);
    Set("YELD_LANG", "en");
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace yeld::gui::testing
