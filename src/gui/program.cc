/*
 * Turns the argument list into a Flags value, checks it, opens the back end and then either prints
 * a JSON summary or hands control to the caller's window function. ParseFlags looks names up in
 * kFlags and leaves converting the text to setFlag, while Usage prints the same table. Run refuses
 * bad arguments and sizes before it calls Open, so such a refusal leaves nothing opened.
 * PageFromArgs is a separate, lighter scan that looks for the page option alone and reports no
 * errors.
 */
#include "gui/program.h"

#include <charconv>
#include <fmt/format.h>

#include "gui/open.h"
#include "jsonio/codec.h"

namespace yeld::gui {

namespace {

struct FlagDef {
  std::string_view name;
  bool boolean;
  std::string_view help;
};

constexpr FlagDef kFlags[] = {
    {"height", false, "window height"},
    {"onboarding", true, "show the 30-second first-run onboarding wizard"},
    {"page", false,
     "open at a specific tab or view: upcoming, graveyard, decisions, settings, or radar"},
    {"smoke", true, "print backend Summary as JSON without opening a window"},
    {"start-tray", true, "ensure the tray daemon is running on startup"},
    {"width", false, "window width"},
};

// Names not tested here fall through to Page, which is right only because ParseFlags has already
// matched the name against kFlags. A new table entry needs its own branch, or its value would end
// up as the page.
Error setFlag(Flags& f, std::string_view name, const std::string& value) {
  const auto parseBool = [&](bool& target) -> Error {
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
        value == "True") {
      target = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
               value == "FALSE" || value == "False") {
      target = false;
    } else {
      return Errorf("invalid boolean value \"{}\" for -{}: parse error", value, name);
    }
    return Error();
  };
  const auto parseInt = [&](int64_t& target) -> Error {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars stops at the first character it can't use, so "80px" yields 80 with end short of
    // the text; comparing end rejects it. The target is written only after this check.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return Errorf("invalid value \"{}\" for flag -{}: parse error", value, name);
    }
    target = v;
    return Error();
  };
  if (name == "smoke") return parseBool(f.Smoke);
  if (name == "onboarding") return parseBool(f.Onboarding);
  if (name == "start-tray") return parseBool(f.StartTray);
  if (name == "width") return parseInt(f.Width);
  if (name == "height") return parseInt(f.Height);
  f.Page = value;
  return Error();
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of yeld-gui:\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}", f.name, f.boolean ? "" : (f.name == "page" ? " string" : " int"),
                       f.help);
    if (f.name == "width") out += " (default 1040)";
    if (f.name == "height") out += " (default 700)";
    out += "\n";
  }
  return out;
}

Parsed ParseFlags(const std::vector<std::string>& args) {
  Parsed p;
  p.flags.Args = args;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is shorter than two characters and so counts as a positional argument.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      // Steps over the "--" itself so that it isn't copied into Positional below.
      ++i;
      break;
    }
    // Strips at most two dashes: "---smoke" becomes "-smoke", which the next check rejects.
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      p.err = Errorf("bad flag syntax: {}", args[i]);
      return p;
    }
    std::string_view name = a;
    std::optional<std::string> value;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      // Splits at the first "=" only, so "-page=a=b" gives the value "a=b".
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      p.help = true;
      return p;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (def == nullptr) {
      p.err = Errorf("flag provided but not defined: -{}", name);
      return p;
    }
    if (!value) {
      // A boolean never takes the next argument: "-smoke false" turns smoke on and leaves "false"
      // as positional. Other flags take whatever follows, even text that starts with a dash.
      if (def->boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        p.err = Errorf("flag needs an argument: -{}", name);
        return p;
      }
    }
    if (Error err = setFlag(p.flags, name, *value)) {
      p.err = err;
      return p;
    }
  }
  p.flags.Positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

// The first page option decides even if its value normalises to nothing. Unlike ParseFlags, the
// scan carries on past positional arguments and unknown flags.
std::string PageFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") return "";
    for (std::string_view prefix : {"--page=", "-page="}) {
      if (a.starts_with(prefix)) return NormalizePage(a.substr(prefix.size()));
    }
    if ((a == "--page" || a == "-page") && i + 1 < args.size()) return NormalizePage(args[i + 1]);
  }
  return "";
}

int Run(const std::vector<std::string>& args, const procrun::Env& env, std::string* out,
        std::string* err, const WindowRunner& window) {
  const auto fail = [&](const Error& e) {
    err->append(e.Message()).append("\n");
    return 1;
  };
  Parsed parsed = ParseFlags(args);
  // Help and flag errors share one exit: the usage goes to err and the status is 1 for both.
  if (parsed.help || parsed.err) {
    if (parsed.err) err->append(parsed.err.Message()).append("\n");
    err->append(Usage());
    return 1;
  }
  const Flags& flags = parsed.flags;
  if (!flags.Positional.empty()) {
    std::string list;
    for (const auto& a : flags.Positional) {
      if (!list.empty()) list.push_back(' ');
      list.append(a);
    }
    return fail(Errorf("unexpected arguments: [{}]", list));
  }
  // Exactly 600x400 is accepted; being short in either dimension is enough to refuse.
  if (flags.Width < 600 || flags.Height < 400) return fail(Error("window must be at least 600x400"));
  auto api = Open(env);
  if (!api) return fail(api.error());
  (void)(*api)->SetInitialPage(NormalizePage(flags.Page));
  (*api)->onboarding().SetForced(flags.Onboarding);
  if (flags.Smoke) {
    auto summary = (*api)->Summary();
    if (!summary) return fail(summary.error());
    auto json = jsonio::Marshal(*summary);
    if (!json) return fail(json.error());
    out->append(*json).append("\n");
    return 0;
  }
  if (Error e = window(**api, flags, env)) return fail(e);
  return 0;
}

}  // namespace yeld::gui
