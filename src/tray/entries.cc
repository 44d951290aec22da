/*
 * Keeps the tree in one map by number, linked both ways: child lists lead down for removal, parent
 * numbers lead up to decide whether a click counts.
 */
#include "tray/entries.h"

#include <algorithm>

namespace yeld::tray {

int32_t Entries::Add(int32_t parent, std::string label, bool separator) {
  auto p = entries_.find(parent);
  if (p == entries_.end()) return -1;
  const int32_t id = next_++;
  p->second.children.push_back(id);
  p->second.submenu = true;
  Entry& e = entries_[id];
  e.label = std::move(label);
  e.separator = separator;
  e.parent = parent;
  return id;
}

bool Entries::Remove(int32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || id == 0) return false;
  // Unlinked from its parent first, so no child list names an erased entry, on which At would
  // throw.
  std::erase(entries_[it->second.parent].children, id);
  std::vector<int32_t> gone = {id};
  while (!gone.empty()) {
    const int32_t g = gone.back();
    gone.pop_back();
    auto e = entries_.find(g);
    if (e == entries_.end()) continue;
    // The children are queued before the erase destroys their list.
    gone.insert(gone.end(), e->second.children.begin(), e->second.children.end());
    entries_.erase(e);
  }
  return true;
}

std::pair<bool, std::function<void()>> Entries::Clickable(int32_t id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {false, {}};
  // One hidden or disabled ancestor is enough to return true with an empty click.
  for (int32_t at = id; at != 0;) {
    auto e = entries_.find(at);
    if (e == entries_.end() || !e->second.enabled || !e->second.visible || e->second.separator) return {true, {}};
    at = e->second.parent;
  }
  return {true, it->second.click};
}

}  // namespace yeld::tray
