/*
 * Groups check results by category, rates each group by its worst check and words the outcome for
 * the terminal. A check's name drives both CategoryOf and FixFor: fixed tables come first, then
 * the host test in Diagnostics. Summary prints one block per group from GroupChecks, while Verbose
 * walks the check list directly. The worst status is found with rank and turned back into a word
 * by statusOf, so the two must agree on their numbers.
 */
#include "doctor/summary.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "doctor/platform.h"
#include "i18n/format.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"
#include "unicode/width.h"

namespace yeld::doctor {
namespace {

// GroupChecks walks this list, not its map, so checks under a key that categoryTable uses but this
// list lacks would drop out of the summary. "other" must stay, as CategoryOf falls back on it.
constexpr std::array<std::string_view, 11> kOrder = {
    "install", "background", "agents", "menu", "data", "hooks",
    "watch", "docker", "podman", "nerdctl", "other"};

const std::map<std::string_view, std::string_view>& categoryTable() {
  static const std::map<std::string_view, std::string_view> table = {
      {"path", "install"}, {"yeldd", "install"}, {"gui", "install"},
      {"registry-transactions", "install"}, {"start-menu", "install"}, {"desktop", "install"},
      {"tray-icon", "install"}, {"taskbar", "install"}, {"update", "install"},
      {"runner", "background"}, {"tray-startup", "background"},
      {"mcp", "agents"}, {"skill", "agents"}, {"agents", "agents"},
      {"codex-windows-shell", "agents"},
      {"context-menu", "menu"}, {"explorer", "menu"},
      {"data", "data"}, {"store", "data"}, {"config", "data"}, {"trust", "data"},
      {"project-rules", "data"}, {"registration-identities", "data"},
      {"graveyard-recovery", "data"},
      {"hook-log", "hooks"}, {"hook-queue", "hooks"}, {"slow-git", "hooks"},
      {"watch", "watch"},
      {"docker", "docker"}, {"docker-targets", "docker"}, {"docker-volume-recovery", "docker"},
      {"podman", "podman"}, {"podman-targets", "podman"},
      {"nerdctl", "nerdctl"}, {"nerdctl-targets", "nerdctl"},
  };
  return table;
}

// The values are message keys that FixFor translates; those in fixCommands are shown as they
// stand.
const std::map<std::string_view, std::string_view>& fixMessages() {
  static const std::map<std::string_view, std::string_view> table = {
      {"path", "cli.doctor.fix.path"},
      {"yeldd", "cli.doctor.fix.yeldd"},
      {"gui", "cli.doctor.fix.gui"},
  };
  return table;
}

const std::map<std::string_view, std::string_view>& fixCommands() {
  static const std::map<std::string_view, std::string_view> table = {
      {"runner", "yeld daemon enable"},
      {"start-menu", "yeld init"},
      {"desktop", "yeld init"},
      {"context-menu", "yeld init --context-menu --yes"},
      {"config", "yeld config"},
      {"graveyard-recovery", "yeld graveyard"},
      {"project-rules", "yeld trust"},
      {"watch", "yeld watch --list"},
      {"docker-targets", "yeld docker list"},
      {"podman-targets", "yeld podman list"},
      {"nerdctl-targets", "yeld nerdctl list"},
      {"codex-windows-shell", "yeld init -g --agent codex --guard-rm"},
  };
  return table;
}

constexpr std::string_view kGuardSuffix = "-guard-rm";

// The name without "-guard-rm" when it is longer than the suffix and ends with it.
std::string_view withoutGuard(std::string_view name, bool* guard) {
  // The strict size test keeps a bare "-guard-rm" whole instead of leaving an empty host.
  // "codex-guard-rm" has 14 bytes and the suffix 9, so the first 5 remain: "codex". The result is
  // a view into name and lives no longer than its text.
  if (name.size() > kGuardSuffix.size() && name.ends_with(kGuardSuffix)) {
    if (guard) *guard = true;
    return name.substr(0, name.size() - kGuardSuffix.size());
  }
  if (guard) *guard = false;
  return name;
}

// Higher is worse, so std::max finds the status of a group. An unknown word ranks 0 and cannot
// outweigh a known one; statusOf shows 0 as kInfo.
int rank(std::string_view status) {
  if (status == kFail) return 4;
  if (status == kWarn) return 3;
  if (status == kPass) return 2;
  if (status == kInfo) return 1;
  return 0;
}

std::string_view statusOf(int r) {
  switch (r) {
    case 4: return kFail;
    case 3: return kWarn;
    case 2: return kPass;
    default: return kInfo;
  }
}

bool isProblem(const Check& c) { return c.Status == kWarn || c.Status == kFail; }

// The length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
size_t sequenceLength(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  // Bytes from 0xF8 up fail the first test and end here as one stray byte.
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A detail as a terminal shows it: each line escaped, so that no path or message read from
// outside can move the cursor or recolour the terminal; the line breaks between them stay.
std::string shown(std::string_view detail) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = detail.find('\n', start);
    // Without a further break end is npos, and the rest of the text is taken. After a trailing
    // break that rest is empty, so "a\n" keeps its break.
    textutil::AppendEscaped(out, detail.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<const Check*> Category::Problems() const {
  std::vector<const Check*> out;
  for (const Check* c : Checks) {
    if (isProblem(*c)) out.push_back(c);
  }
  // Summary shows only the front element, so this order decides which finding the user reads. A
  // plain std::sort could swap findings of equal status.
  std::stable_sort(out.begin(), out.end(), [](const Check* a, const Check* b) {
    return a->Status == kFail && b->Status != kFail;
  });
  return out;
}

std::string CategoryOf(const Diagnostics& d, std::string_view name) {
  const auto& table = categoryTable();
  if (auto it = table.find(name); it != table.end()) return std::string(it->second);
  // A host's plain check and its guard check land in the same category. Calling an empty
  // std::function would throw, hence the test before the call.
  std::string_view host = withoutGuard(name, nullptr);
  if (d.isHost && d.isHost(host)) return "agents";
  return "other";
}

std::vector<Category> GroupChecks(const Diagnostics& d, const std::vector<Check>& checks) {
  std::map<std::string, std::vector<const Check*>> by;
  // The pointers refer to elements of checks, so that vector must outlive the returned categories
  // and not be resized meanwhile.
  for (const Check& c : checks) by[CategoryOf(d, c.Name)].push_back(&c);
  std::vector<Category> out;
  for (std::string_view key : kOrder) {
    auto it = by.find(std::string(key));
    if (it == by.end()) continue;
    Category cat;
    cat.Key = std::string(key);
    cat.Checks = it->second;
    int best = 0;
    for (const Check* c : cat.Checks) best = std::max(best, rank(c->Status));
    cat.Status = std::string(statusOf(best));
    out.push_back(std::move(cat));
  }
  return out;
}

std::string Headline(const Diagnostics& d, const std::vector<Check>& checks) {
  const int64_t total = static_cast<int64_t>(checks.size());
  int64_t problems = 0;
  for (const Check& c : checks) problems += isProblem(c) ? 1 : 0;
  const i18n::Fields fields{{"Checks", total}, {"Problems", problems}};
  if (problems == 0) return d.loc.Text("cli.doctor.summary.ok", fields);
  if (problems == 1) return d.loc.Text("cli.doctor.summary.problems.one", fields);
  return d.loc.Text("cli.doctor.summary.problems.other", fields);
}

std::string Reason(int width, std::string_view detail) {
  size_t cut = detail.size();
  // The earliest separator wins: a semicolon, its full-width form or a line break. A missing one
  // yields npos, which std::min ignores. "disk full; free space" becomes "disk full".
  for (std::string_view sep : {";", "\xEF\xBC\x9B", "\r", "\n"}) {
    cut = std::min(cut, detail.find(sep));
  }
  std::string_view text = detail.substr(0, cut);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (unicode::DisplayWidth(text) <= width) return std::string(text);
  int sum = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    sum += unicode::DisplayWidth(text.substr(at, n));
    // Stopping at equality leaves one column for the ellipsis. With width 5, "abcdefg" reaches 5
    // at "e", which is dropped, and "abcd" plus the ellipsis fills the five columns.
    if (sum >= width) break;
    at += n;
  }
  return fmt::format("{}\xE2\x80\xA6", text.substr(0, at));
}

std::string FixFor(const Diagnostics& d, std::string_view name) {
  // The first match wins, so a fixed entry takes precedence over the host rule. If "codex" is a
  // host, "codex-guard-rm" gives "yeld init -g --agent codex --guard-rm". A name that matches
  // nothing gives an empty string, and Summary then leaves out the fix line.
  if (auto it = fixMessages().find(name); it != fixMessages().end()) return d.loc.Text(it->second);
  if (auto it = fixCommands().find(name); it != fixCommands().end()) return std::string(it->second);
  if (name == "tray-startup") return StartupFix();
  bool guard = false;
  std::string_view host = withoutGuard(name, &guard);
  if (d.isHost && d.isHost(host)) {
    return fmt::format("yeld init -g --agent {}{}", host, guard ? " --guard-rm" : "");
  }
  return {};
}

std::string Lifespan(const i18n::Localizer& loc) {
  return i18n::Sprintf(loc.Text("cli.doctor.lifespan.one"), 1);
}

std::string StatusCell(const Diagnostics& d, std::string_view status) {
  return texttable::PadWide(d.loc.Label(status), 4, true);
}

std::string OverallClass(const std::vector<Check>& checks) {
  // Starting at 0 makes an empty list come out as "info".
  int best = 0;
  for (const Check& c : checks) best = std::max(best, rank(c.Status));
  return lower(statusOf(best));
}

std::string Summary(const Diagnostics& d, const std::vector<Check>& checks,
                    const std::string& report_path, const std::string& no_report_reason) {
  std::string out = Headline(d, checks);
  out += "\n\n";
  for (const Category& cat : GroupChecks(d, checks)) {
    const std::vector<const Check*> problems = cat.Problems();
    std::string label = d.loc.Text("cli.doctor.category." + cat.Key);
    if (problems.size() > 1) {
      label = d.loc.Text("cli.doctor.summary.category_count",
                         {{"Name", label}, {"Count", static_cast<int64_t>(problems.size())}});
    }
    out += fmt::format("{}  {}\n", StatusCell(d, cat.Status), label);
    if (problems.empty()) continue;
    const Check& first = *problems.front();
    // Seven spaces of indent, the name, ": " and the reason fill 100 columns: a 6-column name
    // leaves 85, and 7 + 6 + 2 + 85 = 100. Names wider than 71 columns still leave 20 for the
    // reason, so that line may run longer.
    const int width = std::max(20, 91 - unicode::DisplayWidth(first.Name));
    // The detail is escaped before it is cut, so Reason measures the text that is printed.
    out += fmt::format("       {}: {}\n", shown(first.Name), Reason(width, shown(first.Detail)));
    if (std::string fix = FixFor(d, first.Name); !fix.empty()) {
      out += fmt::format("         {}\n", d.loc.Text("cli.doctor.summary.fix", {{"Fix", fix}}));
    }
  }
  out += "\n";
  if (!report_path.empty()) {
    const std::string lifespan = Lifespan(d.loc);
    out += d.loc.Text("cli.doctor.summary.report", {{"Lifespan", lifespan}, {"Path", report_path}});
    out += "\n";
    out += d.loc.Text("cli.doctor.summary.report_commands");
    out += "\n";
  } else {
    out += d.loc.Text("cli.doctor.summary.no_report", {{"Reason", no_report_reason}});
    out += "\n";
    out += d.loc.Text("cli.doctor.summary.no_report_commands");
    out += "\n";
  }
  return out;
}

std::string Verbose(const Diagnostics& d, const std::vector<Check>& checks) {
  std::string out;
  for (const Check& c : checks) {
    std::string name = c.Name;
    // "watch" gets seven spaces; a name of 12 bytes or more gets none and pushes its detail to the
    // right.
    if (name.size() < 12) name.append(12 - name.size(), ' ');
    out += fmt::format("{} {} {}\n", StatusCell(d, c.Status), shown(name), shown(c.Detail));
    if (!c.capabilityText.empty()) out += fmt::format("  {}\n", c.capabilityText);
  }
  return out;
}

}  // namespace yeld::doctor
