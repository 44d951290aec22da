// `yeld watch --list`: every policy with its exclusions, exemptions, children still waiting out
// the stability window, and children skipped as unfinished downloads.
#include "cli/watch/list.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/watch/watch.h"
#include "core/lifespan/lifespan.h"
#include "i18n/format.h"
#include "jsonio/timefmt.h"
#include "textutil/textutil.h"

namespace yeld::cli::watch {

// Builds one listing per policy, in state order. A folder that can't be resolved or scanned
// doesn't fail the call: its message goes into ScanError and the other policies are still listed.
std::vector<listing_t> policyListings(const lifecycle::Service& s, const ledger::State& state,
                                      Time at) {
  std::vector<listing_t> out;
  out.reserve(state.Watches.size());
  for (const auto& policy : state.Watches) {
    listing_t l;
    // Assigns only the WatchPolicy base of the listing, so the fields added by listing_t keep
    // their empty defaults until they are filled below.
    static_cast<ledger::WatchPolicy&>(l) = policy;
    l.Exemptions = lifecycle::WatchExemptionDetails(s, state, policy.ID);
    auto folder = lifecycle::WatchPath(s, policy);
    if (!folder) {
      l.ScanError = folder.error().Message();
    } else if (auto skips = lifecycle::WatchDownloadSkips(s, *folder); !skips) {
      l.ScanError = skips.error().Message();
    } else {
      l.Skipped = *skips;
    }
    // The items of all policies share one list, so each policy walks it and keeps those that carry
    // its ID. This runs even when the folder scan failed.
    for (const auto& item : state.Items) {
      if (item.WatchID != policy.ID) continue;
      auto status = lifecycle::WatchStatus(s, item, at);
      if (!status) continue;
      // The values follow the field order of watchChild. StableWindow and QuietFor are both
      // strings, and Window and Quiet both durations, so a swapped pair would still compile.
      l.Stability.push_back(watchChild{item.ID, item.Path, status->StableWindow, status->QuietFor,
                                       status->StableAt, status->NextCheck, status->Window,
                                       status->Quiet});
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Takes the plain policy rather than a listing, because printSetPolicy prints the same lines for a
// policy just set.
std::string policyLines(const i18n::Localizer& loc, const ledger::WatchPolicy& p) {
  std::string out = i18n::Sprintf(loc.Text("cli.watch.age"), p.ID, textutil::Escape(p.Path),
                                  p.Lifespan, loc.Label(p.Age), loc.Label(p.Consent));
  auto joined = [](const std::vector<std::string>& exts) {
    std::string s;
    for (size_t i = 0; i < exts.size(); ++i) s += (i ? ", " : "") + exts[i];
    return s;
  };
  if (!p.IgnoreExts.empty()) {
    out += i18n::Sprintf(loc.Text("cli.watch.filter_ignore_ext"), joined(p.IgnoreExts));
  }
  if (!p.OnlyExts.empty()) {
    out += i18n::Sprintf(loc.Text("cli.watch.filter_only_ext"), joined(p.OnlyExts));
  }
  // An empty text from formatSizeFilter means neither bound is set, and the line is left out.
  if (std::string size = formatSizeFilter(p.MinSizeBytes, p.MaxSizeBytes); !size.empty()) {
    out += i18n::Sprintf(loc.Text("cli.watch.filter_size_range"), size);
  }
  return out;
}

// Starts with the policy's own lines and adds one line per entry, so a policy without entries
// shows just policyLines.
std::string listingLines(const i18n::Localizer& loc, const listing_t& l) {
  std::string out = policyLines(loc, l);
  for (const auto& e : l.Exclusions) {
    // The exclusion ID is passed twice, the second time after the policy ID: that is the pair
    // `--policy` and `--clear-exclusion` need.
    out += i18n::Sprintf(loc.Text("cli.watch.excluded_clear_yeld_watch_policy_clear_exclusion"),
                         e.ID, textutil::Escape(e.Path), l.ID, e.ID);
  }
  for (const auto& e : l.Exemptions) {
    std::string path =
        e.Path.empty() ? loc.Text("cli.watch.path_unavailable") : textutil::Escape(e.Path);
    // A zero KeptAt is shown as a fixed text instead of being formatted as a date.
    std::string kept = IsZero(e.KeptAt) ? loc.Text("cli.watch.unknown_legacy_exemption")
                                        : LocalRFC3339(e.KeptAt);
    out += i18n::Sprintf(loc.Text("cli.watch.exempt_reason_time"), path, e.Reason, kept);
  }
  // Quiet is the time still to wait and Window the full length: with both at ten minutes the line
  // reads "quiet for 10m more (stable window 10m)".
  for (const auto& c : l.Stability) {
    out += i18n::Sprintf(loc.Text("cli.watch.quiet_for_more_stable_window_next_check"), c.ID,
                         textutil::Escape(c.Path), lifespan::LifespanText(c.Quiet),
                         lifespan::LifespanText(c.Window),
                         LocalRFC3339(c.NextCheck));
  }
  for (const auto& k : l.Skipped) {
    out += "  " + textutil::Escape(k.Path) + ": " + textutil::Escape(k.Reason) + "; " +
           textutil::Escape(k.Manage) + "\n";
  }
  // When this is set, Skipped is empty, since policyListings fills one or the other.
  if (!l.ScanError.empty()) {
    out += loc.Text("cli.watch.scan") + " " + textutil::Escape(l.ScanError) + "\n";
  }
  return out;
}

}  // namespace yeld::cli::watch
