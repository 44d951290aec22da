// The diagnosis of folders whose labels could not be written (access denied), and their
// dismissal. The window's summary counts the same conflicts.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "gui/conflicts.h"
#include "i18n/localizer.h"
#include "gui/health_replies.h"
#include "shellint/labels/labels.h"

namespace yeld::gui {

// Whether the folder path names the recorded folder: by name, else by identity.
bool sameDirectoryTarget(const lifecycle::Service& s, const std::string& folder,
                         const shellint::labels::Directory& record);
// Whether the folder still carries the system's mark (or that cannot be ruled out), and where it
// was found.
std::pair<bool, std::string> directoryHasOwnedLabels(const lifecycle::Service& s,
                                                     const shellint::labels::EmblemStore& store,
                                                     const shellint::labels::Directory& record);
// The tracked files and folders directly inside the recorded folder, by name.
std::vector<AffectedItem> itemsInDirectory(const lifecycle::Service& s,
                                           const std::vector<ledger::Item>& items,
                                           const shellint::labels::Directory& record);

// The folders with a permission failure, sorted by folder. Without details only their errors
// and counts are filled in (for counting them).
Result<std::vector<PermissionConflict>> DiagnosePermissions(
    const lifecycle::Service& s, const shellint::labels::EmblemStore& store, bool details);
// Stops tracking the items directly inside the folder and drops its record; the result as far
// as it got beside a failure.
// Its refusals are worded by texts.
std::pair<DismissResult, Error> DismissPermissionConflict(
    const lifecycle::Service& s, const shellint::labels::EmblemStore& store,
    const std::string& folder, const i18n::Localizer& texts);

}  // namespace yeld::gui
