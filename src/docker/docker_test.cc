/*
 * Checks the helpers that judge references, identities, stop waits, removals and error text. The
 * cases build their records by hand and call each helper directly, with no engine or fake behind
 * them, so the tests share no state and do not depend on their order.
 */
#include <gtest/gtest.h>

#include "docker/docker.h"

namespace yeld::docker {
namespace {

using namespace std::chrono_literals;

TEST(Reference, OnlyNamesAndIDsReachTheEngine) {
  for (const char* good : {"c1", "/c1", "web_1.prod-2", "8c5aa444e311",
                           "8c5aa444e3113d86ef9d8dc05e4346ac0abb117efd5f218167be2920beedea37"}) {
    EXPECT_FALSE(CheckReference(good)) << good;
  }
  // The run of 10000 letters holds only permitted characters, so its length alone gets it refused.
  // A slash is accepted in front of a name, as in "/c1" above, but not alone or inside one.
  const std::string bad[] = {"", "/", "../x", "-v", "--help", ".hidden", "a b", "a/b",
                             std::string("a\nb"), std::string("a\x7f"), std::string(10000, 'a'),
                             "caf\xc3\xa9", "\xff"};
  for (const std::string& ref : bad) {
    Error err = CheckReference(ref);
    EXPECT_TRUE(Is(err, ErrInvalidReference)) << ref;
  }
  // The text shows at most 64 bytes, quoted with escapes.
  EXPECT_EQ(CheckReference("a\nb").Message(), "invalid container name or ID: \"a\\nb\"");
  EXPECT_LT(CheckReference(std::string(10000, 'a')).Message().size(), 120u);
}

TEST(Identity, KeysDisplaysAndSameness) {
  Identity a;
  a.ID = std::string(64, 'a');
  a.Created = Time(1s);
  a.Name = "web";
  a.ShortID = a.ID.substr(0, 12);
  EXPECT_EQ(Display(a), "docker:web (aaaaaaaaaaaa)");
  EXPECT_EQ(Key(a), "docker:" + a.ID);
  Identity b = a;
  // With a target, the key gains the endpoint and the daemon ID in front of the container ID; the
  // context name and the system stay out of it.
  b.Target = Target{"ctx", "unix:///x.sock", "D1", "linux"};
  EXPECT_EQ(Key(b), "docker:unix:///x.sock/D1/" + a.ID);
  EXPECT_TRUE(Same(a, b));  // a record without a target matches any engine
  Identity c = b;
  c.Target->DaemonID = "D2";
  EXPECT_FALSE(Same(b, c));
  c = b;
  c.Created = Time(2s);
  EXPECT_FALSE(Same(b, c));
  // A rename, a restart or another context name must not turn a container into a different one,
  // unlike the daemon and creation time changed above.
  c = b;
  c.Name = "renamed";
  c.StartedAt = "x";
  c.Target->Context = "other";
  EXPECT_TRUE(Same(b, c));
}

TEST(Container, StopWaitAndReclaimed) {
  // A set time-out gets 5 s on top: 7 waits 12 s and 0 waits 5 s. Unset, linux waits 15 s, while
  // windows and an unknown system both take the longer 35 s. -1 becomes 24 h, and INT64_MAX must
  // saturate because adding the margin would overflow.
  struct {
    std::string os;
    std::optional<int64_t> timeout;
    Duration want;
  } cases[] = {
      {"linux", std::nullopt, 15s}, {"windows", std::nullopt, 35s}, {"", std::nullopt, 35s},
      {"linux", 0, 5s},            {"linux", -1, 24h},             {"linux", 7, 12s},
      {"linux", INT64_MAX, Duration::max()},
  };
  for (const auto& tc : cases) {
    Container c;
    c.Id.Target = Target{"", "e", "d", tc.os};
    c.StopTimeout = tc.timeout;
    EXPECT_EQ(StopWait(c), tc.want) << tc.os << " " << tc.timeout.value_or(-99);
  }

  Identity rec;
  rec.StartedAt = "2024-01-01T00:00:00Z";
  Container c;
  c.Id.StartedAt = rec.StartedAt;
  EXPECT_FALSE(Reclaimed(c, rec).first);
  EXPECT_FALSE(Reclaimed(c, rec).second);
  c.Running = true;
  EXPECT_TRUE(Reclaimed(c, rec).first);
  c.Running = false;
  c.Id.StartedAt = "2024-01-02T00:00:00Z";
  EXPECT_TRUE(Reclaimed(c, rec).first);
  // With a start time on record but none on the live container, nothing can be compared, so the
  // answer is an error and not a claim that it was reclaimed.
  c.Id.StartedAt.clear();
  auto [kept, err] = Reclaimed(c, rec);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(Is(err, ErrStartUnverified));
}

TEST(Removal, AnotherVanishedContainerIsNamed) {
  EXPECT_FALSE(CheckRemoval({"a", "b", "c"}, {"a", "c"}, "b"));
  Error err = CheckRemoval({"a", "b", "c"}, {"a"}, "b");
  EXPECT_TRUE(Is(err, ErrSameNameRemoval));
  EXPECT_EQ(err.Message(),
            "docker may have acted on a same-name container; verify both containers: another "
            "container disappeared during rm: c");
}

TEST(Summary, OneBoundedLineOfStandardError) {
  auto exit = [](std::string text) { return Error::Typed(procrun::ExitError{1, std::move(text)}); };
  // Colour sequences vanish, while each run of white space and control characters, including the
  // two-byte U+0085, shrinks to one space.
  EXPECT_EQ(errorSummary(exit("\x1b[1;31mError:\x1b[0m\tno\r\n  such\x01thing \xc2\x85 here\n")),
            ": Error: no such thing here");
  EXPECT_EQ(errorSummary(exit("")), "");
  EXPECT_EQ(errorSummary(Error("not an exit")), "");
  const std::string summary = errorSummary(exit(std::string(600, 'x')));
  EXPECT_EQ(summary, ": " + std::string(512, 'x') + "…");
  // Code points are counted, not bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "é";
  std::string cut = errorSummary(exit(wide));
  // The expected size is 2 bytes for ": ", 1024 for 512 two-byte letters and 3 for the ellipsis,
  // 1029 in all.
  EXPECT_EQ(cut.size(), 2 + 512 * 2 + std::string("…").size());
}

TEST(Summary, DiagnosticHints) {
  // The not-found text names the search path as each system spells it.
  const Error missing = Wrap(procrun::ErrNotFound, "exec: \"docker\"");
  EXPECT_EQ(Diagnostic(missing),
            missing.Message() + "; Install Docker CLI and ensure docker is on PATH.");
  EXPECT_NE(Diagnostic(Error("dial unix: Permission denied")).find("Docker access denied"),
            std::string::npos);
  EXPECT_NE(Diagnostic(Error("refused")).find("Start Docker Desktop"), std::string::npos);
}

}  // namespace
}  // namespace yeld::docker
