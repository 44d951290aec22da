/*
 * Exercises capture and check against real files made by the engine fixture. One test covers which
 * paths become observations and what they carry; the other walks one observation through the
 * outcomes of the check, altering copies of it to reach the refusals and deleting the file near
 * the end.
 */
#include "core/lifecycle/proposals/observations.h"

#include <gtest/gtest.h>

#include "core/lifecycle/testing/engine_test_support.h"

namespace yeld::lifecycle::testing {
namespace {

class ObservationTest : public EngineTest {};

TEST_F(ObservationTest, CaptureSkipsVanishedPathsAndGivesEveryObservationItsOwnToken) {
  const std::string f = file("w.txt");
  // Three paths go in and two observations come out: the missing file is dropped, and the trailing
  // separator is cleaned away, so both remaining entries name the same file.
  auto [observations, err] = CaptureObservations(
      svc, {workPath("gone.txt"), f, f + std::string(1, pathutil::Separator())}, "s1");
  EXPECT_FALSE(err) << Text(err);
  ASSERT_EQ(observations.size(), 2u);
  for (const auto& o : observations) {
    EXPECT_EQ(o.Path, f);
    EXPECT_EQ(o.Session, "s1");
    EXPECT_EQ(o.ObservedAt, clock);
    ASSERT_TRUE(o.Identity);
    EXPECT_EQ(o.Token.size(), 26u);
    EXPECT_EQ(o.Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_FALSE(CheckObservation(svc, &o));
  }
  EXPECT_NE(observations[0].Token, observations[1].Token);
}

TEST_F(ObservationTest, TheCheckTellsAVanishedObjectFromAReplacedOne) {
  EXPECT_FALSE(CheckObservation(svc, nullptr));
  const std::string f = file("w.txt");
  ledger::Observation o = CaptureObservations(svc, {f}, "s1").first.at(0);

  ledger::Observation blind = o;
  blind.Identity.reset();
  Error unpinned = CheckObservation(svc, &blind);
  EXPECT_EQ(unpinned.Message(), "observation lacks an identity: unsafe to recycle");
  EXPECT_TRUE(Is(unpinned, fs::ErrUnsafeToRecycle));

  // The file is still in place here, so raising the serial by one reaches the volume comparison
  // rather than the not-found branch.
  ledger::Observation elsewhere = o;
  elsewhere.Identity->Serial += 1;
  EXPECT_EQ(CheckObservation(svc, &elsewhere).Message(),
            "observed volume changed for " + f + "; original volume may be offline");

  std::filesystem::remove(Native(f));
  Error gone = CheckObservation(svc, &o);
  EXPECT_TRUE(Is(gone, fs::ErrNotFound)) << Text(gone);
  EXPECT_FALSE(Is(gone, fs::ErrUnsafeToRecycle));
  // With the file gone, the altered serial matches no present volume, so the same absence that was
  // a plain not-found for `o` is reported as an unavailable volume.
  Error offline = CheckObservation(svc, &elsewhere);
  EXPECT_EQ(offline.Message().rfind("observed volume unavailable or changed for " + f + ": ", 0),
            0u)
      << Text(offline);
}

}  // namespace
}  // namespace yeld::lifecycle::testing
