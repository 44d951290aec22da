/*
 * Builds the per-user registry trees of a classic Explorer context menu, and plans, describes,
 * applies and inspects changes to them. The function registration produces the wanted trees, each
 * signed with an owner text and a manifest of its own content. PlanLanguage compares them with
 * what the registry holds and refuses to touch a tree whose signature no longer fits;
 * ApplyWithReceipt later carries out the plan under a lock, after checking that nothing has moved.
 * InspectDisplay reports state from the same wanted trees, so what counts as current is exactly
 * what an install would write.
 */
#include "shellint/classic.h"

#include <algorithm>

#include <fmt/format.h>

#include "i18n/native.h"
#include "jsonio/value.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::shellint::classic {

namespace {

// Names the shared submenu tree, the target of ExtendedSubCommandsKey and the subkey of
// AppUserModelId, so these uses have to change together.
constexpr std::string_view kAppID = "Cairnbox.ContextMenu";

struct Owner {
  std::string_view owner, manifest, text;
};
// A tree is accepted if it fits either row. What signTree writes has to match one of them, or
// freshly installed trees would be refused on the next run.
constexpr Owner kOwners[] = {
    {"CairnboxOwner", "CairnboxManifest", "cairnbox-context-menu-v2"},
    {"VelmoriaOwner", "VelmoriaManifest", "velmoria-context-menu-v1"},
};

std::string label(const i18n::Language& lang, i18n::Key key) { return lang.Text(key); }

std::string displayName(const i18n::Language& lang) { return lang.Text(i18n::TrayAppName); }

std::string daemonOf(const std::string& executable) {
  return pathutil::Join({pathutil::Dir(executable), "yeldd.exe"});
}

Keys verbKey(const std::string& multi, const std::string& verb, const std::string& icon) {
  Keys k;
  // With an empty model the value is left out altogether, not written as an empty string; the
  // folder background verb uses this.
  if (!multi.empty()) k[""]["MultiSelectModel"] = multi;
  k[""]["MUIVerb"] = verb;
  k[""]["Icon"] = icon;
  return k;
}

Result<Keys> parseManifest(std::string_view text) {
  auto doc = jsonio::Parse(text);
  if (!doc || doc->type() != jsonio::Type::kObject) return Fail(Error("manifest"));
  Keys keys;
  for (const jsonio::Member& m : doc->members()) {
    if (m.value.type() != jsonio::Type::kObject) return Fail(Error("manifest"));
    // Creates the entry even when the subkey has no values, so an empty subkey survives the round
    // trip through manifest() and the comparison in ownedBy holds.
    Values& values = keys[m.key];
    for (const jsonio::Member& v : m.value.members()) {
      if (v.value.type() != jsonio::Type::kString) return Fail(Error("manifest"));
      values[v.key] = v.value.AsString();
    }
  }
  return keys;
}

// Recomputes what was signed: it strips the two signature values from a copy and compares the rest
// with the manifest. One edited Icon, or one added or missing subkey, makes the two differ, and
// the tree counts as not owned.
bool ownedBy(const Tree& tree, const Owner& o) {
  if (!tree) return false;
  auto root = tree->find("");
  if (root == tree->end()) return false;
  auto owner = root->second.find(std::string(o.owner));
  auto text = root->second.find(std::string(o.manifest));
  if (owner == root->second.end() || owner->second != o.text || text == root->second.end()) return false;
  auto parsed = parseManifest(text->second);
  if (!parsed) return false;
  Keys bare = *tree;
  // The root entry is known to exist here, so indexing it adds nothing. It stays in the copy even
  // if it ends up empty, so the manifest must list it too.
  bare[""].erase(std::string(o.owner));
  bare[""].erase(std::string(o.manifest));
  return bare == *parsed;
}

Error preserved(const std::string& path) {
  return Errorf("preserved {}: not owned by Cairnbox or changed since installation", path);
}

}  // namespace

// The same id is needed as a key under CLSID and as the value in DropTarget, and both sides get it
// from here. If they differed, Explorer would find no handler for the verb.
std::string VerbCLSID(std::string_view verb) {
  if (verb == "1d") return "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1001}";
  if (verb == "7d") return "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1007}";
  if (verb == "30d") return "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1030}";
  if (verb == "bury") return "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1000}";
  // The "spare" verb arrives here, and so would any text not listed above.
  return "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1002}";
}

// Writes one object per subkey, holding value names and data, the shape parseManifest reads back:
// a root MUIVerb of X becomes {"":{"MUIVerb":"X"}}.
std::string manifest(const Keys& keys) {
  jsonio::Writer w;
  w.BeginObject();
  for (const auto& [path, values] : keys) {
    w.Key(path);
    w.BeginObject();
    for (const auto& [name, data] : values) {
      w.Key(name);
      w.String(data);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Keys signTree(Keys keys) {
  // Taken before the two signature values are added, because ownedBy removes them before it
  // compares.
  const std::string text = manifest(keys);
  keys[""][std::string(kManifestValue)] = text;
  keys[""][std::string(kOwnerValue)] = std::string(kOwnerText);
  return keys;
}

bool owned(const Tree& tree) {
  return std::any_of(std::begin(kOwners), std::end(kOwners), [&](const Owner& o) { return ownedBy(tree, o); });
}

Result<std::map<std::string, Keys>> registration(const std::string& executable, const i18n::Language& lang) {
  // The path is placed in command lines stored in the registry, where a quote could end an
  // argument early and a zero byte would end the string.
  if (!pathutil::IsAbs(executable) || executable.find('"') != std::string::npos ||
      executable.find('\0') != std::string::npos) {
    return Fail(Error("context menu requires an absolute executable path without quotes"));
  }
  auto abs = pathutil::Abs(executable);
  if (!abs) return Fail(abs.error());
  const std::string exe = *abs;
  const std::string daemon = daemonOf(exe);
  // In a Windows icon location a negative number is a resource id and not a position, so this
  // means resource 3 of the daemon.
  const std::string icon = daemon + ",-3";
  std::map<std::string, Keys> out;

  Keys mark;
  // This tree has no root values of its own, yet the empty entry is needed: signing puts values at
  // the root, and after ownedBy strips them an empty root remains, which has to be in the manifest
  // as well.
  mark[""];
  // Listed because it exists in the registry as the parent of the numbered verbs, even without
  // values.
  mark["shell"];
  const std::pair<const char*, i18n::Key> lifespans[] = {
      {"1d", i18n::MenuLifespan1Day}, {"7d", i18n::MenuLifespan7Days}, {"30d", i18n::MenuLifespan30Days}};
  for (int n = 1; n <= 3; ++n) {
    // Gives shell\01 to shell\03; the two-digit names sort in the order of the table.
    const std::string sub = fmt::format("shell\\{:02d}", n);
    mark[sub]["MultiSelectModel"] = "Player";
    mark[sub]["MUIVerb"] = label(lang, lifespans[n - 1].second);
    mark[sub + "\\DropTarget"]["CLSID"] = VerbCLSID(lifespans[n - 1].first);
  }
  out[std::string(kAppID)] = mark;

  for (const char* verb : {"1d", "7d", "30d", "bury", "spare"}) {
    Keys cls;
    cls[""]["DisplayName"] = displayName(lang);
    // The far end of a DropTarget: choosing 7d in the submenu leads to its CLSID, and from there
    // to this command line, which starts the daemon with the verb 7d.
    cls["LocalServer32"][""] = procrun::WindowsCommandLine(daemon, {"--context-menu-server", exe, verb});
    out["CLSID\\" + VerbCLSID(verb)] = cls;
  }

  // "*" covers files and "Directory" folders; both get the same verbs.
  for (const char* base : {"*", "Directory"}) {
    const std::string shell = std::string(base) + "\\shell\\";
    Keys add = verbKey("Player", label(lang, i18n::MenuAdd), icon);
    // Both parents point at the one tree under kAppID, so the three lifespans are stored once.
    add[""]["ExtendedSubCommandsKey"] = std::string(kAppID);
    out[shell + "Cairnbox.Mark"] = add;
    Keys spare = verbKey("Player", label(lang, i18n::MenuSpare), icon);
    spare["DropTarget"]["CLSID"] = VerbCLSID("spare");
    out[shell + "Cairnbox.Spare"] = spare;
    Keys bury = verbKey("Player", label(lang, i18n::MenuBuryNow), icon);
    bury["DropTarget"]["CLSID"] = VerbCLSID("bury");
    out[shell + "Cairnbox.Bury"] = bury;
    Keys raise = verbKey("Single", label(lang, i18n::MenuResurrectLatest), icon);
    // Explorer replaces %1 with the selected path. The placeholder is appended with its own
    // quotes, outside the call that quotes the fixed arguments.
    raise["command"][""] = procrun::WindowsCommandLine(daemon, {"--context-menu", exe, "resurrect"}) + " \"%1\"";
    out[shell + "Cairnbox.Resurrect"] = raise;
  }
  Keys policy = verbKey("", label(lang, i18n::MenuFolderPolicy), icon);
  policy["command"][""] = procrun::WindowsCommandLine(daemon, {"--context-menu", exe, "policy"}) + " \"%V\\.\"";
  out["Directory\\Background\\shell\\Cairnbox.Policy"] = policy;
  for (auto& [path, keys] : out) keys = signTree(std::move(keys));
  // Added after the signing loop because it comes already signed. A second signature would record
  // the first one in the manifest, and ownedBy would then reject the tree.
  out["AppUserModelId\\" + std::string(kAppID)] = appUserModelTree(lang);
  return out;
}

// Has to stay in step with registration: it lists the same paths except the one under
// AppUserModelId, 15 in all. The list is built on first use and then shared.
const std::vector<std::string>& classicVerbPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p = {std::string(kAppID)};
    for (const char* base : {"*", "Directory"}) {
      for (const char* verb : {"Mark", "Spare", "Bury", "Resurrect"}) {
        p.push_back(fmt::format("{}\\shell\\Cairnbox.{}", base, verb));
      }
    }
    p.push_back("Directory\\Background\\shell\\Cairnbox.Policy");
    for (const char* verb : {"1d", "7d", "30d", "bury", "spare"}) p.push_back("CLSID\\" + VerbCLSID(verb));
    return p;
  }();
  return paths;
}

// Trees at these paths are never wanted: PlanLanguage schedules their removal on install as well
// as on uninstall, and InspectDisplay does not call the menu current while one is present.
const std::vector<std::string>& legacyClassicPaths() {
  static const std::vector<std::string> paths = {
      "Velmoria.ContextMenu",          "AppUserModelId\\Velmoria.ContextMenu", "*\\shell\\Velmoria.Mark",
      "*\\shell\\Velmoria.Bury",       "*\\shell\\Velmoria.Resurrect",         "Directory\\shell\\Velmoria.Mark",
      "Directory\\shell\\Velmoria.Bury", "Directory\\shell\\Velmoria.Resurrect",
      "Directory\\Background\\shell\\Velmoria.Policy"};
  return paths;
}

// Only reads the registry. Applying the returned changes is a separate step, and an empty list
// means there is nothing to do.
Result<std::vector<Change>> PlanLanguage(Registry& registry, const std::string& executable, bool remove,
                                         const i18n::Language& lang) {
  auto reg = registration(executable, lang);
  if (!reg) return Fail(reg.error());
  std::vector<Change> out;
  for (const auto& [path, keys] : *reg) {
    auto tree = registry.ReadTree(path);
    if (!tree) return Fail(Wrapf(tree.error(), "inspect {}", path));
    // One foreign or edited tree stops the whole plan, not just its own path, so no partial menu
    // is planned around it. An absent tree is not owned either, hence the test for presence first.
    if (*tree && !owned(*tree)) return Fail(preserved(path));
    // An empty Tree stands for "no such key", so removal and installation share the comparison
    // below. Equal trees add no change, which makes a repeated install an empty plan.
    Tree want = remove ? Tree() : Tree(keys);
    if (*tree != want) out.push_back({path, *tree, want});
  }
  for (const std::string& path : legacyClassicPaths()) {
    auto tree = registry.ReadTree(path);
    if (!tree) return Fail(Wrapf(tree.error(), "inspect {}", path));
    if (!*tree) continue;
    if (!owned(*tree)) return Fail(preserved(path));
    out.push_back({path, *tree, Tree()});
  }
  return out;
}

Keys appUserModelTree(const i18n::Language& lang) {
  Keys app;
  app[""]["DisplayName"] = displayName(lang);
  return signTree(std::move(app));
}

Result<std::vector<std::string>> existingPaths(Registry& registry, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    auto tree = registry.ReadTree(path);
    if (!tree) return Fail(tree.error());
    if (*tree) out.push_back(path);
  }
  return out;
}

// Absent paths are skipped, so removing twice is harmless, but a single tree that is not owned
// fails the whole call.
Result<std::vector<Change>> planOwnedRemovals(Registry& registry, const std::vector<std::string>& paths) {
  std::vector<Change> out;
  for (const std::string& path : paths) {
    auto tree = registry.ReadTree(path);
    if (!tree) return Fail(Wrapf(tree.error(), "inspect {}", path));
    if (!*tree) continue;
    if (!owned(*tree)) return Fail(preserved(path));
    out.push_back({path, *tree, Tree()});
  }
  return out;
}

namespace {

std::string hostText(const i18n::Localizer* loc, std::string_view id, std::string_view english) {
  if (loc == nullptr) return std::string(english);
  std::string text = loc->Text(id);
  // A lookup that yields nothing, or just the id itself, counts as untranslated and falls back to
  // the English text.
  return text.empty() || text == id ? std::string(english) : text;
}

std::string languageName(const i18n::Localizer* loc, const i18n::Language& lang) {
  if (lang.str() == "ja") return hostText(loc, "cli.host.registry.lang.ja", "Japanese");
  if (lang.str() == "zh-CN") return hostText(loc, "cli.host.registry.lang.zh_cn", "Simplified Chinese");
  if (lang.str() == "zh-TW") return hostText(loc, "cli.host.registry.lang.zh_tw", "Traditional Chinese");
  return hostText(loc, "cli.host.registry.lang.en", "English");
}

// Whether every subkey of want at or below sub reads the same in got.
bool subtreeEqual(const Keys& want, const Tree& got, const std::string& sub) {
  if (!got) return false;
  auto under = [&](const std::string& path) {
    // The character after the prefix must be a backslash: shell\01 covers shell\01\DropTarget but
    // not shell\011. An empty sub covers the whole tree.
    return sub.empty() || path == sub || (path.size() > sub.size() && path.starts_with(sub) && path[sub.size()] == '\\');
  };
  // Looks from the wanted side only, so a subkey found only in the registry goes unnoticed here;
  // the full comparison in InspectDisplay catches it.
  for (const auto& [path, values] : want) {
    if (!under(path)) continue;
    auto it = got->find(path);
    if (it == got->end() || it->second != values) return false;
  }
  return true;
}

void registrationDetails(const i18n::Localizer* loc, const std::string& root, const Tree& got, const Keys& want,
                         std::vector<std::string>& lines) {
  for (const auto& [sub, values] : want) {
    auto label = values.find("MUIVerb");
    if (label == values.end()) label = values.find("DisplayName");
    // Subkeys without a label, such as DropTarget, get no line. A difference in one still shows,
    // as WARN on the labelled key above it.
    if (label == values.end()) continue;
    std::string status = !got ? hostText(loc, "cli.host.registry.info", "INFO (missing)")
                              : subtreeEqual(want, got, sub) ? "PASS" : "WARN";
    // Only PASS and WARN pass through Label; the text for a missing tree was already looked up
    // above.
    if (loc != nullptr && got) status = loc->Label(status);
    lines.push_back(fmt::format("{} {} [{}] {}", status, root, sub, label->second));
  }
}

}  // namespace

namespace {

// A missing subkey, a missing value and an empty value all read as "", which the callers take to
// mean "not there".
std::string valueOf(const Keys& keys, const std::string& sub, const std::string& name) {
  auto key = keys.find(sub);
  if (key == keys.end()) return "";
  auto value = key->second.find(name);
  return value == key->second.end() ? "" : value->second;
}

}  // namespace

std::vector<std::string> ChangeLines(const Change& change, std::string_view root,
                                     const std::function<std::string(std::string_view)>& label,
                                     const i18n::Localizer* loc) {
  const std::string_view action = !change.After ? "remove" : change.Before ? "update" : "create";
  std::vector<std::string> lines;
  lines.push_back(fmt::format("  {} HKCU\\{}\\{}", label(action), root, change.Path));
  // For a removal there is no new tree, so the lines describe the one about to go.
  const Tree& shown = change.After ? change.After : change.Before;
  if (!shown) return lines;
  const std::string server = valueOf(*shown, "LocalServer32", "");
  for (const auto& [sub, values] : *shown) {
    std::string name = valueOf(*shown, sub, "MUIVerb");
    if (name.empty()) name = valueOf(*shown, sub, "DisplayName");
    if (name.empty()) continue;
    // Builds the path of a child key: the root gives plain "DropTarget", while shell\01 gives
    // shell\01\DropTarget.
    const std::string below = sub.empty() ? "" : sub + "\\";
    std::string does;
    // The first match wins. A submenu parent has no action of its own, a drop target names a COM
    // handler, a class tree starts a server, and only then is a plain command tried. What has none
    // of these is an identity entry.
    if (std::string shared = valueOf(*shown, sub, "ExtendedSubCommandsKey"); !shared.empty()) {
      does = hostText(loc, "cli.init.shared_submenu", "shared submenu: ") + shared;
    } else if (std::string clsid = valueOf(*shown, below + "DropTarget", "CLSID"); !clsid.empty()) {
      does = hostText(loc, "cli.init.com_selection_handler", "COM selection handler: ") + clsid;
    } else if (!server.empty()) {
      does = server;
    } else if (std::string command = valueOf(*shown, below + "command", ""); !command.empty()) {
      does = command;
    } else {
      does = hostText(loc, "cli.init.application_identity_no_command", "application identity (no command)");
    }
    lines.push_back(fmt::format("    {}", name));
    lines.push_back(fmt::format("      {}", does));
  }
  return lines;
}

std::string labelLanguageMismatchNote(const i18n::Localizer* loc, const i18n::Language& menu,
                                      const i18n::Language& ui) {
  i18n::Localizer english = i18n::NewLocalizer(i18n::Language("en"));
  // Points at the local English localizer when none is given, so the pointer must not leave this
  // function.
  const i18n::Localizer* l = loc != nullptr ? loc : &english;
  if (menu.str() == "zh-CN" && ui.str() == "en") return l->Text("cli.host.registry.chinese_labels");
  if (menu.str() == "en" && ui.str() == "zh-CN") return l->Text("cli.host.registry.english_labels");
  return l->Text("cli.host.registry.language_mismatch",
                 i18n::Fields{{"MenuLanguage", languageName(l, menu)}, {"InterfaceLanguage", languageName(l, ui)}});
}

Result<Display> InspectDisplay(Registry& registry, const std::string& executable, const i18n::Language& lang,
                               const i18n::Localizer* loc) {
  auto reg = registration(executable, lang);
  if (!reg) return Fail(reg.error());
  std::map<std::string, Tree> read;
  bool any = false;
  for (const auto& [path, keys] : *reg) {
    auto tree = registry.ReadTree(path);
    if (!tree) return Fail(tree.error());
    any = any || tree->has_value();
    read[path] = *tree;
  }
  auto legacy = existingPaths(registry, legacyClassicPaths());
  if (!legacy) return Fail(legacy.error());
  // Compares with the trees already read, so trying another language costs no further registry
  // access. This works because registration uses the same paths for each language.
  auto matches = [&](const std::map<std::string, Keys>& want) {
    for (const auto& [path, keys] : want) {
      if (read[path] != Tree(keys)) return false;
    }
    return true;
  };
  Display out;
  // Any trace counts as installed, even a single legacy tree, whereas current demands that all
  // wanted trees match and no legacy one is left.
  out.installed = any || !legacy->empty();
  out.current = legacy->empty() && matches(*reg);
  std::map<std::string, Keys> want = *reg;
  std::string headline;
  if (!out.installed) {
    headline = hostText(loc, "cli.host.registry.not", "not installed; yeld init --context-menu --yes");
  } else if (out.current) {
    headline = hostText(loc, "cli.host.registry.classic", "classic context menu installed; commands use current executable: ") +
               executable;
  } else {
    // With no legacy tree left, the menu may be complete and merely labelled in another language,
    // so the other languages are tried before it is called incomplete.
    if (legacy->empty()) {
      for (const char* other : {"en", "zh-CN", "zh-TW", "ja"}) {
        if (lang.str() == other) continue;
        auto alt = registration(executable, i18n::Language(other));
        if (!alt) return Fail(alt.error());
        if (matches(*alt)) {
          out.languageMismatch = true;
          headline = labelLanguageMismatchNote(loc, i18n::Language(other), lang);
          // From here on the found language is the standard: its trees all match, so no path is
          // added to the headline and the detail lines read PASS.
          want = std::move(*alt);
          break;
        }
      }
    }
    if (!out.languageMismatch) {
      headline = hostText(loc, "cli.host.registry.incomplete",
                          "incomplete, modified or commands do not use current executable (") +
                 executable + "): ";
    }
  }
  for (const std::string& path : *legacy) headline.append(path).append("; ");
  // Skipped when nothing is installed, as otherwise each wanted path would be listed as a
  // difference.
  if (out.installed) {
    for (const auto& [path, keys] : want) {
      if (read[path] != Tree(keys)) headline.append(path).append("; ");
    }
  }
  std::vector<std::string> lines;
  for (const auto& [path, keys] : want) registrationDetails(loc, path, read[path], keys, lines);
  out.detail = headline;
  for (const std::string& line : lines) out.detail.append("\n").append(line);
  return out;
}

std::pair<ApplyReceipt, Error> ApplyWithReceipt(Registry& registry, const std::vector<Change>& changes) {
  ApplyReceipt receipt;
  // All paths start as remaining, so a failure to lock or a stale plan returns a receipt that says
  // nothing was applied.
  for (const Change& c : changes) receipt.Remaining.push_back(c.Path);
  auto release = registry.Lock();
  if (!release) return {receipt, release.error()};
  // Runs the release function on every return below. It refers to the stored function, so it has
  // to be declared after it and is destroyed before it.
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() {
      if (f) f();
    }
  } unlock{*release};
  // Checks the whole plan before the first write, so a tree changed since planning stops the run
  // with the registry untouched.
  for (const Change& c : changes) {
    auto tree = registry.ReadTree(c.Path);
    if (!tree) return {receipt, tree.error()};
    if (*tree != c.Before) return {receipt, Errorf("preserved {}: registry changed after planning", c.Path)};
  }
  for (const Change& c : changes) {
    // Each write compares again. A failure does not undo earlier writes: if the second of three
    // fails, the receipt shows one applied and two remaining.
    if (Error err = registry.CompareAndSwap(c)) return {receipt, Wrapf(err, "context menu {}", c.Path)};
    receipt.Applied.push_back(c.Path);
    // Remaining has the order of the changes, so its first entry is the path just written.
    receipt.Remaining.erase(receipt.Remaining.begin());
  }
  return {receipt, Error()};
}

}  // namespace yeld::shellint::classic
