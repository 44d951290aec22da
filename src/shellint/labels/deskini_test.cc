/*
 * Checks the text layer as a chain and then function by function. Fresh builds the receipt of a
 * folder that has no block yet, and RoundTrip takes a file through decode, merge, decode, unmerge
 * and clean, so its result should equal the bytes it began with. The remaining tests call the
 * functions directly for new files, user entries, edited blocks, refused encodings, the size limit
 * and label texts.
 */
#include "shellint/labels/deskini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace yeld::shellint::labels::ini {
namespace {

using ::testing::HasSubstr;

// A missing original means there was no file, while an empty string means a file that existed and
// was empty. The existed flag follows from that difference, and clean depends on it to choose
// between removing and restoring.
Receipt Fresh(std::optional<std::string> original) {
  Receipt r;
  r.directory = {"C:\\", 42, "000000000000000000000000000000aa"};
  r.existed = original.has_value();
  r.original = std::move(original);
  r.dirAttrs = 0x10;
  return r;
}

// The file labelled, then decoded and the labels taken out again, as the next run does.
std::string RoundTrip(const std::string& original, const std::map<std::string, std::string>& labels,
                      std::string* labelled = nullptr) {
  auto text = decode(original);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  // merge gets the decoded text, but the receipt gets the raw bytes. The byte-order mark and the
  // encoding survive only there, as decode drops the one and merge writes UTF-16 LE.
  auto merged = merge(*text, labels, Fresh(original));
  EXPECT_TRUE(merged.has_value()) << merged.error().Message();
  if (labelled) *labelled = merged->bytes;
  auto again = decode(merged->bytes);
  EXPECT_TRUE(again.has_value());
  auto out = unmerge(*again);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->receipt.has_value());
  // The receipt used here is the one read back out of the labelled text, not the one passed to
  // merge, so its encoding into the marker line is tested too.
  auto cleaned = clean(out->text, *out->receipt);
  EXPECT_TRUE(cleaned.has_value());
  EXPECT_FALSE(cleaned->remove);
  return cleaned->bytes;
}

TEST(DesktopIniTest, LabelledFilesComeBackByteForByteInBothEncodings) {
  const std::string utf8 = "\xEF\xBB\xBF[.ShellClassInfo]\r\nIconResource=x.ico,0\r\n[LocalizedFileNames]\r\nmine.txt=Mine\r\n";
  const std::string utf16 = encode("[LocalizedFileNames]\r\n; a comment\r\n[Other]\r\nk=v\r\n");
  const std::string bare = "[.ShellClassInfo]\nIconResource=x";  // LF only, no final line end, no section
  for (const std::string& original : {utf8, utf16, bare}) {
    std::string labelled;
    // The labels are listed b before a on purpose; the expected text below has them sorted.
    EXPECT_EQ(RoundTrip(original, {{"b.txt", "b (03-15 burial)"}, {"a.txt", "a (03-16 burial)"}}, &labelled), original);
    auto text = decode(labelled);
    ASSERT_TRUE(text.has_value());
    // Entries in byte order, right after the header.
    EXPECT_THAT(*text, HasSubstr("\r\na.txt=a (03-16 burial)\r\nb.txt=b (03-15 burial)\r\n; velmoria-labels:end\r\n"));
  }
  // The user's entries keep their places below the block.
  std::string labelled;
  RoundTrip(utf8, {{"a.txt", "A"}}, &labelled);
  const std::string text = *decode(labelled);
  EXPECT_LT(text.find("[LocalizedFileNames]\r\n; velmoria-labels:v1:"), text.find("a.txt=A\r\n"));
  EXPECT_LT(text.find("; velmoria-labels:end\r\n"), text.find("mine.txt=Mine"));
  // Without a line end after the last header line, one is put in front of the added header.
  std::string bareLabelled;
  RoundTrip(bare, {{"a.txt", "A"}}, &bareLabelled);
  EXPECT_THAT(*decode(bareLabelled), HasSubstr("IconResource=x\r\n[LocalizedFileNames]\r\n; velmoria-labels:v1:"));
}

TEST(DesktopIniTest, ANewFileHoldsOnlyTheBlockAndGoesWithIt) {
  // Empty text with a receipt that has no original is how a folder without desktop.ini reaches
  // merge.
  auto merged = merge("", {{"report.pdf", "report (03-15 burial)"}}, Fresh(std::nullopt));
  ASSERT_TRUE(merged.has_value());
  const std::string text = *decode(merged->bytes);
  EXPECT_TRUE(merged->bytes.starts_with("\xFF\xFE"));
  EXPECT_TRUE(text.starts_with("[LocalizedFileNames]\r\n; velmoria-labels:v1:"));
  EXPECT_TRUE(text.ends_with("\r\nreport.pdf=report (03-15 burial)\r\n; velmoria-labels:end\r\n"));
  // The header was added by merge, so it is recorded as prefix. That lets unmerge take it out with
  // the block and return empty text below.
  EXPECT_EQ(merged->receipt.prefix, "[LocalizedFileNames]\r\n");
  auto out = unmerge(text);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "");
  EXPECT_FALSE(out->receipt->existed);
  EXPECT_FALSE(out->receipt->original.has_value());
  // With no labels merge gives clean's result, and text that is still empty for a file that never
  // existed sets remove.
  auto cleaned = merge(out->text, {}, *out->receipt);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->remove);
  // The user wrote an entry under the system's header meanwhile: the header stays.
  std::string edited = std::string(text).append("own.txt=Own\r\n");
  auto kept = unmerge(edited);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, "[LocalizedFileNames]\r\nown.txt=Own\r\n");
}

TEST(DesktopIniTest, TheUsersOwnNamesWinAndEditedBlocksAreRefused) {
  // User keys are compared lower-cased, so REPORT.PDF keeps report.pdf out of the block while a
  // still gets its label.
  auto merged = merge("[LocalizedFileNames]\r\nREPORT.PDF=Mine\r\n", {{"report.pdf", "x"}, {"a", "y"}}, Fresh(""));
  ASSERT_TRUE(merged.has_value());
  const std::string text = *decode(merged->bytes);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("report.pdf=x")));
  EXPECT_THAT(text, HasSubstr("a=y\r\n"));

  const size_t end = text.find("; velmoria-labels:end");
  const size_t marker = text.find("; velmoria-labels:v1:");
  // The added 2 takes in the CR LF, so the first case appends a complete second marker line.
  const std::string markerLine = text.substr(marker, text.find("\r\n", marker) + 2 - marker);
  // In order: a second marker after the block, a changed entry, a missing end line, a marker that
  // no longer follows its header, and a receipt that is not complete.
  const struct {
    std::string text, err;
  } cases[] = {
      {std::string(text).append(markerLine), "owned Explorer labels changed; leaving desktop.ini untouched"},
      {std::string(text).replace(text.find("a=y"), 3, "a=z"), "owned Explorer labels changed; leaving desktop.ini untouched"},
      {text.substr(0, end), "owned Explorer labels changed; leaving desktop.ini untouched"},
      {std::string("x").append(text.substr(marker)), "misplaced label receipt"},
      {"[LocalizedFileNames]\n; velmoria-labels:v1:e30=\na=y\n", "incomplete label receipt"},
  };
  for (const auto& c : cases) {
    auto out = unmerge(c.text);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

TEST(DesktopIniTest, EncodingsThatAreNotTheTwoAreRefused) {
  // The literals are split before "a" because it is a hex digit and would be read as part of the
  // escape. Strings holding NUL bytes carry an explicit length, since conversion from a plain
  // literal stops at the first NUL.
  const struct {
    std::string bytes, err;
  } cases[] = {
      {"\xFF\xFE" "a", "odd UTF-16 desktop.ini length"},
      {std::string("\xFF\xFE\x00\xD8" "a\x00", 6), "invalid UTF-16 desktop.ini"},
      {std::string("\xFF\xFE" "a\x00\x00\x00", 6), "invalid UTF-16 desktop.ini"},
      {"[LocalizedFileNames]\r\ncaf\xE9=x\r\n", "desktop.ini needs UTF-8 or BOM-marked UTF-16 LE; encoding not guessed"},
      {std::string("a\0b", 3), "desktop.ini needs UTF-8 or BOM-marked UTF-16 LE; encoding not guessed"},
  };
  for (const auto& c : cases) {
    auto out = decode(c.bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.err);
  }
  const std::string pair = encode("\xF0\x9F\x93\x81 x");  // a character outside the BMP
  // Two bytes of mark, then four UTF-16 units: a surrogate pair, the space and the x, ten bytes in
  // all.
  EXPECT_EQ(pair.size(), 2u + 2 * 4);
  EXPECT_EQ(*decode(pair), "\xF0\x9F\x93\x81 x");
}

TEST(DesktopIniTest, AtMostOneMebibyteIsWritten) {
  // The receipt has no original, so padding lengthens the text alone and each x costs exactly two
  // bytes of UTF-16.
  const auto sized = [](size_t pad) {
    return merge("[LocalizedFileNames]\r\n;" + std::string(pad, 'x') + "\r\n", {{"a", "b"}}, Fresh(std::nullopt));
  };
  auto probe = sized(0);
  ASSERT_TRUE(probe.has_value());
  // The unpadded size gives the room left: with a probe of 576 bytes, 524000 characters would fill
  // the limit. Exactly kMaxBytes is accepted, and one more character is refused.
  const size_t pad = (kMaxBytes - probe->bytes.size()) / 2;
  auto exact = sized(pad);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->bytes.size(), kMaxBytes);
  auto over = sized(pad + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "labelled desktop.ini exceeds 1 MiB");
}

TEST(DesktopIniTest, LabelTextsAndNames) {
  Civil day;
  day.month = 3;
  day.day = 5;
  const struct {
    std::string lang, name;
    bool folder;
    std::string want;
  } cases[] = {
      {"en", "report.pdf", false, "report (03-05 burial)"},
      {"en", "archive.tar.gz", false, "archive.tar (03-05 burial)"},
      {"en", ".env", false, ".env (03-05 burial)"},
      {"en", "v1.2", true, "v1.2 (03-05 burial)"},
      {"ja", "a.txt", false, "a（03-05 埋葬）"},
      {"zh-CN", "a.txt", false, "a（03-05 下葬）"},
  };
  for (const auto& c : cases) EXPECT_EQ(labelText(c.lang, c.name, c.folder, day), c.want) << c.name;
  // A name must survive as the key of a name=label line: "[x]" would look like a section header,
  // and "a=b" would be cut at its own equals sign.
  for (const std::string bad : {"[x]", " lead", "trail ", "a=b", "a;b", "q\"", "", "a/b"}) {
    Error err = checkLabelName(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_THAT(err.Message(), HasSubstr("unrepresentable Explorer label name \""));
  }
  // Inner spaces and characters outside ASCII are allowed.
  EXPECT_FALSE(checkLabelName("报告 final.pdf"));
}

}  // namespace
}  // namespace yeld::shellint::labels::ini
