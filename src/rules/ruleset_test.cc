/*
 * Tests the rule set against real files in a temporary project, since deciding whether a folder
 * can be taken whole depends on what it holds on disk. Fixture cases build a tree, call Load with
 * a trust store kept beside the project, then put paths to MatchPath and Protects. Cases with
 * project rules go through Trusted, because Load leaves those rules out until their content has a
 * trust record. The built-in text and the literal prefixes are checked without the disk.
 */
#include "rules/ruleset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::rules {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using userdirs::JoinPath;

struct SetFixture : ::testing::Test {
  testing::TempDir tmp;
  // Links in the temporary directory's path are resolved first, so Base and Unit can be compared
  // as plain strings. tmp must stay declared above root, as members initialise in that order.
  std::string root = JoinPath(Canonical(tmp.str()), "proj");
  procrun::MapEnv env;
  TrustStore store;

  static std::string Canonical(const std::string& p) {
    auto u8 = fsys::canonical(fsys::u8path(p)).u8string();
    return std::string(u8.begin(), u8.end());
  }
  void SetUp() override {
    fsys::create_directories(fsys::u8path(root));
    store.Path = JoinPath(root, "..", "data", "trusted_rules.json");
    // The fixture's own map replaces the process environment, so a YELD_TRUST_PROJECT_RULES set in
    // the shell cannot turn the statuses into env-override.
    store.env = &env;
  }
  std::string Make(const std::string& rel, bool dir = false) {
    std::string p = JoinPath(root, rel);
    if (dir) {
      fsys::create_directories(fsys::u8path(p));
    } else {
      fsys::create_directories(fsys::u8path(p).parent_path());
      testing::WriteFileBytes(fsys::u8path(p), "x");
    }
    return p;
  }
  // The empty digest skips the comparison with an earlier reading. Trust has to come before Load,
  // or the set would hold just the 16 built-in rules.
  Set Trusted(const std::string& text) {
    Make(".yeldrules");
    testing::WriteFileBytes(fsys::u8path(JoinPath(root, ".yeldrules")), text);
    EXPECT_FALSE(store.Trust(JoinPath(root, ".yeldrules"), "").err);
    Loaded l = Load(root, store);
    EXPECT_FALSE(l.err) << l.err.Message();
    return l.Set;
  }
};

TEST(Builtin, TextAndRules) {
  // Editing the built-in text means updating this size and the rule counts here, and also the 16,
  // 17 and 20 expected further down.
  EXPECT_EQ(BuiltinText().size(), 588u);
  auto rules = Parse(BuiltinText(), "builtin");
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 16u);
  EXPECT_EQ((*rules)[0].Pattern, ".playwright-mcp/");
  EXPECT_EQ((*rules)[0].Line, 2);
  EXPECT_EQ(rules->back().Pattern, "LOG.old");
  EXPECT_TRUE(rules->back().Negate);
  EXPECT_EQ(rules->back().Line, 19);
  EXPECT_EQ(std::count_if(rules->begin(), rules->end(), [](const Rule& r) { return r.Negate; }), 1);
  EXPECT_TRUE(BuiltinText().starts_with(
      "# Built-in rules: artefacts AI agents commonly leave behind.\n.playwright-mcp/      1d\n"));
}

TEST_F(SetFixture, BuiltinDecisions) {
  Loaded l = Load(root, store);
  ASSERT_FALSE(l.err) << l.err.Message();
  EXPECT_EQ(l.State.Status, "absent");
  const Set& set = l.Set;
  EXPECT_EQ(set.Base, root);

  std::string log = Make(JoinPath("node_modules", "x.log"));
  auto m = set.MatchPath(log, false);
  // The outer value says the call succeeded, the inner one that a rule matched; both must hold
  // before the double dereference below.
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->Unit, log);
  EXPECT_EQ((*m)->Lifespan, 3 * 24h);
  EXPECT_EQ((*m)->Rule.Line, 6);

  std::string results = Make("test-results", true);
  Make(JoinPath("test-results", "a.png"));
  m = set.MatchPath(results, true);
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->Unit, results);
  m = set.MatchPath(JoinPath(results, "a.png"), false);
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->Unit, results);  // the folder closest to the root, as a whole

  // Neither file is created, and the second spelling shows that the negation `LOG.old` ignores
  // case.
  for (std::string p : {JoinPath("app", "LOG.old"), JoinPath("app", "log.OLD")}) {
    std::string path = JoinPath(root, p);
    EXPECT_FALSE(set.MatchPath(path, false)->has_value()) << p;
    EXPECT_TRUE(*set.Protects(path, false)) << p;
  }
  EXPECT_FALSE(set.MatchPath(JoinPath(root, "src", "main.c"), false)->has_value());

  // Outside the set: the root itself, a parent's sibling, a path climbing out.
  for (std::string p : {root, JoinPath(root, "..", "x.log"), JoinPath(root, "..x.log")}) {
    // A path outside gives success with no match, not an error. `..x.log` merely begins with two
    // dots and lies inside root, so a bare test for a leading `..` would misjudge it.
    auto outside = set.MatchPath(p, false);
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(outside->has_value(), p == JoinPath(root, "..x.log")) << p;
    EXPECT_FALSE(*set.Protects(p, false)) << p;
  }
}

// The rule matches the folder and not a.png itself, so once LOG.old blocks the folder, a.png gets
// no lifespan either. It is still not protected: Protects answers for each path separately.
TEST_F(SetFixture, ProtectedContentKeepsAFolderFromBeingTakenWhole) {
  Set set = Load(root, store).Set;
  std::string results = Make("test-results", true);
  Make(JoinPath("test-results", "LOG.old"));
  std::string png = Make(JoinPath("test-results", "a.png"));
  EXPECT_FALSE(set.MatchPath(results, true)->has_value());
  EXPECT_FALSE(set.MatchPath(png, false)->has_value());
  EXPECT_TRUE(*set.Protects(results, true));
  EXPECT_FALSE(*set.Protects(png, false));
}

TEST_F(SetFixture, ProjectRulesFollowTheBuiltinOnes) {
  // The 16 built-in rules and these four make 20. The project's come later and prevail: a.log gets
  // 30 days in place of the built-in three.
  Set set = Trusted("*.log 30d\n!*.tmp\ncache/ 3d\n!cache/keep.txt\n");
  ASSERT_EQ(set.Rules.size(), 20u);
  std::string log = Make("a.log");
  EXPECT_EQ((*set.MatchPath(log, false))->Lifespan, 30 * 24h);
  std::string tmp_file = Make("x.tmp");
  EXPECT_FALSE(set.MatchPath(tmp_file, false)->has_value());
  EXPECT_TRUE(*set.Protects(tmp_file, false));
  // An anchored negation below the folder: neither the folder nor its files match.
  std::string cache = Make("cache", true);
  // No keep.txt is ever created, so the negation's pattern alone is enough to hold the folder
  // back.
  std::string bin = Make(JoinPath("cache", "a.bin"));
  EXPECT_FALSE(set.MatchPath(cache, true)->has_value());
  EXPECT_FALSE(set.MatchPath(bin, false)->has_value());
  EXPECT_TRUE(*set.Protects(cache, true));
}

TEST_F(SetFixture, WalkLimit) {
  EXPECT_EQ(Set{}.CollapseWalkLimit, 20000u);
  Set set = Load(root, store).Set;
  // Lowering the field on a loaded set spares the test from creating 20000 files.
  set.CollapseWalkLimit = 5;
  std::string results = Make("test-results", true);
  // The folder and three files inside, one of them in a subfolder.
  Make(JoinPath("test-results", "f0"));
  Make(JoinPath("test-results", "f1"));
  Make(JoinPath("test-results", "sub", "f2"));
  // The folder, f0, f1, sub and f2 are five entries, equal to the limit and still allowed. The
  // file added next makes six, and the folder then counts as protected.
  EXPECT_TRUE(set.MatchPath(results, true)->has_value());
  Make(JoinPath("test-results", "one-more"));
  EXPECT_FALSE(set.MatchPath(results, true)->has_value());
  EXPECT_TRUE(*set.Protects(results, true));
}

// The steps share one project and one trust file, so each depends on what the step before it left
// behind.
TEST_F(SetFixture, LoadOutcomes) {
  std::string file = JoinPath(root, ".yeldrules");
  Make(".yeldrules");
  testing::WriteFileBytes(fsys::u8path(file), "extra/ 2d\n");
  Loaded untrusted = Load(root, store);
  EXPECT_FALSE(untrusted.err);
  EXPECT_EQ(untrusted.State.Status, "untrusted");
  EXPECT_EQ(untrusted.Set.Rules.size(), 16u);

  // A file that does not parse is an error even while untrusted, and it empties the set, whereas a
  // well-formed untrusted file leaves the built-in rules working.
  testing::WriteFileBytes(fsys::u8path(file), "extra 2d\nbroken\n");
  Loaded broken = Load(root, store);
  ASSERT_NE(As<ParseError>(broken.err), nullptr);
  EXPECT_EQ(broken.err.Message(),
            file + ":2: want `pattern lifespan` (for example `output/** 7d`); automatic "
                   "registration paused; fix .yeldrules, then run yeld trust");
  EXPECT_TRUE(broken.Set.Rules.empty());
  EXPECT_EQ(broken.State.Status, "untrusted");

  testing::WriteFileBytes(fsys::u8path(file), "extra/ 2d\n");
  ASSERT_FALSE(store.Trust(file, "").err);
  EXPECT_EQ(Load(root, store).Set.Rules.size(), 17u);
  testing::WriteFileBytes(fsys::u8path(file), "extra/ 5d\n");
  Loaded changed = Load(root, store);
  EXPECT_EQ(changed.err.Message(), ".yeldrules changed; automatic registration paused until yeld trust");
  EXPECT_TRUE(changed.Set.Rules.empty());
  EXPECT_TRUE(changed.Set.Base.empty());
  // The empty set still answers with success and no match, so using it after an error registers
  // nothing.
  EXPECT_FALSE(changed.Set.MatchPath(Make("z.log"), false)->has_value());

  fsys::remove(fsys::u8path(file));
  Loaded missing = Load(root, store);
  EXPECT_EQ(missing.err.Message(),
            "previously trusted .yeldrules is missing; automatic registration paused until yeld "
            "untrust or reviewed rules are restored and trusted");
  EXPECT_EQ(missing.State.Status, "missing-trusted");

  // `[]` is valid JSON but not an object, so the trust file cannot be read. Unlike the three
  // failures above, this one keeps the built-in rules.
  testing::WriteFileBytes(fsys::u8path(store.Path), "[]");
  Loaded corrupt = Load(root, store);
  EXPECT_TRUE(corrupt.err);
  EXPECT_EQ(corrupt.Set.Rules.size(), 16u);
}

// Without a wildcard the pattern may name a folder, so its prefix ends in a slash; with one, the
// prefix stops right before it. An empty prefix means the pattern has no fixed start.
TEST(LiteralPrefix, Forms) {
  EXPECT_EQ(detail::LiteralPrefix("src/keep"), "src/keep/");
  EXPECT_EQ(detail::LiteralPrefix("/src/keep/"), "src/keep/");
  EXPECT_EQ(detail::LiteralPrefix("src/ke*"), "src/ke");
  EXPECT_EQ(detail::LiteralPrefix("*/keep"), "");
}

}  // namespace
}  // namespace yeld::rules
