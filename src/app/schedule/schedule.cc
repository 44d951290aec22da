/*
 * Builds the names and exact text of what starts the daemon (Task Scheduler XML, systemd units, a
 * desktop entry) and reads parts of such text back. The builders are pure functions of their
 * arguments: the same paths give the same bytes. The systemd side relies on this, because it
 * proves ownership by comparing a file with freshly built text, so changing a word in a template
 * makes files written earlier look foreign. At the end, EnsureDaemon uses the scheduler checks to
 * decide whether a daemon must be started.
 */
#include "app/schedule/schedule.h"

#include <fmt/format.h>

#include "app/daemon.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"

namespace yeld::app::schedule {

// constinit has the sentinel ready before any run-time initializer runs, so the Error built from
// it on the next line cannot meet it half made.
constinit const Error::Sentinel kErrNoUserManager("no systemd user manager runs for this user");
const Error ErrNoUserManager(kErrNoUserManager);

namespace platform {
// The data directory as the startup name hashes it.
std::string StartupKeyPath(const std::string& data_dir);
}  // namespace platform

// The result is 9 characters of prefix and 32 hexadecimal digits, 41 in all, with nothing that
// needs quoting in a file or unit name. It depends on the data directory alone, so the same
// directory finds its own login start again.
std::string startupName(const std::string& data_dir) {
  return "Velmoria-" + hashing::Sha256Hex(platform::StartupKeyPath(data_dir)).substr(0, 32);
}

std::string LoginTaskName(const std::string& data_dir) { return startupName(data_dir) + " Resident"; }

// Works byte by byte; multi-byte UTF-8 passes unchanged because none of its bytes equals one of
// these ASCII characters. For example, R&D <x> becomes R&amp;D &lt;x&gt;.
std::string xmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      // An XML parser turns a raw carriage return into a line feed, while a character reference
      // survives parsing.
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Five minutes gives PT5M, while 60 and 90 minutes both give PT1H.
std::string taskIntervalText(std::chrono::minutes interval) {
  if (interval >= std::chrono::hours(1)) return "PT1H";
  return fmt::format("PT{}M", interval.count());
}

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
constexpr std::string_view kNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// Shared by both tasks. IgnoreNew drops a trigger that fires while an instance is still running,
// and StartWhenAvailable makes up a missed start. The limit is an ISO 8601 duration and goes in
// without escaping, so pass only plain text such as PT30M.
std::string Settings(std::string_view limit, bool restart) {
  std::string s =
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings>\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
      "      <RestartOnIdle>false</RestartOnIdle>\n"
      "    </IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>true</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n";
  s += fmt::format("    <ExecutionTimeLimit>{}</ExecutionTimeLimit>\n", limit);
  s += "    <Priority>7</Priority>\n";
  if (restart) {
    s += "    <RestartOnFailure>\n"
         "      <Interval>PT1M</Interval>\n"
         "      <Count>3</Count>\n"
         "    </RestartOnFailure>\n";
  }
  s += "  </Settings>\n";
  return s;
}

// The id Author is what the Context attribute in Action refers to; the two must stay equal or the
// action has no principal to run as. InteractiveToken runs the task in the user's signed-in
// session without a stored password.
std::string Principal(const std::string& user) {
  return "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" + xmlText(user) + "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n";
}

std::string Action(const std::string& daemon, const std::string& arguments) {
  return "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" + xmlText(daemon) + "</Command>\n"
         "      <Arguments>" + xmlText(arguments) + "</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n";
}

// Task Scheduler takes the arguments as one string, so the quotes keep a path with spaces
// together. XML escaping is left to Action; doing it here as well would escape twice.
std::string RunnerArguments(const std::string& data_dir, const std::string& config_dir) {
  std::string args = "--once --home \"" + data_dir + "\"";
  if (!config_dir.empty()) args += " --config-dir \"" + config_dir + "\"";
  return args;
}

}  // namespace

// The runner gets two triggers: a repeating time trigger and a sign-in trigger bound to the
// account. Every text that comes from a parameter passes through xmlText.
std::string taskXMLInterval(const std::string& daemon, const std::string& data_dir,
                            const std::string& config_dir, const std::string& account,
                            const Civil& start, std::chrono::minutes interval) {
  // Uses the same one-hour cap as taskIntervalText, so the description and the trigger agree: 90
  // minutes reads as 60 here and as PT1H there.
  const int64_t minutes = interval >= std::chrono::hours(1) ? 60 : interval.count();
  // Padding gives the fixed-width form the schema expects, so month 3 is written 03. With no zone
  // suffix, Task Scheduler takes the time as local.
  const std::string boundary = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", start.year,
                                           start.month, start.day, start.hour, start.minute,
                                           start.second);
  std::string x(kDeclaration);
  x += fmt::format("<Task version=\"1.4\" xmlns=\"{}\">\n", kNamespace);
  x += "  <RegistrationInfo>\n";
  x += fmt::format(
      "    <Description>Velmoria: buries items whose lifespan ran out and purges the graveyard. "
      "Runs hidden every {} minutes.</Description>\n",
      minutes);
  x += "    <URI>\\" + xmlText(kRunnerName) + "</URI>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n"
       "    <TimeTrigger>\n"
       "      <Repetition>\n";
  x += "        <Interval>" + taskIntervalText(interval) + "</Interval>\n";
  // With no Duration element beside the interval, the repetition goes on indefinitely.
  x += "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
       "      </Repetition>\n";
  x += "      <StartBoundary>" + xmlText(boundary) + "</StartBoundary>\n";
  x += "      <Enabled>true</Enabled>\n"
       "    </TimeTrigger>\n"
       "    <LogonTrigger>\n"
       "      <Enabled>true</Enabled>\n";
  x += "      <UserId>" + xmlText(account) + "</UserId>\n";
  x += "    </LogonTrigger>\n"
       "  </Triggers>\n";
  x += Principal(account);
  // A round is cut off after 30 minutes and is not restarted on failure, since the next repetition
  // brings another one.
  x += Settings("PT30M", false);
  x += Action(daemon, RunnerArguments(data_dir, config_dir));
  x += "</Task>\n";
  return x;
}

std::string loginTaskXML(const std::string& daemon, const std::string& data_dir,
                         const std::string& config_dir, const std::string& sid) {
  std::string x(kDeclaration);
  x += fmt::format("<Task version=\"1.4\" xmlns=\"{}\">\n", kNamespace);
  x += "  <RegistrationInfo>\n";
  x += "    <URI>\\" + xmlText(LoginTaskName(data_dir)) + "</URI>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n"
       "    <LogonTrigger>\n";
  x += "      <UserId>" + xmlText(sid) + "</UserId>\n";
  x += "    </LogonTrigger>\n"
       "  </Triggers>\n";
  x += Principal(sid);
  // PT0S means no time limit, which the resident needs because it is meant to keep running;
  // restart adds three retries one minute apart.
  x += Settings("PT0S", true);
  // Unlike RunnerArguments, this passes --config-dir even when config_dir is empty.
  const std::string args = procrun::WindowsCommandLine(
      "--supervise", {"--home", data_dir, "--config-dir", config_dir});
  x += Action(daemon, args);
  x += "</Task>\n";
  return x;
}

// A plain text search, not an XML parse. It starts at the time trigger so that a boundary in an
// earlier trigger is not picked up, and it returns the text between the tags without unescaping
// it.
std::string taskStartBoundary(std::string_view xml) {
  const auto trigger = xml.find("<TimeTrigger>");
  if (trigger == std::string_view::npos) return "";
  const auto open = xml.find("<StartBoundary>", trigger);
  if (open == std::string_view::npos) return "";
  const auto from = open + std::string_view("<StartBoundary>").size();
  const auto close = xml.find("</StartBoundary>", from);
  if (close == std::string_view::npos) return "";
  return std::string(xml.substr(from, close - from));
}

// systemd expands % specifiers and $ variables even inside quotes, hence the doubling, and a raw
// newline would end the ExecStart line. For example, /a b/50% becomes "/a b/50%%". ExecArgs in the
// systemd code undoes this, so the two must change together.
std::string systemdQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Differs from systemdQuote in that $ gets a backslash instead of being doubled and the backquote
// is escaped too. The percent sign is doubled because Exec lines use it for field codes such as
// %f.
std::string desktopQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string residentUnitName(const std::string& data_dir) {
  std::string name = startupName(data_dir);
  // Folds only ASCII letters and ignores the locale, so the unit name is the same in every
  // session.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name + "-resident.service";
}

namespace {

// The caller picks the quoting that suits its file format. The mode goes in unquoted, so it must
// be a plain flag.
std::string Exec(const std::string& daemon, std::string_view mode, const std::string& data_dir,
                 const std::string& config_dir,
                 std::string (*quote)(std::string_view)) {
  std::string line = quote(daemon) + " " + std::string(mode) + " --home " + quote(data_dir);
  if (!config_dir.empty()) line += " --config-dir " + quote(config_dir);
  return line;
}

}  // namespace

// Has no Install section because the timer starts this service; only the timer is enabled.
std::string runnerServiceUnit(const std::string& daemon, const std::string& data_dir,
                              const std::string& config_dir) {
  return "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
         "[Unit]\n"
         "Description=Velmoria runner: one round of burying and purging\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" + Exec(daemon, "--once", data_dir, config_dir, systemdQuote) + "\n";
}

// OnUnitActiveSec counts from the service's last activation, so by itself it would never fire a
// first time; OnStartupSec supplies that first run one minute after the user manager starts.
std::string runnerTimerUnit(std::chrono::minutes interval) {
  const int64_t minutes = interval >= std::chrono::hours(1) ? 60 : interval.count();
  return fmt::format(
      "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
      "[Unit]\n"
      "Description=Velmoria: buries items whose lifespan ran out and purges the graveyard. Runs "
      "hidden every {} minutes.\n"
      "\n"
      "[Timer]\n"
      "OnStartupSec=1min\n"
      "OnUnitActiveSec={}min\n"
      "Unit={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      minutes, minutes, kRunnerService);
}

std::string residentServiceUnit(const std::string& daemon, const std::string& data_dir,
                                const std::string& config_dir) {
  // systemd supervises the resident here: a failed resident is started again after 60 seconds,
  // and after three failures within fifteen minutes it is left stopped.
  return "# Written by yeld daemon enable; yeld daemon disable removes it.\n"
         "[Unit]\n"
         "Description=Velmoria resident daemon\n"
         "StartLimitIntervalSec=900\n"
         "StartLimitBurst=3\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + Exec(daemon, "--tray=false", data_dir, config_dir, systemdQuote) + "\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// NoDisplay keeps the entry out of application menus without stopping the autostart.
std::string autostartEntry(const std::string& daemon, const std::string& data_dir,
                           const std::string& config_dir) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Cairnbox daemon\n"
         "Comment=Buries items whose lifespan ran out\n"
         "Exec=" + Exec(daemon, "--tray", data_dir, config_dir, desktopQuote) + "\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// One object for the whole program, built on first use. Callers get a reference to it, so a field
// set through it stays set for later calls.
Ops& ops() {
  static Ops current;
  return current;
}

// Strict on purpose of its result: a positional argument, an unknown flag or a missing value gives
// an empty string. For yeldd --once --home=/d it returns /d; for yeldd /d it returns nothing. If
// --home is repeated, the last one wins.
std::string runnerHome(const std::vector<std::string>& args) {
  std::string home;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      return "";
    }
    std::string name(a), value;
    bool has_value = false;
    // Splits at the first equals sign only, so --home=/a=b keeps the value /a=b.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "once") continue;
    if (name != "home" && name != "config-dir") return "";
    if (!has_value) {
      if (i + 1 >= args.size()) return "";
      // Advancing i consumes the value, so the loop does not judge it as a flag of its own.
      value = args[++i];
    }
    if (name == "home") home = value;
  }
  return home;
}

// False means nothing had to be started, not that something failed; a failure comes back as the
// error.
Result<bool> EnsureDaemon(const std::string& data_dir) {
  if (Running(data_dir) || ScheduleServes(data_dir)) return false;
  // Once, so that a start goes through the login task where one is installed.
  static const bool wired = (Wire(), true);
  (void)wired;
  // Must come after Wire, which puts the login-task functions where the daemon control finds them.
  if (Error err = Start(data_dir)) return std::unexpected(err);
  return true;
}

}  // namespace yeld::app::schedule
