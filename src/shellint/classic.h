// Explorer's classic context menu as registry trees: the sixteen root keys under
// Software\Classes of the current user (the "Add to Cairnbox" submenu with its three lifespans,
// Spare, Bury, Resurrect and the folder policy, the five drop-target classes the daemon serves
// and the notifications' application identity), each signed with an owner mark and a manifest of
// its whole tree, so that a key is the system's own only while it still equals its manifest.
// Planning compares the registry with the wanted trees and refuses to touch a key that is not
// owned; applying goes through a Registry store as one compare-and-swap per root key.
//
// Everything here builds and compares trees; the store over the real registry (a kernel
// transaction per key under the registry lock) is the Windows side's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "i18n/language.h"
#include "i18n/localizer.h"
#include "procrun/env.h"

namespace yeld::shellint::classic {

// Subkey path ("" for the root key itself, then "shell", "shell\01", ...) to its string values
// by name ("" for the default value).
using Values = std::map<std::string, std::string>;
using Keys = std::map<std::string, Values>;
using Tree = std::optional<Keys>;  // absent: the key does not exist

struct Change {
  std::string Path;  // below the store's root, e.g. *\shell\Cairnbox.Mark
  Tree Before, After;
};

struct ApplyReceipt {
  std::vector<std::string> Applied, Remaining;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // One change inside one transaction: the key read again and compared with Before.
  virtual Error CompareAndSwap(const Change& change) = 0;
  // The store's registry lock; the result releases it.
  virtual Result<std::function<void()>> Lock() = 0;
  virtual Result<Tree> ReadTree(const std::string& path) = 0;
};

// The store over the per-user registry: the keys below HKEY_CURRENT_USER\Software\Classes, or
// the test root's Classes with YELD_TEST_REGISTRY_ROOT set. Each change is one kernel
// transaction; a batch holds the lock "contextmenu:" and the root upper-cased. Where the root
// cannot be determined (a bad test root), every operation returns that error and touches nothing.
class WindowsRegistry : public Registry {
 public:
  explicit WindowsRegistry(const procrun::Env* env = nullptr);
  Error CompareAndSwap(const Change& change) override;
  Result<std::function<void()>> Lock() override;
  Result<Tree> ReadTree(const std::string& path) override;
  // The tree written as it is: no lock, no transaction, no comparison. No flow of the system
  // writes this way; tests do, to stand for an installation.
  Error WriteTree(const std::string& path, const Keys& keys);
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  Error err_;
  const procrun::Env* env_;
};

inline constexpr std::string_view kOwnerValue = "CairnboxOwner";
inline constexpr std::string_view kManifestValue = "CairnboxManifest";
inline constexpr std::string_view kOwnerText = "cairnbox-context-menu-v2";

// The drop-target class ID of a verb ("1d", "7d", "30d", "bury", "spare").
std::string VerbCLSID(std::string_view verb);

// The registration for the program (yeld.exe's absolute path) in one of the four languages.
Result<std::map<std::string, Keys>> registration(const std::string& executable, const i18n::Language& lang);
// The manifest text of a tree: sorted, compact JSON.
std::string manifest(const Keys& keys);
Keys signTree(Keys keys);
bool owned(const Tree& tree);

// The root keys of the classic menu but the application identity, and those of the 1.x menu.
const std::vector<std::string>& classicVerbPaths();
const std::vector<std::string>& legacyClassicPaths();

// The changes that make the registry hold the registration (or none of it, with remove),
// followed by the removal of owned 1.x keys.
Result<std::vector<Change>> PlanLanguage(Registry& registry, const std::string& executable, bool remove,
                                         const i18n::Language& lang);
// The signed tree of the notifications' application identity AppUserModelId\Cairnbox.ContextMenu
// in a language.
Keys appUserModelTree(const i18n::Language& lang);
inline constexpr std::string_view kAppUserModelPath = "AppUserModelId\\Cairnbox.ContextMenu";
// The paths of the list whose keys exist, in order.
Result<std::vector<std::string>> existingPaths(Registry& registry, const std::vector<std::string>& paths);
// A removal for every path of the list whose key exists and is owned, in order; an existing key
// that is not owned fails with "preserved %s: ...", a read error with "inspect %s: %w".
Result<std::vector<Change>> planOwnedRemovals(Registry& registry, const std::vector<std::string>& paths);

// What the registry holds of the registration: installed (a registration or legacy key exists),
// current (exactly the registration, no legacy key), labels of another language, and the
// report: a headline, then one line per labelled subkey ("PASS", "WARN" or "INFO (missing)",
// the root path, [the subkey] and its label). Texts are English without a localizer.
struct Display {
  bool installed = false, current = false, languageMismatch = false;
  std::string detail;
};
Result<Display> InspectDisplay(Registry& registry, const std::string& executable, const i18n::Language& lang,
                               const i18n::Localizer* loc);
// "Menu labels are in ...; the interface is in ...", in the localizer's language.
std::string labelLanguageMismatchNote(const i18n::Localizer* loc, const i18n::Language& menu,
                                      const i18n::Language& ui);

// The plan listing's lines for one change: the action word (label gives it padded) and the key
// below root, then, for every subkey of the tree the change leaves (or, for a removal, the tree
// it takes away) that has a name, the name and what the entry does: a shared submenu, a COM
// selection handler, the server's or the verb's command line, or an application identity.
// Subkeys come in byte order, the key itself first. Texts are English without a localizer.
std::vector<std::string> ChangeLines(const Change& change, std::string_view root,
                                     const std::function<std::string(std::string_view)>& label,
                                     const i18n::Localizer* loc);

// The changes in order under the store's lock, after all were compared with what they were
// planned against; the receipt says which were applied.
std::pair<ApplyReceipt, Error> ApplyWithReceipt(Registry& registry, const std::vector<Change>& changes);

}  // namespace yeld::shellint::classic
