#include "core/lifecycle/resurrect/restore_parents.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace yeld::lifecycle {

using namespace internal;
namespace {

// The 8.3 alias rule as it was first written, as a regular expression: the plain reading must
// accept exactly what it accepts.
bool byPattern(const std::string& name) {
  static const std::regex pattern(R"(^[^ .\\/:]{1,6}~[0-9]{1,6}(\.[^ .\\/:]{1,3})?$)");
  return std::regex_match(name, pattern);
}

TEST(LegacyShortName, AcceptsExactlyTheAliasForm) {
  const struct {
    std::string name;
    bool alias;
  } cases[] = {
      {"PROGRA~1", true},        {"progra~1", true},       {"A~1.TXT", true},
      {"ABCDEF~123456", true},   {"a~~1", true},           {"~~1", true},
      {"\xE6\x96\x87~1.t", true}, {"ABCDEFG~1", false},    {"A~1234567", false},
      {"A~", false},             {"~1", false},            {"A~1.", false},
      {"A~1.TEXT", false},       {"A~1.T.X", false},       {"A B~1", false},
      {"A~1 .TX", false},        {"A~1a", false},          {"A:~1", false},
      {"A\\~1", false},          {"A/~1", false},          {"", false},
      {"A~1.T~1", true},         {"A.B~1", false},         {"Report.docx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacyShortName(c.name), c.alias) << c.name;
    EXPECT_EQ(byPattern(c.name), c.alias) << c.name << " (pattern)";
  }
  // Every name of up to five bytes over the characters that matter.
  const std::string alphabet = "a~1. :";
  std::vector<std::string> names{""};
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::string> longer;
    for (const auto& n : names) {
      for (char c : alphabet) longer.push_back(n + c);
    }
    for (const auto& n : longer) EXPECT_EQ(legacyShortName(n), byPattern(n)) << n;
    names = std::move(longer);
  }
}

}  // namespace
}  // namespace yeld::lifecycle
