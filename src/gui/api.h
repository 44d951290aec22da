// The window's back end: one record whose methods the page calls by name with positional JSON
// arguments (see bind.h). It works in the window's own process, directly on the ledger and on
// config.toml, which other programs may change between two calls; config.toml is read again by
// every call that depends on it.
//
// Conventions of the methods: input that is wrong before anything is done is the method's error
// (the page's promise is rejected with its text); a failure of the work itself goes into the
// reply's `error` text so that partial results can be shown beside it; lists are never null.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"
#include "gui/replies.h"
#include "gui/settings_replies.h"
#include "gui/update.h"
#include "gui/checkup_replies.h"
#include "gui/health.h"
#include "gui/health_replies.h"
#include "gui/onboarding.h"
#include "checkup/scanner.h"
#include "integrate/engine/engine.h"
#include "registration/engine.h"
#include "shellint/classic.h"
#include "shellint/labels/labels.h"
#include "shellint/menumode.h"
#include "timeutil/time.h"
#include "update/release.h"
#include "userdirs/userdirs.h"

namespace yeld::gui {

struct Dependencies {
  // The engine over the service opened at start-up; `Service` must be the engine's own.
  std::shared_ptr<registration::Engine> Engine;
  const lifecycle::Service* Service = nullptr;
  std::string ConfigDir;
  std::string Executable;  // yeld beside the window
  std::string Daemon;      // yeldd beside the window
  std::function<Time()> Now;
  // How long a page's reading waits for a lock another program holds (10 s when zero).
  std::chrono::milliseconds ReadWait{};
  // Shows a path in its folder; the platform's file manager when absent.
  std::function<Error(const std::string& path)> Reveal;
  // The window's own version (this build's when empty) and the release check's settings (the
  // programs' defaults when none; its Home is always the data directory).
  std::string Version;
  std::optional<update::Checker> UpdateChecker;
  // Replaces the health view's probes that it sets; the platform's defaults fill the rest.
  std::optional<HealthHooks> Health;
  // Reads folder marks for the recovery view; the desktop's metadata service when absent.
  std::optional<shellint::labels::EmblemStore> Emblems;
  // The registry and the machine the settings page inspects Explorer's menu in: on Windows the
  // user's registry and this machine when absent; a stand-in for both in tests. Without either
  // (Linux) the menu is the file managers' actions.
  struct ExplorerMenuSource {
    std::shared_ptr<shellint::classic::Registry> Registry;
    shellint::menumode::windowsPlatform Platform;
  };
  std::optional<ExplorerMenuSource> ExplorerMenu;
};

class API {
 public:
  static Result<std::unique_ptr<API>> New(Dependencies deps);

  // ---- Plain functions of the window, not bound to the page.
  void SetFolderPicker(std::function<Result<std::string>()> pick);
  void SetFilesPicker(std::function<Result<std::vector<std::string>>()> pick);
  void MarkConfigLoaded();
  const Dependencies& deps() const { return deps_; }
  // The first-run wizard bound beside this record.
  Onboarding& onboarding() { return *onboarding_; }

  // ---- Bound methods.
  Result<std::string> PickFolder();
  Result<std::vector<std::string>> PickFiles();
  Error ResetOnboarding();
  // Takes no lock: it shares nothing with the other methods.
  Error ShowInFolder(const std::string& path);
  // The space checkup and the suggested watch folders: each takes the lock only while it copies
  // what it needs from the service and the ledger.
  Result<checkup::Report> ScanSpaceRadar(const SpaceRadarOptions& options);
  Result<SuggestedFoldersReply> SuggestedFolders();
  // The temporary folder the checkup looks at; the system's when empty. Not bound to the page.
  void SetTempDir(std::string dir);

  Result<SummaryReply> Summary();
  Result<ItemList> Upcoming(const std::string& within);
  Result<ItemReply> Extend(const std::vector<std::string>& refs, const std::string& lifespan);
  Result<ItemReply> Retry(const std::vector<std::string>& refs);
  Result<ItemReply> Cancel(const std::vector<std::string>& refs);
  Result<BuryReply> Bury(const std::vector<std::string>& refs);
  Result<AddReply> Add(const std::vector<std::string>& paths, const std::string& lifespan,
                       const std::string& note);
  Result<BuryPathsReply> BuryPaths(const std::vector<std::string>& paths, const std::string& note);
  Result<SpaceStatsReply> SpaceStats();

  Result<GraveyardPage> Graveyard(const GraveyardQuery& query);
  Result<GraveReply> Resurrect(const std::vector<std::string>& refs);
  Result<GraveReply> Purge(const std::vector<std::string>& refs);
  Result<GraveReply> ExtendGraves(const std::vector<std::string>& refs,
                                  const std::string& lifespan);

  Result<RuleList> Rules();
  Result<RuleFile> Trust(const std::string& path, const std::string& sha256);
  Result<Receipt> Untrust(const std::string& path);

  // Takes no lock: it shares nothing with the other methods.
  Result<LogsReply> Logs(const LogsQuery& query);

  // Settings plans: previewed, then carried out only by ApplyPlan with the plan's id.
  Result<Plan> PlanSettings(const std::string& mode, int64_t retention_days);
  Result<Plan> PlanSessionSummary(bool enabled);
  Result<Plan> PlanSessionCleanup(bool enabled);
  Result<Plan> PlanGraveyardMaxSize(const std::string& size);
  Result<lifecycle::QuotaEviction> PreviewGraveyardQuotaEviction(const std::string& size);
  Result<Plan> PlanProposalMode(const std::string& mode);
  Result<PlanReceipt> ApplyPlan(const std::string& id);
  Result<Plan> PlanTrayIcon(bool enabled);
  Result<Plan> PlanTaskbar(bool enabled);
  Result<Plan> PlanPause(bool paused);
  // Installs what shows or hides the window's taskbar button; not bound to the page.
  void SetTaskbarSetter(std::function<Error(bool show)> set);

  Result<ProposalList> Proposals();
  Result<ProposalReply> Approve(const std::vector<std::string>& ids,
                                const std::vector<std::string>& fingerprints);
  Result<ProposalReply> Reject(const std::vector<std::string>& ids,
                               const std::vector<std::string>& fingerprints);
  Result<ProposalReply> PurgeQuotaProposal(const std::string& id, const std::string& fingerprint);
  Result<ProposalReply> ExtendQuotaProposal(const std::string& id, const std::string& fingerprint,
                                            const std::string& lifespan);

  Result<SettingsReply> Settings();
  Result<Plan> PlanLanguage(const std::string& language);
  // Takes no lock; Linux has no developer settings to open.
  Error OpenDeveloperSettings();
  // Switches of the desktop integration.
  Result<Plan> PlanAutostart(bool enabled);
  Result<Plan> PlanContextMenu(bool enabled);
  Result<Plan> PlanStartMenu(bool enabled);
  Result<Plan> PlanDesktopShortcut(bool enabled);

  Result<WatchList> Watches();
  Result<WatchReply> SetWatch(const std::string& path, const std::string& lifespan,
                              const std::string& age);
  Result<WatchReply> SetWatchApproved(const std::string& path, const std::string& lifespan,
                                      const std::string& age);
  Result<WatchReply> UpdateWatch(int64_t id, const std::string& lifespan, const std::string& age);
  Result<WatchReply> UpdateWatchFilters(int64_t id, const ledger::WatchFilters& filters,
                                        bool approved);
  Result<WatchReply> UpdateWatchWithFilters(int64_t id, const std::string& lifespan,
                                            const std::string& age,
                                            const ledger::WatchFilters& filters, bool approved);
  Result<Receipt> RemoveWatch(const std::string& path);

  Result<NotificationSettings> UpdateNotifications(const NotificationSettings& settings);

  Result<MonthlyReviewState> MonthlyReview(int64_t year, int64_t month);
  Result<MonthlyReviewState> LatestMonthlyReview();
  Result<MonthlyReviewState> DismissMonthlyBanner(const std::string& month_key);
  Result<MonthlyReviewState> SetMonthlyReminderEnabled(bool enabled);

  Result<std::string> InitialPage();
  Error SetInitialPage(const std::string& page);

  // The about-and-updates card (update.cc). ApplyUpdate and UpdateProgress take no lock, and a
  // release check runs outside it.
  Result<UpdateInfo> Update();
  Result<UpdateInfo> CheckUpdate();
  Result<ApplyResultReply> ApplyUpdate();
  Result<ProgressReply> UpdateProgress();
  Result<Plan> PlanUpdateCheck(bool check);

  // The health view and its repairs (health.cc): each holds the health lock for the whole call
  // and the call lock only for its short reads and writes, always in that order.
  Result<gui::HealthSummary> HealthSummary();
  // A failed repair rejects the call with its error; "repair_all" reports failures in `error`.
  Result<HealthRepairResult> RepairHealthAction(const std::string& action);
  // The repair's result beside its error, as the page is not sent it on failure.
  std::pair<HealthRepairResult, Error> repairHealth(const std::string& action);

  // The recovery view (recovery.cc): stuck graves and folders whose labels could not be
  // written.
  Result<gui::RecoveryDiagnostics> RecoveryDiagnostics();
  Result<GraveReply> ForcePurgeInternalHardlink(int64_t id);
  Result<GraveReply> ResurrectStuckBurial(int64_t id);
  Result<DismissResult> DismissExplorerConflict(const std::string& directory);

 private:
  explicit API(Dependencies deps) : deps_(std::move(deps)), own_(&deps_.Engine->Svc) {}

  // Helpers; each is called with mu_ held.
  struct ConfigRead {
    config::Config config;
    Error err;
  };
  ConfigRead readConfig() const;
  Result<lifecycle::Service> service();
  Time now() const;
  std::string modeText() const;
  Result<RuleList> ruleFiles() const;
  Result<SummaryReply> summaryLocked();
  Result<SettingsReply> settingsLocked();
  // Explorer's menu for the settings page, its texts in the language.
  std::pair<shellint::menumode::WindowsMenuDisplay, Error> inspectContextMenu(const i18n::Language& language);
  // Explorer's part of a language switch (Windows, or the stand-in of the dependencies).
  Result<shellint::menumode::WindowsMenuPlan> planLanguageMenu(std::string_view setting, const i18n::Language& resolved);
  lifecycle::CategoryHints monthlyCategoryHints() const;
  lifecycle::Service reviewService() const;
  Result<MonthlyReviewState> bannerState(lifecycle::MonthlyReview shown,
                                         const lifecycle::MonthlyReview& previous);
  Result<MonthlyReviewState> latestMonthlyReviewLocked();
  // The window's service for a page's reading, its lock waits bounded by ReadWait, so that a
  // ledger another program holds answers with the lock's error rather than a window that hangs.
  struct Reading {
    lifecycle::Service svc;
    Context::CancelFunc cancel;
    ~Reading() {
      if (cancel) cancel();
    }
  };
  std::unique_ptr<Reading> reading() const;
  std::string configPath() const;
  Result<UpdateInfo> updateInfo(bool check);
  std::string version() const;

  // The one pending plan: what the page was shown and how it is carried out.
  struct QuotaApplied {
    bool applied = false;
    std::optional<lifecycle::QuotaEviction> eviction;
    Error err;
  };
  struct MenuApplied {
    std::vector<std::string> applied, remaining;
    Error err;
  };
  // The apply of a desktop item's plan: the keys it applied, or those left with the error.
  static std::function<MenuApplied()> menuApply(integrate::Plan changes);
  struct PendingPlan {
    Plan view;
    std::function<Error()> apply;
    std::function<MenuApplied()> applyMenu;
    std::function<QuotaApplied()> applyQuota;
  };
  Plan savePlan(std::string action, std::vector<ChangePreview> changes,
                std::function<Error()> apply);
  Plan saveQuotaPlan(std::vector<ChangePreview> changes,
                     std::optional<lifecycle::QuotaEviction> preview,
                     std::function<QuotaApplied()> apply);
  // A plan of one config.toml change whose apply writes it and then hands the file as it now
  // reads to `after`.
  std::function<Error()> configApply(integrate::Change change,
                                     std::function<void(const config::Config&)> after);
  Result<Plan> planIcon(std::string_view kind, bool enabled);
  Result<Plan> planShortcut(std::string_view location, bool enabled);
  Result<Plan> planSessionSwitch(bool enabled, bool current, std::string_view action,
                                 std::string_view key,
                                 std::function<void(lifecycle::Service&, bool)> set);

  // Health (health.cc); each is called with healthMu_ held.
  HealthHooks healthHooks() const;
  // The health texts in the configured language.
  i18n::Localizer healthTexts() const;
  gui::HealthSummary inspectHealthLocked(const HealthHooks& h);
  struct AutostartStatus {
    bool known = false, enabled = false, repairable = false;
    std::string detail;
  };
  AutostartStatus checkAutostartStatus(const HealthHooks& h);
  std::vector<MissingWatchDir> findMissingWatches(const std::vector<ledger::WatchPolicy>& policies,
                                                  bool all);
  HealthRepairResult failedRepair(const HealthHooks& h, const std::string& action,
                                  const Error& err);
  std::pair<HealthRepairResult, Error> runRepair(const HealthHooks& h, const std::string& action);
  std::pair<HealthRepairResult, Error> repairMissingWatches(const HealthHooks& h, int64_t id,
                                                            const std::string& action);
  std::pair<HealthRepairResult, Error> repairAllIssues(const HealthHooks& h);

  Dependencies deps_;
  std::mutex healthMu_;  // taken before mu_, never after
  std::mutex mu_;
  bool configLoaded_ = false;
  std::function<Result<std::string>()> pickFolder_;
  std::function<Result<std::vector<std::string>>()> pickFiles_;
  std::string initialPage_;
  std::string tempDir_;
  std::unique_ptr<Onboarding> onboarding_;
  std::function<Error(bool)> setTaskbar_;
  uint64_t nextPlan_ = 0;
  std::optional<PendingPlan> plan_;
  // The service the window opened, changed only by applied plans.
  lifecycle::Service* own_ = nullptr;
};

// "select at least one item" when the list is empty.
Error requireRefs(const std::vector<std::string>& refs);
// Each path trimmed of surrounding white space; empty ones dropped, the order kept.
std::vector<std::string> cleanPaths(const std::vector<std::string>& paths);
// Writes (paused) or removes (resumed) the daemon's pause marker yeldd.paused in the data
// directory; pausing also wakes a supervising daemon out of its wait.
Error SetPaused(const std::string& data_dir, bool paused);
// The path a user-folder function gives when it exists as a directory (links followed); else
// empty text.
std::string existingUserDir(userdirs::Dir (*dir)(const procrun::Env&));
// Whether a suggested folder may be offered (and walked by the checkup): the guard allows it, it
// is not inside a .git folder nor holds one, and it can be identified.
bool suggestedFolderAllowed(const Context& ctx, fs::FS* fsys, const std::string& path,
                            const guard::Guard& guard);
// Text with surrounding white space removed.
std::string Trim(std::string_view s);
// A UTF-8 path as the platform's path type.
std::filesystem::path NativePath(std::string_view utf8);
// The known page names, trimmed and lower-cased; anything else is empty text.
std::string NormalizePage(std::string_view page);

}  // namespace yeld::gui
