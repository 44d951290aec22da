/*
 * Chooses the language for text output from the environment and hangs translated help on commands.
 * Help is translated when it is shown, not when the command is set up.
 */
#include "cli/cmdutil/cmdutil.h"
#include "config/config.h"

namespace yeld::cli::cmdutil {

std::string Language(const procrun::Env& env) { return config::UILanguage(env); }

i18n::Localizer Localizer(const procrun::Env& env) { return i18n::NewLocalizer(Language(env)); }

i18n::Localizer OutputLocalizer(const procrun::Env& env, bool json) {
  // JSON output gets the protocol localizer whatever language env asks for.
  if (json) return i18n::NewProtocolLocalizer();
  return Localizer(env);
}

std::string Text(const procrun::Env& env, std::string_view id) { return Localizer(env).Text(id); }

void SetLocalizedHelp(Command& cmd, std::function<void(const i18n::Localizer&, Command&)> apply) {
  // Taken before the replacement below, so the new function can hand on to the old one without
  // calling itself. apply runs first because the help text is built from the fields it changes.
  HelpFunc previous = cmd.help_func();
  cmd.SetHelpFunc([previous, apply](Command& c) {
    apply(Localizer(*c.io().env), c);
    if (previous) return previous(c);
    return c.io().out->Write(c.HelpText());
  });
}

void SetBurialHelp(Command& cmd) {
  SetLocalizedHelp(cmd, [](const i18n::Localizer& loc, Command& c) {
    // Set first as the default: it stays when the config fails to load or names another mode.
    c.short_text = loc.Text("cli.bury.short");
    config::Loaded loaded = config::Load(*c.io().env);
    if (!loaded.err) {
      if (loaded.Config.Graveyard.Mode == "recycle") {
        c.short_text = loc.Text("cli.bury.short.recycle");
      } else if (loaded.Config.Graveyard.Mode == "graveyard") {
        c.short_text = loc.Text("cli.bury.short.graveyard");
      }
    }
    for (const char* name : {"force", "note", "json"}) {
      if (Flag* f = c.FindFlag(name)) f->usage = loc.Text(std::string("cli.bury.") + name);
    }
  });
}

}  // namespace yeld::cli::cmdutil
