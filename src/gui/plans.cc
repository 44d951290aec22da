// Settings plans: each change is first previewed (what would change, before and after) and only
// ApplyPlan with that preview's id carries it out. One plan is pending at a time; a newer
// preview replaces it and a plan runs at most once. Edits of config.toml go through the
// integration engine, which refuses to write a file that changed after it was planned.
#include <fmt/format.h>

#include "config/bytesize.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/quota/quota.h"
#include "gui/api.h"
#include "integrate/settings/settings.h"
#include "integrate/toml/toml.h"
#include "pathutil/pathutil.h"

namespace yeld::gui {

namespace {

std::string tomlString(std::string_view s) { return *jsonio::Marshal(std::string(s)); }
std::string boolText(bool b) { return b ? "true" : "false"; }

// The eviction as the page is shown it: without the per-grave results.
lifecycle::QuotaEviction shown(lifecycle::QuotaEviction e) {
  e.Results.clear();
  return e;
}

}  // namespace

std::string API::configPath() const { return pathutil::Join({deps_.ConfigDir, "config.toml"}); }

Plan API::savePlan(std::string action, std::vector<ChangePreview> changes,
                   std::function<Error()> apply) {
  PendingPlan p;
  p.view.ID = fmt::format("{}", ++nextPlan_);
  p.view.Action = std::move(action);
  p.view.Changes = std::move(changes);
  p.apply = apply ? std::move(apply) : [] { return Error(); };
  plan_ = std::move(p);
  return plan_->view;
}

Plan API::saveQuotaPlan(std::vector<ChangePreview> changes,
                        std::optional<lifecycle::QuotaEviction> preview,
                        std::function<QuotaApplied()> apply) {
  PendingPlan p;
  p.view.ID = fmt::format("{}", ++nextPlan_);
  p.view.Action = "graveyardMaxSize";
  p.view.Changes = std::move(changes);
  p.view.QuotaPreview = std::move(preview);
  p.applyQuota = std::move(apply);
  plan_ = std::move(p);
  return plan_->view;
}

std::function<Error()> API::configApply(integrate::Change change,
                                        std::function<void(const config::Config&)> after) {
  return [this, change = std::move(change), after = std::move(after)]() -> Error {
    if (Error err = integrate::Apply({change})) return err;
    ConfigRead now = readConfig();
    if (now.err) return now.err;
    after(now.config);
    return Error();
  };
}

Result<Plan> API::PlanSettings(const std::string& mode, int64_t retention_days) {
  std::lock_guard lock(mu_);
  const std::string path = configPath();
  integrate::Read r = integrate::PlanConfigValue(path, "graveyard", "mode", tomlString(mode));
  if (r.err) return Fail(r.err);
  // The second key is set on the text the first edit made.
  const std::string text = r.change.Action == "unchanged"
                               ? (r.change.existed ? r.change.orig : std::string(config::Template()))
                               : r.change.data;
  auto edited = integrate::SetConfigValue(text, "graveyard", "retention_days",
                                          fmt::format("{}", retention_days));
  if (!edited) return Fail(edited.error());
  if (config::Loaded checked = config::Parse(*edited, path); checked.err) return Fail(checked.err);
  integrate::SetIntegrationData(r.change, std::move(*edited));
  r.change.Detail =
      fmt::format("graveyard.mode={}; graveyard.retention_days={}", tomlString(mode), retention_days);
  ConfigRead current = readConfig();
  if (current.err) return Fail(current.err);
  std::vector<ChangePreview> lines{{
      "",
      path,
      fmt::format("mode={} retention_days={}", current.config.Graveyard.Mode,
                  current.config.Graveyard.RetentionDays),
      fmt::format("mode={} retention_days={}", mode, retention_days),
  }};
  return savePlan("settings", std::move(lines),
                  configApply(std::move(r.change), [this](const config::Config& cfg) {
                    own_->options.Mode = cfg.Graveyard.Mode;
                    own_->options.Retention = cfg.Graveyard.Retention();
                  }));
}

Result<Plan> API::planSessionSwitch(bool enabled, bool current, std::string_view action,
                                    std::string_view key,
                                    std::function<void(lifecycle::Service&, bool)> set) {
  if (enabled == current) return savePlan(std::string(action), {}, nullptr);
  integrate::Read r = integrate::PlanConfigValue(configPath(), "hooks", key, boolText(enabled));
  if (r.err) return Fail(r.err);
  std::vector<ChangePreview> lines{{"", configPath(), fmt::format("{}={}", key, boolText(current)),
                                    fmt::format("{}={}", key, boolText(enabled))}};
  return savePlan(std::string(action), std::move(lines),
                  configApply(std::move(r.change),
                              [this, key = std::string(key), set](const config::Config& cfg) {
                                set(*own_, key == "session_summary" ? cfg.Hooks.SessionSummary
                                                                    : cfg.Hooks.SessionCleanup);
                              }));
}

Result<Plan> API::PlanSessionSummary(bool enabled) {
  std::lock_guard lock(mu_);
  ConfigRead current = readConfig();
  if (current.err) return Fail(current.err);
  return planSessionSwitch(enabled, current.config.Hooks.SessionSummary, "sessionSummary",
                           "session_summary",
                           [](lifecycle::Service& s, bool v) { s.options.SessionSummary = v; });
}

Result<Plan> API::PlanSessionCleanup(bool enabled) {
  std::lock_guard lock(mu_);
  ConfigRead current = readConfig();
  if (current.err) return Fail(current.err);
  return planSessionSwitch(enabled, current.config.Hooks.SessionCleanup, "sessionCleanup",
                           "session_cleanup",
                           [](lifecycle::Service& s, bool v) { s.options.SessionCleanup = v; });
}

Result<lifecycle::QuotaEviction> API::PreviewGraveyardQuotaEviction(const std::string& size) {
  std::lock_guard lock(mu_);
  auto normal = config::NormalizeByteSize(size);
  if (!normal) return Fail(normal.error());
  if (normal->bytes == 0) {
    const lifecycle::DiskUsage usage = lifecycle::GraveyardDiskUsage(*deps_.Service);
    if (usage.err) return Fail(usage.err);
    lifecycle::QuotaEviction e;
    e.BeforeBytes = e.AfterBytes = usage.bytes;
    return e;
  }
  lifecycle::EvictionRun run = lifecycle::PreviewGraveyardQuotaEviction(*deps_.Service, normal->bytes);
  if (run.err) return Fail(run.err);
  return shown(std::move(run.eviction));
}

Result<Plan> API::PlanGraveyardMaxSize(const std::string& size) {
  std::lock_guard lock(mu_);
  auto normal = config::NormalizeByteSize(size);
  if (!normal) return Fail(normal.error());
  ConfigRead current = readConfig();
  if (current.err) return Fail(current.err);
  if (normal->text == current.config.Graveyard.MaxSize) {
    return savePlan("graveyardMaxSize", {}, nullptr);
  }
  integrate::Read r = integrate::PlanGraveyardMaxSizeConfig(configPath(), size);
  if (r.err) return Fail(r.err);
  std::optional<lifecycle::QuotaEviction> preview;
  bool below = false;
  std::string hash;
  const int64_t limit = normal->bytes;
  if (limit > 0) {
    lifecycle::EvictionRun run = lifecycle::PreviewGraveyardQuotaEviction(*deps_.Service, limit);
    if (run.err) return Fail(run.err);
    hash = run.eviction.graveyardHash;
    below = limit < run.eviction.BeforeBytes;
    preview = shown(std::move(run.eviction));
  }
  std::vector<ChangePreview> lines{{"", configPath(),
                                    fmt::format("max_size={}", current.config.Graveyard.MaxSize),
                                    fmt::format("max_size={}", normal->text)}};
  return saveQuotaPlan(
      std::move(lines), std::move(preview),
      [this, change = std::move(r.change), below, hash, limit]() -> QuotaApplied {
        QuotaApplied out;
        if (below) {
          auto now = lifecycle::GraveyardSnapshotHash(*deps_.Service);
          if (!now) {
            out.err = now.error();
            return out;
          }
          if (*now != hash) {
            out.err = Error("graveyard changed since preview; preview again");
            return out;
          }
        }
        if (Error err = integrate::Apply({change})) {
          out.err = err;
          return out;
        }
        out.applied = true;
        ConfigRead cfg = readConfig();
        if (cfg.err) {
          out.err = cfg.err;
          return out;
        }
        configLoaded_ = true;
        own_->options.GraveyardMaxBytes = cfg.config.Graveyard.MaxBytes();
        if (limit == 0) return out;
        auto svc = service();
        if (!svc) {
          out.err = svc.error();
          return out;
        }
        lifecycle::EvictionRun run = lifecycle::EnforceGraveyardQuota(*svc, false);
        if (run.eviction.PurgedCount > 0 || run.eviction.FailedCount > 0) {
          out.eviction = shown(std::move(run.eviction));
        }
        if (run.err && !ledger::OnlyAuditErrors(run.err)) out.err = run.err;
        return out;
      });
}

Result<Plan> API::PlanProposalMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  ConfigRead current = readConfig();
  if (current.err) return Fail(current.err);
  if (mode == current.config.Proposals.Mode) return savePlan("proposalMode", {}, nullptr);
  if (mode != "ask" && mode != "off" && mode != "tiered" && mode != "auto") {
    return Fail(Error(R"(proposals.mode must be "off", "tiered", "auto" or "ask")"));
  }
  integrate::Read r = integrate::PlanProposalsModeConfig(configPath(), mode);
  if (r.err) return Fail(r.err);
  std::vector<ChangePreview> lines{{"", configPath(),
                                    fmt::format("[proposals] mode={}", current.config.Proposals.Mode),
                                    fmt::format("[proposals] mode={}", mode)}};
  return savePlan("proposalMode", std::move(lines),
                  configApply(std::move(r.change), [this](const config::Config& cfg) {
                    own_->options.ProposalMode = cfg.Proposals.Mode;
                  }));
}

Result<PlanReceipt> API::ApplyPlan(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!plan_ || plan_->view.ID != id) return Fail(Error("plan is no longer current; preview again"));
  // Taken before anything runs: whatever happens, a plan is carried out at most once.
  PendingPlan p = std::move(*plan_);
  plan_.reset();
  PlanReceipt receipt;
  receipt.Action = p.view.Action;
  if (p.applyMenu) {
    MenuApplied done = p.applyMenu();
    receipt.Changed = !done.applied.empty();
    receipt.Applied = std::move(done.applied);
    receipt.Remaining = std::move(done.remaining);
    if (done.err) receipt.Error = done.err.Message();
    return receipt;
  }
  if (p.applyQuota) {
    QuotaApplied done = p.applyQuota();
    if (!done.applied) return Fail(done.err);
    receipt.Changed = true;
    receipt.QuotaEviction = std::move(done.eviction);
    if (done.err) receipt.Error = done.err.Message();
    return receipt;
  }
  if (Error err = p.apply()) return Fail(err);
  receipt.Changed = !p.view.Changes.empty();
  return receipt;
}

}  // namespace yeld::gui
