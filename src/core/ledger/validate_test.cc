/*
 * Tests the ledger checks by starting from a valid state, breaking one thing at a time in a copy,
 * and comparing the error. Small builders make the valid containers, credentials, items, burials
 * and intents that the cases then damage. Object shapes and the external journal go through
 * validateContainerState, the container journal through its own check, and the split layout
 * through validateHotLedger. The first two groups compare shared error values, the layout group
 * compares message text.
 */
#include "core/ledger/validate.h"

#include <gtest/gtest.h>

namespace yeld::ledger {
namespace {

// Any non-zero time would do: intents with a zero At are refused, and so is a container with a
// zero Created.
const Time kAt = Location::UTC().Date(2024, 5, 1);

// The ID is 64 lower-case hex digits; a case below shows that one upper-case digit makes it
// invalid.
docker::Identity Container() {
  return docker::Identity{.ID = std::string(64, 'b'), .Created = kAt, .Name = "web"};
}

// The kind is a parameter so that tests can build credentials whose Kind agrees with a reserved or
// empty name. The payload "{}" is about the smallest JSON object that passes.
extres::Credential Credential(std::string kind = "podman-container") {
  return extres::Credential{std::move(kind), "podman:abc", "podman: db", jsonio::Raw{"{}"}};
}

Item ContainerItem(int64_t id) {
  return Item{.Kind = "container", .Container = Container(), .ID = id, .Path = "docker:web"};
}

// The item's Kind and the default credential's Kind must stay the same text, or the valid base
// state would fail.
Item PodmanItem(int64_t id) {
  return Item{.Kind = "podman-container", .ID = id, .External = Credential(), .Path = "podman: db"};
}

TEST(LedgerObjectKind, ShapesOfItemsBurialsAndCandidates) {
  // Only the file item carries this identity. The kinds with a carrier of their own must not have
  // one.
  const fs::Identity file_id{"C:\\", 1, "0a"};
  State s;
  s.Items.push_back(Item{.ID = 1, .Path = "C:\\a", .Identity = file_id});
  s.Items.push_back(ContainerItem(2));
  s.Items.push_back(PodmanItem(3));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the state is valid.
  // Without this check the cases below could fail for a reason already present in the base.
  EXPECT_FALSE(validateContainerState(s));

  struct Case {
    const char* what;
    // A lambda without captures converts to this pointer, so a case can only work on the state it
    // is given.
    void (*change)(State&);
  } cases[] = {
      {"file item of kind container", [](State& st) { st.Items[0].Kind = "container"; }},
      {"file item with a container", [](State& st) { st.Items[0].Container = Container(); }},
      {"container with a file identity",
       [](State& st) {
         // The container itself stays valid; the added file identity alone breaks the shape.
         st.Items[1].Identity = fs::Identity{"C:\\", 1, "0b"};
       }},
      {"container ID with upper-case digits",
       [](State& st) { st.Items[1].Container->ID[0] = 'B'; }},
      {"container with a credential", [](State& st) { st.Items[1].External = Credential(); }},
      {"volume kind without a volume", [](State& st) { st.Items[1].Kind = "docker-volume"; }},
      {"credential of another kind",
       [](State& st) { st.Items[2].External->Kind = "nerdctl-container"; }},
      {"credential without payload", [](State& st) { st.Items[2].External->Payload = {}; }},
      {"payload that is not JSON",
       [](State& st) { st.Items[2].External->Payload = jsonio::Raw{"{x"}; }},
      {"credential without display", [](State& st) { st.Items[2].External->Display.clear(); }},
      {"burial of kind container without a container",
       [](State& st) { st.Burials.push_back(Burial{.Kind = "container", .ID = 9}); }},
      // A long list of burials is looked at in parts: a bad one in a late part counts as well.
      {"the last of many burials with a volume but no kind",
       [](State& st) {
         // The resized burials are default ones and count as plain. The damaged one sits at index
         // 39999, far beyond the first part of 8192 records.
         st.Burials.resize(40000);
         st.Burials.back().Volume = docker::Volume{};
       }},
      {"a burial with a credential between thousands of plain ones",
       [](State& st) {
         // Index 20001 lies beyond two parts of 8192 (16384 records) and has plain burials on both
         // sides, so the scan must report a find from the middle.
         st.Burials.resize(40000);
         st.Burials[20001].External = Credential();
       }},
      {"candidate with a volume but no kind",
       [](State& st) {
         st.Proposals.push_back(
             Proposal{.ID = 8, .Candidates = {Candidate{.Volume = docker::Volume{}}}});
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    State bad = s;
    c.change(bad);
    Error err = validateContainerState(bad);
    // Credential faults in an item also give the docker error here, because validateObjectKind has
    // a single failure value.
    EXPECT_TRUE(err.SameAs(docker::ErrIdentityChanged)) << c.what << ": " << err.Message();
  }
}

TEST(LedgerObjectKind, ExternalCredentials) {
  EXPECT_TRUE(ValidExternalCredential("podman-container", Credential()));
  EXPECT_TRUE(ValidExternalCredential("podman-container", [] {
    auto c = Credential();
    // The JSON literal null is valid JSON and its text is not empty, so it passes as a payload.
    c.Payload.bytes = "null";
    return c;
  }()));
  // In this and the next two checks the credential's Kind equals the kind asked for, so the
  // refusal comes from the kind itself. The last check is the reverse: an allowed kind that
  // differs from the credential's.
  EXPECT_FALSE(ValidExternalCredential("container", Credential("container")));
  EXPECT_FALSE(ValidExternalCredential("docker-volume", Credential("docker-volume")));
  EXPECT_FALSE(ValidExternalCredential("", Credential("")));
  EXPECT_FALSE(ValidExternalCredential("nerdctl-container", Credential()));
}

// Phase, Reason and the stop evidence keep their defaults, which the journal check accepts; tests
// set them where they matter.
ContainerIntent Intent(std::string op, std::optional<Item> item, std::optional<Burial> burial) {
  return ContainerIntent{.Token = "T",
                         .Operation = std::move(op),
                         .At = kAt,
                         .Item = std::move(item),
                         .Burial = std::move(burial)};
}

Burial ContainerBurial(int64_t id) {
  return Burial{.Kind = "container", .Container = Container(), .ID = id};
}

TEST(LedgerIntents, ContainerJournal) {
  State ok;
  // One intent on an item and one on a burial, with different IDs, cover both sides of the
  // operation rule.
  ok.ContainerIntents = {Intent("stop", ContainerItem(1), std::nullopt),
                         Intent("rm", std::nullopt, ContainerBurial(2))};
  // The claim and its evidence are set together. Two cases below then take away or reverse
  // WasRunning and leave the claim standing.
  ok.ContainerIntents[0].StoppedByUs = true;
  ok.ContainerIntents[0].WasRunning = true;
  ok.ContainerIntents[0].Phase = "confirmed";
  ok.ContainerIntents[0].Reason = "expired";
  EXPECT_FALSE(validateContainerIntents(ok));

  struct Case {
    const char* what;
    void (*change)(ContainerIntent&);
  } cases[] = {
      {"no token", [](ContainerIntent& i) { i.Token.clear(); }},
      {"no time", [](ContainerIntent& i) { i.At = Time{}; }},
      {"object ID 0", [](ContainerIntent& i) { i.Item->ID = 0; }},
      {"no object", [](ContainerIntent& i) { i.Item.reset(); }},
      {"invalid container", [](ContainerIntent& i) { i.Item->Container->Created = Time{}; }},
      {"phase done", [](ContainerIntent& i) { i.Phase = "done"; }},
      {"reason purge", [](ContainerIntent& i) { i.Reason = "purge"; }},
      {"stopped by us, running unknown", [](ContainerIntent& i) { i.WasRunning.reset(); }},
      {"stopped by us, not running", [](ContainerIntent& i) { i.WasRunning = false; }},
      {"stop naming a burial too", [](ContainerIntent& i) { i.Burial = ContainerBurial(1); }},
      {"start naming an item", [](ContainerIntent& i) { i.Operation = "start"; }},
      {"unknown operation", [](ContainerIntent& i) { i.Operation = "pause"; }},
      {"item of another kind", [](ContainerIntent& i) { i.Item->Kind = "podman-container"; }},
  };
  for (const auto& c : cases) {
    State bad = ok;
    // Only the first intent is damaged. It names item 1 with operation stop, which is why changing
    // the operation to start is enough to break it.
    c.change(bad.ContainerIntents[0]);
    Error err = validateContainerIntents(bad);
    EXPECT_TRUE(err.SameAs(docker::ErrIdentityChanged)) << c.what << ": " << err.Message();
  }

  // The added intent is valid by itself; it is refused because ID 1 was already used by the first
  // one.
  State twice = ok;
  twice.ContainerIntents.push_back(Intent("resume", ContainerItem(1), std::nullopt));
  EXPECT_TRUE(validateContainerIntents(twice).SameAs(docker::ErrIdentityChanged));
}

ExternalIntent External(std::string op, std::optional<Item> item, std::optional<Burial> burial) {
  return ExternalIntent{.Token = "T",
                        .Kind = "podman-container",
                        .Operation = std::move(op),
                        .At = kAt,
                        .Item = std::move(item),
                        .Burial = std::move(burial)};
}

TEST(LedgerIntents, ExternalJournal) {
  // Kind matches the one the External builder puts in the intent, as the start operation requires.
  Burial buried{.Kind = "podman-container", .External = Credential(), .ID = 4};
  State ok;
  ok.ExternalIntents = {External("stop", PodmanItem(3), std::nullopt),
                        External("start", std::nullopt, buried)};
  // A container intent and an external intent of the same ID do not collide.
  ok.ContainerIntents = {Intent("stop", ContainerItem(3), std::nullopt)};
  // Goes through the full state check, so both journals are read in one call.
  EXPECT_FALSE(validateContainerState(ok));

  struct Case {
    const char* what;
    void (*change)(State&);
  } cases[] = {
      {"intent kind differs from the credential",
       [](State& s) { s.ExternalIntents[0].Kind = "nerdctl-container"; }},
      {"empty payload", [](State& s) { s.ExternalIntents[0].Item->External->Payload = {}; }},
      {"payload not JSON",
       [](State& s) { s.ExternalIntents[0].Item->External->Payload = jsonio::Raw{"nope"}; }},
      {"second intent for one object",
       [](State& s) {
         // Item 3 already has the stop intent, so this makes a repeated ID within the external
         // journal.
         s.ExternalIntents.push_back(External("resume", PodmanItem(3), std::nullopt));
       }},
      {"stop naming a burial", [](State& s) { s.ExternalIntents[0].Operation = "rm"; }},
      {"bad phase", [](State& s) { s.ExternalIntents[1].Phase = "later"; }},
      {"stopped by us without evidence", [](State& s) { s.ExternalIntents[1].StoppedByUs = true; }},
  };
  for (const auto& c : cases) {
    State bad = ok;
    c.change(bad);
    Error err = validateContainerState(bad);
    // The container journal is checked first and stays valid in these cases, so the external error
    // shows that the second journal was reached.
    EXPECT_TRUE(err.SameAs(extres::ErrExternalIdentityChanged)) << c.what << ": " << err.Message();
  }
}

// Builds the smallest split layout that passes: data ID, reference and index present, and no
// inline burials or cleanups.
State SplitLedger() {
  State s;
  s.Version = 18;
  s.DataID = "DATAAAAAAAAAAAAAAAAAAAAAA7";
  // The alphabet gives exactly 26 characters, all in the permitted range.
  const std::string gen = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  s.Graveyard = GraveyardReference{gen, "graveyard." + gen + ".json", std::string(64, 'a')};
  s.GraveyardIndex = graveyardIndex{.Keys = {1, 1, 5}};
  return s;
}

TEST(LedgerHotCheck, LayoutOfADecodedStoreFile) {
  EXPECT_FALSE(validateHotLedger(SplitLedger())) << "equal neighbouring keys are allowed";

  // The inline burial would be refused in a split store but is allowed at version 16, the highest
  // legacy version.
  State legacy;
  legacy.Version = 16;
  legacy.Burials = {Burial{.ID = 1}};
  EXPECT_FALSE(validateHotLedger(legacy));

  const std::string requires_ref =
      "v17 store requires an owned graveyard reference and safety index";
  struct Case {
    const char* what;
    void (*change)(State&);
    std::string want;
  } cases[] = {
      {"legacy with a reference",
       [](State& s) {
         // The reference is removed, so the index alone must trigger the error, even though it is
         // empty.
         s.Version = 16;
         s.Graveyard.reset();
         s.GraveyardIndex = graveyardIndex{};
       },
       "legacy store contains a v17 graveyard reference"},
      {"no data ID", [](State& s) { s.DataID.clear(); }, requires_ref},
      {"no reference", [](State& s) { s.Graveyard.reset(); }, requires_ref},
      {"no index", [](State& s) { s.GraveyardIndex.reset(); }, requires_ref},
      {"lower-case generation",
       [](State& s) {
         // The file name is rebuilt to match, so the lower-case letter is the only fault left. The
         // next case does the same for the length.
         s.Graveyard->Generation[0] = 'a';
         s.Graveyard->File = "graveyard." + s.Graveyard->Generation + ".json";
       },
       requires_ref},
      {"generation of 25",
       [](State& s) {
         s.Graveyard->Generation.pop_back();
         s.Graveyard->File = "graveyard." + s.Graveyard->Generation + ".json";
       },
       requires_ref},
      {"file of another generation", [](State& s) { s.Graveyard->File = "graveyard.X.json"; },
       requires_ref},
      {"hash of 63", [](State& s) { s.Graveyard->Hash.pop_back(); }, requires_ref},
      {"inline burials", [](State& s) { s.Burials = {Burial{.ID = 1}}; },
       "v17 hot store contains inline graveyard evidence"},
      {"inline cleanups", [](State& s) { s.RestoreCleanups = {RestoreCleanup{}}; },
       "v17 hot store contains inline graveyard evidence"},
      {"bad previous reference", [](State& s) { s.PreviousGraveyard = GraveyardReference{}; },
       "invalid previous graveyard reference"},
      {"keys out of order",
       [](State& s) {
         // Descending keys break the order, whereas the equal pair in the base state does not.
         s.GraveyardIndex->Keys = {5, 4};
       },
       "invalid graveyard safety index"},
      {"negative maxId", [](State& s) { s.GraveyardIndex->MaxID = -1; },
       "invalid graveyard safety index"},
      {"negative reservedAudit", [](State& s) { s.GraveyardIndex->ReservedAudit = -1; },
       "invalid graveyard safety index"},
  };
  for (const auto& c : cases) {
    State s = SplitLedger();
    c.change(s);
    Error err = validateHotLedger(s);
    // ASSERT ends the test at once if no error came back, so the message below is read only from a
    // real one.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace yeld::ledger
