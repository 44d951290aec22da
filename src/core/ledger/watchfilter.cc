/*
 * Normalizes the extension and size filters of watched folders, decides whether a path is skipped,
 * and moves old approvals back to pending. Filters enter through NormalizeWatchFilters, directly
 * or after WatchFilterPatch::Apply has merged a patch, and come out folded, dotted, sorted and
 * without duplicates. The matching functions fold and dot list entries again, so they also work on
 * lists that were not normalized. A size limit of 0 means no limit throughout. Skip functions
 * return the reason as text, and an empty string means the path is not skipped.
 */
#include "core/ledger/watchfilter.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/ledger/text.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "unicode/fold.h"

namespace yeld::ledger {

namespace {

std::string Lower(std::string_view s) { return unicode::Fold(s); }

}  // namespace

// Refuses white space, control characters and the punctuation listed. A dot is allowed, so
// compound extensions such as ".tar.gz" can pass.
bool validExtRune(char32_t r) {
  if (IsSpaceRune(r)) return false;
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
  switch (r) {
    case '"':
    case '\'':
    case '*':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '|':
      return false;
    default:
      return true;
  }
}

// For example " TAR.GZ " is trimmed, given a dot and folded to ".tar.gz". Errors quote the text as
// it was entered.
Result<std::string> NormalizeWatchExt(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Error("extension must not be empty"));
  std::string ext = trimmed.starts_with('.') ? std::string(trimmed) : fmt::format(".{}", trimmed);
  ext = Lower(ext);
  // The limit of 64 counts bytes after folding, leading dot included, so it allows fewer
  // characters outside ASCII.
  if (ext == "." || ext.size() > 64) return Fail(Errorf("invalid extension {}", Quote(text)));
  std::string_view body = std::string_view(ext).substr(1);
  // Refuses empty parts between dots: "..gz", "gz." and "a..b" all fail here.
  if (body.starts_with('.') || body.ends_with('.') || body.find("..") != std::string_view::npos) {
    return Fail(Errorf("invalid extension {}", Quote(text)));
  }
  for (size_t i = 0; i < body.size();) {
    size_t len = 0;
    char32_t r = DecodeRune(body, i, &len);
    if (!validExtRune(r)) return Fail(Errorf("invalid character in extension {}", Quote(text)));
    // Steps by the decoded length, so a character of several bytes is tested once as a whole.
    i += len;
  }
  return ext;
}

Result<std::vector<std::string>> NormalizeWatchExts(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  out.reserve(exts.size());
  for (const std::string& e : exts) {
    auto ext = NormalizeWatchExt(e);
    if (!ext) return Fail(ext.error());
    out.push_back(std::move(*ext));
  }
  // Sorting must come first, because unique removes only neighbouring duplicates: "b", "A", ".a"
  // becomes ".a", ".b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<WatchFilters> NormalizeWatchFilters(const WatchFilters& f) {
  if (f.MinSizeBytes < 0) return Fail(Error("min size must not be negative"));
  if (f.MaxSizeBytes < 0) return Fail(Error("max size must not be negative"));
  // Compared only when both limits are set: min 10 with max 0 is fine, min 10 with max 5 fails,
  // and equal limits pass.
  if (f.MinSizeBytes > 0 && f.MaxSizeBytes > 0 && f.MaxSizeBytes < f.MinSizeBytes) {
    return Fail(
        Errorf("min size ({}) must not exceed max size ({})", f.MinSizeBytes, f.MaxSizeBytes));
  }
  WatchFilters out;
  auto ignore = NormalizeWatchExts(f.IgnoreExts);
  if (!ignore) return Fail(Wrap(ignore.error(), "ignore-ext"));
  auto only = NormalizeWatchExts(f.OnlyExts);
  if (!only) return Fail(Wrap(only.error(), "only-ext"));
  out.IgnoreExts = std::move(*ignore);
  out.OnlyExts = std::move(*only);
  out.MinSizeBytes = f.MinSizeBytes;
  out.MaxSizeBytes = f.MaxSizeBytes;
  return out;
}

// Looks at the patch alone, so it cannot compare a new minimum with a maximum already in force. A
// patch of min 100 passes here, but Apply refuses it if the current max is 50.
Error WatchFilterPatch::Validate() const {
  if (MinSizeBytes && *MinSizeBytes < 0) return Error("min size must not be negative");
  if (MaxSizeBytes && *MaxSizeBytes < 0) return Error("max size must not be negative");
  if (IgnoreExts) {
    if (auto r = NormalizeWatchExts(*IgnoreExts); !r) return Wrap(r.error(), "ignore-ext");
  }
  if (OnlyExts) {
    if (auto r = NormalizeWatchExts(*OnlyExts); !r) return Wrap(r.error(), "only-ext");
  }
  return Error();
}

// A field that is set replaces the old value rather than adding to it, so an empty list or a 0
// clears that filter. The merged result is checked as a whole.
Result<WatchFilters> WatchFilterPatch::Apply(const WatchFilters& current) const {
  WatchFilters next = current;
  if (IgnoreExts) next.IgnoreExts = *IgnoreExts;
  if (OnlyExts) next.OnlyExts = *OnlyExts;
  if (MinSizeBytes) next.MinSizeBytes = *MinSizeBytes;
  if (MaxSizeBytes) next.MaxSizeBytes = *MaxSizeBytes;
  return NormalizeWatchFilters(next);
}

// True if next lets through nothing that current holds back. Extensions are compared as exact
// text, so narrowing only-ext from ".gz" to ".tar.gz" is reported as not tighter; both sides
// should be normalized.
bool WatchFiltersTighterOrEqual(const WatchFilters& current, const WatchFilters& next) {
  auto contains = [](const std::vector<std::string>& list, const std::string& ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  for (const std::string& ext : current.IgnoreExts) {
    if (!contains(next.IgnoreExts, ext)) return false;
  }
  if (!current.OnlyExts.empty()) {
    // An empty only-ext list allows every extension, so dropping the list loosens the filter.
    if (next.OnlyExts.empty()) return false;
    for (const std::string& ext : next.OnlyExts) {
      if (!contains(current.OnlyExts, ext)) return false;
    }
  }
  if (next.MinSizeBytes < current.MinSizeBytes) return false;
  // Going from max 100 to 0 removes the limit and is looser; going from 0 to 100 is tighter.
  if (current.MaxSizeBytes > 0 &&
      (next.MaxSizeBytes == 0 || next.MaxSizeBytes > current.MaxSizeBytes)) {
    return false;
  }
  return true;
}

bool matchWatchExt(std::string_view name, std::string_view ext, std::string_view pattern) {
  // A pattern with one dot is compared with the last extension, so ".gz" matches "a.tar.gz".
  // Longer patterns are compared as a suffix and need something before them: ".tar.gz" does not
  // match a file of exactly that name.
  if (std::count(pattern.begin(), pattern.end(), '.') == 1) return ext == pattern;
  return pattern.size() < name.size() && name.ends_with(pattern);
}

// Expects a name that is already folded, since compound patterns are compared with it directly.
// Returns the normalized pattern for use in messages.
std::optional<std::string> matchAnyWatchExt(std::string_view name,
                                            const std::vector<std::string>& exts) {
  if (exts.empty()) return std::nullopt;
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : Lower(name.substr(dot));
  for (const std::string& entry : exts) {
    std::string pattern = Lower(TrimSpace(entry));
    // Without this a blank entry would turn into "." and match names that end in a dot.
    if (pattern.empty()) continue;
    if (!pattern.starts_with('.')) pattern.insert(0, 1, '.');
    if (matchWatchExt(name, ext, pattern)) return pattern;
  }
  return std::nullopt;
}

bool WatchMatchesIgnoreExt(std::string_view path, const std::vector<std::string>& exts) {
  return matchAnyWatchExt(Lower(pathutil::Base(path)), exts).has_value();
}

std::string watchSizeFilterSkipReason(int64_t size, const WatchPolicy& policy) {
  if (!policy.HasSizeFilter()) return std::string();
  // A negative size stands for unknown and causes a skip only when a size filter is active. Both
  // limits are inclusive: min 100 skips 99 and keeps 100.
  if (size < 0) return "unknown file size cannot satisfy folder policy size filter";
  if (policy.MinSizeBytes > 0 && size < policy.MinSizeBytes) {
    return fmt::format("size ({} bytes) is below folder policy min-size ({} bytes)", size,
                       policy.MinSizeBytes);
  }
  if (policy.MaxSizeBytes > 0 && size > policy.MaxSizeBytes) {
    return fmt::format("size ({} bytes) exceeds folder policy max-size ({} bytes)", size,
                       policy.MaxSizeBytes);
  }
  return std::string();
}

std::string WatchFilterSkipReason(std::string_view path, int64_t size, bool is_dir,
                                  const WatchPolicy& policy) {
  if (!policy.HasFilters()) return std::string();
  std::string name = Lower(pathutil::Base(path));
  // Comes before the split into files and directories, so ignore-ext protects a directory by its
  // name too.
  if (auto ext = matchAnyWatchExt(name, policy.IgnoreExts)) {
    return fmt::format("extension {} is protected by folder policy ignore-ext", *ext);
  }
  if (!is_dir) {
    if (!policy.OnlyExts.empty() && !matchAnyWatchExt(name, policy.OnlyExts)) {
      return "extension does not match folder policy only-ext";
    }
    return watchSizeFilterSkipReason(size, policy);
  }
  if (!policy.OnlyExts.empty())
    return "directories are skipped when folder policy only-ext is active";
  if (policy.HasSizeFilter())
    return "directories are skipped when folder policy size filter is active";
  return std::string();
}

// Demotes approved policies whose approval cannot be tied to their present revision, and returns
// one event for each. It leaves state.Version alone.
std::vector<Event> migrateWatchConsent(State& state, Time now) {
  std::vector<Event> events;
  for (size_t i = 0; i < state.Watches.size(); ++i) {
    WatchPolicy& policy = state.Watches[i];
    if (policy.Consent != "approved") continue;
    // From version 12 on, an approval stands if it names the current revision. Below 12 even Rev 3
    // with ApprovedRev 3 is demoted, ending as pending with ApprovedRev 0 and Rev 4.
    if (state.Version >= 12 && policy.Rev >= 1 && policy.Rev == policy.ApprovedRev) continue;
    policy.Consent = "pending";
    policy.ApprovedRev = 0;
    policy.Rev++;
    const int64_t id = policy.ID;
    // Old proposals for this policy go before a new one is made. The revision has been raised by
    // then, so ProposeWatch sees the new number.
    std::erase_if(state.Proposals, [&](const Proposal& p) { return p.WatchID == id; });
    // Without an ID left the policy still waits for approval, only without a proposal to give it.
    (void)ProposeWatch(state, now, state.Watches[i]);
    // Fetched again by index, because ProposeWatch was given the whole state to change.
    const WatchPolicy& demoted = state.Watches[i];
    events.push_back(Event{
        .Time = now,
        .Action = "watch-consent-pending",
        .ID = demoted.ID,
        .Path = demoted.Path,
        .Detail = "legacy policy requires explicit approval; existing child lifespans are paused",
    });
  }
  return events;
}

}  // namespace yeld::ledger
