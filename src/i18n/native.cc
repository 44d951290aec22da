/*
 * Supplies the texts of the native menus, notifications, settings and tray. Language::Text first
 * asks whether a key has a catalogue id; if so, a localizer for that language produces the text,
 * and otherwise the text comes from the constant table of that language. The two routes treat gaps
 * differently: the catalogue falls back to English, while a gap in these tables ends the process.
 * A new key therefore needs either an entry in kTrayKeys or a text in all four tables.
 */
#include "i18n/native.h"

#include <fmt/format.h>

#include <span>

#include "i18n/catalogue.h"
#include "i18n/localizer.h"

namespace yeld::i18n {

namespace {

// Ties an enum key to a catalogue id. A key listed here is answered by the catalogue even if a
// native table also has it, because Text looks here first.
struct TrayKey {
  Key key;
  std::string_view id;
};

// The tray texts live in the message catalogue; these keys are read through a localizer.
constexpr TrayKey kTrayKeys[] = {
    {TrayAppName, "tray.app_name"},
    {TrayOpenGUI, "tray.open_gui"},
    {TraySpaceRadar, "tray.space_radar"},
    {TraySpaceRadarHint, "tray.space_radar_hint"},
    {TrayUpdateAvailable, "tray.update_available"},
    {TrayMissingGUI, "tray.missing_gui"},
    {TrayRecent, "tray.recent"},
    {TrayRecentHint, "tray.recent_hint"},
    {TrayUpcoming, "tray.upcoming"},
    {TrayPause, "tray.pause"},
    {TrayResume, "tray.resume"},
    {TrayPauseHint, "tray.pause_hint"},
    {TrayPausedTooltip, "tray.paused_tooltip"},
    {TrayOpenData, "tray.open_data"},
    {TrayQuit, "tray.quit"},
    {TrayQuitHint, "tray.quit_hint"},
    {TrayIncomplete, "tray.incomplete"},
    {TrayReadGravesFailed, "tray.read_graves_failed"},
    {TrayReadUpcomingFailed, "tray.read_upcoming_failed"},
    {TrayNoGraves, "tray.no_graves"},
    {TrayNoUpcoming, "tray.no_upcoming"},
    {TrayTodayAt, "tray.today_at"},
    {TrayTomorrowAt, "tray.tomorrow_at"},
    {TrayYesterdayAt, "tray.yesterday_at"},
    {TrayResurrected, "tray.resurrected"},
    {TrayNotCompleted, "tray.not_completed"},
    {TraySummary, "tray.summary"},
    {TraySummaryPaused, "tray.summary_paused"},
};

// One text of one language. Entries are found by key, so their order has no effect, and the first
// non-empty text wins if a key is repeated.
struct NativeText {
  Key key;
  std::string_view text;
};

// The verbs are returned unfilled, and the caller supplies the arguments by position. Every
// language must therefore keep the same verbs in the same order, since the caller does not know
// which table was used. SummaryAdded takes a count, a time and a failure count: 3, "7 days" and 1
// give "Added 3 items to Cairnbox; burial in 7 days; 1 failed." PreviewRepointed and the two
// Effect texts begin with a space so that they can follow other text directly.
constexpr NativeText kEnglish[] = {
    {MenuAdd, "Add to Cairnbox"},
    {MenuResurrectLatest, "Resurrect the most recent burial"},
    {MenuFolderPolicy, "Set folder policy"},
    {MenuLifespan1Hour, "1 hour"},
    {MenuLifespan1Day, "1 day"},
    {MenuLifespan7Days, "7 days"},
    {MenuLifespan30Days, "30 days"},
    {ToastCompleted, "Cairnbox: operation completed"},
    {ToastNotCompleted, "Cairnbox: operation not completed"},
    {OperationCompleted, "Operation completed."},
    {PreviewFileMenu, "File right-click menu"},
    {PreviewFolderMenu, "Folder right-click menu"},
    {PreviewBackgroundMenu, "Right-click on empty folder space"},
    {PreviewSubmenu, "Submenu of \"%s\""},
    {PreviewNotificationName, "Name on notifications"},
    {PreviewRepointed, " (now points to the moved program)"},
    {SettingTrayIcon, "Tray icon"},
    {SettingTaskbarWindow, "Management window in the taskbar"},
    {SettingStartMenu, "Start menu: Cairnbox"},
    {SettingDesktop, "Desktop: Cairnbox"},
    {SettingEnabled, "Enabled"},
    {SettingDisabled, "Disabled"},
    {EffectWithinSecond, " (takes effect within one second; background work continues)"},
    {EffectNextOpen, " (takes effect when the window next opens)"},
    {ShortcutPreserved, "Shortcut belongs to another installer or was edited; preserved"},
    {StartDockerFirst, "Start Docker before handling this proposal."},
    {StartPodmanFirst,
     "Start Podman (or check your Podman connection) before handling this proposal."},
    {StartContainerdFirst,
     "Start containerd / Rancher Desktop (or check your nerdctl setup) before handling this "
     "proposal."},
    {MenuBuryNow, "Bury now (recoverable)"},
    {MenuSpare, "Spare (Keep forever)"},
    {SummaryAdded, "Added %d items to Cairnbox; burial in %s; %d failed."},
    {SummaryBuried, "Buried %d items; %d failed."},
    {SummarySpared, "Spared %d items (kept forever); %d failed."},
    {SummarySparedAll, "Spared %d items: will no longer be cleaned up automatically."},
    {SummaryDetails, "Details: %s"},
    {PreviewSelectionHandler, "Explorer multiple-selection handler"},
    {ExplorerLabel, "%s (%s burial)"},
    {PreviewMenuLanguage, "Context menu language"},
    {PreviewTopLevelMenu, "Win11 top-level right-click menu"},
    {PreviewTopLevelLabel, "Cairnbox (top-level menu)"},
};

// SummaryAdded keeps the English argument order: 3, "7 天" and 1 give "已放进石冢匣子 3 项，7 天后下葬，1 项失败。"
// The texts that begin with a space in English use full-width brackets here and need no space;
// adding one would leave a visible gap.
constexpr NativeText kSimplifiedChinese[] = {
    {MenuAdd, "放进石冢匣子"},
    {MenuResurrectLatest, "复活最近下葬的"},
    {MenuFolderPolicy, "设置文件夹策略"},
    {MenuLifespan1Hour, "1 小时"},
    {MenuLifespan1Day, "1 天"},
    {MenuLifespan7Days, "7 天"},
    {MenuLifespan30Days, "30 天"},
    {ToastCompleted, "石冢匣子：操作完成"},
    {ToastNotCompleted, "石冢匣子：操作未完成"},
    {OperationCompleted, "操作已完成。"},
    {PreviewFileMenu, "文件右键菜单"},
    {PreviewFolderMenu, "文件夹右键菜单"},
    {PreviewBackgroundMenu, "文件夹空白处右键"},
    {PreviewSubmenu, "“%s”的子菜单"},
    {PreviewNotificationName, "通知上显示的名称"},
    {PreviewRepointed, "（现已指向移动后的程序）"},
    {SettingTrayIcon, "托盘图标"},
    {SettingTaskbarWindow, "任务栏中的管理窗口"},
    {SettingStartMenu, "开始菜单：石冢匣子 Cairnbox"},
    {SettingDesktop, "桌面：石冢匣子 Cairnbox"},
    {SettingEnabled, "已启用"},
    {SettingDisabled, "已停用"},
    {EffectWithinSecond, "（一秒内生效；后台工作继续进行）"},
    {EffectNextOpen, "（下次打开窗口时生效）"},
    {ShortcutPreserved, "快捷方式属于其他安装程序或已被修改；已保留"},
    {StartDockerFirst, "处理此提议前请先启动 Docker。"},
    {StartPodmanFirst, "处理此提议前请先启动 Podman（或检查 Podman 连接）。"},
    {StartContainerdFirst,
     "处理此提议前请先启动 containerd / Rancher Desktop（或检查 nerdctl 设置）。"},
    {MenuBuryNow, "现在埋掉（可恢复）"},
    {MenuSpare, "饶命（永久保留）"},
    {SummaryAdded, "已放进石冢匣子 %d 项，%s后下葬，%d 项失败。"},
    {SummaryBuried, "已下葬 %d 项，%d 项失败。"},
    {SummarySpared, "已饶命 %d 项（不再自动清理），%d 项失败。"},
    {SummarySparedAll, "已饶命 %d 项：不再自动清理。"},
    {SummaryDetails, "详情：%s"},
    {PreviewSelectionHandler, "资源管理器多选处理程序"},
    {ExplorerLabel, "%s（%s 下葬）"},
    {PreviewMenuLanguage, "右键菜单语言"},
    {PreviewTopLevelMenu, "Win11 一级右键菜单"},
    {PreviewTopLevelLabel, "石冢匣子 Cairnbox（顶层菜单）"},
};

// Worded separately, not converted character by character from the Simplified table: a folder is
// "資料夾" here and "文件夹" there, and the tray is "系統匣" against "托盘". A change to one table has to be
// translated anew for the other, with the verbs kept in the same order.
constexpr NativeText kTraditionalChinese[] = {
    {MenuAdd, "放進石冢匣子"},
    {MenuResurrectLatest, "復活最近下葬的項目"},
    {MenuFolderPolicy, "設定資料夾政策"},
    {MenuLifespan1Hour, "1 小時"},
    {MenuLifespan1Day, "1 天"},
    {MenuLifespan7Days, "7 天"},
    {MenuLifespan30Days, "30 天"},
    {ToastCompleted, "石冢匣子：操作完成"},
    {ToastNotCompleted, "石冢匣子：操作未完成"},
    {OperationCompleted, "操作已完成。"},
    {PreviewFileMenu, "檔案右鍵選單"},
    {PreviewFolderMenu, "資料夾右鍵選單"},
    {PreviewBackgroundMenu, "資料夾空白處右鍵"},
    {PreviewSubmenu, "「%s」的子選單"},
    {PreviewNotificationName, "通知上顯示的名稱"},
    {PreviewRepointed, "（現已指向移動後的程式）"},
    {SettingTrayIcon, "系統匣圖示"},
    {SettingTaskbarWindow, "工作列中的管理視窗"},
    {SettingStartMenu, "開始功能表：石冢匣子 Cairnbox"},
    {SettingDesktop, "桌面：石冢匣子 Cairnbox"},
    {SettingEnabled, "已啟用"},
    {SettingDisabled, "已停用"},
    {EffectWithinSecond, "（一秒內生效；背景工作繼續進行）"},
    {EffectNextOpen, "（下次開啟視窗時生效）"},
    {ShortcutPreserved, "捷徑屬於其他安裝程式或已被修改；已保留"},
    {StartDockerFirst, "處理此提議前請先啟動 Docker。"},
    {StartPodmanFirst, "處理此提議前請先啟動 Podman（或檢查 Podman 連線）。"},
    {StartContainerdFirst,
     "處理此提議前請先啟動 containerd / Rancher Desktop（或檢查 nerdctl 設定）。"},
    {MenuBuryNow, "立即下葬（可還原）"},
    {MenuSpare, "饒命（永久保留）"},
    {SummaryAdded, "已放進石冢匣子 %d 項，%s後下葬，%d 項失敗。"},
    {SummaryBuried, "已下葬 %d 項，%d 項失敗。"},
    {SummarySpared, "已饒命 %d 項（不再自動清理），%d 項失敗。"},
    {SummarySparedAll, "已饒命 %d 項：不再自動清理。"},
    {SummaryDetails, "詳細資料：%s"},
    {PreviewSelectionHandler, "檔案總管多重選取處理常式"},
    {ExplorerLabel, "%s（%s 下葬）"},
    {PreviewMenuLanguage, "右鍵選單語言"},
    {PreviewTopLevelMenu, "Win11 一級右鍵選單"},
    {PreviewTopLevelLabel, "石冢匣子 Cairnbox（頂層選單）"},
};

// The sentence is built differently, yet the verbs still come as count, time, failures: 3, "7 日"
// and 1 give "Cairnbox に 3 件登録しました（7 日後に埋葬、失敗 1 件）。" A translation that needs another order would
// put the wrong argument under a verb. Long texts are split into adjacent literals that the
// compiler joins, so the blank at the end of a piece is part of the text.
constexpr NativeText kJapanese[] = {
    {MenuAdd, "Cairnbox に追加"},
    {MenuResurrectLatest, "直前の埋葬を復活"},
    {MenuFolderPolicy, "フォルダーポリシーを設定"},
    {MenuLifespan1Hour, "1 時間"},
    {MenuLifespan1Day, "1 日"},
    {MenuLifespan7Days, "7 日"},
    {MenuLifespan30Days, "30 日"},
    {ToastCompleted, "Cairnbox：操作が完了しました"},
    {ToastNotCompleted, "Cairnbox：操作を完了できませんでした"},
    {OperationCompleted, "操作が完了しました。"},
    {PreviewFileMenu, "ファイルの右クリックメニュー"},
    {PreviewFolderMenu, "フォルダーの右クリックメニュー"},
    {PreviewBackgroundMenu, "フォルダーの空白部分の右クリック"},
    {PreviewSubmenu, "「%s」のサブメニュー"},
    {PreviewNotificationName, "通知に表示される名前"},
    {PreviewRepointed, "（移動後のプログラムを指すようになりました）"},
    {SettingTrayIcon, "トレイアイコン"},
    {SettingTaskbarWindow, "タスクバーの管理ウィンドウ"},
    {SettingStartMenu, "スタートメニュー：Cairnbox"},
    {SettingDesktop, "デスクトップ：Cairnbox"},
    {SettingEnabled, "有効"},
    {SettingDisabled, "無効"},
    {EffectWithinSecond, "（1 秒以内に反映されます。バックグラウンド処理は継続します）"},
    {EffectNextOpen, "（次回ウィンドウを開いたときに反映されます）"},
    {ShortcutPreserved, "ショートカットは別のインストーラーのものか編集されています。保持しました"},
    {StartDockerFirst, "この提案を処理する前に Docker を起動してください。"},
    {StartPodmanFirst,
     "この提案を処理する前に Podman を起動してください（または Podman "
     "の接続を確認してください）。"},
    {StartContainerdFirst,
     "この提案を処理する前に containerd / Rancher Desktop を起動してください（または nerdctl "
     "の設定を確認してください）。"},
    {MenuBuryNow, "今すぐ埋葬（復元可能）"},
    {MenuSpare, "保護（永久保持）"},
    {SummaryAdded, "Cairnbox に %d 件登録しました（%s後に埋葬、失敗 %d 件）。"},
    {SummaryBuried, "%d 件を埋葬しました（失敗 %d 件）。"},
    {SummarySpared, "%d 件を保護しました（自動整理の対象外、失敗 %d 件）。"},
    {SummarySparedAll, "%d 件を保護しました：今後は自動整理されません。"},
    {SummaryDetails, "詳細：%s"},
    {PreviewSelectionHandler, "エクスプローラーの複数選択ハンドラー"},
    {ExplorerLabel, "%s（%s 埋葬）"},
    {PreviewMenuLanguage, "右クリックメニューの言語"},
    {PreviewTopLevelMenu, "Win11 トップレベル右クリックメニュー"},
    {PreviewTopLevelLabel, "Cairnbox（トップレベルメニュー）"},
};

// The span only views its table, which is sound because the tables are constants with static
// storage. It also lets tables of different lengths share one type.
struct LanguageTable {
  std::string_view language;
  std::span<const NativeText> texts;
};

// The codes are compared exactly with the code of the Language object, so they must be spelled the
// same way as the supported languages. A language without a row here would still get its tray
// texts through the localizer but would end the process on any other key.
constexpr LanguageTable kTables[] = {
    {"en", kEnglish},
    {"zh-CN", kSimplifiedChinese},
    {"zh-TW", kTraditionalChinese},
    {"ja", kJapanese},
};

}  // namespace

namespace detail {

// An empty result means that the key is not a tray key, and Language::Text relies on this to
// choose its route. An entry in kTrayKeys must therefore have a non-empty id.
std::string_view NativeTrayID(Key key) {
  for (const auto& t : kTrayKeys) {
    if (t.key == key) return t.id;
  }
  return {};
}

}  // namespace detail

// For Japanese, TrayPause maps to "tray.pause" and is read from the catalogue, while MenuSpare has
// no id and is found in kJapanese as "保護（永久保持）". Both searches are linear over short constant
// tables, and the result is a fresh string that the caller owns.
std::string Language::Text(Key key) const {
  const std::string_view tray = detail::NativeTrayID(key);
  // NewLocalizer ends the process if this language is not supported. No fields are passed, so a
  // tray message must not contain a {{.Name}} field: filling it would fail and be fatal.
  // Positional verbs are fine and stay in the result.
  if (!tray.empty()) return NewLocalizer(*this).Text(tray);
  for (const auto& table : kTables) {
    if (table.language != code_) continue;
    for (const auto& t : table.texts) {
      // An empty text counts as missing, so a blank entry leads to the fatal message below and not
      // to a menu item or label with nothing on it.
      if (t.key == key && !t.text.empty()) return std::string(t.text);
    }
  }
  // Reached when the language has no table or its table has no text for the key; English is not
  // tried. The key appears as its enum number, to be looked up in the declaration of Key. Fatal
  // aborts, so the function does not run off its end without a value.
  detail::Fatal(fmt::format("missing native UI text: {}/{}", code_, static_cast<int>(key)));
}

}  // namespace yeld::i18n
