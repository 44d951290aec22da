// The first-run wizard, bound to the page beside API under the name "Onboarding": it decides
// whether the wizard shows, applies the chosen options through API's own bound methods, and
// remembers what was asked in onboarding.json in the configuration folder.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::gui {

class API;

struct OnboardingState {
  bool ShouldShow = false;
  bool Forced = false;
  bool Completed = false;
  std::string DownloadsPath;
  std::string DesktopPath;
  bool DefaultAutostart = false;
  bool DefaultContextMenu = false;
  bool DefaultWatchDownloads = false;
  bool DefaultWatchDesktop = false;
  bool AutostartEnabled = false;
  bool DownloadsWatchExists = false;
  bool DesktopWatchExists = false;
  bool ContextMenuSupported = false;
  bool ContextMenuInstalled = false;
  std::string ContextMenuMode;
  bool IsWindows11 = false;
  bool DeveloperMode = false;
  bool ShellExtPresent = false;
};

struct OnboardingApplyRequest {
  bool EnableAutostart = false;
  bool EnableContextMenu = false;
  bool WatchDownloads = false;
  bool WatchDesktop = false;
};

struct OnboardingApplyResult {
  bool Completed = false;
  bool AutostartApplied = false;
  bool ContextMenuApplied = false;
  bool DownloadsWatchApplied = false;
  bool DownloadsNeedsApprove = false;
  bool DesktopWatchApplied = false;
  bool DesktopNeedsApprove = false;
  std::vector<std::string> Warnings;
};

// onboarding.json: what the user asked for, not what succeeded.
struct OnboardingRecord {
  int64_t Version = 1;
  bool Completed = false;
  bool Skipped = false;
  Time CompletedAt{};
  bool Autostart = false;
  bool ContextMenu = false;
  bool WatchDownloads = false;
  bool WatchDesktop = false;
};

class Onboarding {
 public:
  Onboarding(API& api, std::string config_dir, std::function<Time()> now, bool forced)
      : api_(api), configDir_(std::move(config_dir)), now_(std::move(now)), forced_(forced) {}

  // ---- Bound methods; each holds the wizard's mutex, taken before API's own.
  Result<OnboardingState> Status();
  Result<OnboardingApplyResult> Complete(const OnboardingApplyRequest& request);
  Error Skip();
  Error Reset();

  void SetForced(bool forced);

 private:
  Error write(const OnboardingRecord& record) const;

  API& api_;
  std::string configDir_;
  std::function<Time()> now_;
  std::mutex mu_;
  bool forced_ = false;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

template <>
struct Schema<gui::OnboardingState> {
  using T = gui::OnboardingState;
  static constexpr auto fields = std::tuple{
      Field("shouldShow", &T::ShouldShow),
      Field("forced", &T::Forced),
      Field("completed", &T::Completed),
      Field("downloadsPath", &T::DownloadsPath, kOmitEmpty),
      Field("desktopPath", &T::DesktopPath, kOmitEmpty),
      Field("defaultAutostart", &T::DefaultAutostart),
      Field("defaultContextMenu", &T::DefaultContextMenu),
      Field("defaultWatchDownloads", &T::DefaultWatchDownloads),
      Field("defaultWatchDesktop", &T::DefaultWatchDesktop),
      Field("autostartEnabled", &T::AutostartEnabled),
      Field("downloadsWatchExists", &T::DownloadsWatchExists),
      Field("desktopWatchExists", &T::DesktopWatchExists),
      Field("contextMenuSupported", &T::ContextMenuSupported),
      Field("contextMenuInstalled", &T::ContextMenuInstalled),
      Field("contextMenuMode", &T::ContextMenuMode, kOmitEmpty),
      Field("isWindows11", &T::IsWindows11),
      Field("developerMode", &T::DeveloperMode),
      Field("shellExtPresent", &T::ShellExtPresent),
  };
};

template <>
struct Schema<gui::OnboardingApplyRequest> {
  using T = gui::OnboardingApplyRequest;
  static constexpr auto fields = std::tuple{
      Field("enableAutostart", &T::EnableAutostart),
      Field("enableContextMenu", &T::EnableContextMenu),
      Field("watchDownloads", &T::WatchDownloads),
      Field("watchDesktop", &T::WatchDesktop),
  };
};

template <>
struct Schema<gui::OnboardingApplyResult> {
  using T = gui::OnboardingApplyResult;
  static constexpr auto fields = std::tuple{
      Field("completed", &T::Completed),
      Field("autostartApplied", &T::AutostartApplied),
      Field("contextMenuApplied", &T::ContextMenuApplied),
      Field("downloadsWatchApplied", &T::DownloadsWatchApplied),
      Field("downloadsNeedsApprove", &T::DownloadsNeedsApprove),
      Field("desktopWatchApplied", &T::DesktopWatchApplied),
      Field("desktopNeedsApprove", &T::DesktopNeedsApprove),
      Field("warnings", &T::Warnings, kOmitEmpty),
  };
};

template <>
struct Schema<gui::OnboardingRecord> {
  using T = gui::OnboardingRecord;
  static constexpr auto fields = std::tuple{
      Field("version", &T::Version),
      Field("completed", &T::Completed),
      Field("skipped", &T::Skipped),
      Field("completedAt", &T::CompletedAt),
      Field("autostart", &T::Autostart),
      Field("contextMenu", &T::ContextMenu, kOmitEmpty),
      Field("watchDownloads", &T::WatchDownloads),
      Field("watchDesktop", &T::WatchDesktop, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
