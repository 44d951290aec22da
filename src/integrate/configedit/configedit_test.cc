#include "integrate/configedit/configedit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yeld::integrate {
namespace {

// Claude Code's settings.json as it writes it (two spaces, one member a line), with the user's
// own hooks beside the ones the system adds.
constexpr std::string_view kClaudeSettings = R"J({
  "permissions": {
    "allow": [
      "Bash(npm test:*)"
    ]
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "~/bin/my-own-check.sh",
            "timeout": 30
          }
        ]
      }
    ]
  },
  "model": "opus",
  "cleanupPeriodDays": 1.50
}
)J";

TEST(ConfigEdit, PlainJSONSettingsKeepTheUsersMembersAndTheirSpelling) {
  struct Case {
    const char* name;
    ConfigEdit edit;
    const char* pointer;
    const char* value;  // nullptr: removed
  } cases[] = {
      {"add", {{"hooks", "Stop"}, R"([{"hooks":[{"type":"command","command":"yeld hook"}]}])"},
       "/hooks/Stop", R"([{"hooks":[{"type":"command","command":"yeld hook"}]}])"},
      {"change", {{"model"}, R"("sonnet")"}, "/model", R"("sonnet")"},
      {"remove", {{"permissions", "allow"}, "", true}, "/permissions/allow", nullptr},
  };
  const nlohmann::json before = nlohmann::json::parse(kClaudeSettings);
  for (const Case& c : cases) {
    auto out = EditConfig(kClaudeSettings, "json", std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    nlohmann::json want = before;
    nlohmann::json::json_pointer ptr(c.pointer);
    if (c.value) {
      want[ptr] = nlohmann::json::parse(c.value);
    } else {
      want[ptr.parent_pointer()].erase(ptr.back());
    }
    EXPECT_EQ(nlohmann::json::parse(*out), want) << c.name;
    // The user's hook block and the number as written stand byte for byte.
    EXPECT_NE(out->find(R"(            "command": "~/bin/my-own-check.sh",
            "timeout": 30
)"),
              std::string::npos)
        << c.name;
    EXPECT_NE(out->find("\"cleanupPeriodDays\": 1.50"), std::string::npos) << c.name;
  }
  // Changing one value of a file in the host's own layout changes only that line.
  ConfigEdit model{{"model"}, R"("sonnet")"};
  auto out = EditConfig(kClaudeSettings, "json", std::span(&model, 1));
  ASSERT_TRUE(out);
  std::string want(kClaudeSettings);
  want.replace(want.find("\"opus\""), 6, "\"sonnet\"");
  EXPECT_EQ(*out, want);
}

TEST(ConfigEdit, MissingEmptyAndUnchangedFiles) {
  ConfigEdit set{{"a"}, "1"};
  for (const char* text : {"", "   \n"}) {
    auto out = EditConfig(text, "json", std::span(&set, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "{\n  \"a\": 1\n}\n");
  }
  // An edit that changes no meaning gives back the bytes as read, comments and all.
  const std::string same = "// mine\n{\"a\": 1.0, \"b\": [ ]}";
  ConfigEdit noop{{"a"}, "1.0"};
  ConfigEdit absent{{"zzz"}, "", true};
  ConfigEdit respelled{{"b"}, "[]"};
  for (const ConfigEdit& e : {noop, absent, respelled}) {
    auto out = EditConfig(same, "jsonc", std::span(&e, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, same);
  }
  const std::string yaml = "# mine\na: {x: 1, y: 2}";
  ConfigEdit reordered{{"a"}, R"({"y":2,"x":1})"};
  auto kept = EditConfig(yaml, "yaml", std::span(&reordered, 1));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, yaml);
  auto none = EditConfig("", "json", std::span(&absent, 1));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(ConfigEdit, KeepsAByteOrderMarkAndRefusesWhatItCannotEdit) {
  ConfigEdit set{{"a"}, "2"};
  auto out = EditConfig("\xEF\xBB\xBF{\"a\": 1}\n", "jsonc", std::span(&set, 1));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\xEF\xBB\xBF{\"a\": 2}\n");
  struct Case {
    const char* text;
    const char* format;
    const char* error;
  } cases[] = {
      {"{}", "json5",
       "JSON5 automatic editing is unsupported; manually apply these object-member edits in the "
       "host configuration editor, retaining comments: set member [\"a\"] to 2 only if absent or "
       "owned by Velmoria"},
      {"{}", "ini", "unsupported configuration format \"ini\""},
      {"{\"a\": 1, \"a\": 2}", "json", "duplicate JSON member \"a\" (left untouched)"},
      {"{\"a\": 1 // no comments here\n}", "json", "invalid JSON at line 1, column 9"},
      {"{\"a\": \"\xc3\x28\"}", "json", "string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = EditConfig(c.text, c.format, std::span(&set, 1));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace yeld::integrate

namespace yeld::integrate {
namespace {

TEST(ConfigEdit, AYAMLEditThatWouldChangeAnotherMembersMeaningIsRefused) {
  // Removing the member between a block scalar and a comment indented as its text would make the
  // comment part of the scalar.
  const ConfigEdit drop{{"m"}, "", true};
  auto refused = EditConfig("s: |\n  text\nm: 1\n      # deep\nz: 0\n", "yaml", std::span(&drop, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "configuration edit changes unrelated semantics (left untouched)");
  // A member added after a scalar that keeps its trailing blank lines goes below them.
  const ConfigEdit add{{"z"}, "1"};
  auto added = EditConfig("a: |+\n  kept\n\n", "yaml", std::span(&add, 1));
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(*added, "a: |+\n  kept\n\nz: 1\n");
}

}  // namespace
}  // namespace yeld::integrate

namespace yeld::integrate {
namespace {

TEST(ConfigEdit, AJSONCMemberEditChangesOnlyTheMembersItNames) {
  // Comments, a trailing comma and a nested array beside the members the edits name.
  const std::string file =
      "// mine\n{\n  \"a\": {\"x\": [1, {\"y\": 2}], /* keep */ \"z\": 0},\n"
      "  \"list\": [1, 2, 3], // trailing\n  \"b\": true,\n}\n";
  struct Case {
    const char* name;
    std::vector<ConfigEdit> edits;
    const char* want;
  } cases[] = {
      {"nested",
       {{{"a", "x"}, "[1,{\"y\":3}]"}},
       "// mine\n{\n  \"a\": {\"x\": [1, {\"y\": 3}], /* keep */ \"z\": 0},\n"
       "  \"list\": [1, 2, 3], // trailing\n  \"b\": true,\n}\n"},
      {"two members",
       {{{"list"}, "[1,3]"}, {{"b"}, "", true}},
       "// mine\n{\n  \"a\": {\"x\": [1, {\"y\": 2}], /* keep */ \"z\": 0},\n"
       "  \"list\": [1, 3], // trailing\n}\n"},
      {"added",
       {{{"new"}, "{\"k\":1}"}},
       "// mine\n{\n  \"a\": {\"x\": [1, {\"y\": 2}], /* keep */ \"z\": 0},\n"
       "  \"list\": [1, 2, 3], // trailing\n  \"b\": true,\n  \"new\": {\n    \"k\": 1\n  },\n}\n"},
  };
  for (const Case& c : cases) {
    auto out = EditConfig(file, "jsonc", c.edits);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
    auto meaning = ConfigJSON(*out, "jsonc");
    ASSERT_TRUE(meaning) << c.name;
  }
  // A path through a value that is no object, a repeated name elsewhere and a broken file are
  // refused as before, the file left as it is.
  const ConfigEdit through{{"b", "c"}, "1"};
  for (const char* text : {"{\"b\": true}", "{\"b\": 1, \"o\": {\"d\": 1, \"d\": 2}}", "{\"b\": 1,, }"}) {
    auto r = EditConfig(text, "jsonc", std::span(&through, 1));
    EXPECT_FALSE(r) << text;
  }
}

}  // namespace
}  // namespace yeld::integrate
