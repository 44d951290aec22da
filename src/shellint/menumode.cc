/*
 * Plans, applies and inspects the form of Explorer menu a machine gets. Planning reads the
 * platform's facts, the installed packages and the registry through the functions of
 * windowsPlatform and records the steps still needed in a WindowsMenuPlan. Apply then carries them
 * out in a fixed order (package, language value, registry keys) and stops at the first error.
 * Inspection reads the same sources and turns them into a mode, a verdict and a text for the user.
 * The functions ending in "With" take the platform as an argument, and their counterparts build
 * the default one and delegate.
 */
#include "shellint/menumode.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"
#include "shellint/platform.h"
#include "shellint/sparse.h"

#ifndef YELD_VERSION
// Used when the build defines no version. The value reaches the package manifest and the receipt
// through windowsPlatform::version, and sparseNeedsRegister compares it there.
#define YELD_VERSION "0.0.0-dev"
#endif

namespace yeld::shellint::menumode {

namespace {

// Folds ASCII letters only; the bytes of other characters are compared as they are.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Separators unified, doubled ones and "." dropped, ".." taking its parent away.
std::string cleanWindows(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string lead;
  // The leading separators are set aside because the loop below drops empty parts, and a network
  // path would otherwise lose the pair that tells it from a rooted or relative one.
  if (p.starts_with("\\\\")) {
    lead = "\\\\";
  } else if (p.starts_with("\\")) {
    lead = "\\";
  }
  std::vector<std::string> parts;
  std::size_t at = lead.size();
  // The bound includes p.size() so that the last part is taken too. For "C:\a" (size 4) the first
  // round takes "C:" and moves to 3, the second finds no separator, takes "a" and moves to 5,
  // which ends the loop. A trailing separator yields an empty part, which is dropped.
  while (at <= p.size()) {
    const std::size_t next = std::min(p.find('\\', at), p.size());
    std::string part = p.substr(at, next - at);
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A drive is kept when ".." would remove it, so "C:\.." cleans to "C:". Without a lead, a
      // ".." that has no parent stays, since "..\..\a" means something different from "a"; after a
      // lead it is dropped.
      if (!parts.empty() && parts.back() != ".." && !(parts.size() == 1 && parts[0].ends_with(':'))) {
        parts.pop_back();
      } else if (lead.empty() && (parts.empty() || parts.back() == "..")) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = lead;
  // The first part follows the lead directly, the others get one separator each: "c:/x/../b\"
  // becomes "c:\b".
  for (std::size_t i = 0; i < parts.size(); ++i) out.append(i == 0 ? "" : "\\").append(parts[i]);
  return out;
}

// Looks at the list alone, not at the registry: callers pass what existingPaths returned.
bool anyExists(const std::vector<std::string>& paths) { return !paths.empty(); }

// The fallback is finished English text with its values already filled in. It is used without a
// localizer, and also when the lookup gives nothing or just echoes the id, so that a user does not
// see a bare message id.
std::string localizeOrDefault(const i18n::Localizer* loc, std::string_view id, const std::string& fallback,
                              const i18n::Fields& fields) {
  if (loc == nullptr) return fallback;
  std::string text = loc->Text(id, fields);
  return text.empty() || text == id ? fallback : text;
}

// Plans the notification identity key in the given language. An absent key is fine, but a present
// one that fails the ownership check stops the whole plan instead of being overwritten. The change
// is returned even when nothing differs, so callers compare Before with After themselves.
Result<classic::Change> planAppUserModelChange(classic::Registry& reg, const i18n::Language& lang) {
  const std::string path(classic::kAppUserModelPath);
  auto tree = reg.ReadTree(path);
  if (!tree) return Fail(Wrapf(tree.error(), "inspect {}", path));
  if (*tree && !classic::owned(*tree)) {
    return Fail(Errorf("preserved {}: not owned by Cairnbox or changed since installation", path));
  }
  // Before keeps the tree as it was read. Applying relies on it to notice a key that changed
  // between planning and applying.
  classic::Change c{path, *tree, classic::appUserModelTree(lang)};
  return c;
}

// With the top-level menu the identity key is the one key written; the classic verbs and the
// legacy keys are planned for removal, or the user would see the same entries twice. A failed
// removal plan fails the whole plan.
Result<std::vector<classic::Change>> planWin11Registry(classic::Registry& reg, const i18n::Language& lang) {
  std::vector<classic::Change> out;
  auto app = planAppUserModelChange(reg, lang);
  if (!app) return Fail(app.error());
  // Leaving out an identical tree is what lets a second plan on a finished machine come out with
  // nothing pending.
  if (app->Before != app->After) out.push_back(std::move(*app));
  std::vector<std::string> paths = classic::classicVerbPaths();
  paths.insert(paths.end(), classic::legacyClassicPaths().begin(), classic::legacyClassicPaths().end());
  // The two path lists are merged into one name order, so the sequence does not depend on which
  // list a path came from.
  std::sort(paths.begin(), paths.end());
  auto removals = classic::planOwnedRemovals(reg, paths);
  if (!removals) return Fail(removals.error());
  out.insert(out.end(), removals->begin(), removals->end());
  return out;
}

// Decides whether the package must be registered again. Any doubt answers true: no package,
// another folder, an unreadable receipt, or a receipt or staged file that does not fit this
// program. Problems with the receipt are not reported as errors, because registering writes a
// fresh one.
Result<bool> sparseNeedsRegister(const WindowsMenuPlan& plan, const std::vector<winrt::SparsePackageInfo>& packages) {
  if (packages.empty()) return true;
  const std::string& loc = packages.front().ExternalLocation;
  // A package that reports no location cannot be judged here; the location in the receipt,
  // compared below, then decides.
  if (!loc.empty() && !sameWindowsPath(loc, plan.ExternalLocation)) return true;
  auto receipt = sparse::readSparseReceipt(plan.SparseDir);
  if (!receipt.found || receipt.err) return true;
  const sparse::SparseReceipt& r = receipt.receipt;
  if (!sameWindowsPath(r.ExternalLocation, plan.ExternalLocation)) return true;
  if (r.Version != sparse::SparsePackageVersion(plan.Version)) return true;
  if (r.Arch != sparse::manifestArch(plan.Arch)) return true;
  // Catches a manifest whose text changed while version and architecture stayed the same. The hash
  // is compared with the one recorded at registration; the file on disk is not read here.
  if (r.ManifestSHA256 != hashing::Sha256Hex(sparse::renderSparseManifest(plan.Version, plan.Arch))) return true;
  std::vector<std::string> names = {"AppxManifest.xml"};
  names.insert(names.end(), sparse::logoNames().begin(), sparse::logoNames().end());
  for (const std::string& name : names) {
    auto kind = platform::examine(pathutil::Join({plan.SparseDir, name}), false);
    // The staged files are checked for presence, not content. A file that cannot be examined
    // counts as absent and leads to a new registration.
    if (!kind || *kind == platform::Kind::absent) return true;
  }
  return false;
}

// Anything present under the path counts, whatever its kind; a failed examination counts as not
// there.
bool dirExists(const std::string& path) {
  auto kind = platform::examine(path, false);
  return kind && *kind != platform::Kind::absent;
}

}  // namespace

// Before Windows 11 the answer is an empty list without asking the backend, so plans and
// inspections on such a machine take the classic path.
Result<std::vector<winrt::SparsePackageInfo>> windowsPlatform::findSparsePackages() const {
  if (!isWin11()) return std::vector<winrt::SparsePackageInfo>();
  return backend->Find(std::string(winrt::kSparseName), std::string(winrt::kSparsePublisher));
}

// The functions keep the env pointer, and a WindowsMenuPlan keeps a copy of the platform. A
// non-null env must therefore outlive the platform and any plan made from it, up to the end of
// Apply.
windowsPlatform defaultWindowsPlatform(const std::string& dataDir, const procrun::Env* env) {
  windowsPlatform p;
  p.isWin11 = sparse::IsWindows11;
  p.devMode = sparse::DeveloperModeEnabled;
  p.shellExt = sparse::ShellExtPath;
  p.sparseDir = [dataDir]() -> Result<std::string> {
    // An empty data directory is reported when the function is called, not while the platform is
    // built. planWindowsLanguageWith does not ask for the folder and so works without one.
    if (dataDir.empty()) return Fail(Error("the data directory is not known"));
    return sparse::SparseDir(dataDir);
  };
  p.backend = winrt::defaultSparseBackend(env);
  p.readShellLang = [env] { return sparse::ReadShellLanguage(env); };
  p.writeShellLang = [env](std::string_view lang) { return sparse::WriteShellLanguage(lang, env); };
  p.deleteShellLang = [env] { return sparse::DeleteShellLanguage(env); };
  // The configuration is loaded anew on each call. A configuration that fails to load, or a
  // language the menu does not have, falls back to "auto" so that a bad setting does not block the
  // menu.
  p.uiLangSetting = [env]() -> std::string {
    config::Loaded loaded = config::Load(env != nullptr ? *env : procrun::ProcessEnv());
    if (loaded.err) return "auto";
    const std::string& lang = loaded.Config.UI.Language;
    return sparse::validShellLanguage(lang) ? lang : "auto";
  };
  p.version = YELD_VERSION;
  p.arch = sparse::currentArch();
  return p;
}

// The first obstacle in this order gives the reason. A Windows 11 machine lacking both the DLL and
// developer mode reports "missing_dll", since turning developer mode on would not help yet. The
// reason is empty only for the top-level menu.
std::pair<WindowsMenuMode, FallbackReason> decideWindowsMode(bool win11, bool dllPresent, bool devMode) {
  if (!win11) return {"classic", "win10"};
  if (!dllPresent) return {"classic", "missing_dll"};
  if (devMode) return {"win11_top_level", ""};
  return {"classic", "developer_mode_off"};
}

// The setting matters only for being "auto" or not; otherwise the resolved language is stored.
// Setting "en" with language "ja" gives "ja", and with "fr" gives "auto".
std::string desiredShellLanguage(std::string_view setting, std::string_view language) {
  if (setting == "auto") return "auto";
  return sparse::validShellLanguage(language) ? std::string(language) : "auto";
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  // Two unknown locations must not pass for the same folder, so an empty path on either side is a
  // mismatch.
  if (a.empty() || b.empty()) return false;
  const std::string x = cleanWindows(a), y = cleanWindows(b);
  // The form of std::equal with both ends also compares lengths, so "C:\a" does not match "C:\ab".
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) { return fold(l) == fold(r); });
}

Result<std::string> validateMenuExecutable(const std::string& path) {
  auto abs = pathutil::Abs(path);
  if (!abs) return Fail(abs.error());
  // The path as given is tested, not the result of Abs: a relative path is refused although it
  // could be resolved against the current directory.
  if (!pathutil::IsAbs(path) || path.find('"') != std::string::npos || path.find('\0') != std::string::npos) {
    return Fail(Error("context menu requires an absolute executable path without quotes"));
  }
  return *abs;
}

// Compares the whole tree with the one this language would produce. An absent key is a plain
// false, not an error.
Result<bool> appUserModelMatches(classic::Registry& reg, const i18n::Language& lang) {
  auto tree = reg.ReadTree(std::string(classic::kAppUserModelPath));
  if (!tree) return Fail(tree.error());
  return *tree == classic::Tree(classic::appUserModelTree(lang));
}

// Builds the plan for installing or uninstalling. The executable, the staging folder and the
// packages are settled first because all three outcomes (uninstall, top-level, classic) need them;
// a failure on the way returns an error instead of a partial plan.
Result<WindowsMenuPlan> planWindowsMenuWith(const windowsPlatform& platform, std::shared_ptr<classic::Registry> reg,
                                            const std::string& executable, bool uninstall,
                                            const i18n::Language& lang) {
  auto exe = validateMenuExecutable(executable);
  if (!exe) return Fail(exe.error());
  auto dir = platform.sparseDir();
  if (!dir) return Fail(dir.error());
  auto packages = platform.findSparsePackages();
  if (!packages) return Fail(packages.error());
  WindowsMenuPlan plan;
  plan.Uninstall = uninstall;
  plan.SparseDir = *dir;
  plan.ExternalLocation = pathutil::Dir(*exe);
  plan.Version = platform.version;
  plan.Arch = platform.arch;
  plan.reg = reg;
  plan.platform = platform;
  // A staging folder can be left behind without a registered package, so it is a reason for
  // cleanup of its own.
  const bool staged = dirExists(plan.SparseDir);

  if (uninstall) {
    plan.TargetMode = "none";
    for (const auto& p : *packages) plan.RemovePackages.push_back(p.FullName);
    if (!plan.RemovePackages.empty() || staged) plan.SparseAction = "remove";
    auto stored = platform.readShellLang();
    if (!stored) return Fail(stored.error());
    // The key goes when a value is stored or a package is being removed. On a clean machine the
    // value reads as empty and there is no package step, so nothing is pending.
    plan.RemoveShellLang = !stored->empty() || plan.SparseAction == "remove";
    auto changes = classic::PlanLanguage(*reg, *exe, true, lang);
    if (!changes) return Fail(changes.error());
    plan.RegistryChanges = std::move(*changes);
    return plan;
  }

  const auto [dll, present] = platform.shellExt(*exe);
  (void)dll;
  const bool win11 = platform.isWin11();
  const bool dev = platform.devMode();
  // ExternalLocation, Version and Arch are already set at this point; sparseNeedsRegister reads
  // them from the plan.
  std::tie(plan.TargetMode, plan.FallbackReason) = decideWindowsMode(win11, present, dev);
  if (plan.TargetMode == "win11_top_level") {
    auto needs = sparseNeedsRegister(plan, *packages);
    if (!needs) return Fail(needs.error());
    if (*needs) plan.SparseAction = "register";
    const std::string want = desiredShellLanguage(platform.uiLangSetting(), lang.str());
    auto stored = platform.readShellLang();
    if (!stored) return Fail(stored.error());
    // An empty ShellLanguage means "do not write", so it is filled only when the stored value
    // differs from the wanted one.
    if (*stored != want) plan.ShellLanguage = want;
    // These changes include the removal of classic keys. Apply runs them after the package step,
    // so a failed registration leaves an existing classic menu in place.
    auto changes = planWin11Registry(*reg, lang);
    if (!changes) return Fail(changes.error());
    plan.RegistryChanges = std::move(*changes);
    return plan;
  }
  // The classic menu replaces the top-level one, so each package found is removed, and the
  // language key goes with the package or its staging folder.
  for (const auto& p : *packages) plan.RemovePackages.push_back(p.FullName);
  if (!plan.RemovePackages.empty() || staged) {
    plan.SparseAction = "remove";
    plan.RemoveShellLang = true;
  }
  auto changes = classic::PlanLanguage(*reg, *exe, false, lang);
  if (!changes) return Fail(changes.error());
  plan.RegistryChanges = std::move(*changes);
  return plan;
}

Result<WindowsMenuPlan> PlanWindowsMenu(std::shared_ptr<classic::Registry> reg, const std::string& executable,
                                        bool uninstall, const i18n::Language& lang, const std::string& dataDir,
                                        const procrun::Env* env) {
  return planWindowsMenuWith(defaultWindowsPlatform(dataDir, env), std::move(reg), executable, uninstall, lang);
}

// Which menu to relabel follows from what is installed, not from decideWindowsMode, so a language
// change does not switch the menu's form. The setting is checked before any state is read.
Result<WindowsMenuPlan> planWindowsLanguageWith(const windowsPlatform& platform, std::shared_ptr<classic::Registry> reg,
                                                const std::string& executable, std::string_view setting,
                                                const i18n::Language& resolved) {
  if (setting != "auto" && !sparse::validShellLanguage(setting)) {
    return Fail(Errorf("invalid language {}", Quote(setting)));
  }
  WindowsMenuPlan plan;
  plan.reg = reg;
  plan.platform = platform;
  auto packages = platform.findSparsePackages();
  if (!packages) return Fail(packages.error());
  if (!packages->empty()) {
    plan.TargetMode = "win11_top_level";
    auto stored = platform.readShellLang();
    if (!stored) return Fail(stored.error());
    if (*stored != setting) plan.ShellLanguage = std::string(setting);
    auto app = planAppUserModelChange(*reg, resolved);
    if (!app) return Fail(app.error());
    // An identity key that is absent is not created here; a full menu plan does that.
    if (app->Before && app->Before != app->After) plan.RegistryChanges.push_back(std::move(*app));
    return plan;
  }
  // No localizer is needed, as only the installed flag is used and the text is thrown away.
  auto shown = classic::InspectDisplay(*reg, executable, resolved, nullptr);
  if (!shown) return Fail(shown.error());
  if (!shown->installed) return plan;
  auto changes = classic::PlanLanguage(*reg, executable, false, resolved);
  if (!changes) return Fail(changes.error());
  plan.TargetMode = "classic";
  plan.RegistryChanges = std::move(*changes);
  return plan;
}

Result<WindowsMenuPlan> PlanWindowsLanguage(std::shared_ptr<classic::Registry> reg, const std::string& executable,
                                            std::string_view setting, const i18n::Language& resolved,
                                            const std::string& dataDir, const procrun::Env* env) {
  return planWindowsLanguageWith(defaultWindowsPlatform(dataDir, env), std::move(reg), executable, setting, resolved);
}

// RemovePackages need not be asked: the planners set SparseAction to "remove" whenever that list
// is filled.
bool WindowsMenuPlan::Pending() const {
  return !SparseAction.empty() || !ShellLanguage.empty() || RemoveShellLang || !RegistryChanges.empty();
}

// The order must match Apply exactly, because Apply marks a finished step by taking the front
// entry of this list.
std::vector<std::string> WindowsMenuPlan::plannedKeys() const {
  std::vector<std::string> out;
  if (SparseAction == "register" || SparseAction == "remove") out.emplace_back(kPackageStep);
  if (!ShellLanguage.empty()) out.emplace_back(kLanguageStep);
  if (RemoveShellLang) out.emplace_back(kLanguageKeyStep);
  for (const classic::Change& c : RegistryChanges) out.push_back(c.Path);
  return out;
}

// Runs the steps in order without rolling back. On an error the failed step is still first in
// Remaining and the steps before it are in Applied, so the receipt tells how far the machine got.
// A plan with nothing pending succeeds with an empty receipt.
std::pair<classic::ApplyReceipt, Error> WindowsMenuPlan::Apply() const {
  classic::ApplyReceipt receipt;
  if (!Pending()) return {receipt, Error()};
  receipt.Remaining = plannedKeys();
  // Moves one finished step from Remaining to Applied; call it once per step, after the step's
  // last action has succeeded. With package, language and identity planned, the first call leaves
  // language and identity remaining.
  auto complete = [&receipt] {
    receipt.Applied.push_back(receipt.Remaining.front());
    receipt.Remaining.erase(receipt.Remaining.begin());
  };
  if (SparseAction == "remove") {
    for (const std::string& name : RemovePackages) {
      if (Error err = platform.backend->Remove(name)) return {receipt, err};
    }
    // The staging folder goes last, so it is still there if removing a package fails.
    if (Error err = sparse::cleanupSparseDir(SparseDir)) return {receipt, err};
    complete();
  } else if (SparseAction == "register") {
    // Staging comes first because Register takes the manifest path it returns.
    auto staged = sparse::stageSparseAssets(SparseDir, Version, Arch);
    if (!staged) return {receipt, staged.error()};
    auto info = platform.backend->Register(staged->first, ExternalLocation);
    if (!info) return {receipt, info.error()};
    sparse::SparseReceipt r{std::string(winrt::kSparseName), info->FullName, info->FamilyName, ExternalLocation,
                            sparse::SparsePackageVersion(Version), sparse::manifestArch(Arch), staged->second};
    // Written after a successful registration, so a failed one leaves no new receipt. If this
    // write fails, the step counts as remaining even though the package is registered.
    if (Error err = sparse::writeSparseReceipt(SparseDir, r)) return {receipt, err};
    complete();
  }
  if (!ShellLanguage.empty()) {
    if (Error err = platform.writeShellLang(ShellLanguage)) return {receipt, err};
    complete();
  }
  if (RemoveShellLang) {
    if (Error err = platform.deleteShellLang()) return {receipt, err};
    complete();
  }
  if (!RegistryChanges.empty()) {
    // By now Remaining holds nothing but registry paths, so the registry's own list can replace
    // it, while its applied paths are appended to the earlier steps.
    auto [applied, err] = classic::ApplyWithReceipt(*reg, RegistryChanges);
    receipt.Applied.insert(receipt.Applied.end(), applied.Applied.begin(), applied.Applied.end());
    receipt.Remaining = applied.Remaining;
    return {receipt, err};
  }
  return {receipt, Error()};
}

// ---- Inspection.

namespace {

// Looks for a menu language other than the interface's in two places: the stored value and the
// labels of the identity key. It fills LanguageMismatch and Detail when it finds one and otherwise
// leaves d untouched; a returned Error means a failed read, not a mismatch.
Error win11LanguageMismatch(const windowsPlatform& platform, classic::Registry& reg, const i18n::Language& lang,
                            const i18n::Localizer* loc, bool aumidMatches, WindowsMenuDisplay& d) {
  auto stored = platform.readShellLang();
  if (!stored) return stored.error();
  const std::string want = desiredShellLanguage(platform.uiLangSetting(), lang.str());
  std::string_view s = *stored;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  // Empty and "auto" follow the system and are no mismatch, nor is a value the menu does not know.
  // With setting and interface "en", a stored "ja" counts.
  const bool storedMismatch = !s.empty() && s != "auto" && s != want && sparse::validShellLanguage(s) &&
                              s != lang.str();
  std::string menu;
  if (storedMismatch) {
    if (!aumidMatches) {
      // The labels' own language must then be another one for the mismatch to count.
      bool other = false;
      for (const char* l : {"en", "zh-CN", "zh-TW", "ja"}) {
        if (lang.str() == l) continue;
        auto m = appUserModelMatches(reg, i18n::Language(l));
        if (!m) return m.error();
        if (*m) {
          other = true;
          break;
        }
      }
      // The identity key fits no known language, so it is damaged or outdated rather than
      // translated; the caller reports it as a repair.
      if (!other) return Error();
    }
    menu = std::string(s);
  } else {
    if (aumidMatches) return Error();
    // The stored value is fine here, so the language is found by trying the identity tree of each
    // other language. With a Chinese interface and an identity written in English, "en" matches
    // first.
    for (const char* l : {"en", "zh-CN", "zh-TW", "ja"}) {
      if (lang.str() == l) continue;
      auto m = appUserModelMatches(reg, i18n::Language(l));
      if (!m) return m.error();
      if (*m) {
        menu = l;
        break;
      }
    }
    if (menu.empty()) return Error();
  }
  d.LanguageMismatch = true;
  d.Detail = classic::labelLanguageMismatchNote(loc, i18n::Language(menu), lang);
  return Error();
}

// Describes a registered package. The identity fields are filled before the first call that can
// fail, so they survive an error.
Error inspectWin11Active(const windowsPlatform& platform, classic::Registry& reg, const std::string& executable,
                         const i18n::Language& lang, const i18n::Localizer* loc, const winrt::SparsePackageInfo& pkg,
                         WindowsMenuDisplay& d) {
  d.Mode = "win11_top_level";
  d.Installed = d.PackageRegistered = true;
  d.PackageFullName = pkg.FullName;
  d.ExternalLocation = pkg.ExternalLocation;
  auto abs = pathutil::Abs(executable);
  if (!abs) return abs.error();
  const std::string dir = pathutil::Dir(*abs);
  if (d.ExternalLocation.empty()) {
    auto sd = platform.sparseDir();
    if (sd) {
      auto receipt = sparse::readSparseReceipt(*sd);
      // The receipt stands in when the package reports no location. If that fails too, the
      // location stays empty, sameWindowsPath says no, and the menu is reported as pointing
      // elsewhere.
      if (receipt.found && !receipt.err) d.ExternalLocation = receipt.receipt.ExternalLocation;
    }
  }
  auto aumid = appUserModelMatches(reg, lang);
  if (!aumid) return aumid.error();
  std::vector<std::string> problems;
  if (!d.ShellExtPresent) problems.push_back(fmt::format("{} is missing", sparse::kShellExtName));
  if (!sameWindowsPath(d.ExternalLocation, dir)) {
    problems.push_back(fmt::format("package points to {} instead of {}", Quote(d.ExternalLocation), Quote(dir)));
  }
  if (d.LegacyMenuDetected) problems.push_back("legacy 1.x Velmoria.* keys remain");
  if (d.ResidualClassicKeys) problems.push_back("residual classic menu keys remain");
  if (!*aumid) problems.push_back("AppUserModelId\\Cairnbox.ContextMenu needs update");
  // An identity key that differs may merely be in another language, so the language is checked
  // when that is the sole problem or there is none. With further problems the repair text takes
  // precedence.
  if (problems.empty() || (problems.size() == 1 && !*aumid)) {
    if (Error err = win11LanguageMismatch(platform, reg, lang, loc, *aumid, d)) return err;
    if (d.LanguageMismatch) return Error();
  }
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined.append(joined.empty() ? "" : "; ").append(p);
    d.Detail = localizeOrDefault(loc, "cli.context_menu.win11_needs_repair",
                                 fmt::format("Win11 top-level menu needs repair ({}); run yeld init --context-menu --yes", joined),
                                 i18n::Fields{{"Problems", joined}});
    return Error();
  }
  d.Current = true;
  d.Detail = localizeOrDefault(loc, "cli.context_menu.win11_active",
                               fmt::format("Win11 top-level menu active (Sparse Package, developer mode); pointing to {}", dir),
                               i18n::Fields{{"Dir", dir}});
  return Error();
}

// Describes the classic menu, or its absence. The fallback reason is set even when nothing is
// installed, while Mode then keeps its default "none".
Error inspectClassicOrAbsent(classic::Registry& reg, const std::string& executable, const i18n::Language& lang,
                             const i18n::Localizer* loc, WindowsMenuDisplay& d) {
  auto shown = classic::InspectDisplay(reg, executable, lang, loc);
  if (!shown) return shown.error();
  d.Installed = shown->installed;
  // Legacy keys keep the menu from being current even if the classic keys themselves are right.
  d.Current = shown->current && !d.LegacyMenuDetected;
  d.LanguageMismatch = shown->languageMismatch;
  d.Detail = shown->detail;
  d.FallbackReason = decideWindowsMode(d.IsWindows11, d.ShellExtPresent, d.DeveloperMode).second;
  if (!d.Installed) return Error();
  d.Mode = "classic";
  // The hints below are for a Windows 11 user whose classic menu is in order. In other cases the
  // detail from InspectDisplay already says what matters.
  if (!d.IsWindows11 || !d.Current) return Error();
  if (d.FallbackReason == "missing_dll") {
    auto kind = platform::examine(executable, true);
    // The DLL is reported as missing beside the program only if the program itself is there as a
    // regular file.
    if (kind && *kind == platform::Kind::regular) {
      d.Current = false;
      d.Detail = localizeOrDefault(
          loc, "cli.context_menu.win11_missing_dll",
          fmt::format("classic context menu active; {} is missing beside {}", sparse::kShellExtName, executable),
          i18n::Fields{{"DLL", std::string(sparse::kShellExtName)}, {"Exe", executable}});
    }
  } else if (d.FallbackReason == "developer_mode_off") {
    const std::string headline = localizeOrDefault(
        loc, "cli.context_menu.win11_classic_dev_off",
        "classic context menu active (Show more options); enable Windows Developer Mode to upgrade to Win11 top-level menu",
        {});
    const std::size_t nl = d.Detail.find('\n');
    // Replaces the first line alone and keeps the lines on the single keys. The substring starts
    // at the line break, so "old\nPASS x" becomes the headline followed by "\nPASS x".
    d.Detail = nl == std::string::npos ? headline : headline + d.Detail.substr(nl);
  }
  return Error();
}

}  // namespace

std::pair<WindowsMenuDisplay, Error> inspectWindowsMenuWith(const windowsPlatform& platform, classic::Registry& reg,
                                                            const std::string& executable, const i18n::Language& lang,
                                                            const i18n::Localizer* loc) {
  WindowsMenuDisplay d;
  d.IsWindows11 = platform.isWin11();
  d.DeveloperMode = platform.devMode();
  std::tie(d.ShellExtPath, d.ShellExtPresent) = platform.shellExt(executable);
  auto packages = platform.findSparsePackages();
  if (!packages) return {d, packages.error()};
  auto legacy = classic::existingPaths(reg, classic::legacyClassicPaths());
  if (!legacy) return {d, legacy.error()};
  // Both kinds of leftover keys are looked up before the branch, since either form of the menu is
  // judged by the legacy ones.
  d.LegacyMenuDetected = anyExists(*legacy);
  auto residual = classic::existingPaths(reg, classic::classicVerbPaths());
  if (!residual) return {d, residual.error()};
  d.ResidualClassicKeys = anyExists(*residual);
  // A registered package decides the branch, even when developer mode has since been turned off or
  // the DLL is gone.
  Error err = !packages->empty() ? inspectWin11Active(platform, reg, executable, lang, loc, packages->front(), d)
                                 : inspectClassicOrAbsent(reg, executable, lang, loc, d);
  return {d, err};
}

std::pair<WindowsMenuDisplay, Error> InspectWindowsMenuDisplay(classic::Registry& reg, const std::string& executable,
                                                               const i18n::Language& lang, const i18n::Localizer* loc,
                                                               const std::string& dataDir, const procrun::Env* env) {
  return inspectWindowsMenuWith(defaultWindowsPlatform(dataDir, env), reg, executable, lang, loc);
}

}  // namespace yeld::shellint::menumode
