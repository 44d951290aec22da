#include "shellint/winrt/winrt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "procrun/env.h"
#include "shellint/winrt/deploy.h"

namespace yeld::winrt {
namespace {

using ::testing::HasSubstr;

TEST(WinrtError, SuccessCodesAndFailuresByTheLow32Bits) {
  const struct {
    std::uint64_t raw;
    const char* want;  // "" for no error
  } cases[] = {
      {0, ""},
      {1, ""},  // S_FALSE: success with information
      {0xffffffff00000000ull, ""},
      {0x80070005u, "activate X: HRESULT 0x80070005"},
      {0x0000000180004005ull, "activate X: HRESULT 0x80004005"},
      {0x8000000bu, "activate X: HRESULT 0x8000000b"},
  };
  for (const auto& c : cases) {
    Error err = winrtError(c.raw, "activate X");
    EXPECT_EQ(err ? err.Message() : "", c.want) << std::hex << c.raw;
  }
}

// An object whose table records the calls made through it.
struct Fake {
  void** table;
  int refs = 1;
  int queries = 0;
  std::uintptr_t seen[4] = {};
  bool knows = true;
};

std::int32_t fakeQuery(void* self, std::uintptr_t iid, std::uintptr_t out) {
  auto* f = static_cast<Fake*>(self);
  ++f->queries;
  const auto* g = reinterpret_cast<const Guid*>(iid);
  if (!f->knows || g->data1 != 0x1234) {
    *reinterpret_cast<void**>(out) = nullptr;
    return static_cast<std::int32_t>(0x80004002u);  // E_NOINTERFACE
  }
  ++f->refs;
  *reinterpret_cast<void**>(out) = self;
  return 0;
}
std::int32_t fakeAddRef(void* self) { return ++static_cast<Fake*>(self)->refs; }
std::int32_t fakeRelease(void* self) { return --static_cast<Fake*>(self)->refs; }
std::int32_t fakeThree(void* self, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
  auto* f = static_cast<Fake*>(self);
  f->seen[0] = a;
  f->seen[1] = b;
  f->seen[2] = c;
  return static_cast<std::int32_t>(0x80070005u);
}

TEST(RuntimeObject, CallsByPositionReleaseAndQuery) {
  void* table[kMaxPosition] = {};
  table[0] = reinterpret_cast<void*>(&fakeQuery);
  table[1] = reinterpret_cast<void*>(&fakeAddRef);
  table[2] = reinterpret_cast<void*>(&fakeRelease);
  table[7] = reinterpret_cast<void*>(&fakeThree);
  Fake f{table};
  runtimeObject o(&f);

  int x = 0;
  const std::uint64_t raw = o.call(7, &x, std::uintptr_t{42}, 7u);
  EXPECT_EQ(winrtError(raw, "op").Message(), "op: HRESULT 0x80070005");
  EXPECT_EQ(f.seen[0], reinterpret_cast<std::uintptr_t>(&x));
  EXPECT_EQ(f.seen[1], 42u);
  EXPECT_EQ(f.seen[2], 7u);
  EXPECT_EQ(o.call(kMaxPosition), kInvalidArgument);

  const Guid known = {0x1234, 0, 0, {}};
  auto [q, err] = o.query(known);
  EXPECT_FALSE(err);
  EXPECT_EQ(q.get(), &f);
  EXPECT_EQ(f.refs, 2);
  q.release();
  EXPECT_EQ(f.refs, 1);

  const Guid other = {0x9999, 0, 0, {}};
  auto [none, nerr] = o.query(other);
  EXPECT_EQ(nerr.Message(), "query WinRT interface: HRESULT 0x80004002");
  EXPECT_FALSE(none);
  none.release();  // a null pointer is ignored
  EXPECT_EQ(f.refs, 1);
}

TEST(HStringText, DecodedUpToTheFirstNul) {
  const char16_t ascii[] = u"abc";
  EXPECT_EQ(decodeUnits(ascii, 3), "abc");
  const char16_t withNul[] = {u'a', 0, u'b'};
  EXPECT_EQ(decodeUnits(withNul, 3), "a");
  const char16_t wide[] = u"石冢\U0001F600";
  EXPECT_EQ(decodeUnits(wide, 4), "石冢\U0001F600");
  const char16_t lone[] = {0xd800, u'x'};
  EXPECT_EQ(decodeUnits(lone, 2), "\xef\xbf\xbdx");
  EXPECT_EQ(decodeUnits(nullptr, 0), "");
}

Result<std::string> fakeAbs(const std::string& p) {
  if (p.size() > 1 && (p[1] == ':' || p.starts_with("\\\\"))) return p;
  return "C:\\work\\" + p;
}

TEST(FileURI, PathsAsThePackageManagerTakesThem) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Program Files (x86)\\Cairnbox", "file:///C:/Program%20Files%20%28x86%29/Cairnbox"},
      {"\\\\?\\C:\\data", "file:///C:/data"},
      {"\\\\?\\unc\\server\\share\\dir", "file://server/share/dir"},
      {"\\\\server\\share\\dir", "file://server/share/dir"},
      {"rel\\a#b?c%d", "file:///C:/work/rel/a%23b%3Fc%25d"},
      {"C:\\~$&+,;=@-_.x", "file:///C:/~$&+,;=@-_.x"},
      {"C:\\Café", "file:///C:/Caf%C3%A9"},
  };
  for (const auto& c : cases) {
    auto got = filePathToURI(c.path, fakeAbs);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto bad = filePathToURI("x", [](const std::string&) -> Result<std::string> { return Fail(Error("no cwd")); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no cwd");
}

TEST(DeploymentError, CodeAndTextChosenAsTheResultReports) {
  const struct {
    std::uint32_t async;
    std::uint64_t getResults;
    bool haveResult;
    const char* text;
    std::uint32_t extended;
    const char* want;
  } cases[] = {
      {0x80073cf3u, 0, true, "  Package failed updates.\r\n", 0x80073d1fu,
       "register sparse package: 0x80073d1f: Package failed updates."},
      {0x80073cf3u, 0, true, "", 0x80073d1fu, "register sparse package: HRESULT 0x80073d1f"},
      {0x80073cf3u, 0, true, "", 0, "register sparse package: HRESULT 0x80073cf3"},
      {0, 0x80070005u, true, "", 0, "register sparse package: HRESULT 0x80070005"},
      {0, 0x80070005u, false, "ignored", 0x80073d1fu, "register sparse package: HRESULT 0x80070005"},
      {0x80073cf3u, 0, true, "x", 5, "register sparse package: 0x80073cf3: x"},  // a positive code is no failure
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDeploymentError("register sparse package", c.async, c.getResults, c.haveResult, c.text, c.extended)
                  .Message(),
              c.want);
  }
}

TEST(DeploymentPoll, ReturnsAtOnceTimesOutAndCancelsReportsReadFailures) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point t{};
  int reads = 0, cancels = 0;
  std::vector<int> statuses;
  std::uint64_t failAt = 0;
  Poll poll;
  poll.status = [&]() -> std::pair<int, std::uint64_t> {
    ++reads;
    if (failAt != 0 && reads == static_cast<int>(failAt)) return {0, 0x8000000eu};
    if (statuses.empty()) return {0, 0};
    int s = statuses.front();
    statuses.erase(statuses.begin());
    return {s, 0};
  };
  poll.cancel = [&] { ++cancels; };
  poll.now = [&] { return t; };
  poll.sleep = [&](std::chrono::milliseconds d) { t += d; };

  statuses = {1};
  EXPECT_EQ(pollAsyncStatus(poll, "l").value_or(-1), 1);
  EXPECT_EQ(reads, 1);

  reads = 0;
  statuses = {0, 0, 3};
  EXPECT_EQ(pollAsyncStatus(poll, "l").value_or(-1), 3);
  EXPECT_EQ(reads, 3);

  reads = 0;
  statuses.clear();
  auto timedOut = pollAsyncStatus(poll, "remove sparse package");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Message(), "remove sparse package: timed out after 30s");
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(reads, 30000 / 15 + 2);  // the read that passes the deadline, then one more

  reads = 0;
  failAt = 2;
  auto failed = pollAsyncStatus(poll, "register sparse package");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "register sparse package status: HRESULT 0x8000000e");
}

TEST(SparseBackendChoice, TheTestRootAloneSelectsTheInertBackend) {
  for (const char* value : {"", "HKCU\\Software\\YeldTest"}) {
    procrun::MapEnv env{{"YELD_TEST_REGISTRY_ROOT", value}};
    auto backend = defaultSparseBackend(&env);
    auto found = backend->Find(std::string(kSparseName), std::string(kSparsePublisher));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    auto reg = backend->Register("C:\\m.xml", "C:\\p");
    ASSERT_FALSE(reg.has_value());
    EXPECT_EQ(reg.error().Message(), "sparse package registration is disabled under YELD_TEST_REGISTRY_ROOT");
    EXPECT_FALSE(backend->Remove("Cairnbox.ShellExtension_1.0.0.0_x64__abc"));
  }
}

}  // namespace
}  // namespace yeld::winrt
