/*
 * Runs plans against real files in a temporary folder and checks the bytes left on disk as well as
 * the exact error texts. A test reads a file into a change, sets the wanted bytes or marks it as a
 * removal, and hands it to Apply or ApplyWithBackups. The change remembers the bytes, the file and
 * the folder found at reading, so most refusals are provoked by disturbing the disk between
 * planning and applying. Hooks and the Claude run callback let tests count, order or fail steps
 * inside an application.
 */
#include "integrate/engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFileBytes;

void WriteFileBytes(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  // The qualification matters: an unqualified call would find this function again and recurse
  // without end.
  testing::WriteFileBytes(path, bytes);
}

// The action is not chosen here but follows from the disk: "create" when the file is missing,
// "unchanged" when it already holds data, "update" otherwise. A failed read is recorded as a test
// failure, yet the change is still returned.
Change planned(const std::string& path, std::string data, int phase = 0) {
  Read r = ReadIntegrationChange(Scope{}, path);
  EXPECT_FALSE(r.err) << r.err.Message();
  SetIntegrationData(r.change, std::move(data));
  r.change.phase = phase;
  return r.change;
}

// A removal has no new bytes, so SetIntegrationData is not involved and Action and del have to be
// set together by hand.
Change removal(const std::string& path) {
  Read r = ReadIntegrationChange(Scope{}, path);
  EXPECT_FALSE(r.err) << r.err.Message();
  r.change.Action = "remove";
  r.change.del = true;
  return r.change;
}

// GoogleTest constructs the fixture anew for each test, so every test starts with its own folder
// and names may repeat between tests.
class EngineTest : public ::testing::Test {
 protected:
  // Names are written with forward slashes; the platform's separator is put in so that the string
  // can be compared with paths in error texts and backup lists.
  std::string file(const std::string& name) { return (dir / name).make_preferred().string(); }
  testing::TempDir dir;
};

TEST_F(EngineTest, CreatesReplacesAndRemovesWithBackupsBesideTheFile) {
  const std::string settings = file("host/settings.json");
  Change create = planned(settings, "one");
  EXPECT_EQ(create.Action, "create");
  ASSERT_FALSE(Apply({create})) << "create";
  EXPECT_EQ(ReadFileBytes(settings), "one");

  // The file is planned again rather than reusing the earlier change, which recorded it as missing
  // and would now count as stale.
  Applied first = ApplyWithBackups({planned(settings, "two")});
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.backups, std::vector<std::string>{settings + ".bak"});
  Applied second = ApplyWithBackups({planned(settings, "three")});
  ASSERT_FALSE(second.err) << second.err.Message();
  // ".bak" already holds "one", so the backup of "two" takes the next free name and the older
  // backup is not overwritten.
  EXPECT_EQ(second.backups, std::vector<std::string>{settings + ".bak.1"});
  EXPECT_EQ(ReadFileBytes(settings + ".bak"), "one");
  EXPECT_EQ(ReadFileBytes(settings + ".bak.1"), "two");
  EXPECT_EQ(ReadFileBytes(settings), "three");

  // A gap left by a deleted backup is filled first.
  fsys::remove(settings + ".bak");
  // Only ".bak.1" is left, so the backup of "three" goes to ".bak". A higher number therefore does
  // not mean a newer backup.
  Applied gap = ApplyWithBackups({removal(settings)});
  ASSERT_FALSE(gap.err) << gap.err.Message();
  EXPECT_EQ(gap.backups, std::vector<std::string>{settings + ".bak"});
  EXPECT_FALSE(fsys::exists(settings));

  // A generated file is replaced without a backup; nothing is left beside it but itself.
  Change gen = planned(file("host/owned.txt"), "v1");
  ASSERT_FALSE(Apply({gen}));
  Change gen2 = planned(file("host/owned.txt"), "v2");
  // Without this mark, going from "v1" to "v2" would leave a backup, as the updates of
  // settings.json above do.
  gen2.generated = true;
  Applied replaced = ApplyWithBackups({gen2});
  ASSERT_FALSE(replaced.err) << replaced.err.Message();
  EXPECT_TRUE(replaced.backups.empty());
  // Temporary files of the commit carry the ".yeld-" prefix, so one still here would mean that a
  // finished write had not cleaned up.
  for (const auto& e : fsys::directory_iterator(dir / "host")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".yeld-")) << e.path();
  }
}

TEST_F(EngineTest, AnyFileChangedSincePlanningStopsThePlanBeforeAnythingIsWritten) {
  const std::string a = file("a.json"), b = file("b.json"), c = file("c.json");
  WriteFileBytes(a, "a0");
  WriteFileBytes(b, "b0");
  // Each meddle runs between planning and applying. In the last case b holds the same bytes but is
  // a different file, so only its identity gives it away, and the error text differs for that
  // reason.
  struct Case {
    const char* name;
    std::function<void()> meddle;
    std::string error;
  } cases[] = {
      {"edited", [&] { WriteFileBytes(b, "b-user"); },
       b + " changed after the changes were planned; run yeld init again"},
      {"deleted", [&] { fsys::remove(b); },
       b + " changed after the changes were planned; run yeld init again"},
      {"created", [&] { WriteFileBytes(c, "c-user"); },
       c + " changed after the changes were planned; run yeld init again"},
      {"same bytes, another file", [&] { testing::ReplaceFileBytes(b, "b0"); },
       b + ": installation file changed after planning"},
  };
  for (const Case& k : cases) {
    // The meddling of the previous case is undone first; c has to be missing so that it is planned
    // as a create.
    WriteFileBytes(a, "a0");
    WriteFileBytes(b, "b0");
    fsys::remove(c);
    // The change to a comes first, so an engine that checked and wrote file by file would have
    // written a before it noticed b or c. The entry for b is unchanged, which shows that files the
    // plan does not write are compared too.
    Plan plan = {planned(a, "a1"), ReadIntegrationChange(Scope{}, b).change, planned(c, "c1")};
    k.meddle();
    // Taken after the meddling: what must survive is the user's version, not the planned one. A
    // missing file counts as "".
    const std::string bBefore = fsys::exists(b) ? ReadFileBytes(b) : "";
    const std::string cBefore = fsys::exists(c) ? ReadFileBytes(c) : "";
    Error err = Apply(plan);
    EXPECT_EQ(err.Message(), k.error) << k.name;
    EXPECT_EQ(ReadFileBytes(a), "a0") << k.name;
    EXPECT_EQ(fsys::exists(b) ? ReadFileBytes(b) : "", bBefore) << k.name;
    EXPECT_EQ(fsys::exists(c) ? ReadFileBytes(c) : "", cBefore) << k.name;
    EXPECT_FALSE(fsys::exists(a + ".bak")) << k.name;
  }
}

TEST_F(EngineTest, PhasesOrderTheWritesAndFailuresNameWhatWasAlreadyApplied) {
  std::vector<std::string> order;
  Hooks hooks;
  // The hook fails on the third call, after that file is already in place, which is why p10b
  // appears among the applied items below.
  hooks.afterWrite = [&](const std::string& p) {
    order.push_back(fsys::path(p).filename().string());
    return order.size() == 3 ? Error("disk full") : Error();
  };
  Change first = planned(file("p10a"), "x", 10);
  Change follow = planned(file("p15"), "x", 15);
  // The follow-up step keeps its own phase 15 and is not written together with its parent in phase
  // 10.
  first.next = std::make_shared<Change>(follow);
  Plan plan = {first, planned(file("m20"), "x", -20), planned(file("p10b"), "x", 10),
               planned(file("p12"), "x", 12)};
  Applied out = ApplyWithBackups(plan, hooks);
  // Phases run -20, 10, 10, and the two equal ones keep their order in the plan. The failure ends
  // the run before phases 12 and 15.
  EXPECT_EQ(order, (std::vector<std::string>{"m20", "p10a", "p10b"}));
  EXPECT_EQ(out.err.Message(), "disk full; already applied: create " + file("m20") + "; create " +
                                   file("p10a") + "; create " + file("p10b"));
  EXPECT_FALSE(fsys::exists(file("p12")));
  order.clear();
  hooks.afterWrite = [&](const std::string& p) {
    order.push_back(fsys::path(p).filename().string());
    return Error();
  };
  // A fresh folder is used because the first run left files of the same names, which would no
  // longer be planned as creates.
  testing::TempDir other;
  auto at = [&](const char* n) { return (other / n).string(); };
  Change a = planned(at("p10a"), "x", 10);
  a.next = std::make_shared<Change>(planned(at("p15"), "x", 15));
  ASSERT_FALSE(ApplyWithBackups({a, planned(at("p12"), "x", 12), planned(at("p20"), "x", 20)}, hooks).err);
  // p15 hangs on p10a but is written between p12 and p20, so a next step is ordered among all the
  // changes by its phase.
  EXPECT_EQ(order, (std::vector<std::string>{"p10a", "p12", "p15", "p20"}));
}

TEST_F(EngineTest, PreservedAndReadOnlyPlans) {
  Change keep = ReadIntegrationChange(Scope{}, file("mine.json")).change;
  keep.Action = "preserve";
  keep.Detail = "unowned MCP entry preserved";
  EXPECT_EQ(Apply({keep}).Message(), file("mine.json") + " preserved: unowned MCP entry preserved");
  // An error from Apply does not mean that nothing was written: the preserve is reported only
  // after ours.json was created, and the text says so.
  Error both = Apply({planned(file("ours.json"), "{}"), keep});
  EXPECT_EQ(both.Message(), file("mine.json") + " preserved: unowned MCP entry preserved" +
                                "; already applied: create " + file("ours.json"));
  // An implicit preserve is not reported, so the same change now applies without an error.
  keep.Implicit = true;
  EXPECT_FALSE(Apply({keep}));

  Scope preview = Scope{}.ForInspection();
  Read r = ReadIntegrationChange(preview, file("preview.json"));
  ASSERT_FALSE(r.err);
  SetIntegrationData(r.change, "{}");
  // The read-only change stands second, yet x.json is not written either: the whole plan is
  // refused before its first write.
  EXPECT_EQ(Apply({planned(file("x.json"), "1"), r.change}).Message(),
            file("preview.json") + ": read-only installation plan cannot be applied");
  EXPECT_FALSE(fsys::exists(file("x.json")));
  // Pending tells whether a plan holds work, not whether it may be applied: the preview's create
  // counts, a preserve does not.
  EXPECT_TRUE(Pending({r.change}));
  EXPECT_FALSE(Pending({keep}));
}

TEST_F(EngineTest, PinnedFoldersAndBackupNames) {
  const std::string settings = file("host/settings.json");
  WriteFileBytes(settings, "v0");
  Change update = planned(settings, "v1");
  // The same folder made again is another folder (made while the old one still exists, so that
  // the file system cannot hand it the old one's number).
  fsys::rename(dir / "host", dir / "host-old");
  fsys::create_directories(dir / "host");
  WriteFileBytes(settings, "v0");
  // The new settings.json holds the planned bytes "v0", so the refusal rests on the folder's
  // identity alone.
  EXPECT_EQ(Apply({update}).Message(),
            (dir / "host").string() + ": installation directory changed after planning");
  fsys::remove_all(dir / "host");
  EXPECT_EQ(Apply({update}).Message(), settings + ": planned installation directory is missing");

  // Missing folders are made by the write.
  Change deep = planned(file("new/deeper/config.json"), "{}");
  ASSERT_FALSE(Apply({deep}));
  EXPECT_EQ(ReadFileBytes(file("new/deeper/config.json")), "{}");

  WriteFileBytes(settings, "v0");
  WriteFileBytes(settings + ".bak", "");
  // Together with ".bak" this takes 100 names, ".bak" and ".bak.1" to ".bak.99", and leaves no
  // free one.
  for (int i = 1; i < 100; ++i) WriteFileBytes(settings + ".bak." + std::to_string(i), "");
  EXPECT_EQ(Apply({planned(settings, "v1")}).Message(), "too many backups of settings.json");
  // With no room for a backup the file is left as it was rather than replaced without one.
  EXPECT_EQ(ReadFileBytes(settings), "v0");
}

TEST_F(EngineTest, ProjectFilesAreKeptInsideTheProjectAndBackedUpInTheDataDirectory) {
  fsys::create_directories(dir / "project");
  fsys::create_directories(dir / "data");
  Scope project{.Global = false, .Project = file("project"), .DataDir = file("data")};
  Read outside = ReadIntegrationChange(project, file("elsewhere/x.json"));
  EXPECT_EQ(outside.err.Message(), file("elsewhere/x.json") + " is outside the project " + file("project"));
  // The path starts with the project's folder as text but leads out of it; file() keeps the "..",
  // so a mere prefix comparison would let it through.
  Read climbing = ReadIntegrationChange(project, file("project/../x.json"));
  EXPECT_TRUE(climbing.err);

  const std::string mcp = file("project/.cursor/mcp.json");
  WriteFileBytes(mcp, "{}");
  Read r = ReadIntegrationChange(project, mcp);
  ASSERT_FALSE(r.err) << r.err.Message();
  SetIntegrationData(r.change, "{\"a\":1}");
  Applied out = ApplyWithBackups({r.change});
  ASSERT_FALSE(out.err) << out.err.Message();
  // The list names only backups made beside host files; the one in the data directory is found by
  // looking there.
  EXPECT_TRUE(out.backups.empty());
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir / "data" / "integration-backups")) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(ReadFileBytes(e.path()), "{}");
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(IsDataBackupName(names[0])) << names[0];
  EXPECT_FALSE(fsys::exists(mcp + ".bak"));
}

TEST_F(EngineTest, ClaudesRegistrationIsComparedByItsEntryAndRunByItsProgram) {
  const std::string config = file(".claude.json");
  // Spelled exactly like the entry in the configuration written just before the first application,
  // because this text becomes the change's before.
  const std::string entry = R"({"type":"stdio","command":"yeld","args":["mcp"]})";
  WriteFileBytes(config, R"({"numStartups":3,"mcpServers":{"velmoria":{"type": "stdio", "command": "yeld", "args": ["mcp"]}}})");
  auto plan = [&](std::function<std::pair<std::vector<std::string>, Error>(const Change&)> run) {
    Read r = ReadIntegrationChange(Scope{}, config);
    EXPECT_FALSE(r.err);
    r.change.Action = "remove";
    // An empty want asks for removal. The new bytes are left unset, since the change is carried
    // out by run.
    r.change.claude = std::make_shared<ClaudeMCPChange>(ClaudeMCPChange{entry, "", std::move(run)});
    return r.change;
  };
  int runs = 0;
  Change removal = plan([&](const Change& c) -> std::pair<std::vector<std::string>, Error> {
    ++runs;
    // Claude's program rewrites its file whole, under another identity.
    fsys::remove(c.Path);
    WriteFileBytes(c.Path, R"({"numStartups":4,"mcpServers":{}})");
    return {{"target state confirmed"}, Error()};
  });
  // Claude counting its start-ups meanwhile does not stop the plan: only the entry is compared.
  WriteFileBytes(config, R"({"numStartups":4,"mcpServers":{"velmoria":{"type":"stdio","command":"yeld","args":["mcp"]}}})");
  // The second change shows that the plan goes on after run has replaced the configuration with
  // another file.
  Applied done = ApplyWithBackups({removal, planned(file("other.json"), "x")});
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(done.backups.empty()) << "Claude's program keeps its own file";

  // The entry edited after planning stops everything before anything runs.
  WriteFileBytes(config, R"({"mcpServers":{"velmoria":{"command":"theirs"}}})");
  Change stale = plan([&](const Change&) -> std::pair<std::vector<std::string>, Error> {
    ++runs;
    return {{}, Error()};
  });
  WriteFileBytes(config, R"({"mcpServers":{"velmoria":{"command":"other"}}})");
  Error err = Apply({stale});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), config + ": velmoria registration changed after planning; run yeld init again");
  EXPECT_EQ(runs, 1);

  // Its progress texts are reported with its failure.
  Change failing = plan([](const Change&) -> std::pair<std::vector<std::string>, Error> {
    return {{"registration removed", "verification failed"}, Error("claude exited 1")};
  });
  // before is set to the entry now in the file, so the comparison passes and run is reached.
  failing.claude->before = R"({"command":"other"})";
  // Phase -1 puts first.json ahead of the registration in phase 0, so the failure has an earlier
  // write to name before the progress texts.
  err = Apply({planned(file("first.json"), "1", -1), failing});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "claude exited 1; already applied: create " + file("first.json") +
                               "; registration removed; verification failed");
}

TEST_F(EngineTest, ConfigEditsArePlannedAgainstTheFileAsRead) {
  const std::string path = file("settings.json");
  // An edit is a member's path and its new value as JSON text; a missing file is planned as a new
  // object with two-space indentation and a final newline.
  Read r = PlanConfigEdits(Scope{}, path, "json", {{{"a"}, "1"}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.change.Action, "create");
  EXPECT_EQ(r.change.data, "{\n  \"a\": 1\n}\n");
  ASSERT_FALSE(Apply({r.change}));
  Read again = PlanConfigEdits(Scope{}, path, "json", {{{"a"}, "1"}});
  EXPECT_EQ(again.change.Action, "unchanged");
  WriteFileBytes(path, "{\"a\": 1, \"a\": 2}");
  // The edit concerns "b", but a repeated "a" anywhere in the object is enough to refuse, and the
  // change comes back as unchanged.
  Read dup = PlanConfigEdits(Scope{}, path, "json", {{{"b"}, "1"}});
  EXPECT_EQ(dup.err.Message(), path + ": duplicate JSON member \"a\" (left untouched)");
  EXPECT_EQ(dup.change.Action, "unchanged");
}

}  // namespace
}  // namespace yeld::integrate
