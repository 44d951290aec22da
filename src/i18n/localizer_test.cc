/*
 * Checks the localizer's lookup order, template filling, derived ids and fatal errors. Some tests
 * use a small fixture catalogue, which shows where a text came from, and others use the compiled
 * catalogue and pin real wordings, so editing those messages means editing the expectations here.
 * Failures that abort are covered by death tests, which run the statement in a child process and
 * match its standard error against a pattern.
 */
#include "i18n/localizer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "i18n/catalogue.h"

namespace yeld::i18n {
namespace {

// A small catalogue over real ids, to show the lookup order apart from the real texts.
const detail::EmbeddedFile kFixture[] = {
    {"active.en.json",
     R"({"cli.warning": "fixture warning: {{.Text}}", "cli.error": "fixture error {{.Label}}"})"},
    {"active.ja.json",
     R"({"cli.error": "{{if .Label}}x{{end}}", "cli.not_executed": "{{.Ref}} は {{ .Text }}"})"},
};

// The catalogue is static because the returned localizer keeps only a pointer to it; it is loaded
// on the first call and shared by all later ones.
Localizer Fixture(const Language& language) {
  static const detail::Catalogue catalogue = *detail::Catalogue::Load(kFixture);
  return NewLocalizerWith(&catalogue, language, false);
}

// ID is passed as a number to cover the integral FieldValue constructor, and the Japanese fixture
// text has blanks inside one pair of braces to cover their skipping.
TEST(LocalizerTest, TextFillsNamedFields) {
  auto en = NewLocalizer("en");
  EXPECT_EQ(en.Text("cli.bury.buried", {{"ID", 12},
                                        {"Path", "C:\\work\\a.txt"},
                                        {"Size", "1.5 MiB"},
                                        {"PurgeAt", "2026-12-01 18:00"}}),
            "#12 buried   C:\\work\\a.txt  (1.5 MiB, restorable until 2026-12-01 18:00)");
  EXPECT_EQ(Fixture("ja").Text("cli.not_executed", {{"Ref", "#3"}, {"Text", "失敗"}}),
            "#3 は 失敗");
}

// The fixture has no zh-TW file at all, so the second lookup passes through the language and
// English before it reaches the default.
TEST(LocalizerTest, FallsBackToEnglishThenToTheCompiledDefault) {
  // Japanese lacks cli.warning: the English file's text.
  EXPECT_EQ(Fixture("ja").Text("cli.warning", {{"Text", "x"}}), "fixture warning: x");
  // No file has cli.blocked: the compiled default.
  EXPECT_EQ(Fixture("zh-TW").Text("cli.blocked", {{"Label", "a"}, {"Text", "b"}}), "blocked: a: b");
}

// Only a double opening brace starts a field. This text holds single opening braces and a %s, and
// both must survive Text so that the caller can format it later.
TEST(LocalizerTest, BracesWithoutAFieldStayForTheCaller) {
  const char* id = "cli.host.installer.agent_rules.s_open_s_merge_mcpservers_velmoria_s";
  const std::string text = NewLocalizer("en").Text(id);
  EXPECT_NE(text.find("{\"mcpServers\":{\"velmoria\":%s}}"), std::string::npos) << text;
}

// The choice compares n with 1 and ignores both sign and language: -1 gives "-1 items", and
// Chinese asks for the ".one" text too even though both of its forms read alike.
TEST(LocalizerTest, CountChoosesOneOnlyForExactlyOne) {
  auto en = NewLocalizer("en");
  EXPECT_EQ(en.Count("cli.count.item", 1), "1 item");
  EXPECT_EQ(en.Count("cli.count.item", 0), "0 items");
  EXPECT_EQ(en.Count("cli.count.item", 2), "2 items");
  EXPECT_EQ(en.Count("cli.count.item", -1), "-1 items");
  EXPECT_EQ(en.Count("cli.count.folder_policy", 3), "3 folder policies");
  EXPECT_EQ(NewLocalizer("zh-CN").Count("cli.count.item", 1), "1 项");
  EXPECT_EQ(NewLocalizer("zh-CN").Count("cli.count.item", 5), "5 项");
  EXPECT_EQ(NewLocalizer("ja").Count("cli.count.item", 2), "2 件");
}

// The cases cover the id derivation ("not executed" looks up "cli.label.not_executed", "PASS"
// looks up "cli.label.pass") and the two ways a word comes back untouched: English, and no
// matching id. "Mixed Case Word" shows that the lowered form is used for the lookup and not
// returned.
TEST(LocalizerTest, Labels) {
  struct Case {
    const char* language;
    const char* word;
    const char* want;
  };
  const Case cases[] = {
      {"zh-CN", "retry-requested", "已请求重试"},
      {"ja", "PASS", "合格"},
      {"en", "PASS", "PASS"},
      {"en", "retry-requested", "retry-requested"},
      {"zh-TW", "purged", "已永久刪除"},
      {"zh-CN", "purged", "已火化"},
      {"ja", "not executed", "未実行"},
      {"zh-CN", "no-such-word", "no-such-word"},
      {"ja", "Mixed Case Word", "Mixed Case Word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewLocalizer(c.language).Label(c.word), c.want) << c.language << " " << c.word;
  }
}

// The translation is compared with the text of its id, not with a literal, so rewording it does
// not break the test. The check against "add %s" proves that a translation really took place.
TEST(LocalizerTest, HostTextTranslatesUnformattedEnglishHostTexts) {
  auto tw = NewLocalizer("zh-TW");
  const std::string translated = tw.HostText("add %s");
  EXPECT_EQ(translated, tw.Text("cli.host.installer.hooks.add_s"));
  EXPECT_NE(translated, "add %s");
  EXPECT_EQ(tw.HostText("add hooks.json"), "add hooks.json");  // already formatted
  EXPECT_EQ(tw.HostText("not a host text"), "not a host text");
  EXPECT_EQ(NewLocalizer("en").HostText("add %s"), "add %s");
  EXPECT_EQ(HostText(nullptr, "add %s"), "add %s");
  EXPECT_EQ(HostText(&tw, "add %s"), translated);
}

// The same id gives the bilingual wording here and plain English from NewLocalizer("en").
// cli.warning is not in the protocol table, so it takes the ordinary path and has its field
// filled.
TEST(LocalizerTest, ProtocolLocalizerKeepsTheMachineWordings) {
  auto p = NewProtocolLocalizer();
  EXPECT_TRUE(p.protocol());
  EXPECT_EQ(p.Language(), "en");
  EXPECT_EQ(p.Text("cli.init.integration_current"), "已安装 (integration is current)");
  EXPECT_EQ(p.Text("cli.init.manual_steps"), "需要手动步骤 (manual steps required): ");
  EXPECT_EQ(p.Text("cli.doctor.additional_agents"),
            "另有 %d 家 agent 可接入：yeld init --show 查看");
  EXPECT_EQ(NewLocalizer("en").Text("cli.init.integration_current"), "integration is current");
  EXPECT_EQ(p.Text("cli.warning", {{"Text", "audit"}}), "warning: audit");
}

TEST(LocalizerTest, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements do not move and each thread writes only its
  // own one.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = NewLocalizer("ja").Text("tray.pause"); });
  }
  // Every thread must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], "Pause");
}

// The three refusals are truncated JSON, a message whose value is an object instead of a string,
// and a file name without the "active." prefix.
TEST(LocalizerTest, CatalogueFilesThatDoNotLoad) {
  const detail::EmbeddedFile broken[] = {{"active.en.json", R"({"cli.warning": )"}};
  EXPECT_FALSE(detail::Catalogue::Load(broken));
  const detail::EmbeddedFile nested[] = {{"active.en.json", R"({"cli.warning": {"one": "x"}})"}};
  EXPECT_FALSE(detail::Catalogue::Load(nested));
  const detail::EmbeddedFile misnamed[] = {{"en.json", "{}"}};
  EXPECT_FALSE(detail::Catalogue::Load(misnamed));
}

using LocalizerDeathTest = ::testing::Test;

TEST_F(LocalizerDeathTest, UnknownIdEndsTheProcess) {
  for (const char* language : {"en", "zh-CN", "zh-TW", "ja"}) {
    EXPECT_DEATH(NewLocalizer(language).Text("cli.no.such.id"),
                 "missing default message: cli.no.such.id")
        << language;
  }
  EXPECT_DEATH(NewProtocolLocalizer().Text("cli.no.such.id"),
               "missing default message: cli.no.such.id");
  // Count adds its suffix before the lookup, so the message names the full id.
  EXPECT_DEATH(NewLocalizer("ja").Count("cli.count.nothing", 2),
               "missing default message: cli.count.nothing.other");
}

// Language codes match exactly, case included: "zh-cn" is refused although "zh-CN" is supported,
// and "auto" is not resolved at this level.
TEST_F(LocalizerDeathTest, UnsupportedLanguageEndsTheProcess) {
  EXPECT_DEATH(NewLocalizer("zh-cn"), "invalid localizer language: zh-cn");
  EXPECT_DEATH(NewLocalizer("auto"), "invalid localizer language: auto");
  EXPECT_DEATH(NewLocalizer(""), "invalid localizer language: ");
}

TEST_F(LocalizerDeathTest, TemplatesThatCannotBeFilled) {
  // A construct other than a field, and a field the caller did not give.
  EXPECT_DEATH(Fixture("ja").Text("cli.error", {{"Label", "x"}}), "unsupported action");
  // ID is supplied and Path is not; the error must name the missing field.
  EXPECT_DEATH(NewLocalizer("en").Text("cli.bury.resurrected", {{"ID", 3}}),
               "no value for field Path");
}

}  // namespace
}  // namespace yeld::i18n
