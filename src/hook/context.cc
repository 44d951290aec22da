/*
 * Turns ledger records into the fixed sentences an agent reads about one project. Callers hand in
 * records, the project root and, where needed, the current time. Records are filtered where
 * needed, shortened to a few entries by `listed`, with paths cut down by `rel`, and set into a
 * sentence that names the matching `yeld` commands. Expiry, grave and proposal texts are first
 * built in full, then rebuilt without their list if they are too long. The two append functions
 * pass a text to the delivery and note IDs as told after it has been accepted. Nothing is kept
 * here between calls.
 */
#include "hook/context.h"

#include <algorithm>
#include <filesystem>

#include "core/ledger/gravenotice.h"
#include "core/lifespan/lifespan.h"
#include "errors/quote.h"
#include "jsonio/timefmt.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"

namespace yeld::hook {

namespace {

// Measured in bytes, not characters, so one Chinese character in these texts counts as three in
// UTF-8. Expiry and grave texts shorten above this size, proposals already at it.
constexpr std::size_t kShortFormAt = 1000;

std::string joinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i];
  }
  return out;
}

// At most `limit` entries, then "and %d more" and the suffix.
template <class T, class F>
std::string listed(const std::vector<T>& all, std::size_t limit, F entry,
                   std::string_view more_suffix = "") {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < all.size() && i < limit; ++i) entries.push_back(entry(all[i]));
  // The tail goes in as one more entry, so the join gives it its comma. Seven records with a limit
  // of 5 end in "and 2 more"; exactly five get no tail, and an empty vector gives an empty string.
  if (all.size() > limit) {
    entries.push_back(fmt::format("and {} more{}", all.size() - limit, more_suffix));
  }
  return joinEntries(entries);
}

// An expiry equal to now is already due, so the formatter is handed positive durations only.
std::string remaining(Time expires, Time now) {
  if (expires <= now) return "due";
  return "in " + lifespan::FormatRemaining(expires - now);
}

// Tells whether a key lies strictly below a folder key; equal keys give false, so `rel` tests
// equality first. A shared prefix is not enough: "/pq/a" starts with "/p", but the next character
// is 'q', not a separator.
bool keyInside(const std::string& key, const std::string& folder) {
  if (key.size() <= folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
  // A folder such as "/" already ends in its separator. For the key "/a" the next character is
  // 'a', so the test below would wrongly turn it down.
  if (!folder.empty() && pathutil::IsSeparator(folder.back())) return true;
  return pathutil::IsSeparator(key[folder.size()]);
}

// The link itself is examined, not its target, so a dangling symlink still exists. The error code
// keeps a failed lookup from throwing, and a status that stays undetermined counts as missing.
// Going through u8string makes the path read as UTF-8 rather than in the platform's narrow
// encoding.
bool fileExists(const std::string& path) {
  std::error_code ec;
  const std::u8string u8(path.begin(), path.end());
  return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(u8), ec));
}

}  // namespace

// Containment is decided on project keys, while the text shown is cut from the cleaned path and so
// keeps that path's own spelling. For "/p" and "/p/a/b" the cut starts at 2, the loop steps over
// the slash to 3, and "a/b" is left.
std::string rel(std::string_view base, std::string_view path) {
  const std::string b = pathutil::Clean(base);
  const std::string p = pathutil::Clean(path);
  const std::string bk = ledger::ProjectKey(b);
  const std::string pk = ledger::ProjectKey(p);
  if (pk == bk) return ".";
  // Returns the caller's text rather than the cleaned form, so a path outside the base is shown as
  // it was recorded.
  if (!keyInside(pk, bk)) return std::string(path);
  std::size_t start = b.size();
  while (start < p.size() && pathutil::IsSeparator(p[start])) ++start;
  std::string out = p.substr(start);
  // Only a separator turns into a slash: a backslash in a Linux name is part of the name.
  for (char& c : out) {
    if (pathutil::IsSeparator(c)) c = '/';
  }
  return out;
}

// Flooring drops the fraction of a second, so a shown time is not later than the stored one.
std::string textTime(Time t) {
  return jsonio::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

// The items are not filtered here: the promise of 24 hours holds only if the caller has already
// chosen them that way. A mode other than "recycle" is described as burial.
std::string expiringContext(const std::vector<ledger::Item>& items, std::string_view root,
                            std::string_view mode, Time now) {
  const std::string entries = listed(items, 5, [&](const ledger::Item& item) {
    return fmt::format("#{} {} ({})", item.ID, rel(root, item.Path), remaining(item.ExpiresAt, now));
  });
  const std::string fate = mode == "recycle"
                               ? "sent to the system Recycle Bin (restore from the Recycle Bin)"
                               : "buried (restorable with `yeld resurrect`)";
  const std::string count = textutil::Count(static_cast<int64_t>(items.size()), "item");
  std::string text = fmt::format(
      "Cairnbox (石冢匣子): {} in this project will expire within 24 hours and will be {}: {}. "
      "`yeld extend <id> <lifespan>` keeps one longer.",
      count, fate, entries);
  // The short form is built anew instead of being cut off, which keeps the count and the commands
  // whole. The place where the items will go is dropped along with the list.
  if (text.size() > kShortFormAt) {
    text = fmt::format(
        "Cairnbox: {} will expire within 24 hours; `yeld list` shows the list and `yeld extend "
        "<id> <lifespan>` keeps one longer.",
        count);
  }
  return text;
}

// The burial's own project comes first, then that of its operation. Once either is set it decides
// alone, even if the path lies under the root; the path is consulted only when neither is
// recorded.
bool burialInProject(std::string_view root, const ledger::Burial& burial) {
  std::string project = burial.Project;
  if (project.empty() && burial.Operation) project = burial.Operation->Project;
  if (!project.empty()) return ledger::ProjectKey(project) == ledger::ProjectKey(root);
  return ledger::BurialPathMatches(root, true, burial.Path);
}

std::string graveSessionContext(const std::vector<ledger::Burial>& burials, std::string_view root,
                                std::string_view session, Time now) {
  // Holds pointers into the caller's vector to avoid copying burials, which is sound because none
  // of them outlives this call.
  std::vector<const ledger::Burial*> kept;
  for (const ledger::Burial& b : burials) {
    // A burial must still be restorable to be offered. One whose purge has begun, or whose purge
    // time equals now, is already out, and so are those with the source "mktemp".
    if (!burialInProject(root, b) || b.PurgeIntent || b.PurgeAt <= now || b.Source == "mktemp") {
      continue;
    }
    // When a burial belongs to an operation, the operation's session counts and the burial's own
    // field is ignored.
    const std::string& by = b.Operation ? b.Operation->Session : b.Session;
    // The same session may be recorded bare or with a host prefix, so "s", "claude:s" and
    // "codex:s" all count as the current one. A burial without a session can't be matched and is
    // treated as an earlier one.
    if (!by.empty() && (by == session || by == "claude:" + std::string(session) ||
                        by == "codex:" + std::string(session))) {
      continue;
    }
    kept.push_back(&b);
  }
  if (kept.empty()) return "";
  // Newest first, so the five that get listed are the latest burials. Equal times keep the order
  // they came in, which makes the text repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const ledger::Burial* a, const ledger::Burial* b) {
    return a->BuriedAt > b->BuriedAt;
  });
  const std::string entries = listed(kept, 5, [&](const ledger::Burial* b) {
    return fmt::format("#{} {} (buried {}; until {})", b->ID, Quote(rel(root, b->Path)),
                       textTime(b->BuriedAt), textTime(b->PurgeAt));
  });
  std::string text = fmt::format(
      "Cairnbox: {} restorable items from earlier sessions are in this project's graveyard: {}. "
      "`yeld graveyard --here` lists them; `yeld resurrect <id>` restores one.",
      kept.size(), entries);
  if (text.size() > kShortFormAt) {
    text = fmt::format(
        "Cairnbox: {} restorable items from earlier sessions are in this project's graveyard. "
        "`yeld graveyard --here` lists them; `yeld resurrect <id>` restores one.",
        kept.size());
  }
  return text;
}

std::string listCandidates(const ledger::Proposal& proposal) {
  // `listed` takes a std::vector, so the candidates are copied into one first. Candidates outside
  // the proposal's project keep their full path through `rel`.
  return listed(std::vector<ledger::Candidate>(proposal.Candidates.begin(), proposal.Candidates.end()),
                5, [&](const ledger::Candidate& c) {
                  return fmt::format("{} ({}, {})", rel(proposal.Project, c.Path),
                                     textutil::Bytes(c.Size), c.Lifespan);
                });
}

namespace {

// Takes the list as finished text so that `describeProposal` can run the same wording again with a
// short phrase in its place. The kind selects the sentence, and the status matters for "onboard"
// alone.
std::string describeProposalCandidates(std::string_view status, const std::string& list,
                                       const ledger::Proposal& p) {
  const auto n = static_cast<int64_t>(p.Candidates.size());
  const std::string total = textutil::Bytes(p.Size());
  if (p.Kind == "large") {
    return fmt::format(
        "Cairnbox proposal #{}, recommended for approval: {} ({}) matched a rule: {}. Approval "
        "(`yeld approve {}`) registers them with the rule's lifespan; each is buried at expiry and "
        "stays restorable until it is purged.",
        p.ID, textutil::Count(n, "unusually large artefact"), total, list, p.ID);
  }
  // Must come before the general "onboard" branch, which would ask the user again for an approval
  // already given.
  if (p.Kind == "onboard" && status == "approved") {
    return fmt::format(
        "Cairnbox proposal #{}: automatic registration in this project is already approved. These "
        "candidates remain pending after temporary problems: {}. `yeld approve {}` is available to "
        "retry them.",
        p.ID, list, p.ID);
  }
  if (p.Kind == "onboard") {
    return fmt::format(
        "Cairnbox (石冢匣子) proposal #{}, recommended for approval: {} in this project could get "
        "lifespans by rule, {} in total: {}. Cairnbox registers these only once the user approves; "
        "approval also lets it handle such artefacts here automatically from then on, and each is "
        "buried at expiry and stays restorable until it is purged. The user can approve with `yeld "
        "approve {}` or decline with `yeld reject {}`.",
        p.ID, textutil::Count(n, "agent artefact"), total, list, p.ID, p.ID);
  }
  if (p.Kind == "container") {
    return fmt::format(
        "Cairnbox proposal #{}, recommended for approval: the session started {} tied to this "
        "project by a compose working directory or a bind mount: {}. Approval (`yeld approve {}`) "
        "gives each a {} lifespan; at expiry the container is stopped with its writable layer kept, "
        "`yeld resurrect` starts it again, and volumes are never touched. `yeld reject {}` leaves "
        "them unmanaged.",
        p.ID, textutil::Count(n, "container"), list, p.ID, "3d", p.ID);
  }
  // Reached by every kind not handled above, so a new kind needs its own branch or it will be
  // announced as regenerable items.
  return fmt::format(
      "Cairnbox proposal #{}, recommended for approval: an earlier session left {} that Git ignores "
      "and tools regenerate (dependencies, build output, caches), {} in total: {}. Approval (`yeld "
      "approve {}`) gives each a {} lifespan; at expiry each is buried and stays restorable until "
      "it is purged. Files Git does not ignore are uncommitted work and are never proposed. `yeld "
      "reject {}` leaves these unmanaged.",
      p.ID, textutil::Count(n, "regenerable item"), total, list, p.ID, "3d", p.ID);
}

}  // namespace

std::string describeProposal(std::string_view status, const ledger::Proposal& proposal) {
  std::string text = describeProposalCandidates(status, listCandidates(proposal), proposal);
  // Here a text of exactly 1000 bytes is already shortened, while one of 999 keeps its list. Only
  // the list is replaced; the ID, the count and the commands stay.
  if (text.size() >= kShortFormAt) {
    text = describeProposalCandidates(
        status, "the complete candidate list is available through `yeld proposals`", proposal);
  }
  return text;
}

// The empty result covers both a project without a record and a record with an empty consent, so a
// caller can't tell the two apart.
std::string consentOf(const ledger::State& state, std::string_view project) {
  auto it = state.Projects.find(ledger::ProjectKey(project));
  return it == state.Projects.end() ? std::string() : it->second.Consent;
}

void appendProposal(delivery& d, std::string_view status, const ledger::Proposal& proposal) {
  if (d.add(describeProposal(status, proposal))) d.toldProposals.push_back(proposal.ID);
}

std::vector<ledger::Proposal> ExistingProposals(std::vector<ledger::Proposal> proposals) {
  std::vector<ledger::Proposal> kept;
  for (ledger::Proposal& p : proposals) {
    jsonio::List<ledger::Candidate> candidates;
    for (ledger::Candidate& c : p.Candidates) {
      // Candidates that are not files, which have no path to look up, are kept without a check.
      // Moving them out leaves hollow entries behind, so the old list is either replaced below or
      // dropped with its proposal.
      if (!c.IsFile() || fileExists(c.Path)) candidates.push_back(std::move(c));
    }
    if (candidates.empty()) continue;
    p.Candidates = std::move(candidates);
    kept.push_back(std::move(p));
  }
  return kept;
}

// A matching session is enough, whatever the project. The project comparison applies only when
// `project` is set, since otherwise the root does not stand for one.
bool receiptConcerns(const ledger::AutoReceipt& r, std::string_view root, std::string_view session,
                     bool project) {
  return r.Session == session ||
         (project && ledger::ProjectKey(r.Project) == ledger::ProjectKey(root));
}

std::vector<ledger::AutoHandled> untoldReceipts(std::string_view root, std::string_view session,
                                                bool project, const ledger::State& state) {
  std::vector<ledger::AutoHandled> out;
  for (const ledger::AutoReceipt& r : state.AutoReceipts) {
    if (r.Told) continue;
    if (!receiptConcerns(r, root, session, project)) continue;
    // A receipt can outlast its item. Without the item there is no path or expiry to show, so such
    // a receipt is passed over, and it is not marked as told either.
    const int at = state.Index(r.ID);
    if (at < 0) continue;
    out.push_back({state.Items[static_cast<std::size_t>(at)], r.Class, r.At});
  }
  return out;
}

std::string describeReceipts(const std::vector<ledger::AutoHandled>& entries,
                             std::string_view root, Time now) {
  auto label = [](std::string_view cls) -> std::string_view {
    if (cls == "created") return "created in its session";
    if (cls == "regenerable") return "regenerable";
    if (cls == "container") return "session container";
    if (cls == "auto") return "auto mode";
    return "";
  };
  // Eight receipts give five entries and then "and 3 more (`yeld proposals` lists them)". The
  // count in the sentence covers all eight. Unlike the expiry text, this one has no short form.
  const std::string list = listed(
      entries, 5,
      [&](const ledger::AutoHandled& e) {
        return fmt::format("#{} {} ({}, expires {})", e.Item.ID, rel(root, e.Item.Path),
                           label(e.Class), remaining(e.Item.ExpiresAt, now));
      },
      " (`yeld proposals` lists them)");
  return fmt::format(
      "Cairnbox (石冢匣子) registered {} automatically, without a proposal: {}. Each is buried when "
      "its lifespan ends and stays restorable. `yeld spare <id>` keeps one without a lifespan, "
      "`yeld extend <id> <lifespan>` keeps it longer, and `yeld resurrect <id>` brings back one "
      "already buried.",
      textutil::Count(static_cast<int64_t>(entries.size()), "item"), list);
}

void appendReceipts(delivery& d, const std::vector<ledger::AutoHandled>& entries,
                    std::string_view root, Time now) {
  if (entries.empty()) return;
  if (!d.add(describeReceipts(entries, root, now))) return;
  // Receipts hidden behind "and N more" are noted as told too, because the announced count
  // included them.
  for (const ledger::AutoHandled& e : entries) d.toldReceipts.push_back(e.Item.ID);
}

std::string listCleanup(const std::vector<CleanupFile>& files, std::string_view root) {
  // Ten entries here instead of five, as the agent is asked to sort the very files that are
  // listed.
  return listed(files, 10, [&](const CleanupFile& f) {
    return fmt::format("{} ({})", rel(root, f.Path), textutil::Bytes(f.Size));
  });
}

// The count and the verb change together: "1 file" goes with "has", more with "have". An empty
// vector would still produce a question, so the caller has to check for that first.
std::string cleanupQuestion(const std::vector<CleanupFile>& files, std::string_view root) {
  return fmt::format(
      "Cairnbox (石冢匣子) session check, made once per session: this session created {} that {} no "
      "lifespan and that Git does not track: {}. Scratch among them (debug scripts, logs, "
      "screenshots, temporary output) gets a lifespan with `yeld mark <path> 2d`, or goes to the "
      "graveyard now with `yeld bury <path>`; deliverables stay where they are. Only the files "
      "listed here are in question.",
      textutil::Count(static_cast<int64_t>(files.size()), "file"), files.size() == 1 ? "has" : "have",
      listCleanup(files, root));
}

// Differs from `cleanupQuestion` in offering a lifespan but no immediate burial, as the files come
// from another session.
std::string earlierCleanupNotice(const std::vector<CleanupFile>& files, std::string_view root) {
  return fmt::format(
      "Cairnbox (石冢匣子): an earlier agent session in this project created {} that still {} no "
      "lifespan and that Git does not track: {}. Scratch among them (debug scripts, logs, "
      "screenshots, temporary output) can get a lifespan with `yeld mark <path> 2d`; deliverables "
      "stay where they are. Only the files listed here are in question.",
      textutil::Count(static_cast<int64_t>(files.size()), "file"), files.size() == 1 ? "has" : "have",
      listCleanup(files, root));
}

}  // namespace yeld::hook
