// The walk of a folder about to be buried, or of a folder's grave: by handle, pinned to the
// identities met on the way, never leaving the volume, every directory entered once.
#include <set>
#include <string>
#include <vector>

#include "core/guard/dialect.h"
#include "core/lifecycle/graves/internal.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr std::size_t kChunk = 32;

struct burialDirectory {
  std::string path;
  fs::Identity id;
};

bool persistentID(const std::string& file_id) {
  return !file_id.empty() && file_id.find_first_not_of('0') != std::string::npos;
}

// A listed name below a cleaned folder path: what joining them would give, without cleaning the
// whole path again for every entry (a listed name holds no separator and is never "." or "..").
std::string childPath(const std::string& folder, const std::string& name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder.empty() || !pathutil::IsSeparator(folder.back())) out += pathutil::Separator();
  out += name;
  return out;
}

}  // namespace

Error eachBurialEntry(fs::OpenDirectory& dir,
                      const std::function<Error(const std::string& name)>& fn) {
  for (;;) {
    std::vector<std::string> names;
    Error read = dir.ReadNames(kChunk, names);
    for (const auto& name : names) {
      if (Error err = fn(name)) return err;
    }
    if (read) return read;
    if (names.empty()) return Error();
  }
}

Error walkBurialTree(const Service& s, const Context& ctx, const std::string& root,
                     fs::DirectoryChanges* watch, uint64_t budget,
                     const std::function<void(const fs::Identity&)>& visit,
                     const fs::Identity& rootID, walkTally* tally) {
  if (tally) *tally = walkTally{};
  std::vector<burialDirectory> stack{{root, rootID}};
  std::set<std::string> met{rootID.FileID};
  while (!stack.empty()) {
    burialDirectory folder = std::move(stack.back());
    stack.pop_back();
    if (Error err = ctx.Err()) return err;
    if (watch) {
      if (Error err = watch->WatchDirectory(folder.path)) return err;
    }
    auto dir = s.FS->OpenBurialDirectory(folder.path, folder.id);
    if (!dir) {
      return Errorf("inspect burial directory {}: {}", shownPath(folder.path),
                    dir.error().Message());
    }
    Error walked = eachBurialEntry(**dir, [&](const std::string& name) -> Error {
      if (Error err = ctx.Err()) return err;
      if (budget == 0) return errInspectOutsideLock;
      if (budget != kUnlimited) --budget;
      std::string entry = childPath(folder.path, name);
      auto info = s.FS->BurialEntry(**dir, entry, rootID);
      if (!info) {
        return Errorf("inspect burial descendant {}: {}", shownPath(entry),
                      info.error().Message());
      }
      if (info->Identity.Serial != rootID.Serial) {
        return Errorf("burial descendant is on another device: {}", shownPath(entry));
      }
      if (tally) {
        if (!persistentID(info->Identity.FileID)) tally->weak = true;
        if (guard::dialect::IsGitName(name)) tally->git = true;
        if (tally->bytes && info->Bytes) {
          *tally->bytes += *info->Bytes;
        } else {
          tally->bytes.reset();
        }
      }
      if (info->Descend) {
        if (!met.insert(info->Identity.FileID).second) {
          return Errorf("directory occurs twice under {}", root);
        }
        stack.push_back({entry, info->Identity});
      }
      visit(info->Identity);
      return Error();
    });
    Error closed = (*dir)->Close();
    if (walked) return walked;
    if (closed) return closed;
  }
  return Error();
}

Error scanInventory(const Service& s, lifespanSnapshot& snapshot, const fs::Identity& root) {
  auto watch = s.FS->NewDirectoryChanges(snapshot.real);
  if (!watch) return watch.error();
  snapshot.changes = std::move(*watch);
  snapshot.inventory.emplace();
  Inventory& inventory = *snapshot.inventory;
  walkTally tally;
  Error err = walkBurialTree(
      s, storeContext(s), snapshot.real, snapshot.changes.get(), kUnlimited,
      [&](const fs::Identity& id) { inventory.insert(id.FileID); }, root, &tally);
  snapshot.weak = tally.weak;
  snapshot.git = tally.git;
  snapshot.bytes = tally.bytes;
  return err;
}

}  // namespace yeld::lifecycle::internal
