/*
 * Checks the JSON layer through its public functions: parsing into an ordered object, comparison
 * by meaning, member edits, duplicate search and the wording of manual steps. Most tests walk a
 * table of literal inputs and parse a new object for each row, so rows share no state. Expected
 * results are compared as exact text, because raw values must come through with their spelling and
 * inner spacing intact.
 */
#include "integrate/json/json.h"

#include <gtest/gtest.h>

namespace yeld::integrate {
namespace {

TEST(JSONObject, KeepsRawValuesOrderAndTheFirstPlaceOfARepeatedName) {
  // The second "b" replaces the value of the first but not its place, so b still comes before a;
  // the two spaces inside [1,  2] survive because the value is kept raw.
  auto obj = ParseObject("\xEF\xBB\xBF{ \"b\" : 1.0e0 , \"a\": \"\\u00e9\", \"b\": [1,  2] }");
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_EQ(obj->MarshalJSON(), R"({"b":[1,  2],"a":"\u00e9"})");
  obj->set("c", "{}");
  obj->remove("b");
  EXPECT_EQ(obj->pretty(), "{\n  \"a\": \"\\u00e9\",\n  \"c\": {}\n}\n");
}

// In {"a": 01} the number ends after the 0, since a leading zero stands alone; the 1 is then found
// where a comma or brace must be, hence that message and not "invalid number".
TEST(JSONObject, RefusesWhatIsNotOneObject) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1]", "not a JSON object"},
      {"{} {}", "unexpected data after the JSON object"},
      {"{\"a\": 01}", "expected ',' or '}'"},
      {"{\"a\": -}", "invalid number"},
      {"{\"a\": \"\xff\"}", "not valid UTF-8"},
      {"{\"a\": 1,}", "expected a member name"},
      {"{\"a\" 1}", "expected ':'"},
  };
  for (const Case& c : cases) {
    auto obj = ParseObject(c.text);
    ASSERT_FALSE(obj) << c.text;
    // Only a part of the message is matched, so the scanner may add details around it.
    EXPECT_NE(obj.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << obj.error().Message();
  }
  auto empty = ParseObject(" \n\t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Text that is not valid JSON equals nothing, not even itself: "nope" against "nope" is false.
TEST(JSONSame, ComparesMeaningNotLayoutButKeepsNumberSpelling) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})", "{ \"b\" : [ true , null ], \"a\" : 1 }", true},
      {R"({"a":"\u0041"})", R"({"a":"A"})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"1", "1.0", false},
      {"[1,2]", "[2,1]", false},
      {"{}", "{} x", false},
      {"nope", "nope", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameJSON(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(JSONEdit, MemberEditsFollowTheirRules) {
  struct Case {
    const char* name;
    const char* before;
    // Filled in field order: Path, Value, Remove, CheckExpected, Expected. A trailing true,
    // std::nullopt therefore demands that the member be absent beforehand.
    ConfigEdit edit;
    const char* after;  // nullptr: the edit fails with `error`
    const char* error;
  } cases[] = {
      {"set new nested", R"({"x":1})", {{"a", "b"}, "2"}, R"({"x":1,"a":{"b":2}})", ""},
      {"set keeps place", R"({"a":1,"b":2})", {{"a"}, " [3] "}, R"({"a":[3],"b":2})", ""},
      {"remove absent parent", R"({"x":1})", {{"a", "b"}, "", true}, R"({"x":1})", ""},
      {"remove last leaves empty", R"({"a":{"b":1}})", {{"a", "b"}, "", true}, R"({"a":{}})", ""},
      {"through a string", R"({"a":"s"})", {{"a", "b"}, "1"}, nullptr,
       "a is not an object: not a JSON object"},
      {"bad value", "{}", {{"a"}, "{oops"}, nullptr, "a: replacement is not valid JSON"},
      {"empty path", "{}", {{}, "1"}, nullptr, "configuration edit needs a member path"},
      {"expected absent holds", "{}", {{"a"}, "1", false, true, std::nullopt}, R"({"a":1})", ""},
      {"expected absent fails", R"({"a":0})", {{"a"}, "1", false, true, std::nullopt}, nullptr,
       "a changed from the expected configuration"},
      {"expected order-free", R"({"a":{"x":1,"y":2}})",
       {{"a"}, "3", false, true, std::string(R"({"y":2,"x":1})")}, R"({"a":3})", ""},
      {"expected spelling counts", R"({"a":1})", {{"a"}, "3", false, true, std::string("1.0")},
       nullptr, "a changed from the expected configuration"},
  };
  for (const Case& c : cases) {
    auto obj = ParseObject(c.before);
    ASSERT_TRUE(obj) << c.name;
    Error err = EditObject(*obj, c.edit.Path, c.edit);
    if (c.after) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(obj->MarshalJSON(), c.after) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
      // A failed edit must leave the object as parsed. MarshalJSON keeps spaces inside values
      // while Standardize drops them, so the before text of a failing row has to be compact within
      // its values.
      EXPECT_EQ(obj->MarshalJSON(), *Standardize(c.before, {})) << c.name << " changed";
    }
  }
}

TEST(JSONDuplicates, FindsARepeatedNameAtAnyDepthByItsDecodedText) {
  auto dup = FirstDuplicateMember(R"({"a":{"k":1,"\u006b":2},"b":[{"z":1},{"z":2}]})", {});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->value_or(""), "k");
  auto none = FirstDuplicateMember(R"({"a":[{"z":1},{"z":2}],"z":3})", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(JSONManual, DescribesEachEdit) {
  std::vector<ConfigEdit> edits = {{{"mcpServers", "velmoria"}, R"({"command":"y"})"},
                                   {{"hooks"}, "", true}};
  EXPECT_EQ(ManualConfigEdits(edits),
            R"(set member ["mcpServers","velmoria"] to {"command":"y"} only if absent or owned )"
            R"(by Velmoria; remove member ["hooks"] only after verifying Velmoria ownership)");
}

}  // namespace
}  // namespace yeld::integrate
