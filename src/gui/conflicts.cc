#include "gui/conflicts.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "core/fileio/fileio.h"
#include "pathutil/native.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace labels = shellint::labels;

namespace {

constexpr size_t kMaxLogLine = 1 << 20;
// The log is rotated at 512 KiB; this only bounds what a stray file there can cost.
constexpr int64_t kMaxLog = int64_t{64} << 20;
constexpr std::string_view kLogPrefix = "Explorer labels: ";

}  // namespace

LogEvidence scanExplorerPermissionLog(const std::string& log_path,
                                      const std::map<std::string, labels::Directory>& records) {
  LogEvidence out;
  std::set<std::string, std::less<>> folders;
  for (const auto& [key, record] : records) {
    if (!record.path.empty()) folders.insert(record.path);
  }
  if (folders.empty()) return out;
  // Nothing in the data directory follows a link; the read itself never waits on a FIFO.
  std::error_code ec;
  if (std::filesystem::symlink_status(pathutil::NativePath(log_path), ec).type() !=
      std::filesystem::file_type::regular) {
    return out;
  }
  auto text = fileio::ReadSharedIfPresent(log_path, kMaxLog);
  if (!text || !*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() > kMaxLogLine) break;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const size_t at = line.find(kLogPrefix); at != std::string_view::npos) line.remove_prefix(at + kLogPrefix.size());
    // A folder's name may itself hold ": ", so every one that ends a recorded folder counts; each
    // is one lookup rather than a comparison with every folder.
    for (size_t sep = line.find(": "); sep != std::string_view::npos; sep = line.find(": ", sep + 1)) {
      if (sep + 2 >= line.size()) break;
      const auto folder = folders.find(line.substr(0, sep));
      if (folder == folders.end()) continue;
      out.count[*folder]++;
      out.last[*folder] = std::string(line.substr(sep + 2));
    }
  }
  return out;
}

Result<std::vector<LabelConflict>> LabelConflicts(const std::string& data_dir) {
  auto records = labels::loadDirectories(pathutil::Join({data_dir, labels::kRecordFile}));
  if (!records) return Fail(records.error());
  std::vector<LabelConflict> out;
  if (records->empty()) return out;
  const LogEvidence log = scanExplorerPermissionLog(pathutil::Join({data_dir, "explorer.log"}), *records);
  for (const auto& [key, record] : *records) {
    if (!record.permissionError.empty()) {
      out.push_back({record, record.permissionError, std::max<int64_t>(record.failureCount, 1)});
      continue;
    }
    const auto n = log.count.find(record.path);
    if (n == log.count.end() || n->second == 0) continue;
    const std::string& last = log.last.at(record.path);
    if (!labels::isPermissionErrorText(last)) continue;
    out.push_back({record, last, n->second});
  }
  return out;
}

}  // namespace yeld::gui
