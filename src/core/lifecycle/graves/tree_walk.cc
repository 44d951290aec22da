// The walk of a folder about to be buried, or of a folder's grave: by handle, pinned to the
// identities met on the way, never leaving the volume, every directory entered once.
//
// An unbounded walk looks at folders ahead of itself on a few threads: each look lists one folder
// and identifies its entries, which are independent of every other folder's. The walk itself
// still takes the looks in its own order and meets their entries, and their errors, exactly as a
// walk on one thread would. So the file system's OpenBurialDirectory, BurialEntry and the watch's
// WatchDirectory are called from several threads at once, each open directory by one at a time.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/fs/parallel.h"
#include "core/guard/dialect.h"
#include "core/ledger/records.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/sizes_platform.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr std::size_t kChunk = 32;
// Helper threads of an unbounded walk, and how many folders' looks they may hold that the walk
// has not taken yet.
constexpr unsigned kMaxHelpers = 8;
constexpr std::size_t kLookAhead = 64;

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

// One folder as the walk meets it: what it holds, each entry identified (or the error of
// identifying it), and what ended the listing.
struct folderLook {
  Error opened;  // the folder was not watched or not opened as the expected directory
  std::vector<std::string> names;
  std::vector<Result<fs::BurialEntryInfo>> entries;
  Error read;
  Error closed;
};

// Opens `folder` as the directory the walk expects and, with a watch, watches it before anything
// lists it, so that the watch sees every change after the listing.
Result<std::unique_ptr<fs::OpenDirectory>> openWatched(const Service& s,
                                                       fs::DirectoryChanges* watch,
                                                       const burialDirectory& folder) {
  auto dir = s.FS->OpenBurialDirectory(folder.path, folder.id);
  if (!dir) {
    return Fail(Errorf("inspect burial directory {}: {}", shownPath(folder.path),
                       dir.error().Message()));
  }
  if (watch) {
    if (Error err = watch->WatchDirectory(**dir)) {
      (void)(*dir)->Close();
      return Fail(err);
    }
  }
  return dir;
}

folderLook lookAtFolder(const Service& s, fs::DirectoryChanges* watch,
                        const burialDirectory& folder, const fs::Identity& rootID) {
  folderLook look;
  auto dir = openWatched(s, watch, folder);
  if (!dir) {
    look.opened = dir.error();
    return look;
  }
  for (;;) {
    const std::size_t before = look.names.size();
    look.read = (*dir)->ReadNames(kChunk, look.names);
    if (look.read || look.names.size() == before) break;
  }
  look.entries.reserve(look.names.size());
  for (const auto& name : look.names) {
    look.entries.push_back(s.FS->BurialEntry(**dir, childPath(folder.path, name), rootID));
  }
  look.closed = (*dir)->Close();
  return look;
}

using folderLookAhead = fs::LookAhead<burialDirectory, folderLook>;

// The walk of a bounded budget: it stops at the entry that exhausts it, so it looks at no entry
// beyond that one.
Error walkBounded(const Service& s, const Context& ctx, const std::string& root,
                  fs::DirectoryChanges* watch, uint64_t budget,
                  const std::function<void(const fs::Identity&)>& visit,
                  const fs::Identity& rootID, walkTally* tally);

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

namespace {

// What the walk notes of one entry; an error ends the walk.
class entryMeeting {
 public:
  entryMeeting(const std::string& root, const fs::Identity& rootID,
               const std::function<void(const fs::Identity&)>& visit, walkTally* tally)
      : root_(root), rootID_(rootID), visit_(visit), tally_(tally), met_{rootID.FileID} {}

  // Meets the entry `name` of `folder`, identified as `info`; a folder to descend into is added
  // to `descend`.
  Error meet(const std::string& folder, const std::string& name,
             const Result<fs::BurialEntryInfo>& info, std::vector<burialDirectory>& descend) {
    if (!info) {
      return Wrapf(info.error(), "inspect burial descendant {}",
                   shownPath(childPath(folder, name)));
    }
    if (info->Identity.Serial != rootID_.Serial || info->Mount) {
      return Errorf("burial descendant is on another device: {}",
                    shownPath(childPath(folder, name)));
    }
    if (tally_) {
      if (!persistentID(info->Identity.FileID)) tally_->weak = true;
      if (guard::dialect::IsGitName(name)) tally_->git = true;
      if (tally_->bytes && info->Bytes) {
        *tally_->bytes = ledger::SaturatingAdd(*tally_->bytes, *info->Bytes);
      } else {
        tally_->bytes.reset();
      }
    }
    if (info->Descend) {
      if (!met_.insert(info->Identity.FileID).second) {
        return Errorf("directory occurs twice under {}", root_);
      }
      descend.push_back({childPath(folder, name), info->Identity});
    }
    visit_(info->Identity);
    return Error();
  }

 private:
  const std::string& root_;
  const fs::Identity& rootID_;
  const std::function<void(const fs::Identity&)>& visit_;
  walkTally* tally_;
  std::set<std::string> met_;
};

Error walkBounded(const Service& s, const Context& ctx, const std::string& root,
                  fs::DirectoryChanges* watch, uint64_t budget,
                  const std::function<void(const fs::Identity&)>& visit,
                  const fs::Identity& rootID, walkTally* tally) {
  entryMeeting meeting(root, rootID, visit, tally);
  std::vector<burialDirectory> stack{{root, rootID}};
  while (!stack.empty()) {
    burialDirectory folder = std::move(stack.back());
    stack.pop_back();
    if (Error err = ctx.Err()) return err;
    auto dir = openWatched(s, watch, folder);
    if (!dir) return dir.error();
    Error walked = eachBurialEntry(**dir, [&](const std::string& name) -> Error {
      if (Error err = ctx.Err()) return err;
      if (budget == 0) return errInspectOutsideLock;
      --budget;
      return meeting.meet(folder.path, name,
                          s.FS->BurialEntry(**dir, childPath(folder.path, name), rootID), stack);
    });
    Error closed = (*dir)->Close();
    if (walked) return walked;
    if (closed) return closed;
  }
  return Error();
}

}  // namespace

Error walkBurialTree(const Service& s, const Context& ctx, const std::string& root,
                     fs::DirectoryChanges* watch, uint64_t budget,
                     const std::function<void(const fs::Identity&)>& visit,
                     const fs::Identity& rootID, walkTally* tally) {
  if (tally) *tally = walkTally{};
  if (budget != kUnlimited) return walkBounded(s, ctx, root, watch, budget, visit, rootID, tally);
  entryMeeting meeting(root, rootID, visit, tally);
  folderLookAhead ahead(
      [&](const burialDirectory& folder) { return lookAtFolder(s, watch, folder, rootID); },
      kMaxHelpers, kLookAhead);
  auto first = std::make_shared<folderLookAhead::Task>();
  first->in = {root, rootID};
  std::vector<std::shared_ptr<folderLookAhead::Task>> stack{std::move(first)};
  std::vector<burialDirectory> descend;
  while (!stack.empty()) {
    std::shared_ptr<folderLookAhead::Task> pending = std::move(stack.back());
    stack.pop_back();
    if (Error err = ctx.Err()) return err;
    folderLook look = ahead.take(*pending);
    if (look.opened) return look.opened;
    const std::string& path = pending->in.path;
    descend.clear();
    for (std::size_t i = 0; i < look.names.size(); ++i) {
      if (Error err = ctx.Err()) return err;
      if (Error err = meeting.meet(path, look.names[i], look.entries[i], descend)) return err;
    }
    if (look.read) return look.read;
    if (look.closed) return look.closed;
    for (auto& d : descend) {
      auto next = std::make_shared<folderLookAhead::Task>();
      next->in = std::move(d);
      ahead.queue(next);
      stack.push_back(std::move(next));
    }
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
