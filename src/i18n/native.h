// Native UI texts: fixed texts addressed by an integer key rather than a message id, for the
// tray, the Explorer context menu and its notifications, the window's menu previews and icon
// settings, container-engine refusals and the Explorer folder labels. Ask them of a Language:
// Japanese.Text(MenuAdd). Texts with verbs (%s, %d) are formatted by the caller.
#pragma once

#include <string_view>

#include "i18n/language.h"

namespace yeld::i18n {

enum Key : int {
  TrayAppName = 0,
  TrayOpenGUI = 1,
  TraySpaceRadar = 2,
  TraySpaceRadarHint = 3,
  TrayUpdateAvailable = 4,
  TrayMissingGUI = 5,
  TrayRecent = 6,
  TrayRecentHint = 7,
  TrayUpcoming = 8,
  TrayPause = 9,
  TrayResume = 10,
  TrayPauseHint = 11,
  TrayPausedTooltip = 12,
  TrayOpenData = 13,
  TrayQuit = 14,
  TrayQuitHint = 15,
  TrayIncomplete = 16,
  TrayReadGravesFailed = 17,
  TrayReadUpcomingFailed = 18,
  TrayNoGraves = 19,
  TrayNoUpcoming = 20,
  MenuAdd = 21,
  MenuResurrectLatest = 22,
  MenuFolderPolicy = 23,
  MenuLifespan1Hour = 24,
  MenuLifespan1Day = 25,
  MenuLifespan7Days = 26,
  MenuLifespan30Days = 27,
  ToastCompleted = 28,
  ToastNotCompleted = 29,
  OperationCompleted = 30,
  PreviewFileMenu = 31,
  PreviewFolderMenu = 32,
  PreviewBackgroundMenu = 33,
  PreviewSubmenu = 34,
  PreviewNotificationName = 35,
  PreviewRepointed = 36,
  SettingTrayIcon = 37,
  SettingTaskbarWindow = 38,
  SettingStartMenu = 39,
  SettingDesktop = 40,
  SettingEnabled = 41,
  SettingDisabled = 42,
  EffectWithinSecond = 43,
  EffectNextOpen = 44,
  ShortcutPreserved = 45,
  TrayTodayAt = 46,
  TrayTomorrowAt = 47,
  TrayYesterdayAt = 48,
  TrayResurrected = 49,
  TrayNotCompleted = 50,
  TraySummary = 51,
  TraySummaryPaused = 52,
  StartDockerFirst = 53,
  StartPodmanFirst = 54,
  StartContainerdFirst = 55,
  MenuBuryNow = 56,
  MenuSpare = 57,
  SummaryAdded = 58,
  SummaryBuried = 59,
  SummarySpared = 60,
  SummarySparedAll = 61,
  SummaryDetails = 62,
  PreviewSelectionHandler = 63,
  ExplorerLabel = 64,
  PreviewMenuLanguage = 65,
  PreviewTopLevelMenu = 66,
  PreviewTopLevelLabel = 67,
};

// The keys 0 to KeyCount-1 all have a text in every supported language.
inline constexpr int KeyCount = 68;

namespace detail {
// The catalogue id that serves a key ("tray.pause" for TrayPause), or empty when the key is served
// by the native tables.
std::string_view NativeTrayID(Key key);
}  // namespace detail

}  // namespace yeld::i18n
