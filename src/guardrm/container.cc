// docker, podman and the compose programs: enough of their command lines to tell a deleting one.
#include <array>
#include <optional>

#include "guardrm/detect.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {

using namespace internal;

namespace {

// Case matters beyond the listed spellings: "tRUE" or "yes" gives nullopt, and the two callers
// below each decide what an unreadable value means.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// No value, a true value or a value that does not parse all leave the option on.
bool OptionNotOff(std::optional<std::string_view> value) {
  if (!value) return true;
  return ParseBool(*value).value_or(true);
}

// Unlike OptionNotOff, a value that does not parse leaves the option off. It serves --help and
// --dry-run, which silence a finding, so "--dry-run=maybe" still lets the deletion be reported.
bool OptionTrue(std::optional<std::string_view> value) {
  return !value || ParseBool(*value).value_or(false);
}

// Options whose value may stand in the next argument. Without the skip, "--context prod volume rm
// x" would take prod as its first word and the volume command would go unnoticed. An option that
// is not known here consumes nothing.
bool LongTakesValue(std::string_view name) {
  static constexpr std::array<std::string_view, 48> kNames = {
      "--context",     "--host",         "--config",           "--log-level",
      "--tlscacert",   "--tlscert",      "--tlskey",           "--connection",
      "--url",         "--identity",     "--root",             "--runroot",
      "--runtime",     "--runtime-flag", "--storage-driver",   "--storage-opt",
      "--tmpdir",      "--volumepath",   "--cgroup-manager",   "--conmon",
      "--events-backend", "--hooks-dir", "--imagestore",       "--module",
      "--network-config-dir", "--network-cmd-path", "--db-backend", "--cdi-spec-dir",
      "--ssh",         "--out",          "--tls-ca",           "--tls-cert",
      "--tls-details", "--tls-key",      "--file",             "--project-name",
      "--project-directory", "--env-file", "--profile",        "--parallel",
      "--ansi",        "--progress",     "--pod-args",         "--in-pod",
      "--filter",      "--timeout",      "--time",             "--cidfile"};
  if (name.starts_with("--podman-")) return true;
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The words gathered so far also steer the parsing, since the meaning of a short option depends on
// the command before it. The views point into the caller's argument strings, which must outlive
// this object.
struct ContainerArgs {
  std::vector<std::string_view> words;  // views of the arguments
  bool help = false;
  bool dry_run = false;
  bool volumes = false;
  bool all = false;

  // Past the end the answer is empty, so callers compare with a command name without checking the
  // count first.
  std::string_view Word(std::size_t i) const {
    return i < words.size() ? words[i] : std::string_view();
  }

  // Returns how many following arguments the option consumed.
  std::size_t Long(std::string_view arg, Words following) {
    std::size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);
    if (name == "--all") {
      all = OptionNotOff(value);
    } else if (name == "--rmi") {
      // The next argument is taken as the value unless it looks like an option: in "down --rmi all
      // -v" the word all is skipped, in "down --rmi -v" the -v is still read.
      if (!value && !following.empty() && !following[0].starts_with('-')) return 1;
    } else if (name == "--help") {
      help = OptionTrue(value);
    } else if (name == "--dry-run") {
      dry_run = OptionTrue(value);
    } else if (name == "--volumes") {
      volumes = OptionNotOff(value);
    } else if (!value && !following.empty() && LongTakesValue(name)) {
      // Reached only without an "=", since "--file=x" carries its value and must not swallow the
      // next argument.
      return 1;
    }
    return 0;
  }

  // Right after a lone "compose", -f names a file: in "compose -f x.yml down -v" x.yml is skipped
  // and down becomes the second word. After "rm", -f is a plain flag, so "rm -fv" goes on to read
  // the v.
  bool ShortTakesValue(char c) const {
    if (words.size() == 1 && words[0] == "compose") {
      return c == 'c' || c == 'H' || c == 'l' || c == 'p' || c == 'f' || c == 't';
    }
    if (Word(0) == "rm" || Word(0) == "container") return c == 't';
    return c == 'c' || c == 'H' || c == 'l' || c == 'p' || c == 't';
  }

  void ShortOption(char c, std::optional<std::string_view> value) {
    if (c == 'a') {
      all = OptionNotOff(value);
    } else if (c == 'h') {
      help = OptionTrue(value);
    } else if (c == 'v' && (Word(0) == "compose" || Word(0) == "rm" || Word(0) == "container")) {
      // Other commands use -v differently: in "docker run --rm -v data:/d img" the first word is
      // run, so volumes stays false.
      volumes = OptionNotOff(value);
    }
  }

  // Walks the letters after the dash and returns 1 if the next argument was used as a value, else
  // 0.
  std::size_t Short(std::string_view cluster, Words following) {
    for (std::size_t j = 0; j < cluster.size(); ++j) {
      const char c = cluster[j];
      if (j + 1 < cluster.size() && cluster[j + 1] == '=') {
        // The rest after "=" is the value of this letter and ends the cluster: "v=0" passes "0",
        // which turns volumes off.
        ShortOption(c, cluster.substr(j + 2));
        return 0;
      }
      // A letter with a value ends the cluster too. What follows it is that value, and only when
      // it is the last letter does the value come from the next argument.
      if (ShortTakesValue(c)) return j + 1 == cluster.size() && !following.empty() ? 1 : 0;
      ShortOption(c, std::nullopt);
    }
    return 0;
  }
};

// `first` stands in for a command word that the program name implies. It must be in place before
// the loop, because ShortTakesValue and ShortOption look at the words already read.
ContainerArgs ParseContainerArgs(Words args, std::optional<std::string_view> first) {
  ContainerArgs c;
  if (first) c.words.emplace_back(*first);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // After "--" even arguments with a leading dash are words, which PodmanDeletion relies on.
      c.words.insert(c.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      i += c.Long(a, args.subspan(i + 1));
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" fails the size test and is kept as a word.
      i += c.Short(std::string_view(a).substr(1), args.subspan(i + 1));
    } else {
      c.words.push_back(a);
    }
  }
  return c;
}

// Removing a volume counts by itself, while removing containers, "compose down" and "system prune"
// count only when volumes go with them. "remove" is reported under the name "rm".
std::string ContainerDeletion(const ContainerArgs& c, std::string_view engine) {
  if (c.help || c.dry_run) return {};
  const std::string_view w0 = c.Word(0), w1 = c.Word(1);
  const std::string e(engine);
  if (w0 == "volume" && (w1 == "rm" || w1 == "remove")) return e + " volume rm";
  if (w0 == "volume" && w1 == "prune") return e + " volume prune";
  if (c.volumes) {
    if ((w0 == "compose" && w1 == "down") || (w0 == "system" && w1 == "prune")) {
      return e + " " + std::string(w0) + " " + std::string(w1) + " --volumes";
    }
    if (w0 == "container" && (w1 == "rm" || w1 == "remove")) return e + " container rm --volumes";
    if (w0 == "rm") return e + " rm --volumes";
  }
  return {};
}

}  // namespace

std::string DockerDeletion(Words args) {
  return ContainerDeletion(ParseContainerArgs(args, std::nullopt), "docker");
}

std::string ComposeDeletion(std::string_view program, Words args) {
  if (ContainerDeletion(ParseContainerArgs(args, "compose"), program).empty()) return {};
  // With "compose" as the first word, "down" with volumes is the one combination ContainerDeletion
  // can report, so the name can be spelled out here.
  return std::string(program) + " down --volumes";
}

std::string PodmanDeletion(Words args) {
  const ContainerArgs c = ParseContainerArgs(args, std::nullopt);
  if (c.help || c.dry_run) return {};
  const std::string_view w0 = c.Word(0), w1 = c.Word(1);
  if (w0 == "system" && w1 == "reset") return "podman system reset";
  // Without --all, "volume rm" whose operands all begin with a dash is no deletion. Such words get
  // here after "--": "volume rm -- -x" gives the words volume, rm, -x and an empty answer. With no
  // operand at all the check is skipped and the command is reported.
  if (w0 == "volume" && (w1 == "rm" || w1 == "remove") && !c.all && c.words.size() > 2) {
    bool all_options = true;
    for (std::size_t i = 2; i < c.words.size(); ++i) {
      all_options = all_options && c.words[i].starts_with('-');
    }
    if (all_options) return {};
  }
  return ContainerDeletion(c, "podman");
}

}  // namespace yeld::guardrm
