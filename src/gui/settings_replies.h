// The records of the settings page and of the folder-policy settings, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/ledger/decisions_schema.h"
#include "core/ledger/state.h"
#include "core/lifecycle/review/review.h"
#include "jsonio/codec.h"

namespace yeld::gui {

// These sit under "capabilities" in the settings reply, apart from the flags of the same names at
// its top level. A fresh profile in the settings tests answers startMenu true here and false at
// the top level, so the two must not be merged.
struct Capabilities {
  bool Recycle = false;
  bool TrayVisibility = false;
  bool ContextMenu = false;
  bool Taskbar = false;
  bool StartMenu = false;
  bool DesktopShortcut = false;
};

// The zero initialisers are not the user's defaults. With no configuration file the reply holds
// four true switches and a milestone of 500, so whoever builds this record has to fill in every
// member.
struct NotificationSettings {
  bool Enabled = false;
  bool UpcomingDigest = false;
  bool AttentionAlerts = false;
  bool SpaceMilestones = false;
  int64_t SpaceMilestoneMB = 0;
};

struct Lifetime {
  int64_t Buried = 0;
  int64_t BuriedBytes = 0;
  int64_t PurgedBytes = 0;
  int64_t Resurrected = 0;
};

struct SettingsReply {
  // The member takes the type's own name, so the type is written with its namespace. Unqualified,
  // the name would change its meaning inside the class, which C++ does not allow.
  gui::Capabilities Capabilities;
  bool TrayIcon = false;
  bool Taskbar = false;
  bool StartMenu = false;
  bool DesktopShortcut = false;
  std::string Mode;
  int64_t RetentionDays = 0;
  // The limit as the configuration spells it, next to its value in bytes below: "2GB" comes with 2
  // << 30 = 2147483648. With no limit set the pair is "" and 0.
  std::string GraveyardMaxSize;
  int64_t GraveyardMaxBytes = 0;
  int64_t GraveCount = 0;
  int64_t GraveBytes = 0;
  std::string ConfigPath;
  bool ContextMenuInstalled = false;
  // May be false while ContextMenuInstalled is true, as when a legacy key lies beside an installed
  // classic menu.
  bool ContextMenuCurrent = false;
  std::string ContextMenuDetail;
  std::string ContextMenuMode;
  // Holds "win10" or "developer_mode_off" when the top-level menu is not in use, and is empty,
  // hence absent from the JSON, when it is.
  std::string ContextMenuFallbackReason;
  bool IsWindows11 = false;
  bool DeveloperMode = false;
  bool ShellExtPresent = false;
  bool LegacyMenuDetected = false;
  bool Autostart = false;
  bool Paused = false;
  std::string Language;
  // The language in use, where Language is the setting. They differ for "auto", and also when
  // YELD_LANG overrides the file: a configured "ja" then stands beside an effective "en".
  std::string EffectiveLanguage;
  bool SessionSummary = false;
  bool SessionCleanup = false;
  std::string ProposalMode;
  NotificationSettings Notifications;
  // Optional so that "no totals" differs from "totals of zero": a record of four zeros is still
  // written out, and only a missing one drops the key.
  std::optional<gui::Lifetime> Lifetime;
  // This path and the two after it stay empty when there is no such folder to report, and their
  // keys are then left out.
  std::string Downloads;
  std::string Desktop;
  std::string Screenshots;
};

struct MonthlyReviewState {
  lifecycle::MonthlyReview Review;
  bool ReminderEnabled = false;
  std::string DismissedMonth;
  std::string BannerMonthKey;
  bool ShouldShowBanner = false;
};

struct WatchList {
  std::vector<ledger::WatchPolicy> Policies;
};

// A failure travels inside the reply: "policy" is written either way, while "error" appears only
// when it is not empty.
struct WatchReply {
  ledger::WatchPolicy Policy;
  std::string Error;
};

}  // namespace yeld::gui

namespace yeld::jsonio {

template <>
struct Schema<gui::Capabilities> {
  using T = gui::Capabilities;
  static constexpr auto fields = std::tuple{
      Field("recycle", &T::Recycle),
      Field("trayVisibility", &T::TrayVisibility),
      Field("contextMenu", &T::ContextMenu),
      Field("taskbar", &T::Taskbar),
      Field("startMenu", &T::StartMenu),
      Field("desktopShortcut", &T::DesktopShortcut),
  };
};

template <>
struct Schema<gui::NotificationSettings> {
  using T = gui::NotificationSettings;
  static constexpr auto fields = std::tuple{
      Field("enabled", &T::Enabled),
      Field("upcomingDigest", &T::UpcomingDigest),
      Field("attentionAlerts", &T::AttentionAlerts),
      Field("spaceMilestones", &T::SpaceMilestones),
      Field("spaceMilestoneMb", &T::SpaceMilestoneMB),
  };
};

template <>
struct Schema<gui::Lifetime> {
  using T = gui::Lifetime;
  static constexpr auto fields = std::tuple{
      Field("buried", &T::Buried),
      Field("buriedBytes", &T::BuriedBytes),
      Field("purgedBytes", &T::PurgedBytes),
      Field("resurrected", &T::Resurrected),
  };
};

template <>
struct Schema<gui::SettingsReply> {
  using T = gui::SettingsReply;
  // The order here is the order of the keys in the JSON, and a test compares the whole reply as
  // text, so moving an entry changes visible output. A new member also needs its own entry here to
  // reach the page.
  static constexpr auto fields = std::tuple{
      Field("capabilities", &T::Capabilities),
      Field("trayIcon", &T::TrayIcon),
      Field("taskbar", &T::Taskbar),
      Field("startMenu", &T::StartMenu),
      Field("desktopShortcut", &T::DesktopShortcut),
      Field("mode", &T::Mode),
      Field("retentionDays", &T::RetentionDays),
      Field("graveyardMaxSize", &T::GraveyardMaxSize),
      Field("graveyardMaxBytes", &T::GraveyardMaxBytes),
      Field("graveCount", &T::GraveCount),
      Field("graveBytes", &T::GraveBytes),
      Field("configPath", &T::ConfigPath),
      Field("contextMenuInstalled", &T::ContextMenuInstalled),
      Field("contextMenuCurrent", &T::ContextMenuCurrent),
      Field("contextMenuDetail", &T::ContextMenuDetail),
      Field("contextMenuMode", &T::ContextMenuMode, kOmitEmpty),
      Field("contextMenuFallbackReason", &T::ContextMenuFallbackReason, kOmitEmpty),
      Field("isWindows11", &T::IsWindows11),
      Field("developerMode", &T::DeveloperMode),
      Field("shellExtPresent", &T::ShellExtPresent),
      Field("legacyMenuDetected", &T::LegacyMenuDetected),
      Field("autostart", &T::Autostart),
      Field("paused", &T::Paused),
      Field("language", &T::Language),
      Field("effectiveLanguage", &T::EffectiveLanguage),
      Field("sessionSummary", &T::SessionSummary),
      Field("sessionCleanup", &T::SessionCleanup),
      Field("proposalMode", &T::ProposalMode),
      Field("notifications", &T::Notifications),
      Field("lifetime", &T::Lifetime, kOmitEmpty),
      Field("downloads", &T::Downloads, kOmitEmpty),
      Field("desktop", &T::Desktop, kOmitEmpty),
      Field("screenshots", &T::Screenshots, kOmitEmpty),
  };
};

template <>
struct Schema<gui::MonthlyReviewState> {
  using T = gui::MonthlyReviewState;
  static constexpr auto fields = std::tuple{
      Field("review", &T::Review),
      Field("reminderEnabled", &T::ReminderEnabled),
      Field("dismissedMonth", &T::DismissedMonth, kOmitEmpty),
      Field("bannerMonthKey", &T::BannerMonthKey, kOmitEmpty),
      Field("shouldShowBanner", &T::ShouldShowBanner),
  };
};

template <>
struct Schema<gui::WatchList> {
  using T = gui::WatchList;
  // Without kOmitEmpty the key is present even when there are no policies.
  static constexpr auto fields = std::tuple{Field("policies", &T::Policies)};
};

template <>
struct Schema<gui::WatchReply> {
  using T = gui::WatchReply;
  static constexpr auto fields = std::tuple{
      Field("policy", &T::Policy),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
