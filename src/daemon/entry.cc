#include "daemon/entry.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/daemon.h"
#include "app/open.h"
#include "daemon/proposal_log.h"
#include "pathutil/pathutil.h"
#include "textutil/textutil.h"
#include "userdirs/userdirs.h"


namespace yeld::daemon {

namespace {

struct FlagSpec {
  std::string_view name;
  bool boolean;
  std::string_view def;
};

// The help texts are the platform's (FlagHelp).
constexpr FlagSpec kFlags[] = {
    {"home", false, ""},
    {"config-dir", false, ""},
    {"once", true, "false"},
    {"context-menu", true, "false"},
    {"context-menu-server", true, "false"},
    {"context-menu-stdin", true, "false"},
    {"tray", true, "true"},
    {"supervise", true, "false"},
    {"managed", true, "false"},
    {"usage-report", false, ""},
    {"version", true, "false"},
};

bool* BoolOf(Flags& f, std::string_view name) {
  if (name == "once") return &f.once;
  if (name == "context-menu") return &f.context_menu;
  if (name == "context-menu-server") return &f.context_menu_server;
  if (name == "context-menu-stdin") return &f.context_menu_stdin;
  if (name == "tray") return &f.tray;
  if (name == "supervise") return &f.supervise;
  if (name == "managed") return &f.managed;
  if (name == "version") return &f.version;
  return nullptr;
}

std::string* TextOf(Flags& f, std::string_view name) {
  if (name == "home") return &f.home;
  if (name == "config-dir") return &f.config_dir;
  if (name == "usage-report") return &f.usage_report;
  return nullptr;
}

// Makes each non-empty value absolute and puts it in the process environment.
Error setDirectoryOverrides(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [value, variable] : pairs) {
    if (value.empty()) continue;
    auto abs = pathutil::Abs(value);
    if (!abs) return abs.error();
    SetProcessEnv(variable, *abs);
  }
  return Error();
}

// The one place that stops the daemon on a termination request: the context's cancellation and
// the resident's wait.
class Stopper {
 public:
  Stopper() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const Context& ctx() const { return ctx_; }
  void Running(Resident* r) {
    std::lock_guard lock(mu_);
    resident_ = r;
  }
  void Stop() {
    cancel_();
    std::lock_guard lock(mu_);
    if (resident_ != nullptr) resident_->Interrupt();
  }

 private:
  std::mutex mu_;
  Context ctx_;
  Context::CancelFunc cancel_;
  Resident* resident_ = nullptr;
};

Error runDaemon(const Flags& flags, EntryOptions& options) {
  auto open = options.open ? options.open : [](const procrun::Env& env) { return app::Open(env); };
  auto service = open(procrun::ProcessEnv());
  if (!service) return service.error();
  Log log(pathutil::Join({service->Store.Home, app::kDaemonLog}));
  if (flags.once) {
    if (!RunOnce(*service, log, options.resident.tick)) std::exit(1);
    log.Line("yeldd one-shot completed");
    CheckUpdatesOnce(service->Store.Home, options.resident.updates);
    return Error();
  }
  static Stopper* stopper = new Stopper();
  if (options.on_terminate) options.on_terminate([] { stopper->Stop(); });
  Error err;
  if (flags.tray && options.tray) {
    err = options.tray(*service, log, options.resident, stopper->ctx(),
                       [](Resident* r) { stopper->Running(r); });
  } else {
    err = Serve(*service, log, options.resident, stopper->ctx(),
                [](Resident* r) { stopper->Running(r); });
  }
  if (err) {
    log.Line("yeldd: " + err.Message());
    return err;
  }
  log.Line("yeldd stopped normally");
  return Error();
}

}  // namespace

int ParseFlags(const std::vector<std::string>& args, Flags& flags, std::string& message) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      message = fmt::format("bad flag syntax: {}", args[i]);
      return 2;
    }
    std::string name(a), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      message.clear();
      return 0;
    }
    if (bool* b = BoolOf(flags, name)) {
      if (!has_value) {
        *b = true;
      } else if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True" || value == "T") {
        *b = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" || value == "False" || value == "F") {
        *b = false;
      } else {
        message = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return 2;
      }
      continue;
    }
    if (std::string* t = TextOf(flags, name)) {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          message = fmt::format("flag needs an argument: -{}", name);
          return 2;
        }
        value = args[++i];
      }
      *t = value;
      continue;
    }
    message = fmt::format("flag provided but not defined: -{}", name);
    return 2;
  }
  for (; i < args.size(); ++i) flags.positional.push_back(args[i]);
  return -1;
}

std::string Usage() {
  std::string out = "Usage of yeldd:\n";
  for (const FlagSpec& f : kFlags) {
    const std::optional<std::string_view> help = FlagHelp(f.name);
    if (!help) continue;
    out += fmt::format("  -{}{}\n", f.name, f.boolean ? "" : " string");
    if (!help->empty() || !f.def.empty()) {
      out += "    \t" + std::string(*help);
      if (!f.def.empty() && f.def != "false") out += fmt::format(" (default {})", f.def);
      out += "\n";
    }
  }
  return out;
}

bool RunOnce(const lifecycle::Service& service, Log& log, const TickOptions& options) {
  TickResult r = Tick(service, options);
  for (const auto& o : r.outcomes) {
    log.Line(fmt::format("once: #{} {} {} {}", o.Item.ID, o.Action, textutil::Escape(o.Path),
                         textutil::Escape(o.Detail)));
  }
  for (const auto& g : r.graves) {
    log.Line(fmt::format("once: {} {} {}", g.Ref, g.Action, textutil::Escape(g.Error)));
  }
  // A project's proposal failure is the proposal log's to report; only what remains fails the
  // round, so that one project cannot fail every scheduled run.
  Error remaining = ProposalLogErrors(service.Store.Home, log, r.err);
  if (remaining) {
    log.Line("once: " + textutil::EscapeMessage(remaining));
    log.Line("yeldd one-shot failed");
    return false;
  }
  return true;
}

int Main(const std::vector<std::string>& args, EntryOptions options) {
  auto print = options.print_error ? options.print_error : [](const std::string&) {};
  Flags flags;
  std::string message;
  if (int status = ParseFlags(args, flags, message); status >= 0) {
    if (!message.empty()) print(message + "\n");
    print(Usage());
    return status;
  }
  if (flags.version) {
    if (options.print_out) options.print_out(fmt::format("yeldd version {}\n", options.version));
    return 0;
  }
  if (setDirectoryOverrides({{flags.home, "YELD_HOME"}, {flags.config_dir, "YELD_CONFIG_DIR"}})) {
    return 2;
  }
  if (!flags.usage_report.empty()) {
    if (options.usage_report) (void)options.usage_report(flags.usage_report);
    return 0;
  }
  if (flags.context_menu_stdin || flags.context_menu_server || flags.context_menu) {
    const ExplorerMode mode = flags.context_menu_stdin   ? ExplorerMode::kStdin
                              : flags.context_menu_server ? ExplorerMode::kServer
                                                          : ExplorerMode::kAction;
    Error err = options.explorer ? options.explorer(mode, flags.positional)
                                 : Error("Explorer menu actions are not built into this yeldd");
    if (err) {
      print(err.Message() + "\n");
      return 1;
    }
    return 0;
  }
  if (flags.supervise || flags.managed) {
    userdirs::Dir data = userdirs::Data(procrun::ProcessEnv());
    if (data.err) {
      print(data.err.Message() + "\n");
      return 1;
    }
    Error err;
    if (flags.supervise) {
      err = options.supervise ? options.supervise(data.path)
                              : Error("the supervisor is not built into this yeldd");
    } else if (options.managed) {
      Flags resident = flags;
      resident.once = false;
      resident.tray = true;
      err = options.managed(data.path, [&] { return runDaemon(resident, options); });
    } else {
      err = Error("the managed tray is not built into this yeldd");
    }
    if (err) {
      print(err.Message() + "\n");
      return 1;
    }
    return 0;
  }
  return runDaemon(flags, options) ? 1 : 0;
}

}  // namespace yeld::daemon
