#include <gtest/gtest.h>

#include "core/ledger/records.h"

namespace yeld::ledger {
namespace {

// Linux names are case-sensitive: the key keeps the letter case and only cleans.
TEST(LedgerProjectKey, LinuxFormIsCleanedOnly) {
  EXPECT_EQ(ProjectKey("/Work/./x/../Proj/"), "/Work/Proj");
  EXPECT_EQ(ProjectKey("/work//proj"), "/work/proj");
  EXPECT_NE(ProjectKey("/Work/Proj"), ProjectKey("/work/proj"));
}

}  // namespace
}  // namespace yeld::ledger
