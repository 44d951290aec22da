#include "cli/root/root.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/add/add.h"
#include "cli/approve/approve.h"
#include "cli/bury/bury.h"
#include "cli/cancel/cancel.h"
#include "cli/cmdutil/cmdutil.h"
#include "cli/config/config.h"
#include "cli/contextmenu/context_menu.h"
#include "cli/daemon/daemon.h"
#include "cli/docker/docker.h"
#include "cli/doctor/doctor.h"
#include "cli/extend/extend.h"
#include "cli/gitclean/gitclean.h"
#include "cli/graveyard/graveyard.h"
#include "cli/hook/hook_command.h"
#include "cli/init/init.h"
#include "cli/list/list.h"
#include "cli/log/log.h"
#include "cli/mcp/mcp.h"
#include "cli/mktemp/mktemp.h"
#include "cli/proposals/proposals.h"
#include "cli/purge/purge.h"
#include "cli/reject/reject.h"
#include "cli/remove/remove.h"
#include "cli/removeitem/removeitem.h"
#include "cli/resurrect/resurrect.h"
#include "cli/rules/rules_command.h"
#include "cli/stats/stats.h"
#include "cli/sweep/sweep.h"
#include "cli/uninstall/uninstall.h"
#include "cli/update/update.h"
#include "cli/watch/watch_command.h"
#include "config/config.h"
#include "core/fs/kept_helpers.h"
#include "textutil/textutil.h"

namespace yeld::cli::root {

namespace {

bool isHookCall(const std::vector<std::string>& args) { return !args.empty() && args[0] == "hook"; }

bool versionOnly(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--version" || args[0] == "-v");
}

// The top-level commands in the order of the command reference.
struct topCommand {
  std::string_view name;
  std::unique_ptr<Command> (*make)();
};
constexpr topCommand kCommands[] = {
    {"add", add::NewCmd},
    {"list", list::NewCmd},
    {"extend", extend::NewCmd},
    {"cancel", cancel::NewCmd},
    {"sweep", sweep::NewCmd},
    {"bury", bury::NewCmd},
    {"resurrect", resurrect::NewCmd},
    {"graveyard", graveyard::NewCmd},
    {"purge", purge::NewCmd},
    {"stats", stats::NewCmd},
    {"config", configcmd::NewCmd},
    {"mktemp", mktemp::NewCmd},
    {"rules", rules::NewCmd},
    {"trust", rules::NewTrustCmd},
    {"untrust", rules::NewUntrustCmd},
    {"proposals", proposals::NewCmd},
    {"approve", approve::NewCmd},
    {"reject", reject::NewCmd},
    {"hook", [] { return hook::NewCmd(); }},
    {"log", log::NewCmd},
    {"watch", watch::NewCmd},
    {"docker", docker::NewCmd},
    {"podman", docker::NewPodmanCmd},
    {"nerdctl", docker::NewNerdctlCmd},
    {"daemon", daemon::NewCmd},
    {"context-menu", contextmenu::NewCmd},
    {"rm", [] { return remove::NewCmd(false); }},
    {"rmdir", [] { return remove::NewCmd(true); }},
    {"remove-item", removeitem::NewCmd},
    {"git-clean", gitclean::NewCmd},
    {"mcp", [] { return mcp::NewCmd(std::string(kVersion), [] { usageObserver()("mcp"); }); }},
    {"update", [] { return update::NewCmd(std::string(kVersion)); }},
    {"init", init::NewCmd},
    {"doctor", [] { return doctor::NewCmd(std::string(kVersion)); }},
    {"uninstall", uninstall::NewCmd},
};

// The command the words name first, or nullptr: an alias, a flag before the command, help and
// completion need the whole tree.
const topCommand* namedFirst(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  for (const topCommand& c : kCommands) {
    if (c.name == args[0]) return &c;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Command> newRoot(const std::vector<std::string>& args, const procrun::Env& env) {
  auto root = std::make_unique<Command>("yeld");
  root->short_text =
      "Cairnbox (石冢匣子), the trash bin & lifespan guard for AI coding agents: give files a "
      "lifespan; when it runs out they are buried in a graveyard you can resurrect from (CLI: "
      "yeld)";
  root->args = ArgRule::None();
  // An agent's host runs the hook on every event: nothing else of the tree is built for it.
  if (isHookCall(args)) {
    root->AddCommand(hook::NewCmd(args.size() > 1 ? std::string_view(args[1]) : std::string_view()));
    return root;
  }
  // A command named first is the only one the words can reach; `--version` alone reaches none.
  if (const topCommand* only = namedFirst(args)) {
    root->AddCommand(only->make());
  } else if (!versionOnly(args)) {
    for (const topCommand& c : kCommands) root->AddCommand(c.make());
  }
  AddDefaultCommands(*root);

  // An unknown help topic prints the command list as it stands, in which the resurrect line has
  // always been localised.
  if (Command* help = root->Find("help")) {
    RunFunc shown = std::move(help->run);
    help->run = [shown](Command& self, const std::vector<std::string>& words) {
      if (Command* c = self.Root().Find("resurrect")) {
        resurrect::Localize(cmdutil::Localizer(*self.io().env), *c);
      }
      return shown(self, words);
    };
  }

  Command* self = root.get();
  HelpFunc previous = root->help_func();
  root->SetHelpFunc([self, previous](Command& c) {
    if (&c == self) localizeCommandList(c, *c.io().env);
    if (previous) return previous(c);
    return c.io().out->Write(c.HelpText());
  });
  if (!args.empty() && args[0] == "__complete") localizeCommandList(*root, env);
  return root;
}

void localizeCommandList(Command& root, const procrun::Env& env) {
  root.SortChildren();
  const i18n::Localizer loc = cmdutil::Localizer(env);
  for (const auto& child : root.children()) {
    if (child->Name() == "bury") child->short_text = loc.Text("cli.bury.short");
    if (child->Name() == "list") child->short_text = loc.Text("cli.list.short");
    if (child->Name() == "resurrect") resurrect::Localize(loc, *child);
  }
}

UsageObserver& usageObserver() {
  static UsageObserver observer = [](const std::string&) {};
  return observer;
}

void SetUsage(Command& root) {
  root.post_run = [](Command& cmd) {
    static const char* const kObserved[] = {
        "rm",     "add",    "log",    "bury",    "list",      "trust",     "watch",     "stats",
        "sweep",  "purge",  "rmdir",  "rules",   "extend",    "mktemp",    "reject",    "cancel",
        "docker", "approve", "untrust", "proposals", "resurrect", "git-clean", "graveyard",
        "remove-item"};
    const Command* top = &cmd;
    while (top->parent() != nullptr && top->parent()->parent() != nullptr) top = top->parent();
    const std::string name = top->Name();
    if (std::find(std::begin(kObserved), std::end(kObserved), name) != std::end(kObserved)) {
      usageObserver()(name);
    }
  };
}

int Run(const std::vector<std::string>& args, const IO& io) {
  // One command, one reading of the configuration, however many of its parts ask for it.
  config::ReadOnce config_once;
  // Opened from Explorer by a double click: there is no console to read the answer in.
  // The hook switches the notice off: its host, not a person, starts it.
  if (!isHookCall(args) && cmdutil::parentIsExplorer()) {
    (void)io.err->Write("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 1;
  }
  // A host's call, which nothing but the host's name follows, needs no command tree or parser;
  // its subcommand always succeeds and is not a use to observe.
  if (args.size() == 2 && isHookCall(args) && hook::RunHost(args[1], io)) return 0;
  std::unique_ptr<Command> root;
  Outcome outcome;
  if (versionOnly(args)) {
    // The version line as the parser prints it, without the parser, which is most of the cost.
    root = std::make_unique<Command>("yeld");
    outcome.command = root.get();
    outcome.err = io.out->Write(VersionLine(root->Name(), kVersion));
  } else {
    // The helpers the command shares its work with are started once and kept until it ends.
    fs::KeptHelpers helpers;
    root = newRoot(args, *io.env);
    SetUsage(*root);
    outcome = Execute(*root, args, io, RootOptions{std::string(kVersion)});
  }
  if (!outcome.err) return 0;
  if (Is(outcome.err, cmdutil::ErrItemsFailed)) return 1;
  // Names in the error are shown escaped; a joined error keeps one failure per line.
  const std::string text = cmdutil::CommandError(outcome.command, args, outcome.err, *io.env);
  (void)io.err->Write("yeld: " +
                      (text == outcome.err.Message() ? textutil::EscapeMessage(outcome.err)
                                                     : textutil::Escape(text)) +
                      "\n");
  return 1;
}

}  // namespace yeld::cli::root
