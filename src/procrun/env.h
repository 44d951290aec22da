// The environment seam: logic reads environment variables and passes environments to children
// through an Env, so tests give their own instead of touching the process's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yeld::procrun {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it does not exist at all. Names compare as the
  // platform compares them (ignoring case on Windows).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  // Every entry as "NAME=value", in order.
  virtual std::vector<std::string> Entries() const = 0;

  // The value, or the empty text when unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(std::string()); }
};

// The environment of this process, read afresh on every call.
const Env& ProcessEnv();

// Whether environment variable names ignore case on this platform.
bool EnvNamesIgnoreCase();

// An environment held in memory, for tests and for building a child's environment.
class MapEnv : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<std::string, std::string>> vars);
  // A copy of another environment's entries.
  static MapEnv From(const Env& env);

  std::optional<std::string> Lookup(std::string_view name) const override;
  std::vector<std::string> Entries() const override;

  void Set(std::string name, std::string value);
  void Unset(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace yeld::procrun
