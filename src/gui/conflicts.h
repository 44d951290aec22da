// Folders whose labels could not be written because access was denied, from the label
// synchroniser's record (explorer.json) and its log (explorer.log). The window's recovery view
// and summary and the daemon's tray and notifications count the same conflicts from here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "errors/error.h"
#include "shellint/labels/labels.h"

namespace yeld::gui {

// How often explorer.log named each recorded folder, and the rest of its last line.
struct LogEvidence {
  std::map<std::string, int64_t> count;
  std::map<std::string, std::string> last;
};
// A missing or unreadable log, or anything but a regular file, gives no evidence; a line longer
// than 1 MiB ends the scan with what was counted before it.
LogEvidence scanExplorerPermissionLog(const std::string& log_path,
                                      const std::map<std::string, shellint::labels::Directory>& records);

struct LabelConflict {
  shellint::labels::Directory record;
  std::string error;      // the access-denied message
  int64_t failures = 1;   // at least 1
};
// The recorded folders with a permission failure, in the record's order: the record's own
// error, else the log's last line for the folder when it reads as access denied. No record
// file, or an empty one, gives none; an unreadable one is the error.
Result<std::vector<LabelConflict>> LabelConflicts(const std::string& data_dir);

}  // namespace yeld::gui
