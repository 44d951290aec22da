// The context menu's store as a map of root keys, for tests: a failure can be injected per
// path, and a change applies only when the key still equals what it was planned against.
#pragma once

#include <map>
#include <string>

#include "shellint/classic.h"

namespace yeld::shellint::classic::testing {

class MemoryRegistry : public Registry {
 public:
  Error CompareAndSwap(const Change& c) override {
    if (auto it = fail.find(c.Path); it != fail.end()) return it->second;
    if (read(c.Path) != c.Before) return Errorf("preserved {}: registry changed after planning", c.Path);
    if (c.After) {
      keys[c.Path] = *c.After;
    } else {
      keys.erase(c.Path);
    }
    ++writes;
    return Error();
  }
  Result<std::function<void()>> Lock() override {
    locked = true;
    return std::function<void()>([this] { locked = false; });
  }
  Result<Tree> ReadTree(const std::string& path) override {
    if (auto it = readFail.find(path); it != readFail.end()) return Fail(it->second);
    return read(path);
  }
  Tree read(const std::string& path) const {
    auto it = keys.find(path);
    return it == keys.end() ? Tree() : Tree(it->second);
  }

  std::map<std::string, Keys> keys;
  std::map<std::string, Error> fail, readFail;
  int writes = 0;
  bool locked = false;
};

}  // namespace yeld::shellint::classic::testing
