// The rules files of every project the ledger knows, with their trust state and text, and the
// user's trust of the exact text shown.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/fs/fs.h"
#include "gui/api.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace {

// The sorted order matters to ruleFiles(): of two roots that are one folder, the first in this
// order is the one listed. Records without a project add an empty root, dropped at the end.
std::vector<std::string> projectRoots(const ledger::State& state) {
  std::vector<std::string> roots;
  for (const auto& [key, unused] : state.Projects) roots.push_back(key);
  for (const auto& p : state.Proposals) roots.push_back(p.Project);
  for (const auto& i : state.Items) roots.push_back(i.Project);
  for (const auto& b : state.Burials) roots.push_back(b.Project);
  for (const auto& w : state.Watches) roots.push_back(w.Project);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::erase(roots, std::string());
  return roots;
}

RuleFile ruleFile(const rules::FileState& state) {
  return RuleFile{state.Path, state.Status, state.SHA256, state.Warning, state.Content()};
}

}  // namespace

// Takes no lock itself; Rules() holds mu_ around it.
Result<RuleList> API::ruleFiles() const {
  auto state = deps_.Service->Store.Inspect();
  if (!state) return Fail(state.error());
  RuleList list;
  std::set<std::string> listed;
  std::set<std::string> folders;
  for (const std::string& root : projectRoots(*state)) {
    rules::Checked checked = deps_.Engine->Trust.Check(pathutil::Join({root, ".yeldrules"}));
    // One rules file that cannot be checked fails the whole list, rather than leaving a gap in it.
    if (checked.err) return Fail(checked.err);
    if (checked.State.Status == "absent" || listed.count(checked.State.Path) > 0) continue;
    // Two spellings can lead to one folder, so it is also compared by identity: once 5:42 is in
    // the set, a second root giving 5:42 is skipped. A folder that is not found has no identity
    // and is listed by path alone; other errors end the whole listing.
    auto folder = deps_.Service->FS->IdentifyFollowing(root);
    if (folder) {
      if (!folders.insert(fmt::format("{}:{}", folder->Serial, folder->FileID)).second) continue;
    } else if (!Is(folder.error(), fs::ErrNotFound)) {
      return Fail(folder.error());
    }
    listed.insert(checked.State.Path);
    list.Rules.push_back(ruleFile(checked.State));
  }
  return list;
}

Result<RuleList> API::Rules() {
  std::lock_guard lock(mu_);
  return ruleFiles();
}

Result<RuleFile> API::Trust(const std::string& path, const std::string& sha256) {
  std::lock_guard lock(mu_);
  // The hash names the text the user saw, so trust without one is refused before the store is
  // asked.
  if (sha256.empty()) {
    return Fail(Error("review the rules and provide their sha256 before trusting"));
  }
  rules::Checked trusted = deps_.Engine->Trust.Trust(path, sha256);
  if (trusted.err) return Fail(trusted.err);
  return ruleFile(trusted.State);
}

Result<Receipt> API::Untrust(const std::string& path) {
  std::lock_guard lock(mu_);
  auto changed = deps_.Engine->Trust.Untrust(path);
  if (!changed) return Fail(changed.error());
  return Receipt{"untrust", path, *changed};
}

}  // namespace yeld::gui
