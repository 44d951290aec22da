#include "integrate/yaml/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yeld::integrate {
namespace {

// An assistant's config.yaml: comments everywhere, an anchor and a merge key away from what is
// edited, a flow sequence, quoted scalars and a block scalar.
constexpr std::string_view kAssistant = R"(# Assistant configuration
name: my-assistant  # shown in the UI
version: 1.0.0

defaults: &defaults
  temperature: 0.2
  maxTokens: 4096

models:
  - name: fast
    <<: *defaults
    provider: openai   # cheapest
  - name: careful
    provider: 'anthropic'

extensions:
  # tools the assistant may start
  docs:
    cmd: docs-server
    args: ["--port", "8080"]

prompt: |
  Be brief.
  Cite sources.
)";

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

nlohmann::json meaning(std::string_view yaml) {
  auto json = YAMLJSON(yaml);
  EXPECT_TRUE(json) << (json ? "" : json.error().Message());
  return nlohmann::json::parse(json ? *json : "null");
}

TEST(YAMLRead, GivesThePlainMeaning) {
  nlohmann::json want = nlohmann::json::parse(R"({
    "name": "my-assistant", "version": "1.0.0",
    "defaults": {"temperature": 0.2, "maxTokens": 4096},
    "models": [{"name": "fast", "provider": "openai", "temperature": 0.2, "maxTokens": 4096},
               {"name": "careful", "provider": "anthropic"}],
    "extensions": {"docs": {"cmd": "docs-server", "args": ["--port", "8080"]}},
    "prompt": "Be brief.\nCite sources.\n"})");
  EXPECT_EQ(meaning(kAssistant), want);
}

TEST(YAMLEdit, RealWorldFileKeepsEveryByteOutsideTheEditedMember) {
  struct Case {
    const char* name;
    ConfigEdit edit;
    std::string want;
    const char* pointer;
    const char* value;
  } cases[] = {
      {"add a mapping to a mapping",
       {{"extensions", "velmoria"}, R"({"cmd":"yeld","args":["mcp"]})"},
       replaced(kAssistant, "    args: [\"--port\", \"8080\"]\n",
                "    args: [\"--port\", \"8080\"]\n  velmoria:\n    cmd: yeld\n    args:\n"
                "      - mcp\n"),
       "/extensions/velmoria", R"({"cmd":"yeld","args":["mcp"]})"},
      {"change a scalar, keeping its comment",
       {{"name"}, R"("other: name")"},
       replaced(kAssistant, "name: my-assistant  #", "name: \"other: name\"  #"), "/name",
       R"("other: name")"},
      {"remove a member", {{"version"}, "", true}, replaced(kAssistant, "version: 1.0.0\n", ""),
       "/version", nullptr},
      {"change inside a flow sequence",
       {{"extensions", "docs", "args"}, R"(["--port","9090"])"},
       replaced(kAssistant, "\"8080\"", "\"9090\""), "/extensions/docs/args", R"(["--port","9090"])"},
      {"block scalar replaced plain",
       {{"prompt"}, R"("Be brief.")"},
       replaced(kAssistant, "prompt: |\n  Be brief.\n  Cite sources.\n", "prompt: Be brief.\n"),
       "/prompt", R"("Be brief.")"},
  };
  const nlohmann::json before = meaning(kAssistant);
  for (const Case& c : cases) {
    auto out = EditYAML(kAssistant, std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
    nlohmann::json want = before;
    nlohmann::json::json_pointer ptr(c.pointer);
    if (c.value) {
      want[ptr] = nlohmann::json::parse(c.value);
    } else {
      want[ptr.parent_pointer()].erase(ptr.back());
    }
    EXPECT_EQ(meaning(*out), want) << c.name;
  }
}

TEST(YAMLEdit, RefusesAnchorsAliasesAndMergeKeysOnTheWay) {
  struct Case {
    ConfigEdit edit;
    const char* error;
  } cases[] = {
      {{{"defaults", "temperature"}, "1"}, "edited YAML member uses an anchor or alias; left untouched"},
      {{{"models"}, R"([{"name":"fast"}])"}, "edited YAML mapping uses a merge key; left untouched"},
  };
  for (const Case& c : cases) {
    auto out = EditYAML(kAssistant, std::span(&c.edit, 1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

TEST(YAMLEdit, LayoutOfSmallFiles) {
  struct Case {
    const char* name;
    const char* before;
    ConfigEdit edit;
    const char* after;
  } cases[] = {
      {"empty file", "", {{"a"}, "1"}, "{a: 1}\n"},
      {"flow root", "{a: 1}\n", {{"b"}, R"("x y")"}, "{a: 1, b: x y}\n"},
      {"crlf", "a: 1\r\nb: 2\r\n", {{"c"}, "[1,2]"}, "a: 1\r\nb: 2\r\nc:\r\n  - 1\r\n  - 2\r\n"},
      {"no final line break", "a: 1", {{"b"}, "2"}, "a: 1\nb: 2\n"},
      {"removed member's comments go to the foot", "a: 1  # one\nb:\n  # inner\n  c: 2\nd: 3\n",
       {{"b"}, "", true}, "a: 1  # one\nd: 3\n# inner\n"},
      {"sequence insert", "l:\n  - x  # first\n  - z\n", {{"l"}, R"(["x","y","z"])"},
       "l:\n  - x  # first\n  - y\n  - z\n"},
      {"string that would read as a number is quoted", "a: x\n", {{"a"}, R"("1.5")"}, "a: \"1.5\"\n"},
      // Emptied block collections stay collections rather than reading as null.
      {"last member of a block mapping removed", "m:\n  only:\n    c: x\nz: 1\n", {{"m", "only"}, "", true},
       "m: {}\nz: 1\n"},
      {"last item of a block sequence dropped", "p:\n  l:\n    - velmoria\nz: 1\n", {{"p", "l"}, "[]"},
       "p:\n  l: []\nz: 1\n"},
  };
  for (const Case& c : cases) {
    auto out = EditYAML(c.before, std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

TEST(YAMLEdit, NewMembersOfANestedMappingAndOfItsParentAtOnePlaceStayInTheirMappings) {
  const ConfigEdit edits[] = {{{"hooks", "write"}, R"("cmd")"}, {{"mcp"}, "true"}};
  auto out = EditYAML("hooks:\n  stop: yes  # the user's\n", edits);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hooks:\n  stop: yes  # the user's\n  write: cmd\nmcp: true\n");
}

TEST(YAMLEdit, TheEditedTextIsReadAgainAsAWholeReadingWouldReadIt) {
  const struct {
    const char* name;
    std::string before;
    ConfigEdit edit;
  } cases[] = {
      {"members left alone", "# top\na: 1\nb:\n  c: [1, 2]  # x\nd: |\n  text\n", {{"b", "e"}, "true"}},
      {"anchors elsewhere", "base: &b {x: 1}\nuse: *b\nother: 2\n", {{"other"}, "3"}},
      {"a removed member", "a: 1\nb: 2\nc: 3\n", {{"b"}, "", true}},
      {"flow root", "{a: 1, b: 2}\n", {{"c"}, "[1]"}},
  };
  for (const auto& c : cases) {
    auto out = EditYAMLMeaning(c.before, std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    ASSERT_FALSE(out->meaning) << c.name << ": " << out->meaning.Message();
    auto whole = YAMLJSON(out->text);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(out->edited, *whole) << c.name;
    EXPECT_TRUE(SameJSON(out->edited, out->after)) << c.name << ": " << out->text;
  }
  // A member added after a scalar that keeps its trailing blank lines takes them from it: the
  // reading again sees that (and the configuration editor refuses the edit).
  const ConfigEdit add{{"z"}, "1"};
  auto kept = EditYAMLMeaning("a: |+\n  kept\n\n", std::span(&add, 1));
  ASSERT_TRUE(kept);
  auto whole = YAMLJSON(kept->text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(kept->edited, *whole);
  EXPECT_FALSE(SameJSON(kept->edited, kept->after));
}

TEST(YAMLRead, RefusesWhatItCannotReproduce) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a: 1\n---\nb: 2\n", "expected one YAML document"},
      {"- a\n- b\n", "configuration must be a YAML mapping"},
      {"a: 1\na: 2\n", "duplicate YAML key \"a\" (left untouched)"},
      {"a: [1, 2\n", "expected ',' or ']'"},
      {"a: *nowhere\n", "unknown YAML alias \"nowhere\""},
  };
  for (const Case& c : cases) {
    auto json = YAMLJSON(c.text);
    ASSERT_FALSE(json) << c.text;
    EXPECT_NE(json.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << json.error().Message();
  }
}

}  // namespace
}  // namespace yeld::integrate
