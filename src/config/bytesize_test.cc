/*
 * Checks ParseByteSize and NormalizeByteSize side by side, with one table of accepted texts and
 * one of refused ones. An accepted row fixes the byte count, on which both functions must agree,
 * and the stored spelling. A refused row must give the same message from both functions.
 */
#include "config/bytesize.h"

#include <gtest/gtest.h>

namespace yeld::config {
namespace {

// A fraction of a byte is dropped: 1.0001KB is 1024.1024 bytes and gives 1024. 8191PiB is the
// largest whole number of PiB that fits, since 8192 × 2^50 is 2^63, one more than int64 can hold.
TEST(ByteSize, ParsesAndNormalises) {
  struct Case {
    std::string in;
    int64_t bytes;
    std::string normalised;
  } cases[] = {
      {"500MB", 524288000, "500MB"},
      {"1024M", 1073741824, "1024MB"},
      {"10GiB", 10737418240, "10GiB"},
      {"5gb", 5368709120, "5GB"},
      {"100", 100, "100"},
      {"1 kb", 1024, "1KB"},
      {"1.5KB", 1536, "1.5KB"},
      {"1.0001KB", 1024, "1.0001KB"},
      {" \t01.50 mb\n", 1572864, "01.50MB"},
      {"8191PiB", 9222246136947933184, "8191PiB"},
      {"3b", 3, "3B"},
      {"2TiB", 2199023255552, "2TiB"},
      {"1.99999999999999999999999b", 1, "1.99999999999999999999999B"},
      {"0", 0, ""},
      {"0.0MB", 0, ""},
      {"00", 0, ""},
      {"  ", 0, ""},
      {"", 0, ""},
      {"UNLIMITED", 0, ""},
      {"\u3000unlimited\u00a0", 0, ""},
  };
  for (const auto& c : cases) {
    auto size = ParseByteSize(c.in);
    ASSERT_TRUE(size.has_value()) << c.in << ": " << size.error().Message();
    EXPECT_EQ(*size, c.bytes) << c.in;
    auto norm = NormalizeByteSize(c.in);
    ASSERT_TRUE(norm.has_value()) << c.in;
    EXPECT_EQ(norm->text, c.normalised) << c.in;
    EXPECT_EQ(norm->bytes, c.bytes) << c.in;
  }
}

// Surrounding blanks stay in the "smaller than 1 byte" message but are gone from the "invalid byte
// size" one, as the rows " 0.0001KB " and " +1GB" show.
TEST(ByteSize, RefusesWithTheExactMessage) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"8192PiB", "byte size \"8192PiB\" overflows int64"},
      {"99999999999999999999", "byte size \"99999999999999999999\" overflows int64"},
      {"0.5", "byte size \"0.5\" is smaller than 1 byte"},
      {" 0.0001KB ", "byte size \" 0.0001KB \" is smaller than 1 byte"},
      {"-1GB", "must not be negative: \"-1GB\""},
      {" +1GB", "invalid byte size \"+1GB\""},
      {".5GB", "invalid byte size \".5GB\""},
      {"1.GB", "invalid byte size \"1.GB\""},
      {"GB", "invalid byte size \"GB\""},
      {".", "invalid byte size \".\""},
      {"1.5.5GB", "unknown byte size unit \".5GB\""},
      {"1 G B", "unknown byte size unit \"G B\""},
      {"2 bytes", "unknown byte size unit \"bytes\""},
      {"1e3", "unknown byte size unit \"e3\""},
  };
  for (const auto& c : cases) {
    auto size = ParseByteSize(c.in);
    ASSERT_FALSE(size.has_value()) << c.in;
    EXPECT_EQ(size.error().Message(), c.message);
    auto norm = NormalizeByteSize(c.in);
    ASSERT_FALSE(norm.has_value()) << c.in;
    EXPECT_EQ(norm.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace yeld::config
