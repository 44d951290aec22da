/*
 * Feeds ComposeAgentChanges plans of several hosts and checks the resulting plan, or the exact
 * text of the refusal. Most tests build their changes in memory with planned() from the text a
 * host read and the text it wants, and get the outcome directly or through composedData and
 * composeError. The ComposeOwners tests instead plan against a temporary directory and apply the
 * result, because ownership depends on the files and receipts found there. Results are compared
 * byte for byte where the layout is fixed, and by meaning where it is not.
 */
#include "integrate/engine/compose.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::integrate {
namespace {

namespace fsys = std::filesystem;

// A host's planned change of a file it read as orig.
Change planned(const std::string& path, const std::string& orig, const std::string& data, bool existed = true) {
  Change c;
  c.Path = path;
  c.existed = existed;
  c.orig = orig;
  // Action is not set by this helper itself. Tests that need "preserve" or "remove" overwrite it
  // after the call, together with del or preservePath.
  SetIntegrationData(c, data);
  return c;
}

// Expects one change and returns its new text. It uses EXPECT because a gtest ASSERT cannot return
// from a function with a value; the early return keeps a failed result from being dereferenced.
std::string composedData(const Plan& plan) {
  auto out = ComposeAgentChanges(plan);
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return "";
  EXPECT_EQ(out->size(), 1u);
  return out->empty() ? "" : (*out)[0].data;
}

// Returns "" when composition unexpectedly succeeds, so a caller's comparison with a non-empty
// message fails as well.
std::string composeError(const Plan& plan) {
  auto out = ComposeAgentChanges(plan);
  EXPECT_FALSE(out);
  return out ? "" : out.error().Message();
}

TEST(Compose, HostsEditingDifferentMembersOfOneFileGiveOneChangeThatKeepsTheRest) {
  const struct {
    std::string path, orig, a, b, want;
  } cases[] = {
      {"/h/settings.json",
       "\xEF\xBB\xBF{\n  // the user's hooks\n  \"hooks\": {\n    \"Stop\": [1],\n  },\n  \"model\": \"x\" /* keep */\n}\n",
       "\xEF\xBB\xBF{\n  // the user's hooks\n  \"hooks\": {\n    \"Stop\": [1],\n    \"PreToolUse\": [2],\n  },\n  "
       "\"model\": \"x\" /* keep */\n}\n",
       "\xEF\xBB\xBF{\n  // the user's hooks\n  \"hooks\": {\n    \"Stop\": [1],\n  },\n  \"model\": \"x\" /* keep */,\n"
       "  \"mcp\": true\n}\n",
       ""},
      {"/h/config.yaml", "# mine\nbase: &b {a: 1}\nhooks:\n  stop: yes  # the user's\n",
       "# mine\nbase: &b {a: 1}\nhooks:\n  stop: yes  # the user's\n  write: cmd\n",
       "# mine\nbase: &b {a: 1}\nhooks:\n  stop: yes  # the user's\nmcp: on\n", ""},
      {"/h/config.toml", "# mine\nmodel = \"o3\"\n\n[[profiles]]\nname = \"a\"\n",
       "# mine\nmodel = \"o3\"\n\n[[profiles]]\nname = \"a\"\n\n# yeld:hooks:begin\n[hooks]\nstop = \"yeld\"\n# yeld:hooks:end\n",
       "# mine\nmodel = \"o3\"\n\n[[profiles]]\nname = \"a\"\n\n# yeld:mcp:begin\n[mcp_servers.velmoria]\ncommand = \"yeld\"\n"
       "# yeld:mcp:end\n",
       "# mine\nmodel = \"o3\"\n\n[[profiles]]\nname = \"a\"\n\n# yeld:hooks:begin\n[hooks]\nstop = \"yeld\"\n# yeld:hooks:end\n"
       "\n# yeld:mcp:begin\n[mcp_servers.velmoria]\ncommand = \"yeld\"\n# yeld:mcp:end\n"},
  };
  // An empty want means the result is compared by members and comments, since its exact layout is
  // left open. The TOML case gives the full text: its two blocks are both appended to the original
  // and must come out in plan order.
  for (const auto& c : cases) {
    // The two changes differ in Extension ("mcp" and "") and in Implicit, and the third plan below
    // edits nothing. The composite must then have no extension and count as explicit, as one
    // implicit host does not make the whole change implicit.
    Change a = planned(c.path, c.orig, c.a), b = planned(c.path, c.orig, c.b);
    a.Extension = "mcp";
    b.Implicit = true;
    auto out = ComposeAgentChanges({a, b, planned(c.path, c.orig, c.orig)});
    ASSERT_TRUE(out) << c.path << ": " << out.error().Message();
    ASSERT_EQ(out->size(), 1u) << c.path;
    const Change& composite = (*out)[0];
    EXPECT_EQ(composite.Action, "update");
    EXPECT_EQ(composite.Detail, "combined non-overlapping configuration changes");
    EXPECT_EQ(composite.Extension, "") << "extensions that differ become the main integration's";
    EXPECT_FALSE(composite.Implicit);
    if (!c.want.empty()) {
      EXPECT_EQ(composite.data, c.want) << c.path;
      continue;
    }
    // Both hosts' members are there, and every comment of the original.
    const std::string format = c.path.ends_with(".yaml") ? "yaml" : "jsonc";
    auto meaning = ConfigJSON(composite.data, format);
    ASSERT_TRUE(meaning) << meaning.error().Message();
    auto ja = ConfigJSON(c.a, format), jb = ConfigJSON(c.b, format);
    // A name is wanted if either host's text has it, so the list serves both formats. In the YAML
    // case only "mcp" and "write" occur, and the other three must be absent; in the JSON case only
    // "write" must be absent. The search looks for the name anywhere, not at its place in the
    // tree.
    for (const char* member : {"PreToolUse", "mcp", "model", "Stop", "write"}) {
      const bool wanted = ja->find(member) != std::string::npos || jb->find(member) != std::string::npos;
      EXPECT_EQ(meaning->find(member) != std::string::npos, wanted) << c.path << " " << member;
    }
    // Comparing the maps with their counts catches a comment that was lost, altered or written
    // twice.
    auto before = ComposeComments(c.orig, format), after = ComposeComments(composite.data, format);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before, *after) << c.path;
    EXPECT_EQ(std::string_view(composite.data).starts_with("\xEF\xBB\xBF"),
              std::string_view(c.orig).starts_with("\xEF\xBB\xBF"));
  }
}

// Our block markers are not the user's comments; anything else is, however long.
TEST(Compose, CommentsCountedAreTheUsersAndNotOurMarkers) {
  // Starts like a block marker and then runs on for 1,048,576 letters with no begin or end, so it
  // has to be counted as an ordinary comment with its whole text as the key.
  const std::string huge = "# yeld:" + std::string(1 << 20, 'a');
  // The first two lines are markers, one with text after "begin" and one with a hyphen in its id.
  // The next three just miss the form: a capital in the id, "beginning" instead of "begin", and a
  // digit as id. With the huge line, four of the six comments are counted.
  const std::string text = "# yeld:mcp:begin (managed by yeld init)\n# yeld:kimi-hooks:end\n# yeld:Mcp:begin\n"
                           "# yeld:x:beginning\n# yeld:9:end\n" + huge + "\nk = 1\n";
  auto counted = ComposeComments(text, "toml");
  ASSERT_TRUE(counted) << counted.error().Message();
  const std::map<std::string, int> want{
      {"# yeld:Mcp:begin", 1}, {"# yeld:x:beginning", 1}, {"# yeld:9:end", 1}, {huge, 1}};
  EXPECT_EQ(*counted, want);
  auto yaml = ComposeComments(huge + "\nk: 1\n", "yaml");
  ASSERT_TRUE(yaml) << yaml.error().Message();
  EXPECT_EQ(yaml->size(), 1u);
}

TEST(Compose, TheSameEditTwiceIsMadeOnce) {
  const std::string orig = "{\"a\": 1}\n", data = "{\"a\": 1, \"b\": 2}\n";
  EXPECT_EQ(composedData({planned("/h/x.json", orig, data), planned("/h/x.json", orig, data)}), data);
  // Both plans insert the same block at offset 6, the end of the text. ComposeTOMLText accepts
  // equal starts, so applying both edits would write the block twice and define y twice; equal
  // edits have to be reduced to one.
  const std::string toml = "x = 1\n", block = "x = 1\n# yeld:b:begin\ny = 2\n# yeld:b:end\n";
  EXPECT_EQ(composedData({planned("/h/c.toml", toml, block), planned("/h/c.toml", toml, block)}), block);
}

// Each case expects one particular reason. In the first, both new texts also drop the note
// comment, yet the overlap is what gets reported. In the second, the parent is named first
// although the plan that edits it comes second.
TEST(Compose, ConflictsRefuseTheWholeFile) {
  const std::string orig = "{\n  // note\n  \"a\": {\"x\": 1}\n}\n";
  Change preserved = planned("/h/x.json", orig, orig);
  preserved.Action = "preserve";
  preserved.preservePath = {"a", "x"};
  // Claims to have read "{}" where the other plan read orig. Edits taken from different starting
  // texts cannot be put together, even if their members did not collide.
  Change other = planned("/h/x.json", "{}", "{\"a\": 1}");
  const struct {
    const char* name;
    Plan plan;
    std::string error;
  } cases[] = {
      {"one member two ways",
       {planned("/h/x.json", orig, "{\"a\": {\"x\": 2}}"), planned("/h/x.json", orig, "{\"a\": {\"x\": 3}}")},
       "overlapping edits at [\"a\" \"x\"] and [\"a\" \"x\"]"},
      {"a member and its parent",
       {planned("/h/x.json", orig, "{\n  // note\n  \"a\": {\"x\": 1, \"y\": 2}\n}\n"),
        planned("/h/x.json", orig, "{\n  // note\n  \"a\": 5\n}\n")},
       "overlapping edits at [\"a\"] and [\"a\" \"y\"]"},
      {"a preserved member", {preserved, planned("/h/x.json", orig, "{\n  // note\n  \"a\": {\"x\": 7}\n}\n")},
       "edit overlaps preserved member [\"a\" \"x\"]"},
      {"format only", {planned("/h/x.json", orig, orig + "\n"), planned("/h/x.json", orig, orig)},
       "format-only edits require separate review"},
      {"read at different moments", {planned("/h/x.json", orig, "{}"), other},
       "plans have different original content or boundaries"},
      {"whole-file removal", {planned("/h/x.json", orig, orig), [&] {
                                Change d = planned("/h/x.json", orig, orig);
                                d.Action = "remove";
                                d.del = true;
                                return d;
                              }()},
       "opaque, preserved or whole-file removal plans cannot be combined"},
      {"an unknown format", {planned("/h/x.json5", "{}", "{a:1}"), planned("/h/x.json5", "{}", "{b:1}")},
       "multiple plans for an unsupported file format"},
  };
  for (const auto& c : cases) {
    const std::string path = c.plan[0].Path;
    std::string got = composeError(c.plan);
    EXPECT_EQ(got, "compose " + path + ": " + c.error) << c.name;
  }
  // Text edits that overlap are refused.
  EXPECT_EQ(ComposeTOMLText("abcdef", {{1, 4, "X"}, {3, 5, "Y"}}).error().Message(),
            "TOML text edits overlap; use independent blocks");
  // Edits are half-open ranges: above, [1,4) and [3,5) share offset 3 and fail. Here the edit at 0
  // is given last but applied first, and the two insertions at 3 keep their given order, giving
  // "Abc" and then "12".
  EXPECT_EQ(*ComposeTOMLText("abc", {{3, 3, "1"}, {3, 3, "2"}, {0, 1, "A"}}), "Abc12");
}

TEST(Compose, PreservedMembersStayBesideTheComposite) {
  const std::string orig = "{\"mcpServers\": {\"velmoria\": {\"command\": \"theirs\"}}}";
  Change kept = planned("/h/.mcp.json", orig, orig);
  kept.Action = "preserve";
  kept.Detail = "unowned MCP entry preserved";
  kept.preservePath = {"mcpServers", "velmoria"};
  // Repeats the preserved entry unchanged and adds only x, so the edit does not touch
  // preservePath. An edit of the preserved member itself is refused, as in the conflict cases.
  Change hook = planned("/h/.mcp.json", orig, "{\"mcpServers\": {\"velmoria\": {\"command\": \"theirs\"}}, \"x\": 1}");
  auto out = ComposeAgentChanges({kept, hook});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Action, "preserve");
  EXPECT_TRUE(SameConfigJSON(*ConfigJSON((*out)[1].data, "jsonc"), *ConfigJSON(hook.data, "jsonc")));
}

// One host keeps a shared skill as it is while another leaves it: the report stands beside the
// other's receipt update, which only takes that host's name out, but not beside a deletion of the
// file said to be kept.
TEST(Compose, ASharedFileKeptByOneHostStandsBesideAnotherHostLeavingItButNotItsDeletion) {
  const std::string receipt = "{\"owners\":[\"a\",\"b\"]}";
  Change kept = planned("/h/skills/velmoria/.velmoria-skill", receipt, receipt);
  kept.Action = "preserve";
  kept.Detail = "retained";
  Change leave = planned(kept.Path, receipt, "{\"owners\":[\"a\"]}");
  leave.asset = std::make_shared<ManagedAssetPlan>();
  leave.asset->owners = {"b"};
  // The asset plan marks this change as host b leaving. The receipt's new text still names a, so
  // the file stays in use.
  leave.asset->uninstall = true;
  // Both orders are tried because the result keeps the order of the input, and neither change may
  // be rewritten on the way.
  for (const Plan& plan : {Plan{kept, leave}, Plan{leave, kept}}) {
    auto out = ComposeAgentChanges(plan);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].Action, plan[0].Action);
    EXPECT_EQ((*out)[1].data, plan[1].data);
  }
  const std::string text = "# skill\n";
  Change keptText = planned("/h/skills/velmoria/SKILL.md", text, text);
  keptText.Action = "preserve";
  auto beside = ComposeAgentChanges({keptText, planned(keptText.Path, text, text)});
  ASSERT_TRUE(beside) << beside.error().Message();
  EXPECT_EQ(beside->size(), 2u);
  Change gone = planned(keptText.Path, text, text);
  gone.Action = "remove";
  gone.del = true;
  EXPECT_EQ(composeError({keptText, gone}), "compose /h/skills/velmoria/SKILL.md: opaque rule plans cannot be combined");
}

TEST(Compose, MarkdownBlocksOfSeveralHostsAreAllKept) {
  const std::string orig = "# Team rules\r\nbe kind\r\n";
  const std::string a = orig + "<!-- yeld:a:begin -->\r\nA\r\n<!-- yeld:a:end -->\r\n";
  const std::string b = orig + "<!-- yeld:b:begin -->\r\nB\r\n<!-- yeld:b:end -->\r\n";
  // The upper-case extension must still be treated as Markdown. Each block is an insertion at
  // offset 23, the end of the CRLF text; the third plan repeats the first, so block a appears
  // once, followed by b.
  auto out = ComposeAgentChanges({planned("/p/AGENTS.MD", orig, a), planned("/p/AGENTS.MD", orig, b),
                                  planned("/p/AGENTS.MD", orig, a)});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].data, a + "<!-- yeld:b:begin -->\r\nB\r\n<!-- yeld:b:end -->\r\n");
  EXPECT_EQ((*out)[0].Detail, "combined Cairnbox rule blocks; surrounding user text retained");

  Change removal = planned("/p/AGENTS.md", a, a);
  removal.Action = "remove";
  removal.del = true;
  EXPECT_EQ(composeError({removal, planned("/p/AGENTS.md", a, a + "more\r\n")}),
            "compose /p/AGENTS.md: whole-file rule removal conflicts with another agent's block");
  // Hosts that agree on removing the file do not conflict; only a removal beside an edit does.
  auto removed = ComposeAgentChanges({removal, removal});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)[0].Action, "remove");
  Change kept = planned("/p/AGENTS.md", a, a);
  kept.Action = "preserve";
  EXPECT_EQ(composeError({kept, planned("/p/AGENTS.md", a, a + "x\r\n")}),
            "compose /p/AGENTS.md: opaque rule plans cannot be combined");
  // The first diff replaces [1,2) with X, and the second replaces [0,2) with Y because only the
  // final "c" is common. Both claim offset 1.
  EXPECT_EQ(composeError({planned("/p/AGENTS.md", "abc", "aXc"), planned("/p/AGENTS.md", "abc", "Yc")}),
            "compose /p/AGENTS.md: overlapping rule edits: TOML text edits overlap; use independent blocks");
}

// Blocks side by side begin with the same words, so one host's removal may be diffed as cut a
// few bytes into the next block; removed together they still compose, and a file left empty goes.
TEST(Compose, RemovingBlocksSideBySideOfSeveralHostsTakesThemAllOut) {
  const auto block = [](const std::string& id) {
    return "<!-- yeld:" + id + ":begin -->\n" + id + " rules\n<!-- yeld:" + id + ":end -->\n";
  };
  // The blocks are 62, 71 and 62 bytes long and share their first 10 bytes. With no user text, a
  // prefix-then-suffix diff sees the removals as [10,72), [72,143) and [133,195). The last two
  // overlap by 10 bytes although the hosts' blocks do not, so plain diffs alone would be refused.
  const std::string a = block("codex"), b = block("opencode"), c = block("zcode");
  for (const std::string& user : {std::string(), std::string("# Team rules\n")}) {
    const std::string orig = user + a + b + c;
    auto out = ComposeAgentChanges({planned("/p/AGENTS.md", orig, user + b + c),
                                    planned("/p/AGENTS.md", orig, user + a + c),
                                    planned("/p/AGENTS.md", orig, user + a + b)});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->size(), 1u);
    if (user.empty()) {
      EXPECT_EQ((*out)[0].Action, "remove");
      EXPECT_TRUE((*out)[0].del);
    } else {
      EXPECT_EQ((*out)[0].Action, "update");
      EXPECT_EQ((*out)[0].data, user);
    }
    // One of them alone leaves the other two as they were.
    EXPECT_EQ(composedData({planned("/p/AGENTS.md", orig, user + a + c), planned("/p/AGENTS.md", orig, orig)}),
              user + a + c);
  }
}

TEST(Compose, SinglesAndManualStepsPassThroughAndReadOnlySpreads) {
  Change manual = planned("/h/a.json", "{}", "{}");
  manual.Manual = true;
  Change preview = planned("/h/b.json", "{}", "{\"x\":1}");
  preview.readOnly = true;
  Change c = planned("/h/./c.json", "{}", "{\"y\":1}");
  // Spelled differently from the path above but naming the same file, so the two must be grouped
  // by cleaned path.
  Change c2 = planned("/h//c.json", "{}", "{\"z\":1}");
  // Five changes become four: both manual steps stay separate although they share a path, and the
  // two edits of c.json become one at the place of the first. The single read-only preview makes
  // every resulting change read-only, manual steps included.
  auto out = ComposeAgentChanges({manual, preview, c, manual, c2});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[2].Path, "/h/./c.json") << "the composite keeps the first spelling";
  EXPECT_TRUE(SameConfigJSON(*ConfigJSON((*out)[2].data, "jsonc"), "{\"y\":1,\"z\":1}")) << (*out)[2].data;
  for (const Change& x : *out) EXPECT_TRUE(x.readOnly);
}

class ComposeOwners : public ::testing::Test {
 protected:
  // Uses the platform's own separators, so paths built here can be compared as strings with those
  // in plans.
  std::string at(const std::string& name) { return (dir / name).make_preferred().string(); }
  testing::TempDir dir;
};

TEST_F(ComposeOwners, TwoHostsInstallingOneSkillArePlannedOnceForBoth) {
  ManagedAsset claude{at("skills/velmoria/SKILL.md"), "agent-skills-velmoria", "claude", "1", "skill\n", false, 0};
  ManagedAsset codex = claude;
  codex.Owner = "codex";
  // Both plans are made before anything is written, so each host sees the skill as missing and
  // plans a receipt with itself as the only owner. Simply keeping one of them would lose the other
  // owner.
  auto a = PlanManagedAssets(Scope{}, false, {claude});
  auto b = PlanManagedAssets(Scope{}, false, {codex});
  ASSERT_TRUE(a && b);
  Change other = planned(at("other.json"), "", "{\"a\":1}", false);
  Plan all = {other};
  all.insert(all.end(), a->begin(), a->end());
  all.insert(all.end(), b->begin(), b->end());
  auto out = ComposeAgentChanges(all);
  ASSERT_TRUE(out) << out.error().Message();
  // One unrelated change and two from each host go in; the unrelated one, one file and one receipt
  // come out.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[1].Path, claude.Path);
  ASSERT_TRUE((*out)[2].next);
  // Writes the skill and its receipt, which the plans made further down then find on disk.
  Error applied = Apply(*out);
  ASSERT_FALSE(applied) << applied.Message();
  EXPECT_EQ(testing::ReadFileBytes(ManagedAssetReceiptPath(claude.Path)),
            EncodeAssetReceipt({1, claude.ID, "SKILL.md", "1", {"claude", "codex"}, AssetHash("skill\n"), ""}));

  // One host alone is left as it planned.
  auto alone = ComposeAgentChanges(*a);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 2u);

  ManagedAsset v2 = codex;
  v2.Content = "skill v2\n";
  auto c = PlanManagedAssets(Scope{}, false, {claude});
  auto d = PlanManagedAssets(Scope{}, true, {codex});
  auto e = PlanManagedAssets(Scope{}, false, {v2});
  ASSERT_TRUE(c && d);
  Plan conflict = *c;
  conflict.insert(conflict.end(), d->begin(), d->end());
  // Owner groups are named by the path as paths are compared here.
  const std::string key = pathutil::ComparisonPath(pathutil::Clean(claude.Path));
  EXPECT_EQ(composeError(conflict), key + ": conflicting shared asset intentions");

  // Plans made from different states of the file.
  fsys::remove(claude.Path);
  auto f = PlanManagedAssets(Scope{}, false, {codex});
  ASSERT_TRUE(f);
  Plan stale = *c;
  stale.insert(stale.end(), f->begin(), f->end());
  EXPECT_EQ(composeError(stale), claude.Path + " changed during planning; retry");
}

TEST_F(ComposeOwners, TwoHostsRegisteringOneSharedEntryWriteItOnce) {
  Scope scope;
  scope.Global = false;
  scope.Project = at("project");
  scope.DataDir = at("data");
  fsys::create_directories(scope.Project);
  const std::string file = at("project/.mcp.json");
  // Reads the file afresh for each host. Nothing is applied between the two calls, so both start
  // from the same missing file and want the same entry.
  auto plan = [&](const std::string& owner, bool implicit) {
    Read r = ReadIntegrationChange(scope, file);
    SetIntegrationData(r.change, "{\"mcpServers\":{\"velmoria\":{\"command\":\"yeld\"}}}");
    r.change.Implicit = implicit;
    r.change.Extension = "mcp";
    auto p = PlanSharedMCP(scope, r.change, owner, "json", false);
    EXPECT_TRUE(p) << p.error().Message();
    // PlanSharedMCP may return more than the change passed in, so the flag is set on every change
    // of the host's plan.
    for (Change& c : *p) c.Implicit = implicit;
    return *p;
  };
  Plan all = plan("pi", true);
  Plan second = plan("codebuddy", false);
  all.insert(all.end(), second.begin(), second.end());
  auto out = ComposeAgentChanges(all);
  ASSERT_TRUE(out) << out.error().Message();
  int writes = 0;
  // Counts by path because the plan also carries the ownership record, which is a separate file.
  for (const Change& c : *out) {
    if (c.Path == file) ++writes;
    EXPECT_FALSE(c.Implicit) << c.Path << ": one host planned it explicitly";
  }
  EXPECT_EQ(writes, 1);
  ASSERT_FALSE(Apply(*out));
  // The owners are recorded in a sidecar's receipt, not in the configuration file. The names are
  // expected in sorted order, although pi was planned first.
  auto sidecar = SidecarPath(scope, file + ".velmoria-owners");
  ASSERT_TRUE(sidecar);
  const std::string receipt = testing::ReadFileBytes(ManagedAssetReceiptPath(*sidecar));
  EXPECT_NE(receipt.find("\"owners\":[\"codebuddy\",\"pi\"]"), std::string::npos) << receipt;
}

}  // namespace
}  // namespace yeld::integrate
