/*
 * Plans, applies and inspects the desktop integration: file-manager menus, shortcuts and tray
 * autostart. A planner compares what is on disk or in the registry with what is wanted and returns
 * listing lines and pending changes without making them. PlanDesktop runs the planners the options
 * select and merges their results; Apply then performs the menu's registry steps, the file changes
 * and the Run value, in that order. Inspect plans as for an installation and turns the outcome
 * into states. platform::registryDesktop decides between registry entries with shell links and
 * desktop-entry files.
 */
#include "shellint/shellint.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/schedule/schedule.h"
#include "errors/quote.h"
#include "i18n/native.h"
#include "integrate/engine/assets.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "shellint/platform.h"
#include "shellint/shortcut.h"
#include "userdirs/userdirs.h"

namespace yeld::shellint {

namespace {

// legacyDescriptionOwned holds the same words as its own literal. If only this one changed, a
// shortcut under an old name with the new description and no receipt would no longer be recognised
// there.
constexpr std::string_view kShortcutDescription = "Cairnbox init shortcut";
// Besides naming the receipts' place, this text is searched for in change paths by PlanContextMenu
// to keep receipts out of the listing.
constexpr std::string_view kMenuReceipts = "context-menu-receipts";
constexpr std::string_view kShortcutReceipts = "shortcut-receipts";
constexpr std::string_view kReceiptSuffix = ".velmoria-asset";
// The Nautilus scripts' submenu.
constexpr std::string_view kNautilusFolder = "Cairnbox";

// English must stay first: localisedKey writes entry 0 without a locale suffix and gives the
// others one from localeKey.
constinit const std::array<i18n::Language, 4> kLanguages = {i18n::Language("en"), i18n::Language("zh-CN"),
                                                  i18n::Language("zh-TW"), i18n::Language("ja")};

// Returns a reference, so an environment passed in the options must outlive its use.
const procrun::Env& envOf(const Options& o) { return o.env ? *o.env : procrun::ProcessEnv(); }

integrate::Scope scopeOf(const Options& o) {
  integrate::Scope scope;
  scope.Global = true;
  scope.DataDir = o.dataDir;
  return scope;
}

// The action word padded to nine columns (display columns outside English).
std::string label(const Options& o, std::string_view action) {
  // Without a label function "remove" gets three trailing spaces, while "unchanged" fills the nine
  // columns exactly, so the paths line up.
  return o.label ? o.label(action) : fmt::format("{:<9}", action);
}

std::string itemLine(const Options& o, const integrate::Change& c) {
  std::string line = fmt::format("  {} {}", label(o, c.Action), c.Path);
  if (!c.Detail.empty()) line.append(" ").append(c.Detail);
  return line;
}

// The desktop entry's locale suffix of a language ("" for English).
std::string localeKey(const i18n::Language& lang) {
  // Desktop entries write the locale with an underscore, unlike the hyphen in the language tags
  // used elsewhere.
  if (lang.str() == "zh-CN") return "zh_CN";
  if (lang.str() == "zh-TW") return "zh_TW";
  if (lang.str() == "ja") return "ja";
  return "";
}

// A verb without a branch here falls through to the folder policy's label, so a new entry in
// MenuVerbs needs its own branch.
std::string verbLabel(const i18n::Language& lang, std::string_view verb) {
  if (verb == "1d") return lang.Text(i18n::MenuAdd) + ": " + lang.Text(i18n::MenuLifespan1Day);
  if (verb == "7d") return lang.Text(i18n::MenuAdd) + ": " + lang.Text(i18n::MenuLifespan7Days);
  if (verb == "30d") return lang.Text(i18n::MenuAdd) + ": " + lang.Text(i18n::MenuLifespan30Days);
  if (verb == "bury") return lang.Text(i18n::MenuBuryNow);
  if (verb == "spare") return lang.Text(i18n::MenuSpare);
  if (verb == "resurrect") return lang.Text(i18n::MenuResurrectLatest);
  return lang.Text(i18n::MenuFolderPolicy);
}

// Name=, then Name[xx]= for every other language.
std::string localisedKey(std::string_view key, const std::function<std::string(const i18n::Language&)>& text) {
  std::string out = fmt::format("{}={}\n", key, text(kLanguages[0]));
  for (size_t i = 1; i < kLanguages.size(); ++i) {
    out += fmt::format("{}[{}]={}\n", key, localeKey(kLanguages[i]), text(kLanguages[i]));
  }
  return out;
}

// A program path as one argument of an Exec line; CheckProgramPath has refused what would need
// escaping.
std::string execArg(std::string_view path) { return fmt::format("\"{}\"", path); }

// The file manager replaces %F with the selected files as separate arguments. For "7d" the line
// reads "/opt/y/yeldd" --context-menu "/opt/y/yeld" 7d %F, with both program paths in double
// quotes. The verb goes in unquoted, so it must stay a plain word.
std::string receiverExec(const std::string& yeldd, const std::string& yeld, std::string_view verb) {
  return fmt::format("{} --context-menu {} {} %F", execArg(yeldd), execArg(yeld), verb);
}

std::string dolphinMenu(const std::string& yeldd, const std::string& yeld, bool folders) {
  std::vector<std::string> verbs;
  for (const std::string& v : MenuVerbs()) {
    // With folders set only "policy" passes, and without it every verb but "policy", so the two
    // Dolphin files share out the verbs without overlap.
    if ((v == "policy") == folders) verbs.push_back(v);
  }
  std::string out = "[Desktop Entry]\nType=Service\n";
  out += folders ? "MimeType=inode/directory;\n" : "MimeType=all/all;\n";
  out += "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
  out += "Actions=";
  // These identifiers must match the "Desktop Action" group names written below, or Dolphin finds
  // no group for the action.
  for (const std::string& v : verbs) out += "cairnbox" + v + ";";
  out += "\n";
  out += localisedKey("X-KDE-Submenu", [](const i18n::Language& l) { return l.Text(i18n::TrayAppName); });
  for (const std::string& v : verbs) {
    out += fmt::format("\n[Desktop Action cairnbox{}]\n", v);
    out += localisedKey("Name", [&](const i18n::Language& l) { return verbLabel(l, v); });
    out += "Exec=" + receiverExec(yeldd, yeld, v) + "\n";
  }
  return out;
}

std::string nemoAction(const std::string& yeldd, const std::string& yeld, std::string_view verb) {
  std::string out = "[Nemo Action]\nActive=true\n";
  // All languages go into the one file, so its name need not change with the user's language.
  out += localisedKey("Name", [&](const i18n::Language& l) { return verbLabel(l, verb); });
  out += localisedKey("Comment", [](const i18n::Language& l) { return l.Text(i18n::TrayAppName); });
  out += "Exec=" + receiverExec(yeldd, yeld, verb) + "\n";
  out += "Selection=notnone\n";
  // The folder policy is offered on directories only, matching the split between the two Dolphin
  // files.
  out += verb == "policy" ? "Extensions=dir;\n" : "Extensions=any;\n";
  out += "Quote=double\n";
  return out;
}

// A name the Nautilus script may carry: no separator, not "." or "..".
std::string scriptName(std::string name) {
  // A slash in a translated label would otherwise turn part of the script's name into a folder.
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// A companion program: absent, or present and a regular file (links followed).
Error fileStatus(const std::string& path, bool* exists) {
  auto kind = platform::examine(path, true);
  if (!kind) return kind.error();
  *exists = *kind != platform::Kind::absent;
  if (*kind == platform::Kind::other) return Errorf("context menu companion is not a regular file: {}", path);
  return Error();
}

bool lexists(const std::string& path) {
  auto kind = platform::examine(path, false);
  // A path that cannot be examined counts as present, so hasReceipt does not take an unreadable
  // receipt for a missing one.
  return !kind || *kind != platform::Kind::absent;
}

std::string execLine(std::string_view entry) {
  // The leading newline ties the match to the start of a line, so text such as "TryExec=" is not
  // taken for it. The six characters skipped below are that newline and "Exec=".
  const size_t at = entry.find("\nExec=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = entry.substr(at + 6);
  return std::string(rest.substr(0, rest.find('\n')));
}

// Shared by menu files and shortcuts, which differ in receipt folder and ID prefix. It only plans:
// the engine compares the file with its receipt and returns changes for both, or an error when it
// will not proceed.
Result<integrate::Plan> planAsset(const Options& o, std::string_view receipts, const OwnedFile& file,
                                  bool removal, std::string_view idPrefix, const std::string& version) {
  const integrate::Scope scope = scopeOf(o);
  auto receipt = integrate::DataReceiptPath(scope, file.path, receipts, kReceiptSuffix);
  if (!receipt) return Fail(receipt.error());
  integrate::ManagedAsset asset;
  asset.Path = file.path;
  asset.ID = fmt::format("{}{}", idPrefix, file.path);
  asset.Owner = std::string(kOwner);
  asset.Version = version;
  // A removal carries no wanted content, so callers may pass an empty string for it.
  if (!removal) asset.Content = file.content;
  auto plan = integrate::PlanManagedAssetReceipt(scope, *receipt, asset, removal);
  if (!plan) return plan;
  for (integrate::Change& c : *plan) {
    // The mode is set on the file's own change alone; the change for its receipt keeps what the
    // engine chose.
    if (c.Path == file.path) c.mode = file.mode;
  }
  return plan;
}

// A receipt that stays as it is (an older one beside the file that is not there) is not worth a
// line of the listing.
bool quietReceipt(const integrate::Change& c) {
  return c.Action == "unchanged" && c.Path.ends_with(kReceiptSuffix);
}

// Filters the lines but not the changes: implicit entries and quiet receipts are hidden from the
// listing and still applied with the rest.
void keepListed(const Options& o, ItemPlan& item, const integrate::Plan& plan) {
  for (const integrate::Change& c : plan) {
    if (c.Implicit || quietReceipt(c)) continue;
    item.lines.push_back(itemLine(o, c));
  }
  item.changes.insert(item.changes.end(), plan.begin(), plan.end());
}

bool isLegacyName(std::string_view name) { return name == "维墨 Velmoria" || name == "Velmoria"; }

std::string shortcutDescription(std::string_view entry) {
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.find('\n', at);
    std::string_view line = entry.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A translated line such as "Comment[ja]=" does not match, because the bracket comes where the
    // equals sign is expected.
    if (line.starts_with("Comment=")) return std::string(line.substr(8));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

// The program a shortcut's bytes start, and its description: a desktop entry's Exec and Comment,
// or a shell link's target and description ("" when there is none or the bytes are no link).
std::string targetOf(std::string_view bytes) {
  if (!platform::registryDesktop()) return shortcutTarget(bytes);
  // Bytes that cannot be decoded give an empty target, which planLegacy passes over, so an
  // unreadable file is never planned for removal there.
  return shortcut::Target(std::string(bytes)).value_or("");
}

std::string descriptionOf(std::string_view bytes) {
  if (!platform::registryDesktop()) return shortcutDescription(bytes);
  return shortcut::Description(std::string(bytes)).value_or("");
}

// A new shortcut's bytes for the window program.
Result<std::string> shortcutContent(const std::string& window) {
  if (!platform::registryDesktop()) return shortcutEntry(window);
  return shortcut::Encode(window);
}

// Decides whether a shortcut under an old name, without a receipt, may be removed. An empty
// description is accepted too, so the caller must have checked the target first.
bool legacyDescriptionOwned(std::string_view description) {
  return description.empty() || description == "Cairnbox init shortcut" || description == "Velmoria init shortcut" ||
         description == "Cairnbox installer shortcut" || description == "Velmoria installer shortcut";
}

// The file's bytes, nullopt when absent.
Result<std::optional<std::string>> readShortcut(const Options& o, const std::string& path) {
  // Three outcomes must be kept apart: an error, an absent file (success holding nullopt) and an
  // existing file, whose bytes may be empty.
  integrate::Read r = integrate::ReadIntegrationChange(scopeOf(o), path);
  if (r.err) return Fail(r.err);
  if (!r.change.existed) return std::optional<std::string>();
  return std::optional<std::string>(r.change.orig);
}

Result<std::string> locationDir(const Options& o, std::string_view location) {
  userdirs::Dir dir;
  if (location == "start-menu") {
    dir = userdirs::Programs(envOf(o));
  } else if (location == "desktop") {
    dir = userdirs::Desktop(envOf(o));
  } else {
    return Fail(Errorf("unknown shortcut location {}", Quote(location)));
  }
  if (dir.err) return Fail(dir.err);
  return dir.path;
}

bool sameTarget(std::string_view a, std::string_view b) { return pathutil::Clean(a) == pathutil::Clean(b); }

Result<bool> hasReceipt(const Options& o, const std::string& path) {
  auto receipt = integrate::DataReceiptPath(scopeOf(o), path, kShortcutReceipts, kReceiptSuffix);
  if (!receipt) return Fail(receipt.error());
  // A receipt counts in either place: the data directory's receipt folder or beside the file
  // itself. Both are looked up without following links.
  return lexists(*receipt) || lexists(integrate::ManagedAssetReceiptPath(path));
}

// Plans the removal of shortcuts under the two former names, for installing and uninstalling
// alike. One is touched only when it starts this installation's window program and has either a
// receipt or a description from the known list.
Result<integrate::Plan> planLegacy(const Options& o, const std::string& dir) {
  integrate::Plan out;
  const std::string window = WindowPath(o.program);
  for (const char* name : {"维墨 Velmoria", "Velmoria"}) {
    const std::string path = pathutil::Join({dir, name + platform::shortcutExtension()});
    auto bytes = readShortcut(o, path);
    if (!bytes) return Fail(bytes.error());
    if (!*bytes) continue;
    const std::string target = targetOf(**bytes);
    // An unknown target or another program's means the shortcut is someone else's, whatever its
    // name.
    if (target.empty() || !sameTarget(target, window)) continue;
    auto receipt = hasReceipt(o, path);
    if (!receipt) return Fail(receipt.error());
    // With a receipt the engine can judge the file, so the usual asset removal is planned and the
    // description is not consulted.
    if (*receipt) {
      auto plan = planAsset(o, kShortcutReceipts, {path, "", 0644}, true, "shortcut:", window);
      if (!plan) return plan;
      out.insert(out.end(), plan->begin(), plan->end());
      continue;
    }
    if (!legacyDescriptionOwned(descriptionOf(**bytes))) continue;
    integrate::Read r = integrate::PlanVerifiedRemoval(scopeOf(o), path, "remove legacy 1.x shortcut");
    if (r.err) return Fail(r.err);
    // An unchanged result is dropped, so it adds neither a line nor an entry to the plan.
    if (r.change.Action != "unchanged") out.push_back(r.change);
  }
  return out;
}

// The item as this build leaves it: its heading and why it is not offered.
ItemPlan unsupported(std::string heading, const Error& why) {
  ItemPlan item;
  item.lines = {std::move(heading), fmt::format("  unavailable: {}", why.Message())};
  item.unavailable = true;
  return item;
}

Result<ItemPlan> planShortcut(const Options& o, std::string_view location) {
  // Tested before the program path, so a system without desktop support gives an "unavailable"
  // line instead of failing the whole plan.
  if (Error err = platform::desktopSupported()) return unsupported(fmt::format("{}:", location), err);
  if (Error err = CheckProgramPath(o.program)) return Fail(err);
  ItemPlan item;
  item.lines.push_back(fmt::format("{}:", location));
  auto paths = shortcutPaths(o, location);
  if (!paths) return Fail(paths.error());
  auto dir = locationDir(o, location);
  if (!dir) return Fail(dir.error());
  auto legacy = planLegacy(o, *dir);
  if (!legacy) return Fail(legacy.error());
  const std::string window = WindowPath(o.program);
  // The first path is the name new shortcuts are created under; the others are only searched for.
  const std::string& primary = paths->front();
  integrate::Plan plan;
  bool decided = false;
  // When installing, a shortcut that already starts the window program settles the matter and no
  // second one is made. Uninstalling skips the search and goes straight to removing the primary
  // name.
  if (!o.uninstall) {
    for (const std::string& candidate : *paths) {
      // The extension is cut off before the name is compared. Former names are left to planLegacy,
      // since accepting one here would count as the existing shortcut a file that is also planned
      // for removal.
      if (isLegacyName(pathutil::Base(candidate).substr(0, pathutil::Base(candidate).size() -
                                                         platform::shortcutExtension().size()))) {
        continue;
      }
      auto bytes = readShortcut(o, candidate);
      if (!bytes) return Fail(bytes.error());
      if (!*bytes || !sameTarget(targetOf(**bytes), window)) continue;
      decided = true;
      auto receipt = hasReceipt(o, candidate);
      if (!receipt) return Fail(receipt.error());
      // Only the primary name with a receipt is planned again, using the bytes it holds now as the
      // wanted content. A match under another name, or one without a receipt, stops the search and
      // gets no change of its own.
      if (candidate == primary && *receipt) {
        auto kept = planAsset(o, kShortcutReceipts, {candidate, **bytes, location == "desktop" ? 0755 : 0644},
                              false, "shortcut:", window);
        if (!kept) return Fail(kept.error());
        plan = std::move(*kept);
      }
      break;
    }
  }
  if (!decided) {
    OwnedFile file{primary, "", location == "desktop" ? 0755 : 0644};
    // Uninstalling does not look at the window program, so the shortcut can be removed after the
    // program is gone.
    if (!o.uninstall) {
      auto kind = platform::examine(window, true);
      if (!kind) return Fail(kind.error());
      if (*kind == platform::Kind::other) return Fail(Error("shortcut target is not a regular executable"));
      const bool exists = *kind == platform::Kind::regular;
      // Returning here also drops the legacy removals planned above, so the old shortcuts stay
      // while no new one can be made.
      if (!exists) {
        item.lines.push_back(fmt::format("  unavailable: {} is missing", platform::WindowFileName()));
        item.unavailable = true;
        return item;
      }
      auto content = shortcutContent(window);
      if (!content) return Fail(content.error());
      file.content = std::move(*content);
    }
    auto planned = planAsset(o, kShortcutReceipts, file, o.uninstall, "shortcut:", window);
    if (!planned) return Fail(planned.error());
    plan = std::move(*planned);
  }
  // Legacy removals follow the new shortcut in the plan, so the replacement is listed before the
  // old names go.
  plan.insert(plan.end(), legacy->begin(), legacy->end());
  keepListed(o, item, plan);
  return item;
}

}  // namespace

// The planners write this path without escaping it, so this check must come first. A double quote
// would end an Exec argument, a percent sign starts a field code there, and a line break would
// begin a new line of the entry. The single quote would end the quoted word in nautilusScript.
// Thus "/opt/50%/yeld" is refused, while bytes of 0x80 and above pass, so UTF-8 names work.
Error CheckProgramPath(std::string_view path) {
  if (!pathutil::IsAbs(path)) return Errorf("program path {} is not absolute", Quote(path));
  const bool windows = platform::registryDesktop();
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '%' ||
        (!windows && (c == '\'' || c == '\\' || c == '$' || c == '`'))) {
      return Errorf("program path {} cannot be written into a desktop entry or script", Quote(path));
    }
  }
  return Error();
}

// The companions are looked for in the program's own directory, so moving one of them away makes
// its item unavailable.
std::string DaemonPath(const std::string& program) {
  return pathutil::Join({pathutil::Dir(program), platform::DaemonFileName()});
}

std::string WindowPath(const std::string& program) {
  return pathutil::Join({pathutil::Dir(program), platform::WindowFileName()});
}

// Built once and returned by reference. The order is the order of Dolphin's actions, and the words
// go unquoted into Exec lines and scripts, so they must hold no spaces or shell characters.
const std::vector<std::string>& MenuVerbs() {
  static const std::vector<std::string> verbs = {"1d", "7d", "30d", "bury", "spare", "resurrect", "policy"};
  return verbs;
}

// Both program paths stand in single quotes, which is why CheckProgramPath refuses that character.
// A file "a.txt" selected in /data reaches the receiver as "/data/a.txt" followed by a NUL byte,
// and an absolute path is passed on as it is. The paths travel through the pipe and not as
// arguments, so a selected name needs no quoting for the receiver's command line.
std::string nautilusScript(const std::string& yeldd, const std::string& yeld, std::string_view verb,
                           std::string_view label) {
  // Nautilus passes the selection as arguments (names relative to the shown folder for local
  // files) and as NAUTILUS_SCRIPT_SELECTED_FILE_PATHS, one absolute path a line; the arguments
  // are preferred since a name may hold a line break. The receiver takes NUL-separated paths.
  return fmt::format(
      "#!/bin/sh\n"
      "# Cairnbox: {}. Written by yeld init; yeld init --uninstall removes it.\n"
      "if [ \"$#\" -gt 0 ]; then\n"
      "  for f do\n"
      "    case $f in /*) printf '%s\\0' \"$f\" ;; *) printf '%s\\0' \"$PWD/$f\" ;; esac\n"
      "  done\n"
      "else\n"
      "  printf '%s\\n' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | tr '\\n' '\\0'\n"
      "fi | exec '{}' --context-menu-stdin '{}' {}\n",
      label, yeldd, yeld, verb);
}

// Lists the files an installation in the current language should have, and the script names other
// languages would have used. The latter matter after a language change: Nautilus shows a script's
// file name as its label, so the old scripts would remain beside the new ones.
Result<MenuFiles> menuFiles(const Options& o) {
  if (Error err = CheckProgramPath(o.program)) return Fail(err);
  auto folders = platform::menuFolders(envOf(o));
  if (!folders) return Fail(folders.error());
  const std::string yeldd = DaemonPath(o.program);
  MenuFiles out;
  const std::string scripts = pathutil::Join({folders->nautilus, std::string(kNautilusFolder)});
  for (const i18n::Language& lang : kLanguages) {
    for (const std::string& verb : MenuVerbs()) {
      const std::string name = scriptName(verbLabel(lang, verb));
      const std::string path = pathutil::Join({scripts, name});
      // Languages are visited in the fixed order of kLanguages, so a name can be noted as stale
      // before the current language adds the same path as a file. The check in the branch below
      // sees only files added so far, hence the second pass after the loops.
      if (lang == o.language) {
        out.files.push_back({path, nautilusScript(yeldd, o.program, verb, name), 0755});
      } else if (std::none_of(out.files.begin(), out.files.end(), [&](const OwnedFile& f) { return f.path == path; }) &&
                 std::find(out.stale.begin(), out.stale.end(), path) == out.stale.end()) {
        out.stale.push_back(path);
      }
    }
  }
  // A name shared by two languages is the current language's file, not a stale one.
  std::erase_if(out.stale, [&](const std::string& p) {
    return std::any_of(out.files.begin(), out.files.end(), [&](const OwnedFile& f) { return f.path == p; });
  });
  // Dolphin runs a user's service menu only when it is executable.
  out.files.push_back({pathutil::Join({folders->dolphin, "cairnbox.desktop"}), dolphinMenu(yeldd, o.program, false), 0755});
  out.files.push_back(
      {pathutil::Join({folders->dolphin, "cairnbox-folder.desktop"}), dolphinMenu(yeldd, o.program, true), 0755});
  // One action file per verb, named after the verb and not its label, so a language change
  // rewrites these files and leaves no stale names.
  for (const std::string& verb : MenuVerbs()) {
    out.files.push_back({pathutil::Join({folders->nemo, "cairnbox-" + verb + ".nemo_action"}),
                         nemoAction(yeldd, o.program, verb), 0644});
  }
  return out;
}

// The window path must have passed CheckProgramPath. The result is read back by shortcutTarget and
// shortcutDescription, so a change in how Exec or Comment is written has to suit those parsers.
std::string shortcutEntry(const std::string& window) {
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += localisedKey("Name", [](const i18n::Language& l) {
    return l.str() == "en" ? std::string("Cairnbox") : l.Text(i18n::TrayAppName);
  });
  out += fmt::format("Comment={}\n", kShortcutDescription);
  out += fmt::format("Exec={}\n", execArg(window));
  out += fmt::format("Path={}\n", pathutil::Dir(window));
  out += "Terminal=false\nCategories=Utility;\n";
  return out;
}

// Returns the program of the first Exec line in the main group. A quoted value ends at its closing
// quote, so Exec="/opt/my app/w" --x gives /opt/my app/w; an unquoted one ends at the first space,
// so Exec=/opt/w %U gives /opt/w.
std::string shortcutTarget(std::string_view entry) {
  bool inEntry = false;
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.find('\n', at);
    std::string_view line = entry.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("[")) {
      // Any other group header switches this off, so the Exec line of a "Desktop Action" group is
      // not taken for the program.
      inEntry = line == "[Desktop Entry]";
    } else if (inEntry && line.starts_with("Exec=")) {
      std::string_view v = line.substr(5);
      std::string out;
      if (v.starts_with("\"")) {
        for (size_t i = 1; i < v.size(); ++i) {
          // A backslash inside the quotes makes the next character literal, so an escaped quote
          // does not end the path.
          if (v[i] == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
          } else if (v[i] == '"') {
            return out;
          } else {
            out.push_back(v[i]);
          }
        }
        // A quote that is never closed yields no target rather than a guess at where the path
        // ends.
        return "";
      }
      return std::string(v.substr(0, v.find(' ')));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

Result<std::vector<std::string>> shortcutPaths(const Options& o, std::string_view location) {
  auto dir = locationDir(o, location);
  if (!dir) return Fail(dir.error());
  const std::string ext = platform::shortcutExtension();
  // The first name is the one planShortcut creates. The start menu also searches the plain name
  // and both former ones, while the desktop has a single candidate.
  std::vector<std::string> names = {"石冢匣子 Cairnbox"};
  if (location == "start-menu") names.insert(names.end(), {"Cairnbox", "维墨 Velmoria", "Velmoria"});
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(pathutil::Join({*dir, n + ext}));
  return out;
}

Error Supported() { return platform::desktopSupported(); }

bool RegistryDesktop() { return platform::registryDesktop(); }

namespace {

// Explorer's menu: the Windows 11 top-level menu or the classic keys, as the machine allows,
// every step listed; a key that is not the system's own stops the plan.
Result<ItemPlan> planRegistryMenu(const Options& o) {
  ItemPlan item;
  item.lines.push_back("context-menu:");
  if (Error err = CheckProgramPath(o.program)) return Fail(err);
  // Only an installation needs the daemon present; the menu can still be removed when the program
  // files are gone.
  if (!o.uninstall) {
    bool exists = false;
    if (Error err = fileStatus(DaemonPath(o.program), &exists)) return Fail(err);
    if (!exists) {
      item.lines.push_back(fmt::format("  unavailable: {} is missing", platform::DaemonFileName()));
      item.unavailable = true;
      return item;
    }
  }
  auto registry = std::make_shared<classic::WindowsRegistry>(o.env);
  auto plan = menumode::PlanWindowsMenu(registry, o.program, o.uninstall, o.language, o.dataDir, o.env);
  if (!plan) return Fail(plan.error());
  // Any action other than these two adds no line to the listing.
  if (plan->SparseAction == "remove") {
    item.lines.push_back(fmt::format("  {} Appx {} ({})", label(o, "remove"), winrt::kSparseName, plan->SparseDir));
  } else if (plan->SparseAction == "register") {
    item.lines.push_back(fmt::format("  {} Appx {} ({} -> {})", label(o, "create"), winrt::kSparseName,
                                     plan->SparseDir, plan->ExternalLocation));
  }
  if (!plan->ShellLanguage.empty()) {
    item.lines.push_back(
        fmt::format("  {} HKCU\\Software\\Cairnbox\\Shell\\Language = {}", label(o, "update"), plan->ShellLanguage));
  }
  if (plan->RemoveShellLang) item.lines.push_back(fmt::format("  {} HKCU\\Software\\Cairnbox\\Shell", label(o, "remove")));
  const auto labelOf = [&o](std::string_view action) { return label(o, action); };
  for (const classic::Change& c : plan->RegistryChanges) {
    std::vector<std::string> lines = classic::ChangeLines(c, registry->Root(), labelOf, o.localizer);
    item.lines.insert(item.lines.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  // Copied before the plan is moved from in the next statement; in the other order this would read
  // an emptied plan.
  item.registry.menu = plan->RegistryChanges;
  item.registry.windowsMenu = std::make_shared<const menumode::WindowsMenuPlan>(std::move(*plan));
  item.registry.env = o.env;
  return item;
}

// The tray's Run value: this data directory's own value, set to this installation's command or
// removed; a value of that name holding another command is not taken over.
Result<ItemPlan> planRunValue(const Options& o) {
  ItemPlan item;
  item.lines.push_back("tray-startup:");
  if (Error err = CheckProgramPath(o.program)) return Fail(err);
  const std::string yeldd = DaemonPath(o.program);
  bool exists = false;
  if (Error err = fileStatus(yeldd, &exists)) return Fail(err);
  // For an uninstall the daemon's path is needed only as text in the expected command, so a
  // missing file does not matter.
  if (!exists && !o.uninstall) {
    item.lines.push_back(fmt::format("  tray startup unavailable: {} is missing next to yeld; install the companion and rerun init",
                                     platform::DaemonFileName()));
    item.unavailable = true;
    return item;
  }
  const std::string name = app::schedule::startupName(o.dataDir);
  auto current = regtxn::runkey::Read(name, o.env);
  if (!current) return Fail(current.error());
  // The full command, both directories included, is the proof of ownership. The same program
  // started with another configuration directory gives a different text and is treated as foreign.
  const std::string ours =
      procrun::WindowsCommandLine(yeldd, {"--tray", "--home", o.dataDir, "--config-dir", o.configDir});
  // Applies to uninstalling too: a value with another command is neither overwritten nor removed,
  // and the plan fails.
  if (current->Exists && current->Text != ours) {
    return Fail(Errorf("preserving unowned Run value {}: command differs from this installation", name));
  }
  // Left at its defaults this means an absent value, which is what an uninstall asks for.
  regtxn::runkey::Value want;
  if (!o.uninstall) want = {ours, true, regtxn::kRegSz};
  // No change is recorded when the value is already as wanted. inspectRunValue relies on this and
  // reads a missing run change as installed and current.
  if (*current == want) return item;
  auto path = regtxn::runkey::KeyPath(o.env);
  if (!path) return Fail(path.error());
  const std::string word = o.uninstall ? "remove" : "set";
  std::string line = fmt::format("  {} Run value HKCU\\{}\\{}", label(o, word), *path, name);
  if (!o.uninstall) line.append(" ").append(ours);
  item.lines.push_back(std::move(line));
  // The value just read travels with the plan, so applying it later fails if another program has
  // changed the value in between.
  item.registry.run = RunValueChange{name, *current, want};
  item.registry.env = o.env;
  return item;
}

}  // namespace

// A Windows menu plan takes precedence and applies itself; the plain list of registry changes is
// used only without one. On failure the keys already changed are named in the error.
Error RegistryChanges::ApplyMenu() const {
  if (!MenuPending()) return Error();
  classic::ApplyReceipt receipt;
  Error err;
  if (windowsMenu) {
    std::tie(receipt, err) = windowsMenu->Apply();
  } else {
    classic::WindowsRegistry registry(env);
    std::tie(receipt, err) = classic::ApplyWithReceipt(registry, menu);
  }
  if (!err) return Error();
  std::string done;
  // Joined with "; " between entries only, so the keys A and B give "A; B".
  for (const std::string& path : receipt.Applied) done.append(done.empty() ? "" : "; ").append(path);
  if (done.empty()) return err;
  // The original error is passed along as the cause, so a caller can still test for it behind the
  // longer message.
  return Error(fmt::format("{}; already applied: {}", err.Message(), done), {err});
}

Error RegistryChanges::ApplyRun() const {
  if (!run) return Error();
  auto release = regtxn::runkey::Lock(env);
  if (!release) return release.error();
  // The result is held until the lock is released below; returning it directly from this call
  // would leave the lock taken.
  Error err = regtxn::runkey::CompareAndSwap(run->name, run->before, run->after, env);
  (*release)();
  return err;
}

Error RegistryChanges::Apply() const {
  if (Error err = ApplyMenu()) return err;
  return ApplyRun();
}

std::string RegistryChanges::OutcomeID() const {
  // An empty result means there is nothing to announce: no Windows menu plan, an uninstall, or a
  // menu that is already as wanted.
  if (!windowsMenu || windowsMenu->Uninstall || !windowsMenu->Pending()) return "";
  // The top-level menu is tested first, so the fallback reasons are looked at only when another
  // mode was chosen.
  if (windowsMenu->TargetMode == "win11_top_level") return "cli.init.win11_context_menu_updated";
  if (windowsMenu->FallbackReason == "developer_mode_off") return "cli.init.win11_classic_dev_mode_hint";
  if (windowsMenu->FallbackReason == "missing_dll") return "cli.init.win11_missing_dll_hint";
  return "cli.init.classic_context_menu_updated_windows_show_more";
}

bool ItemPlan::Pending() const { return integrate::Pending(changes) || registry.Pending(); }

// Menu keys come first, then files, then the Run value, and the first error stops the rest. The
// tray's startup value is therefore written only after everything before it succeeded, and nothing
// done earlier is undone here.
Error ItemPlan::Apply() const {
  if (Error err = registry.ApplyMenu()) return err;
  if (integrate::Pending(changes)) {
    if (Error err = integrate::Apply(changes)) return err;
  }
  return registry.ApplyRun();
}

Result<ItemPlan> PlanContextMenu(const Options& o) {
  if (Error err = platform::desktopSupported()) return unsupported("context-menu:", err);
  if (platform::registryDesktop()) return planRegistryMenu(o);
  ItemPlan item;
  item.lines.push_back("context-menu:");
  auto files = menuFiles(o);
  if (!files) return Fail(files.error());
  // Runs after menuFiles because an uninstall needs the list of files but not the daemon.
  if (!o.uninstall) {
    bool exists = false;
    if (Error err = fileStatus(DaemonPath(o.program), &exists)) return Fail(err);
    if (!exists) {
      item.lines.push_back(fmt::format("  unavailable: {} is missing", platform::DaemonFileName()));
      item.unavailable = true;
      return item;
    }
  }
  integrate::Plan plan;
  for (const OwnedFile& f : files->files) {
    auto p = planAsset(o, kMenuReceipts, f, o.uninstall, "context-menu:", o.program);
    if (!p && !o.uninstall) {
      // A file someone else wrote, or one the user edited since it was written, is theirs: it
      // is listed as preserved and the rest of the menu is still installed. Planned as a
      // removal, the engine preserves exactly such a file and its receipt.
      auto kept = planAsset(o, kMenuReceipts, f, true, "context-menu:", o.program);
      // The second plan is accepted only when it would preserve everything. If it holds any other
      // action, such as a real removal, it is discarded and the first plan's error is reported.
      if (kept && std::all_of(kept->begin(), kept->end(),
                              [](const integrate::Change& c) { return c.Action == "preserve"; })) {
        p = std::move(kept);
      }
    }
    if (!p) return Fail(p.error());
    plan.insert(plan.end(), p->begin(), p->end());
  }
  for (const std::string& stale : files->stale) {
    // Planned as a removal with empty content: whether the file is ours is judged by the engine
    // from the receipt.
    auto p = planAsset(o, kMenuReceipts, {stale, "", 0755}, true, "context-menu:", o.program);
    if (!p) return Fail(p.error());
    plan.insert(plan.end(), p->begin(), p->end());
  }
  // Receipts are implicit; an untouched stale name is not worth a line.
  for (integrate::Change& c : plan) {
    if (c.Path.find(std::string(kMenuReceipts)) != std::string::npos) c.Implicit = true;
  }
  for (const integrate::Change& c : plan) {
    const bool stale = std::find(files->stale.begin(), files->stale.end(), c.Path) != files->stale.end();
    // The lines are left out here, but the changes themselves all stay in the plan, and
    // PlanDesktop later drops those marked "preserve".
    if (!c.Implicit && !quietReceipt(c) && !(stale && c.Action == "unchanged")) item.lines.push_back(itemLine(o, c));
  }
  item.changes = std::move(plan);
  return item;
}

Result<std::vector<FoundShortcut>> FindShortcuts(const Options& o, std::string_view location) {
  if (Error err = platform::desktopSupported()) return Fail(err);
  auto paths = shortcutPaths(o, location);
  if (!paths) return Fail(paths.error());
  std::vector<FoundShortcut> out;
  for (const std::string& path : *paths) {
    auto bytes = readShortcut(o, path);
    if (!bytes) return Fail(bytes.error());
    // A shortcut whose bytes give no target is still reported, with an empty target, so a caller
    // must expect that.
    if (*bytes) out.push_back({path, targetOf(**bytes)});
  }
  return out;
}

// Succeeds only for a shortcut that exists, has a receipt and is unchanged since it was written,
// tested in that order so that each failure has its own message.
Error CheckShortcutReceipt(const Options& o, const std::string& path) {
  auto bytes = readShortcut(o, path);
  if (!bytes) return bytes.error();
  if (!*bytes) return Errorf("{} does not exist", path);
  auto receipt = hasReceipt(o, path);
  if (!receipt) return receipt.error();
  if (!*receipt) return Errorf("{} has no receipt of this installation", path);
  // Planned as it now is, a shortcut the receipt vouches for is unchanged; one edited since it
  // was written is preserved.
  auto plan = planAsset(o, kShortcutReceipts, {path, **bytes, 0644}, false, "shortcut:", WindowPath(o.program));
  if (!plan) return plan.error();
  for (const integrate::Change& c : *plan) {
    // Only the shortcut's own change matters; a pending change to its receipt does not make the
    // check fail.
    if (c.Path == path && c.Action != "unchanged") {
      return Errorf("{} was changed since it was written{}", path, c.Detail.empty() ? "" : ": " + c.Detail);
    }
  }
  return Error();
}

bool SameProgram(std::string_view a, std::string_view b) { return sameTarget(a, b); }

Result<ItemPlan> PlanStartMenu(const Options& o) { return planShortcut(o, "start-menu"); }
Result<ItemPlan> PlanDesktopShortcut(const Options& o) { return planShortcut(o, "desktop"); }

Result<ItemPlan> PlanAutostart(const Options& o) {
  // Windows starts the tray through its Run value.
  if (Error err = platform::desktopSupported()) return unsupported("tray-startup:", err);
  if (platform::registryDesktop()) return planRunValue(o);
  if (Error err = CheckProgramPath(o.program)) return Fail(err);
  ItemPlan item;
  item.lines.push_back("tray-startup:");
  const std::string yeldd = DaemonPath(o.program);
  bool exists = false;
  if (Error err = fileStatus(yeldd, &exists)) return Fail(err);
  // As with the Run value, an uninstall goes on without the daemon, since only its path enters the
  // expected entry.
  if (!exists && !o.uninstall) {
    item.lines.push_back(fmt::format("  tray startup unavailable: {} is missing next to yeld; install the companion and rerun init",
                                     platform::DaemonFileName()));
    item.unavailable = true;
    return item;
  }
  auto base = userdirs::platform::ConfigBase(envOf(o));
  if (!base) return Fail(base.error());
  const std::string path =
      pathutil::Join({*base, "autostart", app::schedule::startupName(o.dataDir) + ".desktop"});
  const std::string ours = app::schedule::autostartEntry(yeldd, o.dataDir, o.configDir);
  integrate::Read r = integrate::ReadIntegrationChange(scopeOf(o), path);
  if (r.err) return Fail(r.err);
  // No receipt is kept for this file: the whole content must equal what would be written now. One
  // edited character, or another data or configuration directory in the command, makes the plan
  // fail, for uninstalling as well.
  if (r.change.existed && r.change.orig != ours) {
    return Fail(Errorf("preserving unowned autostart entry {}: command differs from this installation", path));
  }
  integrate::Change c = r.change;
  if (o.uninstall) {
    // The content was compared above, so the entry is known to be this installation's, or absent,
    // when its removal is planned.
    integrate::Read removal = integrate::PlanVerifiedRemoval(scopeOf(o), path, "");
    if (removal.err) return Fail(removal.err);
    c = removal.change;
  } else {
    integrate::SetIntegrationData(c, ours);
  }
  if (c.Action != "unchanged") {
    const std::string word = o.uninstall ? "remove" : "set";
    std::string line = fmt::format("  {} autostart {}", label(o, word), path);
    // Shows only the command, not the whole desktop entry.
    if (!o.uninstall) line += " " + execLine(ours);
    item.lines.push_back(line);
  }
  // Added even when nothing changes: Inspect learns from this entry that the file exists, and
  // would otherwise report an up-to-date autostart as not installed.
  item.changes.push_back(std::move(c));
  return item;
}

bool DesktopPlan::Pending() const { return integrate::Pending(changes) || registry.Pending(); }

// The same order as for a single item, but the files of all the items go through one
// integrate::Apply call.
Error DesktopPlan::Apply() const {
  if (Error err = registry.ApplyMenu()) return err;
  if (integrate::Pending(changes)) {
    if (Error err = integrate::Apply(changes)) return err;
  }
  return registry.ApplyRun();
}

// The steps run in a fixed order and the first failure discards the whole plan, so nothing is
// applied when one item cannot be planned. An item that is merely unavailable adds its lines and
// the others go on.
Result<DesktopPlan> PlanDesktop(const Options& o) {
  DesktopPlan out;
  std::vector<std::function<Result<ItemPlan>(const Options&)>> steps;
  if (o.contextMenu) steps.push_back(PlanContextMenu);
  if (o.shortcuts) {
    steps.push_back(PlanStartMenu);
    steps.push_back(PlanDesktopShortcut);
  }
  if (o.autostart) steps.push_back(PlanAutostart);
  for (const auto& step : steps) {
    auto item = step(o);
    if (!item) return Fail(item.error());
    out.lines.insert(out.lines.end(), item->lines.begin(), item->lines.end());
    for (integrate::Change& c : item->changes) {
      // Preserved files were already listed by their planner; leaving them out here keeps them
      // from being applied or counted as pending.
      if (c.Action != "preserve") out.changes.push_back(std::move(c));
    }
    out.registry.menu.insert(out.registry.menu.end(), item->registry.menu.begin(), item->registry.menu.end());
    // The context menu is the only step that sets this and autostart the only one that sets run,
    // so neither assignment overwrites another step's result.
    if (item->registry.windowsMenu) out.registry.windowsMenu = item->registry.windowsMenu;
    if (item->registry.run) out.registry.run = item->registry.run;
    if (item->registry.Pending()) out.registry.env = o.env;
  }
  return out;
}

namespace {

// The menu's files one by one, so that a file someone edited or wrote is reported as differing
// rather than stopping the inspection the way it stops an installation.
// Explorer's menu key by key: a key is current while it holds exactly this registration; one
// someone edited or another installation wrote reads as differing.
ItemStatus inspectRegistryMenu(const Options& o) {
  ItemStatus st;
  st.item = "context-menu";
  bool exists = false;
  if (Error err = fileStatus(DaemonPath(o.program), &exists)) {
    st.state = err.Message();
    return st;
  }
  if (!exists) {
    st.state = "unavailable";
    return st;
  }
  classic::WindowsRegistry registry(o.env);
  auto reg = classic::registration(o.program, o.language);
  if (!reg) {
    st.state = reg.error().Message();
    return st;
  }
  auto look = [&](const std::string& path, const classic::Tree& want) -> Error {
    auto tree = registry.ReadTree(path);
    if (!tree) return tree.error();
    const std::string full = fmt::format("HKCU\\{}\\{}", registry.Root(), path);
    if (*tree) st.paths.push_back(full);
    // For a registration key this means its content differs. For the legacy paths the wanted tree
    // is absent, so any key found there is reported as stale.
    if (*tree && *tree != want) st.stale.push_back(full);
    return Error();
  };
  for (const auto& [path, keys] : *reg) {
    if (Error err = look(path, keys)) {
      st.state = err.Message();
      return st;
    }
  }
  for (const std::string& path : classic::legacyClassicPaths()) {
    // An empty classic::Tree says the key should not exist.
    if (Error err = look(path, classic::Tree())) {
      st.state = err.Message();
      return st;
    }
  }
  auto [display, err] =
      menumode::InspectWindowsMenuDisplay(registry, o.program, o.language, o.localizer, o.dataDir, o.env);
  if (err) {
    st.state = err.Message();
    return st;
  }
  st.detail = display.Detail;
  // The state follows the display query and not the list of stale keys, which only adds the places
  // that differ.
  st.state = !display.Installed ? "not installed" : display.Current ? "installed, current" : "installed, outdated";
  return st;
}

ItemStatus inspectRunValue(const Options& o) {
  ItemStatus st;
  st.item = "tray-startup";
  auto plan = planRunValue(o);
  // A value holding another command fails the plan, so its message becomes the state and the
  // inspection of the other items continues.
  if (!plan) {
    st.state = plan.error().Message();
    return st;
  }
  if (plan->unavailable) {
    st.state = "unavailable";
    return st;
  }
  auto path = regtxn::runkey::KeyPath(o.env);
  if (!path) {
    st.state = path.error().Message();
    return st;
  }
  const std::string name = app::schedule::startupName(o.dataDir);
  // The plan was made as for an installation, so no run change means the value is already ours.
  // Otherwise the value read before tells whether there was one: an absent value gives "not
  // installed".
  const bool present = plan->registry.run ? plan->registry.run->before.Exists : true;
  if (present) st.paths.push_back(fmt::format("HKCU\\{}\\{}", *path, name));
  if (present && plan->registry.run) st.stale = st.paths;
  st.state = !present ? "not installed" : plan->registry.run ? "installed, outdated" : "installed, current";
  return st;
}

// Plans each file separately, as an installation would, and gathers the results. A menu that needs
// no change is current, one with some files missing or differing is outdated, and one with no
// files at all is not installed.
ItemStatus inspectMenu(const Options& o) {
  ItemStatus st;
  st.item = "context-menu";
  if (Error err = platform::desktopSupported()) {
    st.state = "unavailable";
    return st;
  }
  if (platform::registryDesktop()) return inspectRegistryMenu(o);
  auto files = menuFiles(o);
  if (!files) {
    st.state = files.error().Message();
    return st;
  }
  bool exists = false;
  if (Error err = fileStatus(DaemonPath(o.program), &exists)) {
    st.state = err.Message();
    return st;
  }
  if (!exists) {
    st.state = "unavailable";
    return st;
  }
  bool all = true;
  for (const OwnedFile& f : files->files) {
    auto plan = planAsset(o, kMenuReceipts, f, false, "context-menu:", o.program);
    // The engine refuses to plan over a file that is not ours or was edited, so it is listed as
    // present and differing, and the loop goes on.
    if (!plan) {
      st.paths.push_back(f.path);
      st.stale.push_back(f.path);
      all = false;
      continue;
    }
    for (const integrate::Change& c : *plan) {
      if (c.Path != f.path) continue;
      // A missing file gets no path entry, but its action still clears all. One file missing among
      // otherwise matching ones thus gives "installed, outdated".
      if (c.existed) st.paths.push_back(c.Path);
      if (c.Action == "unchanged") continue;
      all = false;
      if (c.existed) st.stale.push_back(c.Path);
    }
  }
  st.state = st.paths.empty() ? "not installed" : all ? "installed, current" : "installed, outdated";
  return st;
}

}  // namespace

// Reports one status for each item the options select and makes no changes. A planner's failure
// becomes that item's state, so one bad item does not hide the others.
Result<std::vector<ItemStatus>> Inspect(const Options& options) {
  std::vector<ItemStatus> out;
  Options o = options;
  // With uninstall left on, the planners would compare against an empty system and a complete
  // installation would read as outdated.
  o.uninstall = false;
  const struct {
    const char* name;
    Result<ItemPlan> (*plan)(const Options&);
    bool wanted;
  } items[] = {
      {"context-menu", PlanContextMenu, o.contextMenu},
      {"start-menu", PlanStartMenu, o.shortcuts},
      {"desktop", PlanDesktopShortcut, o.shortcuts},
      {"tray-startup", PlanAutostart, o.autostart},
  };
  for (const auto& [name, plan, wanted] : items) {
    if (!wanted) continue;
    // The menu needs its own inspection because PlanContextMenu fails as a whole, or swaps in a
    // preserving plan, where a status for each file is wanted.
    if (plan == PlanContextMenu) {
      out.push_back(inspectMenu(o));
      continue;
    }
    if (plan == PlanAutostart && platform::registryDesktop()) {
      out.push_back(inspectRunValue(o));
      continue;
    }
    ItemStatus st;
    st.item = name;
    auto p = plan(o);
    if (!p) {
      st.state = p.error().Message();
      out.push_back(std::move(st));
      continue;
    }
    // For an item with one file: missing gives any false and "not installed"; present and
    // unchanged leaves all true and gives "installed, current"; present but differing clears all
    // and gives "installed, outdated".
    bool any = false, all = true;
    for (const integrate::Change& c : p->changes) {
      // Implicit entries are bookkeeping, so a receipt left behind does not make an item look
      // installed.
      if (c.Implicit) continue;
      if (c.existed) {
        any = true;
        st.paths.push_back(c.Path);
      }
      if (c.Action != "unchanged") {
        all = false;
        if (c.existed) st.stale.push_back(c.Path);
      }
    }
    // Unavailable is tested first, because such a plan carries no changes and would otherwise read
    // as "not installed".
    st.state = p->unavailable ? "unavailable" : !any ? "not installed" : all ? "installed, current" : "installed, outdated";
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace yeld::shellint
