/*
 * Runs small YAML texts through YAMLJSON, EditYAML and EditYAMLMeaning and checks the exact bytes
 * that come out, the JSON they mean and the messages of refusals. Most tests walk a table of
 * cases, each handed to a fresh call, so no case sees another's edit. kAssistant is shared by the
 * first three tests: its text, the JSON spelled out in the reading test and the fragments passed
 * to replaced must change together. Comparisons made through meaning work on parsed JSON and so
 * ignore the order of members and the spelling of scalars.
 */
#include "integrate/yaml/yaml.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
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

// Swaps only the first occurrence. A fragment that is not found fails the running test and leaves
// the text as it was; the check before the replacement matters because std::string::replace throws
// when given npos as its position.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The failure is recorded without stopping, since a fatal gtest assertion cannot stand in a
// function that returns a value. An unreadable text then gives JSON null, which equals no mapping,
// so the caller's comparison fails too.
nlohmann::json meaning(std::string_view yaml) {
  auto json = YAMLJSON(yaml);
  EXPECT_TRUE(json) << (json ? "" : json.error().Message());
  return nlohmann::json::parse(json ? *json : "null");
}

TEST(YAMLRead, GivesThePlainMeaning) {
  // The merge key appears only as its result: the first model gains temperature and maxTokens from
  // defaults, and no << member remains. 1.0.0 is no number and so reads as a string, while 0.2
  // reads as a number. The block scalar ends in exactly one line feed.
  nlohmann::json want = nlohmann::json::parse(R"({
    "name": "my-assistant", "version": "1.0.0",
    "defaults": {"temperature": 0.2, "maxTokens": 4096},
    "models": [{"name": "fast", "provider": "openai", "temperature": 0.2, "maxTokens": 4096},
               {"name": "careful", "provider": "anthropic"}],
    "extensions": {"docs": {"cmd": "docs-server", "args": ["--port", "8080"]}},
    "prompt": "Be brief.\nCite sources.\n"})");
  EXPECT_EQ(meaning(kAssistant), want);
}

// Checks each edit twice: against the exact text, which shows that comments, quoting and the
// anchor elsewhere survive, and against the original meaning with the same change made in JSON,
// which would expose an expected text that is itself wrong.
TEST(YAMLEdit, RealWorldFileKeepsEveryByteOutsideTheEditedMember) {
  struct Case {
    const char* name;
    ConfigEdit edit;
    std::string want;
    const char* pointer;
    // The JSON expected at the pointer after the edit, or nullptr where the edit removes the
    // member.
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
    // Copied afresh for each case, so that one case's change does not reach the next.
    nlohmann::json want = before;
    nlohmann::json::json_pointer ptr(c.pointer);
    if (c.value) {
      // operator[] creates a member that is missing, as for /extensions/velmoria, so adding and
      // changing share this line.
      want[ptr] = nlohmann::json::parse(c.value);
    } else {
      // For /version the parent pointer is the root and the last part is version, so this erases
      // that key from the root object.
      want[ptr.parent_pointer()].erase(ptr.back());
    }
    EXPECT_EQ(meaning(*out), want) << c.name;
  }
}

// Both edits run into something shared. defaults carries the anchor that the first model merges,
// so a new temperature there would change that model as well; the new models list reaches into an
// item that takes part of its members through <<.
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

// The files are small enough to spell out whole, so every byte counts. Added lines take the file's
// own line ending: after CRLF input, c: and its two items end in CRLF too. A last line without a
// break gets one before b: 2 follows it. x y goes in plain, while a,b is quoted even as a block
// value, where a comma would end nothing.
TEST(YAMLEdit, LayoutOfSmallFiles) {
  struct Case {
    const char* name;
    const char* before;
    // A list is asked for as a whole, yet items that stay must not be rewritten: x keeps its
    // comment when y is put between x and z.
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
      // A folder name may hold what ends a plain scalar inside a flow collection.
      {"string with flow indicators into a flow mapping", "{a: 1}\n", {{"b"}, R"("/o, x]{y}/yeld")"},
       "{a: 1, b: \"/o, x]{y}/yeld\"}\n"},
      {"string with flow indicators into a flow sequence", "l: [x]\n", {{"l"}, R"(["x","a,b"])"},
       "l: [x, \"a,b\"]\n"},
      {"string with flow indicators as a block value", "a: 1\n", {{"b"}, R"("a,b")"}, "a: 1\nb: \"a,b\"\n"},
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

// Entries of one flow collection removed together, the last among them: each takes only its
// own comma, so the brackets survive.
TEST(YAMLEdit, FlowEntriesRemovedTogetherKeepTheCollectionWhole) {
  struct Case {
    const char* name;
    const char* before;
    // One edit can remove several entries as well: l: [x, y, z] set to a list of x alone drops two
    // neighbours.
    std::vector<ConfigEdit> edits;
    const char* after;
  } cases[] = {
      {"both members of a flow root", "{plugins: {enabled: [velmoria]}, mcp_servers: {velmoria: {args: [mcp]}}}\n",
       {{{"plugins"}, "", true}, {{"mcp_servers"}, "", true}}, "{}\n"},
      {"the last two of three members", "{a: 1, b: 2, c: 3}\n", {{{"b"}, "", true}, {{"c"}, "", true}}, "{a: 1}\n"},
      {"the middle and the last member", "{a: 1, b: 2, c: 3}\n", {{{"a"}, "", true}, {{"c"}, "", true}},
       "{b: 2}\n"},
      {"the last two items of a sequence", "l: [x, y, z]\n", {{{"l"}, R"(["x"])"}}, "l: [x]\n"},
      {"every item of a sequence", "l: [x, y]\n", {{{"l"}, "[]"}}, "l: []\n"},
      {"the last two members of a nested flow mapping", "m: {a: 1, b: 2, c: 3}\n", {{{"m"}, R"({"a":1})"}},
       "m: {a: 1}\n"},
  };
  for (const Case& c : cases) {
    // The edits go in together; made one call at a time, no two removals would compete for the
    // same comma.
    auto out = EditYAML(c.before, c.edits);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

TEST(YAMLEdit, NewMembersOfANestedMappingAndOfItsParentAtOnePlaceStayInTheirMappings) {
  // Both new members belong right after the stop line, at the end of the text. write has to come
  // first: below mcp: true its indented line would no longer be part of hooks.
  const ConfigEdit edits[] = {{{"hooks", "write"}, R"("cmd")"}, {{"mcp"}, "true"}};
  auto out = EditYAML("hooks:\n  stop: yes  # the user's\n", edits);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hooks:\n  stop: yes  # the user's\n  write: cmd\nmcp: true\n");
}

TEST(YAMLEdit, TheEditedTextIsReadAgainAsAWholeReadingWouldReadIt) {
  // Each case's edited text is read again whole here and compared with the file's meaning with
  // the edit made, so a check that reads only part of the edited text cannot pass a wrong edit.
  const struct {
    const char* name;
    std::string before;
    ConfigEdit edit;
  } cases[] = {
      {"members left alone", "# top\na: 1\nb:\n  c: [1, 2]  # x\nd: |\n  text\n", {{"b", "e"}, "true"}},
      {"anchors elsewhere", "base: &b {x: 1}\nuse: *b\nother: 2\n", {{"other"}, "3"}},
      {"a removed member", "a: 1\nb: 2\nc: 3\n", {{"b"}, "", true}},
      {"the first member removed", "a: 1\nb: 2\n", {{"a"}, "", true}},
      {"the only member removed", "# c\na: 1\n", {{"a"}, "", true}},
      {"flow root", "{a: 1, b: 2}\n", {{"c"}, "[1]"}},
      {"indented root", "  a: 1\n  b:\n    c: 2\n", {{"b", "d"}, "3"}},
      {"a block scalar before the edited member", "s: |\n  text\nm:\n  k: 1\nz: 0\n", {{"m"}, "", true}},
      // A scalar that keeps its trailing blank lines keeps them when a member follows it.
      {"kept blank lines", "a: |+\n  kept\n\n", {{"z"}, "1"}},
      {"kept blank lines, nested", "m:\n  a: |+\n    kept\n\n\nz: 0\n", {{"m", "b"}, "2"}},
      {"a member edited to mean what it meant", "a: 1.0\nb: 2\n", {{"a"}, "1.0"}},
  };
  for (const auto& c : cases) {
    auto out = EditYAMLMeaning(c.before, std::span(&c.edit, 1));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    // Checked before same, which starts out as true and so could not by itself reveal an edited
    // text that fails to read.
    ASSERT_FALSE(out->meaning) << c.name << ": " << out->meaning.Message();
    EXPECT_TRUE(out->same) << c.name << ": " << out->text;
    auto whole = YAMLJSON(out->text);
    ASSERT_TRUE(whole) << c.name << ": " << out->text;
    auto want = ParseObject(*YAMLJSON(c.before));
    ASSERT_TRUE(want);
    // The same edit made on the parsed JSON gives the meaning to expect. An Error is true when it
    // holds a failure, hence ASSERT_FALSE.
    ASSERT_FALSE(EditObject(*want, c.edit.Path, c.edit));
    EXPECT_TRUE(SameJSON(*whole, want->MarshalJSON())) << c.name << ": " << out->text << " reads " << *whole;
    // An edit reported as no change, such as 1.0 set to 1.0, must also return the text byte for
    // byte, and a reported change must show in the text.
    EXPECT_EQ(out->changed, out->text != c.before) << c.name;
  }
}

TEST(YAMLEdit, AnEditThatWouldChangeAnotherMembersMeaningIsCaught) {
  // Removing the member between a block scalar and a comment indented as its text would make the
  // comment part of the scalar, whether it keeps its blank lines or not, and whatever else the
  // same plan edits after it.
  const struct {
    const char* before;
    std::vector<ConfigEdit> edits;
  } cases[] = {
      {"s: |+\n  text\nm: 1\n  # deep\nz: 0\n", {{{"m"}, "", true}}},
      {"s: |\n  text\nm: 1\n      # deep\nz: 0\n", {{{"m"}, "", true}}},
      {"s: |\n  text\nm: 1\n      # deep\nn: 2\nz: 0\n", {{{"m"}, "", true}, {{"n"}, "3"}}},
  };
  for (const auto& c : cases) {
    auto out = EditYAMLMeaning(c.before, c.edits);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->changed);
    // Either outcome counts as caught: the text no longer reads, or it reads as something else. In
    // the first case, with m: 1 gone and the comment left in place, "# deep" stands at the same
    // two spaces as "text", and s would become "text\n# deep\n".
    EXPECT_TRUE(out->meaning || !out->same) << c.before << " became " << out->text;
  }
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
    // Looks for the message as a part of the whole, so the reader may add words around it, such as
    // a position.
    EXPECT_NE(json.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << json.error().Message();
  }
}

// Guards two separate limits: the depth of nesting, which a recursive reader pays for in stack,
// and the size that aliases expand to, which costs memory although the file is tiny and shallow.
TEST(YAMLRead, ANestingOrExpansionFarBeyondAnyConfigurationFailsInsteadOfExhaustingStackOrMemory) {
  const auto repeated = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each repeat opens one more level, in a flow sequence, a flow mapping and a block sequence in
  // turn, so each form has to be bounded.
  const size_t deep = 1000000;
  for (const std::string& text : {
           "a: " + repeated("[", deep) + repeated("]", deep) + "\n",
           "a: " + repeated("{b: ", deep) + "1" + repeated("}", deep) + "\n",
           "a:\n  " + repeated("- ", deep) + "x\n",
       }) {
    auto json = YAMLJSON(text);
    // Only the start of the text is printed on failure, as the whole runs to millions of
    // characters.
    ASSERT_FALSE(json) << text.substr(0, 40);
    EXPECT_NE(json.error().Message().find("nested too deeply"), std::string::npos) << json.error().Message();
  }
  // The depth limit must leave room for ordinary nesting: a hundred levels still read, and the
  // compact dump gives back the same brackets.
  EXPECT_EQ(meaning("a: " + repeated("[", 100) + repeated("]", 100) + "\n")["a"].dump(),
            repeated("[", 100) + repeated("]", 100));

  // Aliases of lists of aliases: a few hundred bytes that would mean many gigabytes.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each list names the one before it ten times. a0 holds 10 strings, a1 100, and a11 would hold
  // 10 to the 12th, while the nesting stays about a dozen levels deep and so does not trip the
  // depth limit first.
  for (int i = 1; i < 12; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  auto json = YAMLJSON(laughs);
  ASSERT_FALSE(json);
  // The exact message pins the limit itself, 16 times 1024 times 1024 bytes.
  EXPECT_EQ(json.error().Message(), "YAML aliases expand to more than 16777216 bytes");
}

}  // namespace
}  // namespace yeld::integrate
