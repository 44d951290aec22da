/*
 * Checks the embedded page through Find and ContentType: the document carries its content security
 * policy and title, its scripts are found, and paths that name no file give null.
 */
#include "webui/webui.h"

#include <string>

#include <gtest/gtest.h>

namespace yeld::webui {
namespace {

TEST(WebUI, ServesTheDocumentWithItsPolicyAndOnlyItsOwnFiles) {
  const File* doc = Find("/");
  ASSERT_NE(doc, nullptr);
  // Comparing pointers shows that both addresses give the same table entry, not just equal text.
  EXPECT_EQ(doc, Find("/index.html"));
  const std::string html(doc->data);
  EXPECT_NE(html.find("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                      "img-src 'self' data:; font-src 'self'; connect-src 'self'; "
                      "object-src 'none'; base-uri 'none'; form-action 'none'"),
            std::string::npos);
  EXPECT_NE(html.find("<title>石冢匣子</title>"), std::string::npos);
  EXPECT_NE(Find("/main.js"), nullptr);
  EXPECT_NE(Find("looks/calendar.js"), nullptr);
  // The "..", the query and the bare folder need no special handling in Find, as none of them
  // equals a file's path. "//" strips to the empty path and so gives the document.
  for (const char* bad : {"/../index.html", "/index.html?x=1", "/nothing.js", "/looks", "//"}) {
    if (std::string(bad) == "//") {
      EXPECT_EQ(Find(bad), doc);  // leading slashes only
      continue;
    }
    EXPECT_EQ(Find(bad), nullptr) << bad;
  }
}

TEST(WebUI, NamesEachKindOfFile) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"index.html", "text/html; charset=utf-8"},
                        Case{"looks/calendar.js", "text/javascript; charset=utf-8"},
                        Case{"main.css", "text/css; charset=utf-8"},
                        Case{"icon.png", "image/png"}, Case{"fonts/manrope-400.woff", "font/woff"},
                        Case{"fonts/manrope-LICENSE.txt", "text/plain; charset=utf-8"},
                        Case{"odd", "application/octet-stream"}}) {
    EXPECT_EQ(ContentType(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace yeld::webui
