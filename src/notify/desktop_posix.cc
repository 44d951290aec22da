// Notifications on Linux: a Notify call to org.freedesktop.Notifications on the session bus,
// made with gdbus, else with notify-send, through the process runner. The arguments of the call
// follow "--", or gdbus would read the timeout -1 as an option of its own.
#include <chrono>

#include "notify/notify.h"

namespace yeld::notify {

namespace {

// A GVariant text literal of the string.
std::string variantString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Servers may read the body as markup.
std::string markupEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

class desktopNotifier : public Notifier {
 public:
  desktopNotifier(const procrun::Runner& runner, const procrun::Env& env) : runner_(runner), env_(env) {}

  Error Notify(const Notification& n) override {
    procrun::Command cmd;
    cmd.env = env_.Entries();
    cmd.timeout = std::chrono::seconds(5);
    if (auto gdbus = procrun::LookPath("gdbus", env_)) {
      cmd.path = *gdbus;
      cmd.args = {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                  "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "--",
                  variantString("Cairnbox"), "0", variantString(""), variantString(n.Title),
                  variantString(markupEscaped(n.Body)), "[]", "{}", "-1"};
    } else if (auto send = procrun::LookPath("notify-send", env_)) {
      cmd.path = *send;
      cmd.args = {"--app-name=Cairnbox", "--", n.Title, markupEscaped(n.Body)};
    } else {
      return Error("notify: no desktop notification service (gdbus or notify-send) found");
    }
    procrun::Output out = runner_.Run(Context(), cmd);
    if (out.error) {
      const std::string said = out.err.substr(0, out.err.find('\n'));
      if (said.empty()) return Wrapf(out.error, "notify: {}", cmd.path);
      return Wrapf(out.error, "notify: {}: {}", cmd.path, said);
    }
    return Error();
  }

 private:
  const procrun::Runner& runner_;
  const procrun::Env& env_;
};

}  // namespace

std::shared_ptr<Notifier> DesktopNotifier(const procrun::Runner& runner, const procrun::Env& env) {
  return std::make_shared<desktopNotifier>(runner, env);
}

std::shared_ptr<Notifier> DesktopNotifier() { return DesktopNotifier(procrun::RealRunner(), procrun::ProcessEnv()); }

}  // namespace yeld::notify
