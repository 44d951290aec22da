// The entries of the icon's menu as both platforms' icons keep them: a tree of numbered entries
// under the root 0, each with its label, state and click. The icon draws the menu from it and
// hands a click on only to an entry that is on show and enabled with every entry above it, so
// that no caller can do more than a user could. Not locked: each icon holds its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace yeld::tray {

struct Entry {
  std::string label;
  bool enabled = true, visible = true, separator = false, submenu = false;
  int32_t parent = 0;
  std::vector<int32_t> children;
  std::function<void()> click;
};

class Entries {
 public:
  Entries() { entries_[0].submenu = true; }

  // A new entry under parent: its number, or -1 when parent does not exist.
  int32_t Add(int32_t parent, std::string label, bool separator);
  // Calls f on the entry (never the root); whether it exists and f says it changed.
  template <typename F>
  bool Edit(int32_t id, F f) {
    auto it = entries_.find(id);
    if (it == entries_.end() || id == 0) return false;
    return f(it->second);
  }
  // Removes the entry with everything under it; whether it existed.
  bool Remove(int32_t id);
  // Whether the entry exists, and its click when it and every entry above it are on show and
  // enabled (empty otherwise).
  std::pair<bool, std::function<void()>> Clickable(int32_t id) const;

  const Entry* Find(int32_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const Entry& At(int32_t id) const { return entries_.at(id); }

 private:
  std::map<int32_t, Entry> entries_;
  int32_t next_ = 1;
};

}  // namespace yeld::tray
