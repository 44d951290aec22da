// The doctor's full result as one self-contained HTML page in the data directory's "reports"
// folder: no scripts, fonts or images, the style sheet inline, every inserted value escaped for
// its place. The page is tracked with a lifespan of one day, so it is buried like any other file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "doctor/summary.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::doctor {

// "the data directory does not exist yet": the data directory is missing or not a folder.
extern const Error ErrMissingDataDirectory;

struct ReportMeta {
  Time generated{};
  std::string version;
  std::string system;      // "linux/amd64", "windows/amd64"
  std::string executable;  // empty when unknown
  std::string dataDir;     // empty when unknown
};

// Text with &, <, >, " and ' written as character references.
std::string EscapeHTML(std::string_view text);

// "2026-12-29 18:04:05 +01:00": local time and its offset from UTC.
std::string ReportTime(Time t, const Location& zone);

std::string RenderReport(const Diagnostics& d, const std::vector<Check>& checks,
                         const ReportMeta& meta, const Location& zone);

// Creates a new file (mode 0600, never over an existing one) named base + ".html", else
// base + "-2.html" up to "-20"; the path, or "create <first name>: file already exists" when
// every name is taken. A file that cannot be written whole is removed again.
Result<std::string> WriteNewFile(const std::string& folder, const std::string& base,
                                 std::string_view bytes);

// Writes the page into <data>/reports (made 0700 when missing) as doctor-YYYYMMDD-hhmmss.html
// and gives it its lifespan through expire. A page whose lifespan cannot be recorded is removed
// again, and so is a reports folder this call made while it is empty. A data directory that is
// missing or no folder fails with ErrMissingDataDirectory.
Result<std::string> SaveReport(const std::string& data_dir, std::string_view page, Time generated,
                               const Location& zone,
                               const std::function<Error(const std::string& path, Time)>& expire);

}  // namespace yeld::doctor
