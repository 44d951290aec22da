/*
 * Checks the tools at two levels. The first tests call the reference, path and reply helpers
 * directly, with tables of cases. The ToolsTest fixture then opens a real service over a temporary
 * home and sends JSON arguments through the server, so argument handling, the service and the
 * reply envelope are exercised together. Its daemon start is replaced by a callback that records
 * each request and returns an error the test can choose. The ledger is read back to see what a
 * call really changed.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/open.h"
#include "core/ledger/audit.h"
#include "procrun/procrun.h"
#include "support/temp_dir.h"

namespace yeld::mcp {
namespace {

namespace stdfs = std::filesystem;

// Returns text in every case, so a missing node or a failed encoding shows up in the comparison's
// output instead of ending the test with a bad access.
std::string Json(const Node* node) {
  if (node == nullptr) return "absent";
  auto json = Encode(*node);
  return json ? *json : json.error().Message();
}

TEST(ReferencesTest, AcceptsWhatEachToolAllows) {
  // References accepts only the platform's own form, so the sample root is picked by asking
  // AbsolutePath itself.
  const std::string root = AbsolutePath("/w") ? "/w/" : "C:\\w\\";
  struct Case {
    std::vector<std::string> refs;
    bool ids, burials;
    std::vector<std::string> want;  // the references as rewritten
    std::string error;              // empty: accepted
  };
  // The common end of the refusal; each case puts the quoted reference in front of it.
  const std::string relative =
      ": an absolute " + std::string(PathDialect()) +
      "path is required; relative paths are not resolved against the MCP client's cwd";
  // The list sizes 100 and 101 sit on either side of the limit. "0", "-3" and a twenty-digit
  // number are not IDs, so with only ids allowed they get the path message. With burials allowed,
  // the same long number gets the burial ID message instead, and valid IDs keep the form they were
  // given in.
  const std::vector<Case> cases = {
      {{}, false, false, {}, "at least one path or ID is required"},
      {std::vector<std::string>(101, root + "f"), false, false, {}, "at most 100 paths or IDs are allowed per call"},
      {std::vector<std::string>(100, root + "f"), false, false, std::vector<std::string>(100, root + "f"), ""},
      {{root + "a", "b"}, false, false, {}, "\"b\"" + relative},
      {{"7"}, false, false, {}, "\"7\"" + relative},
      {{"7", "#7", "+7", "007", root + "x"}, true, false, {"#7", "#7", "#7", "#7", root + "x"}, ""},
      {{"0"}, true, false, {}, "\"0\"" + relative},
      {{"-3"}, true, false, {}, "\"-3\"" + relative},
      {{"99999999999999999999"}, true, false, {}, "\"99999999999999999999\"" + relative},
      {{"12", "#12"}, true, true, {"12", "#12"}, ""},
      {{" 12"}, true, true, {},
       "\" 12\" is not a valid burial ID; for a filename use ./ 12 or an absolute path"},
      {{"99999999999999999999"}, true, true, {},
       "\"99999999999999999999\" is not a valid burial ID; for a filename use "
       "./99999999999999999999 or an absolute path"},
  };
  for (const Case& c : cases) {
    // A copy, because References rewrites its argument and the original is needed for the failure
    // message.
    std::vector<std::string> refs = c.refs;
    Error err = References(refs, c.ids, c.burials);
    EXPECT_EQ(err.Message(), c.error) << ::testing::PrintToString(c.refs);
    // The list is compared only when accepted; after a refusal it may be half rewritten.
    if (c.error.empty()) {
      EXPECT_EQ(refs, c.want);
    }
  }
}

TEST(AbsolutePathTest, EachPlatformHasItsOwnForm) {
  struct Case {
    const char* path;
    bool windows, posix;
  };
  // "//host/share" is the one path absolute in both forms. "C:f" and "\w\f" each lack half of what
  // Windows needs, the separator after the colon or the drive, and "1:\w" has no letter for a
  // drive.
  const Case cases[] = {
      {"C:\\w\\f", true, false}, {"c:/w", true, false},   {"\\\\host\\share", true, false},
      {"//host/share", true, true}, {"/w/f", false, true}, {"C:f", false, false},
      {"\\w\\f", false, false},   {"f", false, false},     {"", false, false},
      {"1:\\w", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsAbsolute(c.path), c.windows) << c.path;
    EXPECT_EQ(PosixAbsolute(c.path), c.posix) << c.path;
  }
}

// The optional quota fields stay unset, so a plain result adds no overflow or eviction text.
lifecycle::GraveResult Grave(std::string ref, std::string action, std::string error = "") {
  lifecycle::GraveResult r;
  r.Ref = std::move(ref);
  r.Action = std::move(action);
  r.Error = std::move(error);
  return r;
}

TEST(ToolsListTest, TheBuryDescriptionFollowsTheGraveyardModeAtStart) {
  // Services without a store are enough here, since Tools only asks them for the graveyard mode.
  lifecycle::Service graveyard;
  lifecycle::Service recycle;
  recycle.options.Mode = "recycle";
  auto description = [](const lifecycle::Service& s) {
    std::vector<Tool> tools = Tools(s, {});
    std::vector<std::string> names;
    for (const Tool& t : tools) names.push_back(t.name);
    // The order is part of what is checked, and the index 2 used below for yeld_bury depends on
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"yeld_mark", "yeld_mktemp", "yeld_bury", "yeld_resurrect",
                                               "yeld_extend", "yeld_spare", "yeld_list", "yeld_graveyard",
                                               "yeld_proposals", "yeld_stats"}));
    return tools[2].description;
  };
  EXPECT_EQ(description(graveyard),
            "Moves absolute paths into the restorable graveyard immediately, with the same Guard and "
            "identity checks as yeld bury.");
  EXPECT_EQ(description(recycle),
            "Moves files to the system Recycle Bin. Restore files from the Recycle Bin. Directories "
            "move to the verified graveyard and can be restored with yeld_resurrect.");
}

TEST(GravesReplyTest, SaysWhatHappenedToTheBatch) {
  lifecycle::GraveResult overflow = Grave("/w/big", "proposed");
  // In order: proposal ID 41, the path, 3 MiB for the item and 1 MiB for the limit. They come back
  // in the message as #41, 3.0 MiB and 1.0 MiB.
  overflow.QuotaOverflow = lifecycle::QuotaOverflow{41, "/w/big", 3 << 20, 1 << 20};
  lifecycle::GraveResult evicted = Grave("/w/a", "buried");
  evicted.QuotaEviction.emplace();
  evicted.QuotaEviction->MaxBytes = 1 << 20;
  evicted.QuotaEviction->PurgedCount = 2;
  // 1536 bytes are one and a half KiB, shown as "1.5 KiB", while 512 stays below one KiB and is
  // shown in bytes.
  evicted.QuotaEviction->FreedBytes = 1536;
  evicted.QuotaEviction->AfterBytes = 512;
  evicted.QuotaEviction->FailedCount = 1;
  // Wrapped as the typed audit error, because CommittedResult tells it from other errors by type
  // and not by its text. The wrapping also adds the "could not write the audit log" prefix seen in
  // the cases.
  const Error audit = Error::Typed(ledger::AuditError{Error("audit log is locked")});
  struct Case {
    const char* what;
    std::vector<lifecycle::GraveResult> results;
    Error err;
    std::string error, warning;
  };
  // The same audit error appears as a warning after "buried" and as an error after "recovery
  // pending", which is not a finished burial. The overflow case succeeds for one path and still
  // fails the call. The eviction case checks that the audit warning comes first and is not
  // overwritten.
  const std::vector<Case> cases = {
      {"all buried", {Grave("/w/a", "buried"), Grave("/w/b", "resurrected")}, Error(), "", ""},
      {"one failed", {Grave("/w/a", "buried"), Grave("/w/b", "refused", "protected")}, Error(),
       "one or more burials failed; results contain individual errors", ""},
      {"the batch failed", {Grave("/w/a", "buried"), Grave("/w/b", "not executed")}, Error("lock: busy"),
       "lock: busy", ""},
      {"committed, audit late", {Grave("/w/a", "buried")}, audit, "", "could not write the audit log: audit log is locked"},
      {"not committed, audit late", {Grave("/w/a", "recovery pending")}, audit, "could not write the audit log: audit log is locked", ""},
      {"overflow", {Grave("/w/a", "buried"), overflow}, Error(),
       "/w/big (3.0 MiB) exceeds graveyard capacity limit 1.0 MiB; left safely in place and routed "
       "to pending decisions (#41) without evicting existing graves; ask the user to decide in "
       "Cairnbox or raise graveyard.max_size, and do not bypass Cairnbox with raw rm",
       ""},
      {"eviction", {evicted}, audit, "",
       "could not write the audit log: audit log is locked; Graveyard exceeded capacity limit 1.0 MiB: automatically purged 2 "
       "oldest item(s) (freed 1.5 KiB), current usage 512 B / 1.0 MiB; 1 oldest graveyard item(s) "
       "could not be purged right now and will be retried later"},
  };
  for (const Case& c : cases) {
    Reply r = GravesReply(c.results, c.err);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.warning, c.warning) << c.what;
    ASSERT_TRUE(r.data) << c.what;
    // The rows are there in failed cases too, one for each path, so the agent can see which ones
    // went through.
    EXPECT_EQ(r.data->Find("results")->items.size(), c.results.size()) << c.what;
  }
  // The input has no detail; GravesReply adds it, and it has to be there before the rows are built
  // to show up in this JSON.
  Reply recycled = GravesReply({Grave("/w/f", "recycled")}, Error());
  EXPECT_EQ(recycled.error, "");
  EXPECT_EQ(Json(recycled.data->Find("results")),
            R"([{"ref":"/w/f","action":"recycled","detail":"sent to the system Recycle Bin; restore from the Recycle Bin"}])");
}

TEST(ItemsReplyTest, APerItemFailureFailsTheCallAndKeepsTheResults) {
  // Filled by position: reference, action, optional item, error text and the error itself.
  lifecycle::ItemResult ok{"/w/a", "added", std::nullopt, "", Error()};
  lifecycle::ItemResult bad{"/w/b", "", std::nullopt, "no such file", Error("no such file")};
  Reply r = ItemsReply({ok, bad}, Error());
  // No batch error was passed in, so the failure of the call comes from the second item alone.
  EXPECT_EQ(r.error, "one or more items failed; results contain individual errors");
  EXPECT_EQ(Json(r.data->Find("results")),
            R"([{"ref":"/w/a","action":"added"},{"ref":"/w/b","error":"no such file"}])");
  EXPECT_EQ(ItemsReply({ok}, Error()).error, "");
}

TEST(ExistingProposalsTest, DropsCandidatesThatAreGoneAndProposalsLeftEmpty) {
  yeld::testing::TempDir d;
  yeld::testing::WriteFileBytes(d / "here", "x");
  // Holds the error of making the link, so !linked below means that the link exists.
  std::error_code linked;
  stdfs::create_symlink(d / "nowhere", d / "dangling", linked);  // Wine cannot make links
  // An empty kind makes a file candidate, the sort that is looked up on disk.
  auto candidate = [&](std::string name, std::string kind = "") {
    ledger::Candidate c;
    c.Path = (d / name).string();
    c.Kind = std::move(kind);
    return c;
  };
  // One proposal for each outcome: mixed loses only its missing file, gone loses its sole
  // candidate and disappears, and external survives with the same missing name because a container
  // is not checked on disk.
  ledger::Proposal mixed, gone, external;
  mixed.ID = 1;
  mixed.Candidates = {candidate("here"), candidate("missing")};
  if (!linked) mixed.Candidates.push_back(candidate("dangling"));
  gone.ID = 2;
  gone.Candidates = {candidate("missing")};
  external.ID = 3;
  external.Candidates = {candidate("missing", "container")};
  auto kept = ExistingProposals({mixed, gone, external});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, 1);
  // The dangling link counts as existing, since links are not followed: two candidates remain
  // where the link could be made and one where it could not.
  ASSERT_EQ(kept[0].Candidates.size(), linked ? 1u : 2u);
  EXPECT_EQ(kept[0].Candidates[0].Path, (d / "here").string());
  if (!linked) {
    EXPECT_EQ(kept[0].Candidates[1].Path, (d / "dangling").string());
  }
  EXPECT_EQ(kept[1].ID, 3);
}

// The tools over a real data directory in a temporary home.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, because the tests compare whole path strings
    // with those the service reports.
    root_ = stdfs::canonical(tmp_.path()).string();
    for (const char* d : {"config", "user", "work", "tmp"}) stdfs::create_directories(P(d));
    // The only value taken from the real environment. Everything else is set here, so the tests do
    // not touch the user's own data or configuration.
    if (auto path = procrun::ProcessEnv().Lookup("PATH")) env_.Set("PATH", *path);
    env_.Set("YELD_HOME", P("data"));
    env_.Set("YELD_CONFIG_DIR", P("config"));
    env_.Set("YELD_USER_HOME", P("user"));
    env_.Set("HOME", P("user"));
    env_.Set("XDG_CONFIG_HOME", P("user/.config"));
    env_.Set("XDG_DATA_HOME", P("user/.local/share"));
    env_.Set("XDG_RUNTIME_DIR", root_);
    env_.Set("YELD_LANG", "en");
    // Git stops its search at this directory. Without it, a temporary directory inside some
    // repository would make loose files appear to belong to a project.
    env_.Set("GIT_CEILING_DIRECTORIES", root_);
    // Keeps the machine's system-wide Git settings from influencing the results.
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    auto service = app::Open(env_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = *service;
    ToolOptions tools;
    tools.env = &env_;
    // Stands in for the real start: it notes which data directory was asked for and returns
    // daemon_error_, which means success until a test sets it.
    tools.ensure_daemon = [this](const std::string& data_dir) {
      started_.push_back(data_dir);
      return daemon_error_;
    };
    tools.temp_dir = [this]() -> Result<std::string> { return P("tmp"); };
    Options options;
    // Configures the service from the test's environment, not the process's, and passes a
    // configuration error on as a failed result.
    options.configure = [this](const lifecycle::Service& s, bool) -> Result<lifecycle::Service> {
      app::ConfiguredService c = app::Configured(s, env_);
      if (!c.service) return Fail(c.err);
      return *c.service;
    };
    server_ = NewServer(service_, "2.4.0", std::move(options), std::move(tools));
  }

  // The envelope of a call, and whether it was a tool error.
  Node Call(std::string_view tool, std::string_view arguments, bool* failed = nullptr) {
    auto args = ParseNode(arguments);
    EXPECT_TRUE(args) << arguments;
    // Finds the tool by name but calls it through the server, so the result carries the same
    // envelope a client would get.
    for (const Tool& t : server_->tools()) {
      if (t.name != tool) continue;
      Node result = server_->Call(t, &*args);
      // The presence of isError is taken as the failure, whatever its value.
      if (failed) *failed = result.Find("isError") != nullptr;
      return *result.Find("structuredContent");
    }
    ADD_FAILURE() << "no tool " << tool;
    return Node();
  }

  std::string Work(const std::string& rel, const std::string& content = "x") {
    const stdfs::path p = stdfs::path(P("work/" + rel));
    // The parent directories are made as needed, so a test can name nested files directly.
    stdfs::create_directories(p.parent_path());
    yeld::testing::WriteFileBytes(p, content);
    return p.string();
  }

  ledger::State Ledger() {
    // Reads through the store again on each call, so a test sees what was saved and not a copy
    // from before the tool ran.
    auto state = service_.Store.Read();
    EXPECT_TRUE(state) << state.error().Message();
    return state ? *state : ledger::State();
  }

  // A path below the home in the platform's own form.
  std::string P(const std::string& rel) const {
    // Converts the separators to the platform's own, so that the result equals the paths in
    // replies as a string on Windows too.
    return (stdfs::path(root_) / rel).make_preferred().string();
  }

  Time Expiry(int64_t id) {
    for (const auto& item : Ledger().Items) {
      if (item.ID == id) return item.ExpiresAt;
    }
    // An unknown ID fails the test here; the empty time returned only lets it run on.
    ADD_FAILURE() << "no item " << id;
    return Time();
  }

  // Encodes the text as a JSON string with its quotes. The backslashes of a Windows path are
  // escaped, which pasting it into the arguments would not do.
  static std::string Quoted(const std::string& s) { return *Encode(Node::String(s)); }

  // Declared first and so destroyed last: the directory is removed only after the server and the
  // service that use it are gone.
  yeld::testing::TempDir tmp_;
  std::string root_;
  procrun::MapEnv env_;
  lifecycle::Service service_;
  std::unique_ptr<Server> server_;
  // One entry for each start requested, so its size also shows which tools ask for the daemon.
  std::vector<std::string> started_;
  Error daemon_error_;
};

TEST_F(ToolsTest, MarkRegistersNothingWhenOneReferenceIsRefused) {
  const std::string f = Work("f");
  bool failed = false;
  // The good path comes first on purpose: it must not be registered when the second is refused.
  // The doubled braces are how fmt writes a single one.
  Node refused = Call("yeld_mark", fmt::format(R"({{"paths":[{},"f"],"lifespan":"2h"}})", Quoted(f)), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(Json(&refused),
            R"({"error":"\"f\": an absolute )" + std::string(PathDialect()) +
                R"(path is required; relative paths are not resolved against the MCP client's cwd"})");
  EXPECT_TRUE(Ledger().Items.empty());
  EXPECT_TRUE(started_.empty());

  Node marked = Call("yeld_mark", fmt::format(R"({{"paths":[{}],"at":"23:59"}})", Quoted(f)), &failed);
  EXPECT_FALSE(failed) << Json(&marked);
  ASSERT_EQ(Ledger().Items.size(), 1u);
  EXPECT_EQ(Ledger().Items[0].Path, f);
  // Exactly one entry: the refused call before it asked for no daemon.
  EXPECT_EQ(started_, std::vector<std::string>{P("data")});

  // A bad lifespan is the parser's own text.
  Node bad = Call("yeld_mark", fmt::format(R"({{"paths":[{}],"lifespan":"soon"}})", Quoted(f)), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(bad.Find("error")->text, "invalid duration \"soon\": use forms like 30m, 2h, 1d12h");
}

TEST_F(ToolsTest, ADaemonThatCannotStartLeavesTheChangeWithAWarning) {
  const std::string f = Work("f");
  daemon_error_ = Error("yeldd not found next to yeld");
  // Starts as true so that the check below passes only if Call really wrote the result.
  bool failed = true;
  Node marked = Call("yeld_mark", fmt::format(R"({{"paths":[{}],"lifespan":"1h"}})", Quoted(f)), &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(marked.Find("warning")->text,
            "the background daemon could not be started, so lifespans will not be handled "
            "automatically; you can run yeld daemon enable: yeldd not found next to yeld");
  // The item is still registered, which is why the failed start may not be reported as an error.
  EXPECT_EQ(Ledger().Items.size(), 1u);
}

TEST_F(ToolsTest, BuryAppliesTheGuardAndTheForceRule) {
  // A .git directory is all it takes for the guard to refuse the burial without force.
  stdfs::create_directories(P("work/repo/.git"));
  const std::string repo = P("work/repo");
  bool failed = false;
  Node refused = Call("yeld_bury", fmt::format(R"({{"paths":[{}]}})", Quoted(repo)), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(refused.Find("error")->text, "one or more burials failed; results contain individual errors");
  EXPECT_TRUE(stdfs::exists(repo));
  // Nothing was moved, so no daemon was asked for.
  EXPECT_TRUE(started_.empty());

  // The data directory is never the agent's to bury, force or not.
  Node data = Call("yeld_bury", fmt::format(R"({{"paths":[{}],"force":true}})", Quoted(P("data"))), &failed);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(stdfs::exists(P("data")));

  Node forced = Call("yeld_bury", fmt::format(R"({{"paths":[{}],"force":true}})", Quoted(repo)), &failed);
  EXPECT_FALSE(failed) << Json(&forced);
  EXPECT_FALSE(stdfs::exists(repo));
  // Counts over all three calls: only the forced burial moved something.
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(ToolsTest, BuryRecordsTheWorkTreeThatHoldsEveryPath) {
  stdfs::create_directories(P("work/a/.git"));
  stdfs::create_directories(P("work/b/.git"));
  const std::string a1 = Work("a/one"), a2 = Work("a/sub/two"), b1 = Work("b/one"), out = Work("loose");
  struct Case {
    std::vector<std::string> paths;
    std::string project;
  };
  // Each case needs files that still exist, since the earlier ones are buried by the time it runs;
  // hence a/three and a/four. One tree for both paths gives its root, while two trees or a loose
  // file give no project.
  const Case cases[] = {{{a1, a2}, P("work/a")}, {{Work("a/three"), b1}, ""}, {{Work("a/four"), out}, ""}};
  for (const Case& c : cases) {
    std::string list;
    for (const auto& p : c.paths) {
      if (!list.empty()) list += ',';
      list += Quoted(p);
    }
    bool failed = true;
    Node buried = Call("yeld_bury", "{\"paths\":[" + list + "]}", &failed);
    ASSERT_FALSE(failed) << Json(&buried);
    for (const Node& r : buried.Find("data")->Find("results")->items) {
      const Node* op = r.Find("burial")->Find("operation");
      ASSERT_NE(op, nullptr) << Json(&r);
      const Node* project = op->Find("project");
      // A burial without a project may leave the key out, so a missing node is compared as empty
      // text.
      EXPECT_EQ(project ? project->text : "", c.project) << Json(&r);
    }
  }
}

TEST_F(ToolsTest, ExtendSpareAndResurrectTakeIDsInEveryForm) {
  const std::string f = Work("f"), g = Work("g");
  bool failed = true;
  Call("yeld_mark", fmt::format(R"({{"paths":[{},{}],"lifespan":"1h"}})", Quoted(f), Quoted(g)), &failed);
  ASSERT_FALSE(failed);
  // Taken after the marking and before the first extension, as the base for the sum below.
  const Time before = Expiry(1);
  for (const char* ref : {"1", "#1", "+1"}) {
    Node extended = Call("yeld_extend", fmt::format(R"({{"refs":["{}"],"lifespan":"1h"}})", ref), &failed);
    EXPECT_FALSE(failed) << ref << " " << Json(&extended);
    // Whatever the spelling, the reply names the rewritten form, because References changed it
    // before the service saw it.
    EXPECT_EQ(extended.Find("data")->Find("results")->items[0].Find("ref")->text, "#1") << Json(&extended);
  }
  // Three extensions of one hour each move the expiry by three hours. More than two shows that
  // every form took effect and that they add up.
  EXPECT_GT(Expiry(1) - before, std::chrono::hours(2));
  Node refused = Call("yeld_extend", R"({"refs":["0"],"lifespan":"1h"})", &failed);
  EXPECT_TRUE(failed);

  Node spared = Call("yeld_spare", R"({"refs":["#2"]})", &failed);
  EXPECT_FALSE(failed) << Json(&spared);
  // Only f is left in the ledger; g is no longer tracked, but its file must remain.
  EXPECT_EQ(Ledger().Items.size(), 1u);
  EXPECT_TRUE(stdfs::exists(g));

  Node buried = Call("yeld_bury", fmt::format(R"({{"paths":[{}]}})", Quoted(f)), &failed);
  ASSERT_FALSE(failed) << Json(&buried);
  // The burial has an ID of its own, taken from the reply and not assumed to be the item's.
  const int64_t id = std::stoll(buried.Find("data")->Find("results")->items[0].Find("burial")->Find("id")->text);
  Node raised = Call("yeld_resurrect", fmt::format(R"({{"refs":["{}"]}})", id), &failed);
  EXPECT_FALSE(failed) << Json(&raised);
  EXPECT_EQ(raised.Find("data")->Find("results")->items[0].Find("path")->text, f);
  EXPECT_TRUE(stdfs::exists(f));
  // The two starts come from the marking and the burial; extending and sparing ask for none
  // either.
  EXPECT_EQ(started_.size(), 2u) << "resurrection starts no daemon";
}

TEST_F(ToolsTest, GraveyardPagesAndFiltersByOriginalDirectory) {
  // Two sibling directories, so the filter on one has something to leave out.
  const std::string in = Work("keep/in"), out = Work("other/out");
  bool failed = true;
  Call("yeld_bury", fmt::format(R"({{"paths":[{},{}]}})", Quoted(in), Quoted(out)), &failed);
  ASSERT_FALSE(failed);
  Node all = Call("yeld_graveyard", "{}", &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(Json(all.Find("data")->Find("total")), "2");
  Node here = Call("yeld_graveyard", fmt::format(R"({{"here":{}}})", Quoted(P("work/keep"))), &failed);
  EXPECT_FALSE(failed) << Json(&here);
  // The total follows the filter, because the view is narrowed before it is paged.
  EXPECT_EQ(Json(here.Find("data")->Find("total")), "1");
  EXPECT_EQ(here.Find("data")->Find("burials")->items[0].Find("path")->text, in);
  Node relative = Call("yeld_graveyard", R"({"here":"keep"})", &failed);
  EXPECT_TRUE(failed);
  // The refusal comes before the graveyard is read, so the reply has no data at all.
  EXPECT_EQ(relative.Find("data"), nullptr);
}

TEST_F(ToolsTest, StatsCountTheDeleteGuardAndWarnOfQuotaDecisions) {
  bool failed = true;
  Node empty = Call("yeld_stats", "{}", &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(Json(empty.Find("data")->Find("deleteGuard")), R"({"denied":0,"buried":0,"oversized":0})");
  // Without pending quota decisions there must be no warning key, not an empty one.
  EXPECT_EQ(empty.Find("warning"), nullptr);

  // UpdateGraveyard returns an error, so a false value means that the change was saved.
  ASSERT_FALSE(service_.Store.UpdateGraveyard([](ledger::State& st) {
    st.Stats.DeleteBuried = 5;
    ledger::Proposal p;
    p.ID = 1;
    p.Kind = "graveyard-quota";
    ledger::Candidate c;
    // A path that is not expected to exist: the proposal still counts for the quota warning of
    // yeld_stats, but yeld_proposals filters it out below.
    c.Path = "/w/big";
    p.Candidates = {c};
    st.Proposals.push_back(p);
    // Moved past the ID used for the proposal, so that a later entry cannot receive the same one.
    st.NextID = 2;
    return Error();
  }));
  // A line without a count stands for one event: this log holds one denial and two burials.
  yeld::testing::WriteFileBytes(stdfs::path(root_) / "data" / "delete-guard.jsonl",
                                "{\"kind\":\"denied\"}\n{\"kind\":\"buried\",\"count\":2}\n");
  Node counted = Call("yeld_stats", "{}", &failed);
  EXPECT_FALSE(failed);
  // The 7 is the 2 from the log plus the 5 stored in the ledger above.
  EXPECT_EQ(Json(counted.Find("data")->Find("deleteGuard")), R"({"denied":1,"buried":7,"oversized":0})");
  EXPECT_EQ(counted.Find("warning")->text,
            "Oversized item(s) exceeded graveyard.max_size and are waiting in pending decisions "
            "(yeld_proposals); do not bypass Cairnbox with raw rm.");
  // A candidate whose file is gone is not proposed any more.
  Node proposals = Call("yeld_proposals", "{}", &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(Json(proposals.Find("data")->Find("total")), "0");

  // A torn line is counted and passed over; a log that cannot be read at all fails the call.
  yeld::testing::WriteFileBytes(stdfs::path(root_) / "data" / "delete-guard.jsonl", "not json\n");
  Node torn = Call("yeld_stats", "{}", &failed);
  EXPECT_FALSE(failed);
  // With no usable line in the log, the 5 burials are those of the ledger alone.
  EXPECT_EQ(Json(torn.Find("data")->Find("deleteGuard")),
            R"({"denied":0,"buried":5,"oversized":0,"unreadable":1})");
  stdfs::remove(stdfs::path(root_) / "data" / "delete-guard.jsonl");
  // A directory under the log's name makes opening it as a file fail, which is different from a
  // log that is absent or damaged.
  stdfs::create_directory(stdfs::path(root_) / "data" / "delete-guard.jsonl");
  Node broken = Call("yeld_stats", "{}", &failed);
  EXPECT_TRUE(failed);
  // rfind with position 0 tests only the beginning, so the system's own wording after the prefix
  // does not matter.
  EXPECT_EQ(broken.Find("error")->text.rfind("delete guard audit: ", 0), 0u);
  EXPECT_NE(broken.Find("data"), nullptr) << "the summary comes with the error";
}

}  // namespace
}  // namespace yeld::mcp
