/*
 * Checks the parts of the registry code that need no registry: the form of lock file names, which
 * test roots are accepted, and the order of steps in DoWith and ProbeWith. For those two a FakeKtm
 * supplies the transaction calls, writes down their order and fails where a case says so. The
 * expected call lists are the contract: a transaction that was created is rolled back and closed,
 * and a failed create ends the run.
 */
#include "shellint/regtxn/regtxn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/quote.h"

namespace yeld::regtxn {
namespace {

using ::testing::ElementsAre;

TEST(RegtxnNames, LockFileNamesAreTheDigestOfTheName) {
  const std::string a = LockName("contextmenu:SOFTWARE\\CLASSES");
  EXPECT_EQ(a, LockName("contextmenu:SOFTWARE\\CLASSES"));
  // Case counts towards the digest, so callers that mean the same tree must spell its name alike
  // or they get different locks.
  EXPECT_NE(a, LockName("contextmenu:Software\\Classes"));
  EXPECT_TRUE(IsLockName(a));
  // The accepted form is 64 lowercase hex digits and .lock; the other cases break one part of it:
  // case, a length of 63 or 65, the extension, or a g among the digits.
  const std::string hex(64, 'a');
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {hex + ".lock", true},
      {std::string(64, 'A') + ".lock", false},
      {std::string(63, 'a') + ".lock", false},
      {std::string(65, 'a') + ".lock", false},
      {hex + ".LOCK", false},
      {hex + ".lck", false},
      {std::string(63, 'a') + "g.lock", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLockName(c.name), c.ok) << c.name;
}

TEST(RegtxnTestRoot, OnlyDisposableKeysAreAccepted) {
  const struct {
    std::string root;
    bool ok;
  } cases[] = {
      {"Software\\velmoria-test-a1\\b_2-c", true},
      {"Software\\velmoria-test-x", true},
      {"", false},
      {"Software\\velmoria-test-", false},
      {"Software\\velmoria-test-a\\\\b", false},
      {"Software\\velmoria-test-a\\", false},
      {"software\\velmoria-test-a", false},
      {"Software\\velmoria-test-ä", false},
      {"Software\\velmoria-test-a b", false},
      {"Software\\Classes", false},
  };
  // An empty Error tests false, so !err means the root was accepted.
  for (const auto& c : cases) {
    Error err = ValidateTestRoot(c.root);
    EXPECT_EQ(!err, c.ok) << c.root;
    if (err) {
      EXPECT_EQ(err.Message(), "YELD_TEST_REGISTRY_ROOT must be a disposable Software\\velmoria-test- key: " + Quote(c.root));
    }
  }
}

TEST(RegtxnTestRoot, UserPathFollowsTheSwitch) {
  procrun::MapEnv none;
  // Without the variable the first path comes back as it is; with it, the second argument is put
  // below the test root.
  EXPECT_EQ(UserPath("Software\\Classes", "Classes", &none).value(), "Software\\Classes");
  procrun::MapEnv set{{"YELD_TEST_REGISTRY_ROOT", "Software\\velmoria-test-u"}};
  EXPECT_EQ(UserPath("Software\\Classes", "Classes", &set).value(), "Software\\velmoria-test-u\\Classes");
  // Set but empty is a mistake, not the absence of an override.
  procrun::MapEnv empty{{"YELD_TEST_REGISTRY_ROOT", ""}};
  EXPECT_FALSE(UserPath("Software\\Classes", "Classes", &empty).has_value());
}

// The kernel transaction's calls, recorded.
struct FakeKtm {
  std::vector<std::string> calls;
  Error createErr, commitErr, rollbackErr;
  // The lambdas keep a pointer to this fake, so it must outlive the Ktm and stay where it is.
  Ktm ktm() {
    Ktm k;
    k.create = [this]() -> Result<TxHandle> {
      calls.push_back("create");
      if (createErr) return Fail(createErr);
      // The fake's own address serves as a handle that is not null; the other calls ignore it.
      return reinterpret_cast<TxHandle>(this);
    };
    k.commit = [this](TxHandle) {
      calls.push_back("commit");
      return commitErr;
    };
    k.rollback = [this](TxHandle) {
      calls.push_back("rollback");
      return rollbackErr;
    };
    k.close = [this](TxHandle) { calls.push_back("close"); };
    return k;
  }
};

// Rollback follows commit as well, whether commit worked or not, so its error must not replace the
// result: it refuses in each case here, and success still gives an empty message.
TEST(RegtxnDo, StepsOfATransaction) {
  const Error fnErr("preserved x: registry changed after planning");
  const struct {
    const char* name;
    Error create, fn, commit;
    std::vector<std::string> calls;
    std::string message;
  } cases[] = {
      {"success", {}, {}, {}, {"create", "fn", "commit", "rollback", "close"}, ""},
      {"function fails", {}, fnErr, {}, {"create", "fn", "rollback", "close"}, fnErr.Message()},
      {"commit fails", {}, {}, Error("the transaction was aborted"), {"create", "fn", "commit", "rollback", "close"},
       "commit registry transaction: the transaction was aborted"},
      {"no transaction", Error("not implemented"), {}, {}, {"create"}, "create registry transaction: not implemented"},
  };
  for (const auto& c : cases) {
    FakeKtm fake;
    fake.createErr = c.create;
    fake.commitErr = c.commit;
    fake.rollbackErr = Error("rollback after commit is refused");  // its result is ignored
    Error err = DoWith(fake.ktm(), [&](TxHandle) {
      fake.calls.push_back("fn");
      return c.fn;
    });
    EXPECT_EQ(fake.calls, c.calls) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    if (c.fn) {
      // The function's error must come back as the same error, not merely with equal text, so that
      // callers can recognise it.
      EXPECT_TRUE(err.SameAs(c.fn)) << c.name;
    }
  }
}

TEST(RegtxnProbe, EmptyTransactionRolledBack) {
  FakeKtm fake;
  bool inside = false;
  EXPECT_FALSE(ProbeWith(Error(), fake.ktm(), [&](TxHandle) {
    inside = true;
    return Error();
  }));
  EXPECT_TRUE(inside);
  EXPECT_THAT(fake.calls, ElementsAre("create", "rollback", "close"));

  // An empty Ktm will do, since the load error is returned before one of its calls is needed.
  EXPECT_EQ(ProbeWith(Error("KtmW32.dll lacks the transaction functions"), Ktm{}).Message(),
            "load KTM: KtmW32.dll lacks the transaction functions");
  FakeKtm refused;
  refused.createErr = Error("denied");
  EXPECT_EQ(ProbeWith(Error(), refused.ktm()).Message(), "create empty transaction: denied");
  FakeKtm stuck;
  stuck.rollbackErr = Error("busy");
  // Unlike in DoWith, a failed rollback is the result here; close still follows it.
  EXPECT_EQ(ProbeWith(Error(), stuck.ktm()).Message(), "rollback empty transaction: busy");
  EXPECT_THAT(stuck.calls, ElementsAre("create", "rollback", "close"));
  FakeKtm ignored;
  Error err = ProbeWith(Error(), ignored.ktm(), [](TxHandle) { return Error("open a registry key in a transaction: no"); });
  EXPECT_EQ(err.Message(), "open a registry key in a transaction: no");
  EXPECT_THAT(ignored.calls, ElementsAre("create", "rollback", "close"));
}

}  // namespace
}  // namespace yeld::regtxn
