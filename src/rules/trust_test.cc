/*
 * Takes a trust store through its states with real files in a temporary directory: untrusted,
 * trusted, changed, deleted and forgotten. Each fixture case has its own folder, environment map
 * and fake clock, so the user's trust file and shell variables cannot affect the result. Several
 * cases read the trust file back as text, because its layout, and its staying untouched after a
 * refusal, are part of what is checked. The closing case calls PauseDiagnostic on hand-made states
 * without any files.
 */
#include "rules/trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "errors/quote.h"
#include "hashing/sha256.h"
#include "rules/rules.h"
#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::rules {
namespace {

namespace fsys = std::filesystem;
using userdirs::JoinPath;

struct TrustFixture : ::testing::Test {
  testing::TempDir tmp;
  // Check returns resolved paths, so base must be free of links before State.Path can be compared
  // with rules. Canonical needs a path that exists, hence the call on the directory and not on the
  // rules file.
  std::string base = Canonical(tmp.str());
  std::string rules = JoinPath(base, "proj", ".yeldrules");
  procrun::MapEnv env;
  // The instant has a fractional part because Trust records the time with its fraction.
  FakeClock clock{Time(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250)};
  TrustStore store;

  static std::string Canonical(const std::string& p) {
    auto u8 = fsys::canonical(fsys::u8path(p)).u8string();
    return std::string(u8.begin(), u8.end());
  }
  void SetUp() override {
    // The data folder is not created here; the first Trust has to make it.
    store.Path = JoinPath(base, "data", "trusted_rules.json");
    store.env = &env;
    store.clock = &clock;
  }
  // Parent folders are made too, so a case can plant a trust file before the store has ever
  // written one.
  void Write(const std::string& path, const std::string& text) {
    fsys::create_directories(fsys::u8path(path).parent_path());
    testing::WriteFileBytes(fsys::u8path(path), text);
  }
  std::string TrustFileText() { return testing::ReadFileBytes(fsys::u8path(store.Path)); }
};

// Follows a single record from beginning to end, so the steps cannot be reordered.
TEST_F(TrustFixture, Lifecycle) {
  Checked s = store.Check(rules);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.State.Status, "absent");

  Write(rules, "*.out 2d\n");
  s = store.Check(rules);
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.State.Status, "untrusted");
  EXPECT_EQ(s.State.Path, rules);
  EXPECT_EQ(s.State.SHA256, hashing::Sha256Hex("*.out 2d\n"));
  EXPECT_EQ(s.State.Content(), "*.out 2d\n");
  // Check only looks: asking about an untrusted file must not create the trust file.
  EXPECT_FALSE(fsys::exists(fsys::u8path(store.Path)));

  Checked t = store.Trust(rules, s.State.SHA256);
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.State.Status, "trusted");
  EXPECT_EQ(store.Check(rules).State.Status, "trusted");
  // These 38 characters run up to the quote that opens the record's name. They pin the indentation
  // and member order and stop before the path, which differs from run to run.
  EXPECT_EQ(TrustFileText().substr(0, 38), "{\n  \"version\": 2,\n  \"trusted\": {\n    \"");
  EXPECT_TRUE(TrustFileText().ends_with("}\n"));
  EXPECT_NE(TrustFileText().find("\"sha256\": \"" + s.State.SHA256 + "\""), std::string::npos);

  Write(rules, "*.out 9d\n");
  EXPECT_EQ(store.Check(rules).State.Status, "changed");
  // s still holds the digest of the `2d` text while the file now says `9d`, so Trust refuses. The
  // status after it stays changed, which shows that the old record was not overwritten.
  Checked stale = store.Trust(rules, s.State.SHA256);
  EXPECT_EQ(stale.err.Message(),
            rules + " changed after it was shown for review; nothing was trusted, run yeld trust again");
  EXPECT_EQ(store.Check(rules).State.Status, "changed");

  ASSERT_FALSE(store.Trust(rules, "").err);  // an empty digest trusts what the file holds now
  fsys::remove(fsys::u8path(rules));
  Checked missing = store.Check(rules);
  ASSERT_FALSE(missing.err) << missing.err.Message();
  EXPECT_EQ(missing.State.Status, "missing-trusted");
  // The file can no longer be resolved, so this path was rebuilt from its folder and still equals
  // the recorded name.
  EXPECT_EQ(missing.State.Path, rules);
  EXPECT_EQ(store.Trust(rules, "").err.Message(), rules + " does not exist");

  // Removal works without the file, which is the way out of missing-trusted when the rules are not
  // coming back.
  auto removed = store.Untrust(rules);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store.Check(rules).State.Status, "absent");
  auto again = store.Untrust(rules);
  ASSERT_TRUE(again.has_value());
  // Forgetting a file that has no record is a success with the answer false, not an error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(TrustFileText(), "{\n  \"version\": 2,\n  \"trusted\": {}\n}\n");
}

TEST_F(TrustFixture, WriteInterruptedBeforeItsRenameLeavesTheRecordIntact) {
  Write(rules, "a 1d\n");
  ASSERT_FALSE(store.Trust(rules, "").err);
  std::string before = TrustFileText();
  // What a crash in the middle of the next write leaves behind: a torn temporary file.
  Write(store.Path + ".tmp", "{\"version\": 2, \"trus");
  // Reading uses store.Path alone, so the torn neighbour goes unnoticed. The Trust further down
  // must also succeed with that leftover in place.
  EXPECT_EQ(store.Check(rules).State.Status, "trusted");
  EXPECT_EQ(TrustFileText(), before);
  Write(rules, "a 2d\n");
  ASSERT_FALSE(store.Trust(rules, "").err);
  EXPECT_EQ(store.Check(rules).State.Status, "trusted");
}

TEST_F(TrustFixture, TrustRefusesRulesThatDoNotParse) {
  Write(rules, "ok 1d\nbroken\n");
  Checked t = store.Trust(rules, "");
  const ParseError* pe = As<ParseError>(t.err);
  ASSERT_NE(pe, nullptr) << t.err.Message();
  EXPECT_EQ(pe->Line, 2);
  EXPECT_FALSE(fsys::exists(fsys::u8path(store.Path)));
}

TEST_F(TrustFixture, OldAndUnknownVersions) {
  Write(rules, "a 1d\n");
  // The digest matches the rules exactly, so the untrusted status below can come only from the
  // record's old format, not from differing content.
  std::string digest = hashing::Sha256Hex("a 1d\n");
  nlohmann::json v1;
  v1["trusted"][rules]["sha256"] = digest;  // no version member: the first format
  Write(store.Path, v1.dump());
  Checked s = store.Check(rules);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.State.Status, "untrusted");
  EXPECT_EQ(s.State.Warning, "trust store format was upgraded; review the rules and run yeld trust again");
  std::string other = JoinPath(base, "other", ".yeldrules");
  Write(other, "b 1d\n");
  // Trusting another file rewrites the store as version 2, so from here on the upgrade warning no
  // longer appears.
  ASSERT_FALSE(store.Trust(other, "").err);
  EXPECT_EQ(store.Check(rules).State.Status, "untrusted");  // the version-1 record is gone
  EXPECT_EQ(store.Check(other).State.Status, "trusted");

  // An unknown version stops all four operations with one message. Untrust has to stop as well,
  // since it would otherwise rewrite the file as version 2.
  Write(store.Path, "{\"version\":3,\"trusted\":{}}");
  const std::string unsupported = "unsupported trust store version 3; review rules with yeld trust";
  EXPECT_EQ(store.Check(rules).err.Message(), unsupported);
  EXPECT_EQ(store.Trust(rules, "").err.Message(), unsupported);
  EXPECT_EQ(store.Untrust(rules).error().Message(), unsupported);
  EXPECT_EQ(store.Inspect().Message(), unsupported);
}

TEST_F(TrustFixture, CorruptFileAndTheEnvironmentSwitch) {
  Write(rules, "a 1d\n");
  Write(store.Path, "{not json");
  Checked s = store.Check(rules);
  EXPECT_EQ(s.err.Message(), store.Path + " is corrupt: parse error at line 1, column 3: syntax "
                             "error while parsing object key - invalid literal; last read: '{no'; "
                             "expected string literal");
  EXPECT_EQ(s.State.Status, "");
  // The rules were read and hashed before the trust file failed, so the digest is present although
  // the status is empty.
  EXPECT_EQ(s.State.SHA256, hashing::Sha256Hex("a 1d\n"));
  EXPECT_TRUE(store.Trust(rules, "").err);
  // A refused Trust leaves the damaged file exactly as it was.
  EXPECT_EQ(TrustFileText(), "{not json");

  // The trust file is still corrupt here, and the switch hides that because it is tested first.
  // The values in the second loop do not count as on, so the error returns.
  for (const char* on : {"1", "TRUE", "true"}) {
    env.Set("YELD_TRUST_PROJECT_RULES", on);
    Checked o = store.Check(rules);
    EXPECT_FALSE(o.err) << on;
    EXPECT_EQ(o.State.Status, "env-override") << on;
  }
  for (const char* off : {"2", "yes"}) {
    env.Set("YELD_TRUST_PROJECT_RULES", off);
    EXPECT_TRUE(store.Check(rules).err) << off;
  }
}

TEST_F(TrustFixture, RulesFileAndTrustStoreAreReadWithinTheBound) {
  // One `#`, 1048576 times `x` and a newline make 1048578 bytes, two over the bound. The text is a
  // plain comment line, so only its size can cause the refusal.
  const std::string over = "#" + std::string(kMaxFileBytes, 'x') + "\n";
  Write(rules, over);
  Checked s = store.Check(rules);
  EXPECT_EQ(s.err.Message(), rules + ": larger than 1048576 bytes");
  EXPECT_EQ(s.State.Status, "");

  Write(rules, "a 1d\n");
  Write(store.Path, over);
  // The message speaks of size and not of corruption, so the bound applies before the text is
  // parsed as JSON.
  EXPECT_EQ(store.Check(rules).err.Message(), store.Path + ": larger than 1048576 bytes");
  EXPECT_TRUE(store.Trust(rules, "").err);
  EXPECT_EQ(TrustFileText(), over);
}

TEST_F(TrustFixture, LinkedRulesFileIsRecordedUnderItsOwnPath) {
  std::string target = JoinPath(base, "real-rules");
  Write(target, "a 1d\n");
  fsys::create_directories(fsys::u8path(rules).parent_path());
  std::error_code ec;
  fsys::create_symlink(fsys::u8path(target), fsys::u8path(rules), ec);
  // Windows may deny the right to create links to an ordinary account; the case is then skipped,
  // not failed.
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  ASSERT_FALSE(store.Trust(rules, "").err);
  // The record carries the link's name, though the digest is of the bytes it leads to, so editing
  // the target would still show as changed.
  EXPECT_NE(TrustFileText().find(rules), std::string::npos);
  EXPECT_EQ(TrustFileText().find(target), std::string::npos);
  // Another spelling that resolves to the same real path finds the record.
  std::string spelled = JoinPath(base, "proj", ".", "sub", "..", ".yeldrules");
  // No folder `sub` exists, so the spelling works only because `sub/..` cancels out as text.
  EXPECT_EQ(store.Check(spelled).State.Status, "trusted");
}

TEST(PauseDiagnostic, NamesLineAndKind) {
  FileState parse_state{"/p/.yeldrules", "untrusted"};
  Error parse_err = Wrap(Error::Typed(ParseError{"/p/.yeldrules", 7, "syntax", Error("bad")}), "outer");
  EXPECT_EQ(PauseDiagnostic("/p", parse_err, parse_state),
            "Cairnbox: project \"/p\"; file \"/p/.yeldrules\"; line 7; syntax; automatic registration paused.");
  EXPECT_EQ(PauseDiagnostic("/p", Error("x"), FileState{"/p/.yeldrules", "changed"}),
            "Cairnbox: project \"/p\"; file \"/p/.yeldrules\"; line 0; changed; automatic registration paused.");
  // An empty state has no path, so the name is built from the root. The expected text uses
  // JoinPath and Quote as well, because separators can differ between platforms.
  EXPECT_EQ(PauseDiagnostic("/p", Error("x"), FileState{}),
            "Cairnbox: project \"/p\"; file " + Quote(JoinPath("/p", ".yeldrules")) +
                "; line 0; read; automatic registration paused.");
}

}  // namespace
}  // namespace yeld::rules
