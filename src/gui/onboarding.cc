/*
 * Decides whether the first-run panel is shown, applies the choices made in it and records the
 * outcome in onboarding.json. Status combines that record with traces of earlier use found through
 * the api, and Complete or Skip writes the record that ends the panel. The forced_ flag lives only
 * in memory and overrides both record and traces until one of those two succeeds. The public
 * methods here hold mu_ throughout, and write relies on its callers holding it.
 */
#include "gui/onboarding.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "checkup/dirfs.h"
#include "core/fileio/fileio.h"
#include "gui/api.h"
#include "gui/atomic.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace stdfs = std::filesystem;

namespace {

// Neither a record nor an error means there is nothing usable on disk; err is set only when
// reading the file failed.
struct ReadRecord {
  std::optional<OnboardingRecord> record;
  Error err;
};

ReadRecord readRecord(const std::string& config_dir) {
  if (config_dir.empty()) return {};
  auto text = fileio::ReadSharedIfPresent(pathutil::Join({config_dir, "onboarding.json"}), 64 * 1024);
  if (!text) return {std::nullopt, text.error()};
  if (!*text) return {};
  auto parsed = jsonio::Parse(**text);
  // Text that does not parse, is not an object or does not decode counts as no record, so a
  // damaged file does not make Status fail.
  if (!parsed || parsed->type() != jsonio::Type::kObject) return {};
  OnboardingRecord r;
  if (jsonio::Decode(*parsed, r)) return {};
  return {r, Error()};
}

bool configExists(const std::string& config_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a config.toml that is a link does not count, whatever
  // it points to.
  const auto st = stdfs::symlink_status(NativePath(pathutil::Join({config_dir, "config.toml"})), ec);
  return !ec && st.type() == stdfs::file_type::regular;
}

// Whether a folder policy covers the folder: its path or one of its aliases is the folder.
bool covered(const std::string& folder, const std::vector<ledger::WatchPolicy>& policies) {
  if (folder.empty()) return false;
  // Both sides go through the same Key, so the comparison is between keys and not between the
  // paths as spelled.
  const std::string key = checkup::dirfs::Key(folder);
  for (const auto& p : policies) {
    if (checkup::dirfs::Key(p.Path) == key) return true;
    for (const auto& a : p.Aliases) {
      if (!a.empty() && checkup::dirfs::Key(a) == key) return true;
    }
  }
  return false;
}

}  // namespace

Error Onboarding::write(const OnboardingRecord& r) const {
  if (configDir_.empty()) return Error("onboarding config directory is empty");
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = fmt::format(
      "{{\n  \"version\": {},\n  \"completed\": {},\n  \"skipped\": {},\n  \"completedAt\": {},\n"
      "  \"autostart\": {}",
      r.Version, b(r.Completed), b(r.Skipped), *jsonio::Marshal(r.CompletedAt), b(r.Autostart));
  // This key and watchDesktop are written only when true; the others are always present.
  if (r.ContextMenu) out += ",\n  \"contextMenu\": true";
  out += fmt::format(",\n  \"watchDownloads\": {}", b(r.WatchDownloads));
  if (r.WatchDesktop) out += ",\n  \"watchDesktop\": true";
  out += "\n}\n";
  return writeFileAtomic(pathutil::Join({configDir_, "onboarding.json"}), out);
}

// Not saved to disk, so it lasts no longer than this object.
void Onboarding::SetForced(bool forced) {
  std::lock_guard lock(mu_);
  forced_ = forced;
}

Result<OnboardingState> Onboarding::Status() {
  std::lock_guard lock(mu_);
  ReadRecord rec = readRecord(configDir_);
  if (rec.err) return Fail(rec.err);
  OnboardingState st;
  st.Forced = forced_;
  if (!forced_) {
    // Skip also sets Completed, so a skipped panel ends here too, before any call to the api.
    if (rec.record && rec.record->Completed) {
      st.Completed = true;
      return st;
    }
    // A config file without a record points to a program already in use, so the panel's details
    // are not gathered.
    if (!rec.record && configExists(configDir_)) return st;
  }
  auto settings = api_.Settings();
  if (!settings) return Fail(settings.error());
  auto summary = api_.Summary();
  if (!summary) return Fail(summary.error());
  auto watches = api_.Watches();
  if (!watches) return Fail(watches.error());
  // Lifetime may be unset, so it is tested before its counters are read.
  const bool lifetime =
      settings->Lifetime && (settings->Lifetime->Buried > 0 || settings->Lifetime->Resurrected > 0);
  // Any one trace is enough: something tracked, buried, pending or decided, a folder policy,
  // autostart, lifetime counts or a config file.
  const bool existing = summary->TrackedCount > 0 || summary->GraveCount > 0 ||
                        summary->PendingGraveCount > 0 || summary->DecisionCount > 0 ||
                        !watches->Policies.empty() || settings->Autostart || lifetime ||
                        configExists(configDir_);
  // Forcing wins over everything. Otherwise a record of any kind keeps the panel away, even one
  // with Completed false, and so does a single trace of earlier use.
  st.ShouldShow = forced_ || (!rec.record && !existing);
  st.Completed = rec.record && rec.record->Completed;
  st.DownloadsPath = Trim(settings->Downloads);
  st.DesktopPath = Trim(settings->Desktop);
  st.DefaultAutostart = true;
  st.DefaultContextMenu = settings->Capabilities.ContextMenu;
  // Downloads is preselected only when its folder is known, while Desktop is left for the user to
  // choose.
  st.DefaultWatchDownloads = !st.DownloadsPath.empty();
  st.DefaultWatchDesktop = false;
  st.AutostartEnabled = settings->Autostart;
  st.DownloadsWatchExists = covered(st.DownloadsPath, watches->Policies);
  st.DesktopWatchExists = covered(st.DesktopPath, watches->Policies);
  st.ContextMenuSupported = settings->Capabilities.ContextMenu;
  st.ContextMenuInstalled = settings->ContextMenuInstalled;
  st.ContextMenuMode = settings->ContextMenuMode;
  st.IsWindows11 = settings->IsWindows11;
  st.DeveloperMode = settings->DeveloperMode;
  st.ShellExtPresent = settings->ShellExtPresent;
  return st;
}

// Fails outright only if the settings or watches can't be read, when nothing has changed yet, or
// if the record can't be written at the end. A step that fails in between adds a warning and the
// remaining steps still run.
Result<OnboardingApplyResult> Onboarding::Complete(const OnboardingApplyRequest& req) {
  std::lock_guard lock(mu_);
  auto settings = api_.Settings();
  if (!settings) return Fail(settings.error());
  auto watches = api_.Watches();
  if (!watches) return Fail(watches.error());
  OnboardingApplyResult out;
  // A plan previewed and applied at once; its failures become warnings.
  const auto planAndApply = [&](Result<Plan> plan) -> bool {
    if (!plan) {
      out.Warnings.push_back(plan.error().Message());
      return false;
    }
    // Nothing to change means the wanted state is already there, which counts as success; there is
    // no plan to apply.
    if (plan->Changes.empty()) return true;
    auto receipt = api_.ApplyPlan(plan->ID);
    if (!receipt) {
      out.Warnings.push_back(receipt.error().Message());
      return false;
    }
    // A receipt can arrive and still carry an error, so both have to be looked at.
    if (!receipt->Error.empty()) {
      out.Warnings.push_back(receipt->Error);
      return false;
    }
    return true;
  };
  if (req.EnableAutostart && !settings->Autostart) {
    out.AutostartApplied = planAndApply(api_.PlanAutostart(true));
  }
  // An installed entry that is no longer current is planned again, not just a missing one.
  if (req.EnableContextMenu && settings->Capabilities.ContextMenu &&
      (!settings->ContextMenuInstalled || !settings->ContextMenuCurrent)) {
    out.ContextMenuApplied = planAndApply(api_.PlanContextMenu(true));
  }
  const auto watch = [&](bool asked, const std::string& folder, const char* lifespan,
                         bool& applied, bool& needsApprove) {
    const std::string path = Trim(folder);
    // A folder that already has a policy is left alone, so the lifespan the user gave it is not
    // replaced by the one passed here.
    if (!asked || path.empty() || covered(path, watches->Policies)) return;
    auto reply = api_.SetWatchApproved(path, lifespan, "first-seen");
    if (!reply) {
      out.Warnings.push_back(reply.error().Message());
      return;
    }
    if (!reply->Error.empty()) {
      out.Warnings.push_back(reply->Error);
      return;
    }
    applied = true;
    // The policy is in place but may still lack consent, which the caller learns from this flag.
    needsApprove = reply->Policy.Consent != "approved";
  };
  watch(req.WatchDownloads, settings->Downloads, "30d", out.DownloadsWatchApplied,
        out.DownloadsNeedsApprove);
  watch(req.WatchDesktop, settings->Desktop, "14d", out.DesktopWatchApplied,
        out.DesktopNeedsApprove);
  // Records what was asked for, not what worked: if autostart fails, AutostartApplied is false and
  // a warning is returned, yet the file says autostart true. The values go by position, so their
  // order must follow the struct's.
  OnboardingRecord record{1,
                          true,
                          false,
                          now_(),
                          req.EnableAutostart,
                          req.EnableContextMenu,
                          req.WatchDownloads,
                          req.WatchDesktop};
  if (Error err = write(record)) return Fail(err);
  // Cleared only after the record is written; after a failed write a forced panel is still shown.
  forced_ = false;
  out.Completed = true;
  return out;
}

Error Onboarding::Skip() {
  std::lock_guard lock(mu_);
  OnboardingRecord record;
  // Set together with Skipped because Status looks at Completed alone to end early.
  record.Completed = true;
  record.Skipped = true;
  record.CompletedAt = now_();
  if (Error err = write(record)) return err;
  forced_ = false;
  return Error();
}

Error Onboarding::Reset() {
  std::lock_guard lock(mu_);
  if (!configDir_.empty()) {
    if (Error err = api_.ResetOnboarding()) return err;
  }
  // Set last, so a failed reset leaves the flag as it was. Without it the panel would stay hidden
  // for anyone whose config file or ledger shows earlier use.
  forced_ = true;
  return Error();
}

}  // namespace yeld::gui
