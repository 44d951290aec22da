// The pure parts of automatic registration: regenerable names, lifespan texts and the cleaning
// of the names it gives files and folders.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/ledger/records.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"
#include "registration/engine.h"

namespace yeld::registration {

namespace {

// Compared with a lowercased name, so entries must be lowercase to match. The size must equal the
// number of entries: a larger one would leave empty strings at the end of the table.
constexpr std::array<std::string_view, 36> kRegenerableNames = {
    "node_modules", "bower_components", ".pnpm-store",  ".venv",         "venv",
    "dist",         "build",            "out",          "target",        "bin",
    "obj",          ".output",          ".next",        ".nuxt",         ".svelte-kit",
    ".turbo",       ".angular",         ".docusaurus",  "storybook-static", ".cache",
    ".parcel-cache", ".vite",           ".tanstack",    ".eslintcache",  "coverage",
    ".nyc_output",  "htmlcov",          ".gradle",      ".dart_tool",    ".tox",
    ".nox",         ".hypothesis",      "__pycache__",  ".pytest_cache", ".mypy_cache",
    ".ruff_cache"};
// Matched against the end of the lowercased name, so "app.tsbuildinfo" and "module.PYC" both
// count.
constexpr std::array<std::string_view, 2> kRegenerableEndings = {".tsbuildinfo", ".pyc"};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Spelled out as ranges so the locale has no say; the bytes of a non-ASCII UTF-8 character fail
// every range.
bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every run of characters outside the kept set becomes one `with`; whether any run was replaced.
std::pair<std::string, bool> ReplaceRuns(std::string_view text, std::string_view keep, char with) {
  // The flag tells apart texts that clean to the same result: keeping "_-" and replacing with '_',
  // "a_b" gives "a_b" and false, while "a:b" gives "a_b" and true. SessionStem depends on that
  // difference.
  std::string out;
  bool replaced = false;
  bool in_run = false;
  for (char c : text) {
    if (AsciiAlnum(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(with);
      in_run = replaced = true;
    }
  }
  return {out, replaced};
}

// The components of a relative path, split at either separator.
std::vector<std::string_view> Components(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs one step past the last character so that the final component is added too. Empty
  // components are dropped, so "a//b" gives "a" and "b". The views point into `rel`, whose text
  // must outlive them.
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || pathutil::IsSeparator(rel[i]) || rel[i] == '/') {
      if (i > start) parts.push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// Judges the last component by name alone and never looks at the disk, so a plain file called
// "build" counts as well. Folders above it are not considered; NeverAutomatic walks those.
bool Regenerable(std::string_view path) {
  const std::string last = Lower(pathutil::Base(path));
  if (std::find(kRegenerableNames.begin(), kRegenerableNames.end(), last) !=
      kRegenerableNames.end()) {
    return true;
  }
  return std::any_of(kRegenerableEndings.begin(), kRegenerableEndings.end(),
                     [&](std::string_view end) { return last.ends_with(end); });
}

// Returns the shallowest regenerable path below the root, or "" when there is none, when the path
// is the root, or when it lies outside. For root "/p" and "/p/web/node_modules/left-pad" it tries
// "/p/web", then returns "/p/web/node_modules".
std::string NeverAutomatic(std::string_view root, std::string_view path) {
  const std::string base = pathutil::Clean(root);
  const std::string full = pathutil::Clean(path);
  // Components of the root are compared as the platform compares names.
  if (ledger::ProjectKey(full) == ledger::ProjectKey(base)) return "";
  // The root's length without a trailing separator; the path must go on with one there.
  size_t cut = base.size();
  // For the root "/" this leaves cut at 0, so the separator looked for below is the path's own
  // leading slash.
  if (cut > 0 && pathutil::IsSeparator(base[cut - 1])) --cut;
  // The length test comes first because it keeps full[cut] in range. The separator test rejects
  // siblings: with root "/p", the path "/px/dist" has 'x' at index 2.
  if (full.size() <= cut + 1 || !pathutil::IsSeparator(full[cut]) ||
      ledger::ProjectKey(full.substr(0, cut)) != ledger::ProjectKey(base)) {
    return "";
  }
  std::string joined = full.substr(0, cut);
  if (joined.empty()) joined = base;
  for (std::string_view part : Components(std::string_view(full).substr(cut + 1))) {
    if (part == ".") continue;
    if (part == "..") return "";
    joined = pathutil::Join({joined, part});
    // Regenerable lowercases only its own copy, so the returned path keeps the spelling it was
    // given, such as "/p/Build".
    if (Regenerable(joined)) return joined;
  }
  return "";
}

// Tries units from largest to smallest and takes the first that divides exactly: 36 hours is no
// whole number of weeks or days, so it becomes "36h". Zero divides by the week and gives "0w".
// What no unit divides is written in seconds, with fractions cut off: 1500 ms gives "1s".
std::string FormatLifespan(Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Unit {
    Duration size;
    char letter;
  };
  const Unit units[] = {{hours(24 * 7), 'w'}, {hours(24), 'd'}, {hours(1), 'h'}, {minutes(1), 'm'}};
  for (const Unit& u : units) {
    if (d % u.size == Duration::zero()) return fmt::format("{}{}", d / u.size, u.letter);
  }
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Yields one path component that is never empty and neither starts nor ends with a dot or dash.
// Underscores are not trimmed, so "-._-" becomes "_"; inner dots stay, so "x/../../y" becomes
// "x-..-..-y".
std::string CleanTempName(std::string_view name) {
  std::string out = ReplaceRuns(name, "._-", '-').first;
  const size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "tmp";
  const size_t last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

// The first 12 hex digits stand for the project's key, so equal session names in different
// projects get different stems. Safe sessions of up to 64 bytes follow as they are.
std::string SessionStem(std::string_view project, std::string_view session) {
  constexpr size_t kMaxKept = 64;
  const std::string key = hashing::Sha256Hex(ledger::ProjectKey(project)).substr(0, 12);
  auto [cleaned, replaced] = ReplaceRuns(session, "_-", '_');
  if (!replaced && cleaned.size() <= kMaxKept) return key + "-" + cleaned;
  // '.' is never part of a cleaned session, so a digested stem cannot equal a plain one.
  cleaned.resize(std::min(cleaned.size(), kMaxKept));
  // The digest covers the raw session, not the cleaned and shortened one, so long sessions that
  // share their first 64 bytes still differ. The longest stem is 12 + 1 + 64 + 1 + 16 = 94
  // characters.
  return key + "-" + cleaned + "." + hashing::Sha256Hex(session).substr(0, 16);
}

std::string SnapshotPath(std::string_view data_dir, std::string_view project,
                         std::string_view session) {
  return pathutil::Join({data_dir, "sessions", SessionStem(project, session) + ".json"});
}

}  // namespace yeld::registration
