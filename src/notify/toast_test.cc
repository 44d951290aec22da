#include "notify/toast.h"

#include <gtest/gtest.h>

namespace yeld::notify {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ToastXML, DocumentIsTheGenericTemplateWithEscapedTexts) {
  struct Case {
    std::string title, body, want_title, want_body;
  } cases[] = {
      {"A & B", "<x> \"q\" 'a'", "A &amp; B", "&lt;x&gt; &#34;q&#34; &#39;a&#39;"},
      {"t", "one\ntwo\r\tend", "t", "one&#xA;two&#xD;&#x9;end"},
      // A byte that is not UTF-8 and a character XML forbids each become U+FFFD.
      {"bad \xff name", "ctl \x01 x", "bad \uFFFD name", "ctl \uFFFD x"},
      {"日本", "", "日本", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToastXML(c.title, c.body),
              "<toast duration=\"short\"><visual><binding template=\"ToastGeneric\"><text>" + c.want_title +
                  "</text><text>" + c.want_body + "</text></binding></visual><audio silent=\"true\"/></toast>")
        << c.title;
  }
}

TEST(ToastText, CutsAt400CodePoints) {
  EXPECT_EQ(ToastText(repeat("a", 400)), repeat("a", 400));
  EXPECT_EQ(ToastText(repeat("a", 500)), repeat("a", 400) + "\u2026");
  // Code points, not bytes: 401 three-byte characters keep 400 of them.
  EXPECT_EQ(ToastText(repeat("墓", 401)), repeat("墓", 400) + "\u2026");
  // The escape comes after the cut, so an ampersand at the end is whole.
  EXPECT_EQ(ToastXML("", repeat("a", 399) + "&&").find(repeat("a", 399) + "&amp;\u2026</text>") != std::string::npos,
            true);
}

}  // namespace
}  // namespace yeld::notify
