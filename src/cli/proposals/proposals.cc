/*
 * Shows the ledger's proposals in two forms that share one read of the state. JSON goes through
 * ProposalViews and Record and covers each stored proposal, with a note on those that cannot be
 * approved. Text gets the proposals reduced to existing candidates, then adds the items registered
 * without asking and the current mode with a hint on changing it. Nothing here changes the ledger.
 */
#include "cli/proposals/proposals.h"

#include <map>

#include <fmt/format.h>

#include "cli/cmdutil/cmdutil.h"
#include "config/config.h"
#include "core/ledger/decisions_schema.h"
#include "core/lifecycle/proposals/proposals.h"
#include "i18n/format.h"
#include "jsonio/codec.h"
#include "pathutil/pathutil.h"
#include "texttable/texttable.h"
#include "textutil/textutil.h"

namespace yeld::cli::proposals {
namespace {

// The JSON shape of one proposal. Record fills it by position, so the order of these fields must
// match the initializer there, and a new field also needs an entry in the Schema below.
struct viewRecord {
  uint64_t CandidateSeq = 0;
  int64_t ID = 0;
  std::string Kind;
  std::string Project;
  std::string Session;
  Time CreatedAt{};
  jsonio::List<ledger::Candidate> Candidates;
  std::vector<std::string> Notified;
  int64_t WatchID = 0;
  std::optional<ledger::WatchReview> WatchReview;
  std::optional<ledger::WatchBurialReview> WatchBurial;
  std::optional<ledger::QuotaBurialReview> QuotaReview;
  std::string Blocked;
};

}  // namespace
}  // namespace yeld::cli::proposals

namespace yeld::jsonio {
template <>
struct Schema<cli::proposals::viewRecord> {
  using T = cli::proposals::viewRecord;
  // Fields marked kOmitEmpty are left out when empty. The ID, kind, project, creation time and
  // candidates have no such mark, so readers of the JSON can count on them.
  static constexpr auto fields = std::tuple{
      Field("candidateSeq", &T::CandidateSeq, kOmitEmpty),
      Field("id", &T::ID),
      Field("kind", &T::Kind),
      Field("project", &T::Project),
      Field("session", &T::Session, kOmitEmpty),
      Field("createdAt", &T::CreatedAt),
      Field("candidates", &T::Candidates),
      Field("notified", &T::Notified, kOmitEmpty),
      Field("watchId", &T::WatchID, kOmitEmpty),
      Field("watchReview", &T::WatchReview, kOmitEmpty),
      Field("watchBurial", &T::WatchBurial, kOmitEmpty),
      Field("quotaReview", &T::QuotaReview, kOmitEmpty),
      Field("blocked", &T::Blocked, kOmitEmpty),
  };
};
}  // namespace yeld::jsonio

namespace yeld::cli::proposals {
namespace {

viewRecord Record(const ProposalView& v) {
  const ledger::Proposal& p = v.proposal;
  viewRecord r{p.CandidateSeq, p.ID,      p.Kind,        p.Project,     p.Session,
               p.CreatedAt,    p.Candidates, p.Notified, p.WatchID,     p.WatchReview,
               p.WatchBurial,  p.QuotaReview, v.Blocked};
  // The list is marked present even when it has no entries, so the key stands for an empty list
  // and not for a missing one.
  r.Candidates.SetPresent();
  return r;
}

// Maps each mode to the catalogue key of its description, not to the text itself, which Text looks
// up in the user's language.
const std::map<std::string, std::string>& modeDescriptions() {
  static const std::map<std::string, std::string> table = {
      {"off", "cli.proposals.off_nothing_goes_in_by_itself_agents"},
      {"tiered", "cli.proposals.tiered_files_the_agent_created_in_its"},
      {"auto", "cli.proposals.auto_everything_automatic_registration_finds_goes_in"},
      {"ask", "cli.proposals.ask_every_automatic_registration_waits_here_first"},
  };
  return table;
}

// A rule wins over a reason when a candidate has both, and a candidate with neither gets no
// suffix.
std::string candidateSuffix(const i18n::Localizer& loc, const ledger::Candidate& c) {
  if (!c.Rule.empty()) return loc.Text("cli.proposals.by") + textutil::Escape(c.Rule);
  if (!c.Reason.empty()) return "  " + textutil::Escape(c.Reason);
  return "";
}

Error Run(Command& cmd, const std::vector<std::string>&) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  auto state = service->Store.Read();
  if (!state) return state.error();
  // This branch returns before the localizer and the configuration path are needed, and it does
  // not check which candidates still exist.
  if (cmd.GetBool("json")) {
    std::vector<viewRecord> records;
    for (const auto& v : ProposalViews(state->Proposals)) records.push_back(Record(v));
    return cmdutil::PrintJSON(*io.out, records);
  }
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  auto path = config::Path(*io.env);
  // The path is only shown in the hint, so failing to find it falls back to a bare file name and
  // does not fail the command.
  const std::string config_path = path ? *path : "config.toml";
  return io.out->Write(Text(loc, lifecycle::ExistingProposals(*service->FS, state->Proposals),
                            state->AutoHandled(), lifecycle::now(*service),
                            service->Proposals(), config_path));
}

}  // namespace

// Keeps the order and number of the proposals. The first candidate that is not a file decides the
// message and ends the search, so a proposal with a file and a container is blocked by
// "container".
std::vector<ProposalView> ProposalViews(const std::vector<ledger::Proposal>& proposals) {
  std::vector<ProposalView> views;
  for (const auto& p : proposals) {
    ProposalView v{p, ""};
    for (const auto& c : p.Candidates) {
      if (!c.IsFile()) {
        v.Blocked = fmt::format("{} candidates cannot be approved by this version", c.Kind);
        break;
      }
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::string Text(const i18n::Localizer& loc, const std::vector<ledger::Proposal>& open,
                 const std::vector<ledger::AutoHandled>& handled, Time now,
                 const std::string& mode, const std::string& config_path) {
  std::string out;
  if (open.empty()) {
    out += loc.Text("cli.proposals.no_pending_proposals") + "\n";
  } else {
    for (const auto& p : open) {
      // The heading gives the number of candidates and their total size. User-supplied text is
      // escaped here and below so that control characters in a path cannot act on the terminal.
      out += i18n::Sprintf("#%d %s  %s  %s, %s\n", p.ID, loc.Label(p.Kind),
                           textutil::Escape(p.Project),
                           loc.Count("cli.count.item", static_cast<long long>(p.Candidates.size())),
                           textutil::Bytes(p.Size()));
      for (const auto& c : p.Candidates) {
        out += i18n::Sprintf("    %-5s %9s  %s%s\n", textutil::Escape(c.Lifespan),
                             textutil::Bytes(c.Size), textutil::Escape(c.Path),
                             candidateSuffix(loc, c));
      }
    }
    out += loc.Text("cli.proposals.yeld_approve_id_approves_the_displayed_action") + "\n";
  }
  if (!handled.empty()) {
    out += loc.Text("cli.proposals.registered_without_asking") + "\n";
    const bool english = loc.Language() == i18n::English;
    std::string line = loc.Text("cli.proposals.expires_printhandled");
    if (!english) {
      // The padding below is by display width; the template's own widths count characters.
      for (const char* verb : {"%-11s", "%-10s"}) {
        // Both verbs are five characters long, which is the length replaced. A template without
        // them is left as it is.
        if (auto at = line.find(verb); at != std::string::npos) line.replace(at, 5, "%s");
      }
    }
    for (const auto& h : handled) {
      std::string cls = textutil::Escape(h.Class);
      std::string due = cmdutil::DueIn(loc, h.Item.ExpiresAt - now);
      // Wide characters take two columns each, so translated text is padded by display width
      // before it goes into the plain %s. English keeps the widths in its template: "created"
      // fills up to 11 columns.
      if (!english) {
        cls = texttable::PadWide(cls, 11, true);
        due = texttable::PadWide(due, 10, true);
      }
      out += i18n::Sprintf(line, h.Item.ID, cls, due, textutil::Escape(h.Item.Path));
    }
    out += loc.Text("cli.proposals.yeld_spare_id_undoes_one_the_file") + "\n";
  }
  // An unset mode counts as off, both in the line shown and in the choice of hint.
  const std::string shown = mode.empty() ? "off" : mode;
  auto described = modeDescriptions().find(shown);
  // A mode missing from the table is printed by its own name.
  out += i18n::Sprintf(loc.Text("cli.proposals.proposal_mode"),
                       described == modeDescriptions().end() ? shown
                                                             : loc.Text(described->second));
  // Off and auto have hints of their own. Tiered, ask and any unknown mode share the last one.
  const char* hint = shown == "off"    ? "cli.proposals.to_turn_automatic_registration_on_set_proposals"
                     : shown == "auto" ? "cli.proposals.to_be_asked_again_set_proposals_mode"
                                       : "cli.proposals.to_let_agents_artefacts_in_without_asking";
  out += i18n::Sprintf(loc.Text(hint), textutil::Escape(config_path));
  return out;
}

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("proposals");
  c->args = ArgRule::None();
  c->short_text = "Registrations waiting for your approval, and those made without asking";
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::proposals
