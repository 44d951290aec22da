/*
 * Checks the Linux side: both message forms equal strerror's text, even for a number that is no
 * errno value, and the last code is read from errno.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "errors/syserror.h"

namespace yeld {
namespace {

TEST(SystemErrorPosix, TextIsStrerrorAndTheLastCodeIsErrno) {
  for (int code : {ENOENT, EACCES, ENOTEMPTY, 100000}) {
    EXPECT_EQ(SystemMessage(code), std::strerror(code)) << code;
    EXPECT_EQ(SystemMessageLine(code), std::strerror(code)) << code;
  }
  errno = EXDEV;
  EXPECT_EQ(LastSystemCode(), EXDEV);
}

}  // namespace
}  // namespace yeld
