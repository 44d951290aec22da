// The data half of uninstall: the plan's data section and, with --purge-data, the purge of every
// grave followed by the removal of exactly the files the data directory's owned names cover.
// Anything it cannot prove its own (an unknown file, a link, a folder, an unrecognised session
// or lock file, a graveyard entry no burial accounts for, a directory swapped meanwhile) stops it
// before anything is removed.
#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "cli/uninstall/confined.h"
#include "cli/uninstall/uninstall.h"
#include "core/fs/fs.h"
#include "core/ledger/datadir.h"
#include "core/ledger/store.h"
#include "core/lifecycle/purge/purge.h"
#include "i18n/format.h"
#include "integrate/json/json.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"

namespace yeld::cli::uninstall {
namespace {

const std::set<std::string, std::less<>>& ownedNames() {
  static const auto* names = new std::set<std::string, std::less<>>{
      ".velmoria-data", "store.json", "store.lock", "store.json.tmp", "sweep.lock", "graveyard.lock",
      "grave-notice-paths.json", "grave-notice-paths.json.tmp", "grave-notice-paths.lock", "audit.jsonl",
      "audit.jsonl.1", "audit.lock", "audit-outbox.lock", "explorer.json", "explorer.json.tmp", "explorer.lock",
      "explorer.log", "explorer.log.1", "explorer.stamp", "menu.lock", "update.json", "update.json.tmp",
      "update.lock", "yeldd.attempt.lock", "yeldd.supervision.json", "yeldd.supervision.json.tmp",
      "yeldd.supervisor.json", "yeldd.supervisor.json.tmp", "yeldd.process.json.tmp", "proposal-log.json",
      "proposal-log.json.tmp", "proposal-log.lock", "yeldd.log", "yeldd.stop", "yeldd.paused",
      "yeldd.process.json", "hook.log", "hook.log.1", "hook.log.lock", "hook-audit.log", "hook-audit.log.1",
      "hook-audit.log.lock", "guard-rm.json", "guard-rm.lock", "observations.jsonl", "observations.lock",
      "trusted_rules.json", "trusted_rules.json.lock", "manifest-recovery.json", "manifest-recovery.lock",
      "proposals.lock", "delete-guard.jsonl",
      // Written into the data directory by the usage report, the notifications and the update
      // driver, beside the files above.
      "usage.json", "usage.json.tmp", "usage.lock", "notification-state.json", "notification-state.json.tmp",
      "notification-state.lock", "update-apply.json", "update-apply.json.tmp", "update-apply.lock",
      // The daemon's mark that its one-time migration ran.
      "migrated-1.3-auto-off"};
  return *names;
}

// Folders the integration engine keeps in the data directory; owned once they are empty, which
// they are when every integration has been removed.
bool integrationFolder(std::string_view name) {
  return name == "integration-receipts" || name == "integration-backups" || name == "context-menu-receipts" ||
         name == "shortcut-receipts";
}

bool hexDigits(std::string_view s);

// Folders the system makes in the data directory and empties again itself: the doctor's reports
// (each a tracked item, so it goes through the graveyard) and the ledger's queue of deferred
// observations with its folder of dead ones. Owned only while they hold nothing; a queued
// observation or a report still there is data.
bool emptiedFolder(std::string_view name) { return name == "reports" || name == "observations"; }
constexpr std::string_view kDeadObservations = "dead";

// The socket the resident daemon listens on while it runs: "velmoria-resident-" and the hash of
// the data directory. A socket holds no data; the daemon removes it when it stops.
bool residentSocket(std::string_view name) {
  constexpr std::string_view prefix = "velmoria-resident-";
  return name.size() == prefix.size() + 64 && name.starts_with(prefix) && hexDigits(name.substr(prefix.size()));
}

// A shortcut's receipt: the uninstall leaves the shortcuts in place, and with the data gone they
// are the user's own files.
bool shortcutReceipt(std::string_view folder, std::string_view name) {
  constexpr std::string_view suffix = ".velmoria-asset";
  if (folder != "shortcut-receipts" || !name.ends_with(suffix)) return false;
  const std::string_view digest = name.substr(0, name.size() - suffix.size());
  return digest.size() == 64 && hexDigits(digest);
}

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether every line of a session's record of written files is an absolute path.
bool pathLines(std::string_view text) {
  if (text.empty()) return true;
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end == at || text[at] != '/') return false;
    at = end + 1;
  }
  return true;
}

bool nonEmptyText(const integrate::Object& object, std::string_view key) {
  const std::string* v = object.get(key);
  if (!v || !v->starts_with('"')) return false;
  auto text = integrate::DecodeString(*v);
  return text && !text->empty();
}

// Whether a session file's content fits its name; nullopt when the name is none of the kinds. A
// session's files share its stem: the project's key, a hyphen, the session's name as it may
// stand in a file name and, where it had to be cut or cleaned, a dot and a digest.
std::optional<bool> ownedSession(const std::string& name, const std::string& content) {
  static const std::regex pattern(
      R"(^(?:[a-f0-9]{12}-[A-Za-z0-9_-]*(?:\.[a-f0-9]{16})?\.(?:json|cleanup|cleanup\.tmp|writes)|)"
      R"([a-f0-9]{16}\.finish|grave-notices-[a-f0-9]{64}\.json(?:\.lock|\.tmp)?)$)");
  if (!std::regex_match(name, pattern)) return std::nullopt;
  if (name.ends_with(".finish") || name.ends_with(".json.lock")) return content.empty();
  if (name.ends_with(".writes")) return pathLines(content);
  auto object = integrate::ParseObject(content);
  if (!object) return false;
  if (name.starts_with("grave-notices-")) {
    const std::string* v = object->get("velmoriaGraveNotices");
    return v && *v == "1";
  }
  if (name.ends_with(".cleanup") || name.ends_with(".cleanup.tmp")) {
    return nonEmptyText(*object, "project") && nonEmptyText(*object, "session") && nonEmptyText(*object, "state");
  }
  const std::string* at = object->get("at");
  if (!nonEmptyText(*object, "project") || !at || !at->starts_with('"')) return false;
  auto a = integrate::DecodeString(*at);
  return a && !a->empty() && !a->starts_with("0001-01-01");
}

bool registryLockName(std::string_view name) {
  return name.size() == 64 + 5 && name.ends_with(".lock") && hexDigits(name.substr(0, 64));
}

struct Cleaner {
  const i18n::Localizer& loc;
  const Plan& plan;
  std::string dataPath;
  std::optional<ledger::dataDir> root;
  bool keptConfig = false;
  std::set<std::string, std::less<>> removed;  // the files the uninstall plan removes

  Error retained(std::string_view id, const std::string& path) const {
    return Error(i18n::Sprintf(loc.Text(id), path));
  }
  std::string full(const std::string& rel) const { return pathutil::Join({dataPath, rel}); }

  Result<std::vector<std::string>> sessionFiles() const {
    auto names = root->List("sessions");
    if (!names) return Fail(names.error());
    std::vector<std::string> out;
    for (const std::string& n : *names) {
      const std::string rel = fmt::format("sessions/{}", n);
      auto facts = root->Stat(rel);
      if (!facts) return Fail(facts.error());
      if (!facts->Regular) return Fail(retained("cli.uninstall.data_retained_unrecognized_session_file", rel));
      // A session's record of written files grows with the session, as far as the hook lets it.
      auto content = root->Read(rel, n.ends_with(".writes") ? int64_t{64} << 20 : int64_t{1} << 20);
      if (!content) return Fail(content.error());
      auto owned = ownedSession(n, *content);
      if (!owned) return Fail(retained("cli.uninstall.data_retained_unrecognized_session_file", rel));
      if (!*owned) return Fail(retained("cli.uninstall.data_retained_unrecognized_session_contents", rel));
      out.push_back(rel);
    }
    return out;
  }

  Result<std::vector<std::string>> registryLockFiles() const {
    const std::string here = full("registry-locks");
    const Error prepared = retained("cli.uninstall.data_retained_unrecognized_registry_lock_directory", here);
    userdirs::Dir locks = userdirs::RegistryLocks(*plan.env);
    if (locks.err) return Fail(Join({prepared, locks.err}));
    auto theirs = ledger::statPath(locks.path);
    if (!theirs) return Fail(Join({prepared, theirs.error()}));
    auto ours = root->Stat("registry-locks");
    if (!ours) return Fail(Join({prepared, ours.error()}));
    if (!ours->Directory || ours->FileKey != theirs->FileKey) return Fail(prepared);
    auto names = root->List("registry-locks");
    if (!names) return Fail(names.error());
    std::vector<std::string> out;
    for (const std::string& n : *names) {
      const std::string rel = fmt::format("registry-locks/{}", n);
      auto facts = root->Stat(rel);
      if (!facts) return Fail(facts.error());
      if (!facts->Regular || facts->Size != 0 || !registryLockName(n)) {
        return Fail(retained("cli.uninstall.data_retained_unrecognized_registry_lock", full(rel)));
      }
      out.push_back(rel);
    }
    return out;
  }

  // The files of one of the integration engine's folders: its empty lock files and, before the
  // integrations are removed, the receipts their removal takes; nullopt when anything else is
  // there.
  std::optional<std::vector<std::string>> integrationFiles(const std::string& folder, bool beforePurge) const {
    auto names = root->List(folder);
    if (!names) return std::nullopt;
    std::vector<std::string> out;
    for (const std::string& n : *names) {
      const std::string rel = fmt::format("{}/{}", folder, n);
      auto facts = root->Stat(rel);
      if (!facts || !facts->Regular) return std::nullopt;
      const bool lock = facts->Size == 0 && n.ends_with(".lock");
      if (!lock && !shortcutReceipt(folder, n) && !(beforePurge && removed.contains(full(rel)))) return std::nullopt;
      out.push_back(rel);
    }
    return out;
  }

  // Whether one of the emptied folders holds nothing (the observations' dead folder may be there,
  // empty).
  bool emptied(const std::string& folder) const {
    auto names = root->List(folder);
    if (!names) return false;
    for (const std::string& n : *names) {
      if (folder != "observations" || n != kDeadObservations) return false;
      auto facts = root->Stat(fmt::format("{}/{}", folder, n));
      if (!facts || !facts->Directory) return false;
      auto dead = root->List(fmt::format("{}/{}", folder, n));
      if (!dead || !dead->empty()) return false;
    }
    return true;
  }

  Error localGraves(bool beforePurge) const {
    std::set<std::string, std::less<>> accepted;
    if (beforePurge) {
      for (const ledger::Burial& b : plan.state.Burials) {
        if (!b.Kind.empty()) continue;
        const std::string dir = pathutil::Parent(b.Grave);
        accepted.insert(dir);
        accepted.insert(dir + ".json");
      }
    }
    auto names = root->List("graveyard");
    if (!names) return names.error();
    for (const std::string& n : *names) {
      const std::string path = pathutil::Join({dataPath, "graveyard", n});
      if (!accepted.contains(path)) return retained("cli.uninstall.data_retained_unknown_graveyard_entry", path);
    }
    return Error();
  }

  Error checkEntry(const std::string& name, bool beforePurge) const {
    auto facts = StatEntry(root->Folder(), name);
    if (!facts) return facts.error();
    if (facts->directory) {
      if (name == "sessions") {
        auto files = sessionFiles();
        return files ? Error() : files.error();
      }
      if (name == "registry-locks") {
        auto files = registryLockFiles();
        return files ? Error() : files.error();
      }
      if (name == "graveyard") return localGraves(beforePurge);
      if (integrationFolder(name) && integrationFiles(name, beforePurge)) return Error();
      if (emptiedFolder(name) && emptied(name)) return Error();
    } else if (facts->socket) {
      if (residentSocket(name)) return Error();
    } else if (!facts->link) {
      auto regular = root->Stat(name);
      if (!regular) return regular.error();
      if (regular->Regular && (ownedNames().contains(name) || ledger::OwnedLedgerFile(*root, name))) return Error();
    }
    return retained("cli.uninstall.data_retained_unknown_file_link_or_nonempty", full(name));
  }

  // The entries to remove, every one checked first.
  Result<std::vector<std::string>> entries(bool beforePurge) {
    auto names = root->List();
    if (!names) return Fail(names.error());
    std::vector<std::string> out;
    for (const std::string& n : *names) {
      if (n == "config.toml" && configHere()) {
        auto f = root->Stat(n);
        if (f && f->Regular) {
          keptConfig = true;
          continue;
        }
      }
      out.push_back(n);
    }
    if (out.empty() && keptConfig) return out;
    // A data directory in which nothing was ever tracked holds no ledger and no marker to prove
    // it the system's: only what init and the hooks leave (the integration engine's folders, the
    // sessions, empty lock files), each of which is proved the system's by its own rule below.
    const auto provedAlone = [this](const std::string& n) {
      if (integrationFolder(n) || n == "sessions") return true;
      if (!n.ends_with(".lock") || !ownedNames().contains(n)) return false;
      auto f = root->Stat(n);
      return f && f->Regular && f->Size == 0;
    };
    if (!std::all_of(out.begin(), out.end(), provedAlone)) {
      if (Error err = ledger::VerifyDataOwner(*root)) return Fail(err);
    }
    for (const std::string& n : out) {
      if (Error err = checkEntry(n, beforePurge)) return Fail(err);
    }
    return out;
  }

  bool configHere() const {
    auto a = ledger::statPath(plan.config);
    auto b = ledger::statPath(dataPath);
    return a && b && a->FileKey == b->FileKey;
  }

  Error removeEntries(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      auto facts = StatEntry(root->Folder(), n);
      if (!facts) return facts.error();
      if (!facts->directory) {
        if (Error err = root->Remove(n)) return err;
        continue;
      }
      std::vector<std::string> inside;
      if (n == "sessions") {
        auto files = sessionFiles();
        if (!files) return files.error();
        inside = *files;
      } else if (n == "registry-locks") {
        auto files = registryLockFiles();
        if (!files) return files.error();
        inside = *files;
      } else if (integrationFolder(n)) {
        auto files = integrationFiles(n, false);
        if (!files) return Error(i18n::Sprintf(loc.Text("cli.uninstall.data_retained_unknown_file_link_or_nonempty"), full(n)));
        inside = *files;
      } else if (emptiedFolder(n)) {
        if (!emptied(n)) return retained("cli.uninstall.data_retained_unknown_file_link_or_nonempty", full(n));
        if (auto inner = root->List(n); inner && !inner->empty()) {
          auto folder = ledger::dataDir::Open(full(n));
          if (!folder) return folder.error();
          if (Error err = RemoveEmptyFolder(folder->Folder(), std::string(kDeadObservations))) return err;
        }
      }
      for (const std::string& rel : inside) {
        if (Error err = root->Remove(rel)) return err;
      }
      if (Error err = RemoveEmptyFolder(root->Folder(), n)) return err;
    }
    return Error();
  }
};

// Checks the data directory (remove false) or empties and removes it (remove true).
Error cleanMetadata(const i18n::Localizer& loc, const Plan& plan, bool remove, bool beforePurge) {
  const std::string data = plan.svc.Store.Home;
  auto first = ledger::statPath(data);
  if (!first) {
    if (Is(first.error(), fs::ErrNotFound)) return Error();
  }
  const std::string parentPath = pathutil::Parent(data);
  auto parent = fileio::OpenFolder(parentPath);
  if (!parent) return parent.error();
  auto entry = StatEntry(*parent, pathutil::Base(data));
  if (!entry) {
    if (!first) return first.error();
    return entry.error();
  }
  if (!first || !first->Directory || entry->link || !entry->directory) {
    return Error(i18n::Sprintf(loc.Text("cli.uninstall.data_path_is_not_an_ordinary_directory"), data));
  }
  Cleaner c{loc, plan, data, std::nullopt};
  for (const Integration& in : plan.integrations) {
    for (const integrate::Change& change : in.changes) {
      if (change.Action == "remove") c.removed.insert(change.Path);
    }
  }
  for (const integrate::Change& change : plan.menu) {
    if (change.Action == "remove") c.removed.insert(change.Path);
  }
  auto opened = ledger::dataDir::Open(data);
  if (!opened) return opened.error();
  c.root.emplace(std::move(*opened));
  auto self = c.root->DirectoryID();
  if (!self || *self != entry->id || *self != first->FileKey) {
    return Join({self ? Error() : self.error(), Error(loc.Text("cli.uninstall.data_directory_changed_before_cleanup"))});
  }
  auto names = c.entries(beforePurge);
  if (!names) return names.error();
  if (!remove) return Error();
  if (Error err = c.removeEntries(*names)) return err;
  auto after = StatEntry(*parent, pathutil::Base(data));
  if (!after) return after.error();
  if (after->id != *self) return Error(loc.Text("cli.uninstall.data_directory_changed_during_cleanup"));
  if (c.keptConfig) return Error();
  c.root.reset();
  return RemoveEmptyFolder(*parent, pathutil::Base(data));
}

Error purgeGraves(const i18n::Localizer& loc, const Plan& plan, Output& out, bool dryRun) {
  auto now = plan.svc.Store.Inspect();
  if (!now) return now.error();
  if (now->Burials != plan.state.Burials) return Error(loc.Text("cli.uninstall.graveyard_changed_since_the_plan_review_dry"));
  std::vector<std::string> refs;
  std::set<int64_t> ids;
  for (const ledger::Burial& b : now->Burials) {
    refs.push_back(std::to_string(b.ID));
    ids.insert(b.ID);
  }
  if (refs.empty()) return Error();
  lifecycle::PurgeResults results = lifecycle::PurgeRefs(plan.svc, refs, dryRun, &ids);
  std::string text;
  bool failed = false;
  for (const lifecycle::GraveResult& r : results.results) {
    const bool error = !r.Error.empty() || r.Err;
    failed = failed || error;
    if (!dryRun || error) {
      text += fmt::format("  {} {} {}\n", textutil::Escape(r.Ref), loc.Label(r.Action), textutil::Escape(r.Detail));
    }
    if (error) {
      text += fmt::format("{} {}\n", loc.Text("cli.uninstall.error"),
                          textutil::Escape(r.Error.empty() ? r.Err.Message() : r.Error));
    }
    if (!r.Warning.empty()) text += fmt::format("{} {}\n", loc.Text("cli.uninstall.warning"), textutil::Escape(r.Warning));
  }
  if (Error err = out.Write(text)) return err;
  if (results.err || failed) return Join({results.err, cmdutil::ErrItemsFailed});
  return Error();
}

}  // namespace

std::string DataSection(const i18n::Localizer& loc, const Plan& plan, bool purge) {
  const std::string data = plan.svc.Store.Home;
  std::string out = i18n::Sprintf(loc.Text("cli.uninstall.data_plan"),
                                  loc.Text(purge ? "cli.uninstall.purge_permanent_requires_confirmation" : "cli.uninstall.keep"),
                                  data, plan.config);
  out += '\n';
  out += i18n::Sprintf(loc.Text("cli.uninstall.graveyard_local_root"),
                       loc.Count("cli.count.recorded_entry", static_cast<long long>(plan.state.Burials.size())),
                       loc.Count("cli.count.pending_record", static_cast<long long>(plan.pending.size())),
                       pathutil::Join({data, "graveyard"}));
  out += '\n';
  for (const ledger::Burial& b : plan.state.Burials) {
    out += fmt::format("    #{} {} -> {}\n", b.ID, textutil::Escape(b.Path), textutil::Escape(b.Grave));
  }
  for (const lifecycle::PendingGrave& p : plan.pending) {
    out += i18n::Sprintf(loc.Text("cli.uninstall.pending"), p.Number(), textutil::Escape(p.Manifest), loc.Label(p.Status));
    out += '\n';
  }
  return out;
}

Error PreflightData(const i18n::Localizer& loc, const Plan& plan, Output& out) {
  if (!plan.pending.empty()) return Error(loc.Text("cli.uninstall.data_retained_pending_graveyard_recovery_requires_attention"));
  if (Error err = cleanMetadata(loc, plan, false, true)) return err;
  return purgeGraves(loc, plan, out, true);
}

Error PurgeData(const i18n::Localizer& loc, const Plan& plan, Output& out) {
  if (!plan.state.Burials.empty()) {
    if (Error err = cleanMetadata(loc, plan, false, true)) return err;
  }
  if (Error err = purgeGraves(loc, plan, out, false)) return err;
  auto now = plan.svc.Store.Inspect();
  if (!now) return now.error();
  auto pending = lifecycle::PendingGraves(plan.svc);
  if (!pending) return pending.error();
  if (!now->Burials.empty() || !pending->graves.empty()) {
    return Error(loc.Text("cli.uninstall.graveyard_still_contains_entries_retaining_data_for"));
  }
  if (Error err = cleanMetadata(loc, plan, true, false)) return err;
  return out.Write(fmt::format("{} {}\n", loc.Text("cli.uninstall.removed_owned_data"), plan.svc.Store.Home));
}

}  // namespace yeld::cli::uninstall
