#include "integrate/jsonc/jsonc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yeld::integrate {
namespace {

// A settings file as people keep them: comments on their own lines and beside members, a block
// comment, trailing commas, CRLF nowhere.
constexpr std::string_view kSettings = R"(// Editor settings, kept by hand.
{
  // the font
  "editor.fontSize": 14, // big enough
  /* block
     comment */
  "files.exclude": {
    "**/.git": true,
    "a/b~c": false,
  },

  "mcp": {
    "servers": {
      "other": {"command": "x"},
    },
  },
}
)";

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

nlohmann::json meaning(std::string_view jsonc) {
  auto plain = Standardize(jsonc, kJSONC);
  EXPECT_TRUE(plain) << (plain ? "" : plain.error().Message());
  return nlohmann::json::parse(plain ? *plain : "null");
}

TEST(JSONCEdit, RealWorldFileKeepsEveryByteOutsideTheEditedMember) {
  struct Case {
    const char* name;
    ConfigEdit edit;
    std::string want;
    const char* pointer;  // where the meaning changed
    const char* value;    // its new value, nullptr for a removal
  } cases[] = {
      {"add to object with trailing comma",
       {{"mcp", "servers", "velmoria"}, R"({"command":"yeld","args":["mcp"]})"},
       replaced(kSettings, R"("other": {"command": "x"},)",
                "\"other\": {\"command\": \"x\"},\n      \"velmoria\": {\n        \"command\": "
                "\"yeld\",\n        \"args\": [\n          \"mcp\"\n        ]\n      },"),
       "/mcp/servers/velmoria", R"({"command":"yeld","args":["mcp"]})"},
      {"change a scalar beside a comment",
       {{"editor.fontSize"}, "16"},
       replaced(kSettings, "\"editor.fontSize\": 14,", "\"editor.fontSize\": 16,"),
       "/editor.fontSize", "16"},
      {"remove a member with its line",
       {{"files.exclude", "**/.git"}, "", true},
       replaced(kSettings, "    \"**/.git\": true,\n", ""), "/files.exclude/**~1.git", nullptr},
      {"name with slash and tilde",
       {{"files.exclude", "a/b~c"}, "true"},
       replaced(kSettings, "\"a/b~c\": false,", "\"a/b~c\": true,"), "/files.exclude/a~1b~0c",
       "true"},
      {"new top-level member",
       {{"velmoria"}, "1"},
       replaced(kSettings, "    },\n  },\n}", "    },\n  },\n  \"velmoria\": 1,\n}"),
       "/velmoria", "1"},
  };
  const nlohmann::json before = meaning(kSettings);
  for (const Case& c : cases) {
    auto out = EditJSONC(kSettings, std::span(&c.edit, 1));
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

TEST(JSONCEdit, LayoutOfInsertionsAndRemovals) {
  struct Case {
    const char* name;
    const char* before;
    ConfigEdit edit;
    const char* after;
  } cases[] = {
      {"empty file", "", {{"a"}, "1"}, "{\n  \"a\": 1\n}\n"},
      {"no final line feed gains one", "{\"a\": 1}", {{"a"}, "2"}, "{\"a\": 2}\n"},
      {"one-line object", "{\"a\": 1}\n", {{"b"}, "2"}, "{\"a\": 1, \"b\": 2}\n"},
      {"comment after last member stays on its line", "{\n  \"a\": 1 // one\n}\n",
       {{"b"}, "2"}, "{\n  \"a\": 1, // one\n  \"b\": 2\n}\n"},
      {"remove last drops the comma before it", "{\n  \"a\": 1, // one\n  \"b\": 2\n}\n",
       {{"b"}, "", true}, "{\n  \"a\": 1 // one\n}\n"},
      // The braces close up again, as they stood before the member was inserted into them.
      {"remove only member", "{\n  \"a\": 1\n}\n", {{"a"}, "", true}, "{}\n"},
      {"crlf and tabs", "{\r\n\t\"a\": {\r\n\t\t\"x\": 1\r\n\t}\r\n}\r\n", {{"a", "y"}, "[1]"},
       "{\r\n\t\"a\": {\r\n\t\t\"x\": 1,\r\n\t\t\"y\": [\r\n\t\t\t1\r\n\t\t]\r\n\t}\r\n}\r\n"},
      {"object becomes array in one replace", "{\"a\": {\"b\": 1} /* c */}\n", {{"a"}, "[2]"},
       "{\"a\": [\n  2\n] /* c */}\n"},
      {"comment in empty object kept", "{\"a\": { /* none yet */ }}\n", {{"a", "b"}, "1"},
       "{\"a\": { /* none yet */\n  \"b\": 1\n}}\n"},
  };
  for (const Case& c : cases) {
    auto out = EditJSONC(c.before, std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

// What an insertion adds, the removal of the same member takes away, byte for byte.
TEST(JSONCEdit, RemovingWhatWasInsertedGivesTheTextBack) {
  struct Case {
    const char* name;
    const char* before;
    ConfigEdit add, drop;
  } cases[] = {
      {"one-line array", "{\"a\": [\"x\"]}\n", {{"a"}, R"(["x","y"])"}, {{"a"}, R"(["x"])"}},
      {"one-line array with a space before the bracket", "{\"a\": [\"x\" ]}\n", {{"a"}, R"(["x","y"])"},
       {{"a"}, R"(["x"])"}},
      {"one-line object", "{\"a\": 1}\n", {{"b"}, "2"}, {{"b"}, "", true}},
      {"nested one-line object", "{\"m\": {\"s\": {\"o\": 1}}}\n", {{"m", "s", "v"}, "2"}, {{"m", "s", "v"}, "", true}},
      {"multi-line array", "{\"a\": [\n  \"x\"\n]}\n", {{"a"}, R"(["x","y"])"}, {{"a"}, R"(["x"])"}},
      {"multi-line object with a comment", "{\n  \"a\": 1 // one\n}\n", {{"b"}, "2"}, {{"b"}, "", true}},
      {"empty object", "{\"mcp\": {}}\n", {{"mcp", "velmoria"}, R"({"command":"yeld"})"}, {{"mcp", "velmoria"}, "", true}},
      {"empty nested object", "{\n  \"m\": {\n    \"mcp\": {}\n  }\n}\n", {{"m", "mcp", "v"}, "1"}, {{"m", "mcp", "v"}, "", true}},
      {"empty array", "{\"a\": []}\n", {{"a"}, R"(["x"])"}, {{"a"}, "[]"}},
      {"empty root", "{}\n", {{"velmoria"}, "1"}, {{"velmoria"}, "", true}},
      {"empty object on lines of its own", "{\"a\": 1, \"b\": {\n  }}\n", {{"b", "x"}, "1"}, {{"b", "x"}, "", true}},
  };
  for (const Case& c : cases) {
    auto added = EditJSONC(c.before, std::span(&c.add, 1));
    ASSERT_TRUE(added) << c.name << ": " << added.error().Message();
    auto back = EditJSONC(*added, std::span(&c.drop, 1));
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.before) << c.name << "; with the member: " << *added;
  }
}

TEST(JSONCEdit, ArrayEditsTouchOnlyTheElementsThatChanged) {
  const std::string before = "{\"hooks\": [\n  \"a\", // first\n  \"c\" // last\n]}\n";
  auto ops = JSONDiff("", R"({"hooks":["a","c"]})", R"({"hooks":["a","b","c"]})");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(PatchDocument(ops), R"([{"op":"add","path":"/hooks/1","value":"b"}])");
  ConfigEdit add{{"hooks"}, R"(["a","b","c"])"};
  auto out = EditJSONC(before, std::span(&add, 1));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{\"hooks\": [\n  \"a\", // first\n  \"b\",\n  \"c\" // last\n]}\n");
  ConfigEdit drop{{"hooks"}, R"(["c"])"};
  out = EditJSONC(before, std::span(&drop, 1));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{\"hooks\": [\n  \"c\" // last\n]}\n");
  EXPECT_EQ(PatchDocument(JSONDiff("", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1,"c":3}})")),
            R"([{"op":"replace","path":"/a/c","value":3}])");
}

TEST(JSONCRead, RefusesDuplicatesSyntaxAndNonObjects) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"x\": {\"a\": 1, /* c */ \"\\u0061\": 2}}", "duplicate JSONC member \"a\" (left untouched)"},
      {"{\"a\": 1 /* open", "unclosed comment"},
      {"[1, 2]", "not a JSON object"},
      {"{\"a\": 1} trailing", "unexpected data after the JSON object"},
  };
  for (const Case& c : cases) {
    auto plain = JSONCJSON(c.text);
    ASSERT_FALSE(plain) << c.text;
    EXPECT_NE(plain.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << plain.error().Message();
  }
}

}  // namespace
}  // namespace yeld::integrate
