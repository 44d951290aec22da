// How the doctor's findings are grouped and told: the fixed categories and their order, the
// headline, a detail cut to one line, the suggested fix of a finding, the default summary and the
// verbose listing. The HTML report shares the grouping, the headline and the fixes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.h"
#include "i18n/localizer.h"

namespace yeld::doctor {

// What every check and every output form is made with.
struct Diagnostics {
  i18n::Localizer loc;
  // Set under --json: host texts of the inspections stay English.
  bool json = false;
  // Whether a name is a host of the host table.
  std::function<bool(std::string_view)> isHost;
};

struct Category {
  std::string Key;
  std::string Status;
  std::vector<const Check*> Checks;

  // The checks with WARN or FAIL, every FAIL first, sequence order within each.
  std::vector<const Check*> Problems() const;
};

std::string CategoryOf(const Diagnostics& d, std::string_view name);
// The non-empty categories in the fixed order.
std::vector<Category> GroupChecks(const Diagnostics& d, const std::vector<Check>& checks);
std::string Headline(const Diagnostics& d, const std::vector<Check>& checks);
// The detail's first clause, at most width display columns (an ellipsis ending a cut one).
std::string Reason(int width, std::string_view detail);
// The suggested fix of a check by its name, or empty.
std::string FixFor(const Diagnostics& d, std::string_view name);
// The status word as shown: the localizer's label padded to four display columns.
std::string StatusCell(const Diagnostics& d, std::string_view status);
// "1 day": how long a report is kept.
std::string Lifespan(const i18n::Localizer& loc);
// "fail", "warn", "pass" or "info" for the whole list.
std::string OverallClass(const std::vector<Check>& checks);

// The default output; exactly one of report_path and no_report_reason is empty.
std::string Summary(const Diagnostics& d, const std::vector<Check>& checks,
                    const std::string& report_path, const std::string& no_report_reason);
// One line per check ("%-4s %-12s %s"), with the capability text under a host's.
std::string Verbose(const Diagnostics& d, const std::vector<Check>& checks);

}  // namespace yeld::doctor
