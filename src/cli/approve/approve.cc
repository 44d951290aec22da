/*
 * Carries out both decisions on proposals, approve and reject, through one Run function that
 * differs only in a flag. The results of the registration engine or of lifecycle::Reject go to
 * PrintDecisions, which turns them into text chunks and also works out whether anything changed or
 * failed. Run then starts the daemon if needed, prints JSON or the chunks, and derives the
 * command's error from the same results.
 */
#include "cli/approve/approve.h"

#include "cli/cmdutil/cmdutil.h"
#include "core/lifecycle/approval/approve.h"
#include "core/lifecycle/proposals/proposals_schema.h"
#include "i18n/format.h"
#include "jsonio/codec.h"
#include "registration/engine.h"
#include "textutil/textutil.h"


namespace yeld::cli::approve {
namespace {

Error Run(Command& cmd, const std::vector<std::string>& args, bool approving) {
  const IO& io = cmd.io();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  const bool json = cmd.GetBool("json");
  lifecycle::ProposalResults decided;
  if (approving) {
    registration::Engine engine = registration::Engine::For(*service);
    // The engine's tool and trust parts are given this command's environment before Approve runs,
    // so that they work from the same variables as the command.
    engine.Tools.env = io.env;
    engine.Trust.env = io.env;
    engine.UILanguage = i18n::Language(cmdutil::Language(*io.env));
    decided = engine.Approve(args);
  } else {
    decided = lifecycle::Reject(*service, args);
  }
  const i18n::Localizer loc = cmdutil::Localizer(*io.env);
  // Needed for JSON output as well, since changed and failed are read from it below.
  Decisions text = PrintDecisions(loc, decided.results, approving, lifecycle::now(*service));
  // Decided before the commit error is looked at, so approvals that were carried out still get
  // their daemon when the call also reports an error.
  if (approving && text.changed) (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  Error err = cmdutil::Committed(decided.err, io);
  if (json) {
    if (Error printed = cmdutil::PrintJSON(*io.out, decided.results)) return printed;
  } else {
    // Results and their failures go out in order, each on its own stream.
    std::size_t next = 0;
    // Exactly one chunk per result carries last_of_result, which keeps next in step with the
    // results. A quota eviction is thus printed right after the text of the result it belongs to.
    for (const auto& chunk : text.chunks) {
      (void)(chunk.error ? io.err : io.out)->Write(chunk.text);
      if (chunk.last_of_result) {
        const auto& r = decided.results[next++];
        if (r.QuotaEviction) {
          (void)cmdutil::PrintQuotaEviction(*io.err, loc, r.QuotaEviction, false);
        }
      }
    }
  }
  // A commit error outranks the general failure of single items; both are returned only after the
  // output is written.
  if (err) return err;
  return text.failed ? cmdutil::ErrItemsFailed : Error();
}

}  // namespace

// Builds the text without writing it. Each piece goes both into the joined text of its stream and
// into the chunk list, which keeps the order across the two streams.
Decisions PrintDecisions(const i18n::Localizer& loc,
                         const std::vector<lifecycle::ProposalResult>& results, bool approving,
                         Time now) {
  Decisions d;
  auto put = [&](bool error, std::string chunk) {
    (error ? d.err : d.out) += chunk;
    d.chunks.push_back({error, std::move(chunk), false});
  };
  for (const auto& r : results) {
    // Marks the end of a result from its destructor, so that each continue in the loop body is
    // covered too.
    struct EndOfResult {
      Decisions& d;
      ~EndOfResult() {
        // A result that printed nothing gets an empty chunk of its own; otherwise the mark would
        // land on the previous result's chunk.
        if (d.chunks.empty() || d.chunks.back().last_of_result) d.chunks.push_back({false, "", false});
        d.chunks.back().last_of_result = true;
      }
    } end{d};
    bool candidate_failed = false;
    for (const auto& item : r.Results) {
      if (item.Error.empty()) {
        d.changed = true;
      } else {
        candidate_failed = true;
      }
    }
    // An approved folder policy counts as a change even when it lists no items.
    if (approving && r.Error.empty() && r.Proposal.Kind == lifecycle::kKindWatchPolicy) {
      d.changed = true;
    }
    if (!r.Error.empty() || candidate_failed) d.failed = true;
    if (!r.Error.empty()) {
      put(true, loc.Text("cli.error_prefix") + " " + textutil::Escape(r.Error) + "\n");
      // An error with no items ends the result here. If items exist, the lines below still tell
      // what became of each one.
      if (r.Results.empty()) continue;
    }
    if (!approving) {
      std::string line = i18n::Sprintf(loc.Text("cli.proposals.rejected"), r.Proposal.ID);
      if (r.Proposal.Kind == lifecycle::kKindOnboard) {
        line += loc.Text("cli.proposals.velmoria_will_not_propose_automatic_registration_in");
      }
      put(false, line + "\n");
      continue;
    }
    put(false, i18n::Sprintf(loc.Text("cli.proposals.approved"), r.Proposal.ID));
    // Both kinds bury files, so their items are listed as buried, without an expiry time.
    const bool burial = r.Proposal.Kind == lifecycle::kKindWatchBurial ||
                        r.Proposal.Kind == lifecycle::kKindGraveyardQuota;
    for (const auto& item : r.Results) {
      if (!item.Error.empty()) {
        put(false, i18n::Sprintf(loc.Text("cli.proposals.skipped"), textutil::Escape(item.Ref),
                                 textutil::Escape(item.Error)));
      } else if (!item.Item) {
        // Neither an error nor an item means there is no identifier or path to print.
        continue;
      } else if (burial) {
        put(false, i18n::Sprintf(loc.Text("cli.proposals.buried"), item.Item->ID,
                                 textutil::Escape(item.Item->Path)));
      } else {
        put(false, i18n::Sprintf(loc.Text("cli.proposals.expires"), item.Item->ID,
                                 textutil::Escape(item.Item->Path),
                                 cmdutil::When(loc, item.Item->ExpiresAt, now)));
      }
    }
  }
  return d;
}

std::unique_ptr<Command> NewDecideCmd(const std::string& name, const std::string& short_text,
                                      bool approving) {
  auto c = std::make_unique<Command>(name + " <proposal id>...");
  c->args = ArgRule::AtLeast(1);
  c->short_text = short_text;
  c->BoolFlag("json", 0, "print JSON");
  // The flag is captured by value because the command runs after this function has returned.
  c->run = [approving](Command& cmd, const std::vector<std::string>& args) {
    return Run(cmd, args, approving);
  };
  return c;
}

std::unique_ptr<Command> NewCmd() {
  return NewDecideCmd("approve", "Approve proposals: register what they list", true);
}

}  // namespace yeld::cli::approve
