// Which form of the Explorer menu a machine gets, the Windows 11 top-level menu (the sparse
// package) or the classic registry menu, every step that brings the machine there (or, to
// uninstall, takes both away), applied in a fixed order with a receipt; and the report of what
// is installed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "i18n/language.h"
#include "i18n/localizer.h"
#include "procrun/env.h"
#include "shellint/classic.h"
#include "shellint/winrt/deploy.h"

namespace yeld::shellint::menumode {

// "classic", "win11_top_level" or "none".
using WindowsMenuMode = std::string;
// "win10", "missing_dll", "developer_mode_off" or empty.
using FallbackReason = std::string;

// The platform as planning and inspection see it.
struct windowsPlatform {
  std::function<bool()> isWin11;
  std::function<bool()> devMode;
  std::function<std::pair<std::string, bool>(const std::string& executable)> shellExt;
  std::function<Result<std::string>()> sparseDir;
  std::shared_ptr<winrt::SparseBackend> backend;
  std::function<Result<std::string>()> readShellLang;
  std::function<Error(std::string_view)> writeShellLang;
  std::function<Error()> deleteShellLang;
  std::function<std::string()> uiLangSetting;  // the configured ui.language, "auto" by default
  std::string version, arch;

  // The installed packages of the menu's identity; none unless this is Windows 11.
  Result<std::vector<winrt::SparsePackageInfo>> findSparsePackages() const;
};
// The real one: the data directory holds the staging folder, env (the process's when null)
// gives the test registry root and the configuration.
windowsPlatform defaultWindowsPlatform(const std::string& dataDir, const procrun::Env* env = nullptr);

struct WindowsMenuPlan {
  WindowsMenuMode TargetMode = "none";
  menumode::FallbackReason FallbackReason;
  bool Uninstall = false;
  std::string SparseAction;  // "register", "remove" or empty
  std::string SparseDir, ExternalLocation, Version, Arch;
  std::vector<std::string> RemovePackages;
  std::string ShellLanguage;  // to write; empty for none
  bool RemoveShellLang = false;
  std::vector<classic::Change> RegistryChanges;
  std::shared_ptr<classic::Registry> reg;
  windowsPlatform platform;

  bool Pending() const;
  // The step names in apply order: the package, the language value, its key, then the keys.
  std::vector<std::string> plannedKeys() const;
  std::pair<classic::ApplyReceipt, Error> Apply() const;
};

inline constexpr std::string_view kPackageStep = "Appx:Cairnbox.ShellExtension";
inline constexpr std::string_view kLanguageStep = "HKCU\\Software\\Cairnbox\\Shell\\Language";
inline constexpr std::string_view kLanguageKeyStep = "HKCU\\Software\\Cairnbox\\Shell";

std::pair<WindowsMenuMode, FallbackReason> decideWindowsMode(bool win11, bool dllPresent, bool devMode);
// "auto" when the setting is "auto" or the language is not one of the menu's.
std::string desiredShellLanguage(std::string_view setting, std::string_view language);
// Equal ignoring case after both are cleaned lexically; never for an empty path.
bool sameWindowsPath(std::string_view a, std::string_view b);
Result<std::string> validateMenuExecutable(const std::string& path);
Result<bool> appUserModelMatches(classic::Registry& reg, const i18n::Language& lang);

Result<WindowsMenuPlan> planWindowsMenuWith(const windowsPlatform& platform, std::shared_ptr<classic::Registry> reg,
                                            const std::string& executable, bool uninstall,
                                            const i18n::Language& lang);
Result<WindowsMenuPlan> PlanWindowsMenu(std::shared_ptr<classic::Registry> reg, const std::string& executable,
                                        bool uninstall, const i18n::Language& lang, const std::string& dataDir,
                                        const procrun::Env* env = nullptr);

// The menu's part of a change of the interface language setting ("auto", "en", "ja", "zh-CN" or
// "zh-TW"; resolved is what it resolves to): with the Windows 11 menu installed, its Language
// value set to the setting itself ("auto" stays "auto") and the notifications' display name in
// the resolved language; with the classic menu, its labels relabelled; mode "none" and nothing
// to do where neither is installed. Never a package step or a removal of the language value.
Result<WindowsMenuPlan> planWindowsLanguageWith(const windowsPlatform& platform, std::shared_ptr<classic::Registry> reg,
                                                const std::string& executable, std::string_view setting,
                                                const i18n::Language& resolved);
Result<WindowsMenuPlan> PlanWindowsLanguage(std::shared_ptr<classic::Registry> reg, const std::string& executable,
                                            std::string_view setting, const i18n::Language& resolved,
                                            const std::string& dataDir, const procrun::Env* env = nullptr);

struct WindowsMenuDisplay {
  WindowsMenuMode Mode = "none";
  bool Installed = false, Current = false, IsWindows11 = false, DeveloperMode = false, ShellExtPresent = false;
  std::string ShellExtPath;
  bool PackageRegistered = false;
  std::string PackageFullName, ExternalLocation;
  bool LegacyMenuDetected = false, ResidualClassicKeys = false, LanguageMismatch = false;
  menumode::FallbackReason FallbackReason;
  std::string DeveloperSettingsURI = "ms-settings:developers";
  std::string Detail;
};
// The record holds what was gathered before an error.
std::pair<WindowsMenuDisplay, Error> inspectWindowsMenuWith(const windowsPlatform& platform, classic::Registry& reg,
                                                            const std::string& executable, const i18n::Language& lang,
                                                            const i18n::Localizer* loc);
std::pair<WindowsMenuDisplay, Error> InspectWindowsMenuDisplay(classic::Registry& reg, const std::string& executable,
                                                               const i18n::Language& lang, const i18n::Localizer* loc,
                                                               const std::string& dataDir,
                                                               const procrun::Env* env = nullptr);

}  // namespace yeld::shellint::menumode
