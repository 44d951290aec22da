// Temporary folders that bury themselves, asked for through both front ends as a user or an agent
// asks: `yeld mktemp` run in a folder, and a `yeld_mktemp` call to a running `yeld mcp`. One table
// of requests serves both, so a case added once is checked on each.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/ledger/store.h"
#include "e2e_support.h"
#include "errors/quote.h"
#include "procrun/procrun.h"

namespace yeld::e2e {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using std::chrono::hours;

// Where a request is made from.
enum class From {
  kLoose,         // a folder outside any Git project
  kRepo,          // a Git project's root
  kRepoDeep,      // a folder deep inside that project
  kPlantedYeld,   // a project whose .yeld is a link to a folder elsewhere
  kPlantedTmp,    // a project whose .yeld/tmp is a link to a folder elsewhere
  kMissing,       // a folder that does not exist
  kFile,          // a plain file
  kRelative,      // the relative text "work"
};

enum Fronts { kCli = 1, kMcp = 2, kBoth = kCli | kMcp };

struct Case {
  const char* label;
  int fronts;
  From from;
  // The request; an absent value is not passed at all. For the command line, extra_args follow
  // the lifespan as further arguments.
  std::optional<std::string> lifespan, name, session;
  std::vector<std::string> extra_args;
  // A refusal: the start of its error. Otherwise the folder made: under the project's .yeld/tmp
  // (in_project) or the system's temporary folder, its name starting with prefix, registered for
  // the lifespan.
  std::string error;
  bool in_project = false;
  std::string prefix;
  hours lifespan_hours{0};
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {.label = "outside a project: the system temporary folder, the name cleaned",
       .fronts = kBoth, .from = From::kLoose, .lifespan = "2h", .name = "../x y",
       .prefix = "x-y-", .lifespan_hours = hours(2)},
      {.label = "deep in a project: its private tmp folder, with the session", .fronts = kBoth,
       .from = From::kRepoDeep, .lifespan = "2h", .name = "My Screens/2024", .session = "s1",
       .in_project = true, .prefix = "My-Screens-2024-", .lifespan_hours = hours(2)},
      {.label = "the default name", .fronts = kBoth, .from = From::kRepo, .lifespan = "1d",
       .in_project = true, .prefix = "tmp-", .lifespan_hours = hours(24)},
      {.label = "a name only of separators and dots leaves tmp", .fronts = kBoth,
       .from = From::kRepo, .lifespan = "1h", .name = "../..", .session = "", .in_project = true,
       .prefix = "tmp-", .lifespan_hours = hours(1)},
      {.label = "a leading ../ is cleaned away", .fronts = kBoth, .from = From::kRepo,
       .lifespan = "1d", .name = "../x", .in_project = true, .prefix = "x-",
       .lifespan_hours = hours(24)},
      {.label = "the longest name and session", .fronts = kBoth, .from = From::kRepo,
       .lifespan = "1h", .name = std::string(128, 'n'), .session = std::string(4096, 's'),
       .in_project = true, .prefix = std::string(128, 'n') + "-", .lifespan_hours = hours(1)},
      {.label = "a name over 128 bytes", .fronts = kBoth, .from = From::kRepo, .lifespan = "1h",
       .name = std::string(129, 'n'), .error = "temporary directory name exceeds 128 bytes"},
      {.label = "a session over 4096 bytes", .fronts = kBoth, .from = From::kRepo,
       .lifespan = "1h", .session = std::string(4097, 's'),
       .error = "session exceeds 4096 bytes"},
      {.label = "a lifespan of nothing", .fronts = kBoth, .from = From::kRepo, .lifespan = "0s",
       .error = "duration \"0s\" must be positive"},
      {.label = "a private folder planted as a link", .fronts = kBoth,
       .from = From::kPlantedYeld, .lifespan = "1h",
       .error = "mktemp: {repo}/.yeld\" is not a plain directory"},
      {.label = "a tmp folder planted as a link", .fronts = kBoth, .from = From::kPlantedTmp,
       .lifespan = "1h", .error = "mktemp: {repo}/.yeld/tmp\" is not a plain directory"},
      // A process cannot stand in a missing folder or a file, nor in a relative path: these
      // working directories come only from a tool call's input.
      {.label = "a working directory that does not exist", .fronts = kMcp,
       .from = From::kMissing, .lifespan = "1h",
       .error = "mktemp cwd must be an existing directory: "},
      {.label = "a working directory that is a file", .fronts = kMcp, .from = From::kFile,
       .lifespan = "1h", .error = "mktemp cwd {file} is not a directory"},
      {.label = "a relative working directory", .fronts = kMcp, .from = From::kRelative,
       .lifespan = "1h", .error = "\"work\": an absolute path is required"},
      {.label = "no lifespan", .fronts = kCli, .from = From::kRepo,
       .error = "accepts 1 arg(s), received 0"},
      {.label = "two lifespans", .fronts = kCli, .from = From::kRepo, .lifespan = "1h",
       .extra_args = {"2h"}, .error = "accepts 1 arg(s), received 2"},
  };
  return cases;
}

// One home per case: its project, the system temporary folder the programs see, and a folder a
// planted link leads to.
class Fixture {
 public:
  Fixture() {
    temp_ = h.root() + "/systemp";
    elsewhere_ = h.root() + "/elsewhere";
    stdfs::create_directories(temp_);
    stdfs::create_directories(elsewhere_);
    h.Set("TMPDIR", temp_);
    repo_ = h.Dir("repo");
    auto git = procrun::LookPath("git", procrun::ProcessEnv());
    if (!git) {
      ADD_FAILURE() << "git is missing: " << git.error().Message();
      return;
    }
    procrun::Command init;
    init.path = *git;
    init.args = {"init", "-q", repo_};
    init.env = h.Environment();
    procrun::Output o = procrun::RealRunner().Run(Context(), init);
    EXPECT_FALSE(o.error) << o.err;
  }

  // The working directory the case asks from, made as it says.
  std::string Cwd(From from) {
    switch (from) {
      case From::kLoose:
        return h.Dir("loose");
      case From::kRepo:
        return repo_;
      case From::kRepoDeep:
        return h.Dir("repo/src/deep");
      case From::kPlantedYeld:
        Link(elsewhere_, repo_ + "/.yeld");
        return repo_;
      case From::kPlantedTmp:
        stdfs::create_directories(repo_ + "/.yeld");
        Link(elsewhere_, repo_ + "/.yeld/tmp");
        return repo_;
      case From::kMissing:
        return h.work() + "/none";
      case From::kFile:
        return h.File("plain");
      case From::kRelative:
        return "work";
    }
    return "";
  }

  std::string Expected(const std::string& error) const {
    std::string out = error;
    auto put = [&](const std::string& key, const std::string& value) {
      if (size_t at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
    };
    put("{repo}", "\"" + repo_);
    put("{file}", Quote(file()));
    return out;
  }

  std::string file() const { return h.work() + "/plain"; }


  // A refused request made nothing anywhere and registered nothing.
  void NothingMade(const Case& c) const {
    EXPECT_TRUE(stdfs::is_empty(temp_)) << c.label;
    EXPECT_TRUE(stdfs::is_empty(elsewhere_)) << c.label;
    if (c.from != From::kPlantedYeld && c.from != From::kPlantedTmp) {
      EXPECT_FALSE(h.Exists(repo_ + "/.yeld")) << c.label;
    }
    EXPECT_TRUE(h.Ledger().Items.empty()) << c.label;
  }

  // The folder made for the case: where it must be, owner-only, empty, and registered once for
  // its lifespan from the time of the request.
  void Made(const Case& c, const std::string& path, const std::string& session,
            Clock::time_point before, Clock::time_point after) const {
    SCOPED_TRACE(c.label);
    const std::string parent = c.in_project ? repo_ + "/.yeld/tmp" : temp_;
    EXPECT_EQ(stdfs::path(path).parent_path().string(), parent);
    const std::string base = stdfs::path(path).filename().string();
    EXPECT_EQ(base.rfind(c.prefix, 0), 0u) << base;
    EXPECT_GT(base.size(), c.prefix.size()) << "a random part follows the prefix";
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Nobody else on the machine may look into or write to a private scratch folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << fmt::format("{:o}", st.st_mode & 07777);
    EXPECT_TRUE(stdfs::is_empty(path));
    EXPECT_TRUE(stdfs::is_empty(elsewhere_));

    const ledger::State state = h.Ledger();
    int found = 0;
    for (const ledger::Item& item : state.Items) {
      if (item.Path != path) continue;
      ++found;
      EXPECT_EQ(item.Source, "mktemp");
      EXPECT_EQ(item.Project, c.in_project ? repo_ : "");
      EXPECT_EQ(item.Session, session);
      EXPECT_GE(item.ExpiresAt, before + c.lifespan_hours);
      EXPECT_LE(item.ExpiresAt, after + c.lifespan_hours);
    }
    EXPECT_EQ(found, 1) << path;
    if (c.in_project) {
      // Git leaves the project's private folder alone.
      const std::string exclude = h.Read(repo_ + "/.git/info/exclude");
      EXPECT_NE(exclude.find("\n/.yeld/"), std::string::npos) << exclude;
      EXPECT_EQ(exclude.find("\n/.yeld/"), exclude.rfind("\n/.yeld/")) << exclude;
    }
  }

  Home h;

 private:
  void Link(const std::string& target, const std::string& link) {
    std::error_code ec;
    stdfs::create_directory_symlink(target, link, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::string temp_, elsewhere_, repo_;
};

// Each front end says in its own words that the daemon was asked for and could not start (the
// tests keep it away).
const char kCliDaemonWarning[] = "warning: could not start the daemon (";
const char kMcpDaemonWarning[] =
    "the background daemon could not be started, so lifespans will not be handled "
    "automatically; you can run yeld daemon enable: ";

std::vector<std::string> CommandLine(const Case& c, bool as_json) {
  std::vector<std::string> args = {"mktemp"};
  if (c.lifespan) args.push_back(*c.lifespan);
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  if (c.name) args.insert(args.end(), {"--name", *c.name});
  if (c.session) args.insert(args.end(), {"--session", *c.session});
  if (as_json) args.push_back("--json");
  return args;
}

TEST(MkTempTest, TheCommandLineAnswersEveryCase) {
  for (const Case& c : Cases()) {
    if (!(c.fronts & kCli)) continue;
    SCOPED_TRACE(c.label);
    Fixture f;
    const std::string cwd = f.Cwd(c.from);
    if (!c.error.empty()) {
      for (bool as_json : {false, true}) {
        Ran ran = f.h.Yeld(CommandLine(c, as_json), cwd);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "");
        // A refusal starts no daemon: the error is all it says.
        EXPECT_EQ(ran.err.rfind("yeld: " + f.Expected(c.error), 0), 0u) << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
      }
      f.NothingMade(c);
      continue;
    }
    // Text: the path and a line feed, and the daemon's start is asked for (here refused).
    Clock::time_point before = Clock::now();
    Ran text = f.h.Yeld(CommandLine(c, false), cwd);
    Clock::time_point after = Clock::now();
    ASSERT_EQ(text.code, 0) << text.err;
    ASSERT_FALSE(text.out.empty());
    EXPECT_EQ(text.out.find('\n'), text.out.size() - 1) << text.out;
    EXPECT_EQ(text.err.rfind(kCliDaemonWarning, 0), 0u) << text.err;
    const std::string path = text.out.substr(0, text.out.size() - 1);
    f.Made(c, path, c.session.value_or(""), before, after);

    // JSON: the registered item, quietly; a second folder beside the first.
    before = Clock::now();
    Ran as_json = f.h.Yeld(CommandLine(c, true), cwd);
    after = Clock::now();
    ASSERT_EQ(as_json.code, 0) << as_json.err;
    EXPECT_EQ(as_json.err, "");
    json item = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(item.is_object()) << as_json.out;
    EXPECT_EQ(item.value("source", ""), "mktemp");
    EXPECT_EQ(item.value("session", ""), c.session.value_or(""));
    const std::string second = item.value("path", "");
    EXPECT_NE(second, path);
    f.Made(c, second, c.session.value_or(""), before, after);
    EXPECT_EQ(f.h.Ledger().Items.size(), 2u);
  }
}

// One `yeld mcp` session, as a host holds it: the handshake and one call of yeld_mktemp; the
// call's result.
json CallMkTemp(const Home& h, const json& arguments) {
  const json lines[] = {
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params",
        {{"protocolVersion", "2025-06-18"},
         {"capabilities", json::object()},
         {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}},
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
      {{"jsonrpc", "2.0"},
       {"id", 2},
       {"method", "tools/call"},
       {"params", {{"name", "yeld_mktemp"}, {"arguments", arguments}}}},
  };
  procrun::Command cmd;
  cmd.path = YELD_BINARY;
  cmd.args = {"mcp"};
  cmd.env = h.Environment();
  cmd.dir = h.work();
  for (const json& line : lines) cmd.input += line.dump() + "\n";
  cmd.timeout = std::chrono::seconds(60);
  procrun::Output o = procrun::RealRunner().Run(Context(), cmd);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  size_t start = 0;
  for (size_t nl = o.out.find('\n'); nl != std::string::npos; nl = o.out.find('\n', start)) {
    json reply = json::parse(o.out.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (!reply.is_object() || reply.value("id", 0) != 2) continue;
    json result = reply.value("result", json::object());
    // The text content and the structured content say the same.
    EXPECT_EQ(json::parse(result["content"][0].value("text", "null"), nullptr, false),
              result["structuredContent"])
        << reply.dump();
    return result;
  }
  ADD_FAILURE() << "no answer to the call: " << o.out;
  return json::object();
}

TEST(MkTempTest, TheMCPToolAnswersEveryCase) {
  for (const Case& c : Cases()) {
    if (!(c.fronts & kMcp)) continue;
    SCOPED_TRACE(c.label);
    Fixture f;
    json arguments = {{"cwd", f.Cwd(c.from)}};
    if (c.lifespan) arguments["lifespan"] = *c.lifespan;
    if (c.name) arguments["name"] = *c.name;
    if (c.session) arguments["session"] = *c.session;
    const Clock::time_point before = Clock::now();
    json result = CallMkTemp(f.h, arguments);
    const Clock::time_point after = Clock::now();
    const json& content = result["structuredContent"];
    if (!c.error.empty()) {
      EXPECT_EQ(result.value("isError", false), true) << result.dump();
      const std::string error = content.value("error", "");
      EXPECT_EQ(error.rfind(f.Expected(c.error), 0), 0u) << error;
      // A refusal starts no daemon, so there is nothing to warn of.
      EXPECT_FALSE(content.contains("warning")) << result.dump();
      f.NothingMade(c);
      continue;
    }
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    const json& data = content["data"];
    const std::string path = data.value("path", "");
    EXPECT_EQ(data["item"].value("source", ""), "mktemp");
    EXPECT_EQ(data["item"].value("path", ""), path);
    EXPECT_EQ(data["item"].value("project", ""), c.in_project ? f.Cwd(From::kRepo) : "");
    const std::string session = data["item"].value("session", "");
    if (c.session.value_or("").size() <= 512) {
      EXPECT_EQ(session, c.session.value_or(""));
    } else {
      // Too long to show an agent: cut and marked in the reply, whole in the ledger (below).
      EXPECT_EQ(content.value("truncated", false), true);
      EXPECT_LT(session.size(), c.session->size());
      EXPECT_EQ(session.substr(session.size() - 12), " [truncated]");
    }
    EXPECT_EQ(content.value("warning", "").rfind(kMcpDaemonWarning, 0), 0u) << result.dump();
    f.Made(c, path, c.session.value_or(""), before, after);
    EXPECT_EQ(f.h.Ledger().Items.size(), 1u);
  }
}

}  // namespace
}  // namespace yeld::e2e
