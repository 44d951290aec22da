/*
 * Checks the plain parts of the contract with no engine behind them: the verdict texts, how a
 * registry picks and orders its providers, and the JSON evidence handed to BeforeSend. A stub
 * provider, whose calls return empty results, is enough because only its kind and pointer identity
 * matter here.
 */
#include <gtest/gtest.h>

#include "core/extres/extres.h"

namespace yeld::extres {
namespace {

class named : public Provider {
 public:
  explicit named(std::string kind) : kind_(std::move(kind)) {}
  std::pair<GraveArtifact, Error> Bury(const Context&, const Credential&, const MutateHooks&) const override { return {}; }
  Result<Credential> Inspect(const Context&, const std::string&) const override { return Credential{}; }
  std::string Kind() const override { return kind_; }
  Error Purge(const Context&, const Credential&, const GraveArtifact&, const MutateHooks&) const override { return Error(); }
  Error Resurrect(const Context&, const Credential&, const GraveArtifact&, const MutateHooks&) const override { return Error(); }
  Error Validate(const Credential&) const override { return Error(); }
  std::pair<Observation, Error> Verify(const Context&, const Credential&) const override { return {}; }

 private:
  std::string kind_;
};

TEST(Contract, VerdictTextsAndRegistry) {
  EXPECT_EQ(String(Verdict::NotFound), "not-found");
  // 6 is the first value past Unavailable (5) and 255 the largest a uint8_t holds.
  EXPECT_EQ(String(static_cast<Verdict>(6)), "unknown");
  EXPECT_EQ(String(static_cast<Verdict>(255)), "unknown");
  auto first = std::make_shared<named>("podman-container");
  auto second = std::make_shared<named>("podman-container");
  // Of the five entries the null one and the one with an empty kind drop out, and second displaces
  // first, which leaves two kinds.
  Registry r({first, nullptr, std::make_shared<named>(""), second, std::make_shared<named>("container")});
  EXPECT_EQ(r.Get("podman-container"), second);
  EXPECT_EQ(r.Get(""), nullptr);
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"container", "podman-container"}));
}

TEST(Contract, EvidenceRoundTrips) {
  // Unset fields are left out of the text, while running is written even when false.
  EXPECT_EQ(EncodeStopEvidence({}), R"({"running":false})");
  StopEvidence e{"2024-01-01T00:00:00Z", true, 3, std::chrono::seconds(40), std::nullopt};
  auto back = DecodeStopEvidence(EncodeStopEvidence(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StartedAt, e.StartedAt);
  EXPECT_TRUE(back->Running);
  EXPECT_EQ(back->StopTimeout, 3);
  EXPECT_EQ(back->StopWait, std::chrono::seconds(40));
  EXPECT_TRUE(DecodeStopEvidence("").has_value());
  // A field of the wrong type or a top level that is not an object is an error, unlike empty text.
  EXPECT_FALSE(DecodeStopEvidence("{\"running\":1}"));
  EXPECT_FALSE(DecodeStopEvidence("[]"));
  auto ids = DecodeRemovalEvidence(EncodeRemovalEvidence({{"a", "b"}}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->IDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(DecodeRemovalEvidence(R"({"ids":[1]})"));
}

}  // namespace
}  // namespace yeld::extres
