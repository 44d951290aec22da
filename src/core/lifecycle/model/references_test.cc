// References to items and graves.
#include <gtest/gtest.h>

#include <optional>

#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/testing/engine_test_support.h"
#include "errors/context.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {
namespace {

using testing::EngineTest;
using testing::Native;

// Signs and leading zeros parse as plain decimal ("012" is 12, not octal), while blanks, a
// fraction or a second "#" make the text no ID at all; nothing is trimmed. The twenty nines exceed
// the 64-bit maximum of 9223372036854775807, so they must give no value rather than a wrapped one.
TEST(IDReference, Grammar) {
  const struct {
    const char* text;
    std::optional<int64_t> id;
  } cases[] = {{"12", 12},
               {"#12", 12},
               {"+12", 12},
               {"012", 12},
               {"-3", -3},
               {"#abc", std::nullopt},
               {"#", std::nullopt},
               {"", std::nullopt},
               {" 12", std::nullopt},
               {"12 ", std::nullopt},
               {"1.5", std::nullopt},
               {"##12", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(idReference(c.text), c.id) << c.text;
}

// The form of the reference alone picks the error kind, since no state is passed in. The typed
// error is recovered from the general one with As, which is how a caller gets at Kind and Ref.
TEST(MissingBurial, NamesTheKindOfReference) {
  Error byID = missingBurial("#7");
  const auto* id = As<ReferenceError>(byID);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Kind, "burial_id");
  // Ref keeps the "#" the caller wrote, while the message shows the bare number so that its ./7
  // hint reads as a filename.
  EXPECT_EQ(id->Ref, "#7");
  // BurialID belongs to the "already_buried" kind, so it stays empty even when the reference
  // itself is an ID.
  EXPECT_TRUE(id->BurialID.empty());
  EXPECT_EQ(byID.Message(), "burial 7 was not found; for a filename use ./7 or an absolute path");

  Error byPath = missingBurial("/w/a.txt");
  const auto* path = As<ReferenceError>(byPath);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Kind, "burial_path");
  EXPECT_EQ(byPath.Message(),
            "/w/a.txt is not in the graveyard; if an alias cannot be resolved, use an ID");
}

class FindTest : public EngineTest {};

TEST_F(FindTest, NumbersNameItems) {
  std::string a = file("a");
  ledger::Item item = track(a, clock);
  ledger::State st = state();
  // Four spellings of one ID, such as 5, #5, +5 and 05, must all reach the same record, and the
  // path returned is the item's, not the text given.
  for (const std::string& ref : {std::to_string(item.ID), "#" + std::to_string(item.ID),
                                "+" + std::to_string(item.ID), "0" + std::to_string(item.ID)}) {
    auto found = find(svc, st, ref);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->index, 0) << ref;
    EXPECT_EQ(found->path, a);
  }
  // An unknown ID is a successful look-up with index -1, not an error, and the reference comes
  // back as the path. Callers must therefore test the index before using either field.
  auto none = find(svc, st, "#999");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->index, -1);
  EXPECT_EQ(none->path, "#999");
}

TEST_F(FindTest, ExistingObjectsAreFoundByIdentity) {
  std::string a = file("a", "tracked");
  ledger::Item item = track(a, clock);
  // The tracked object now stands under a new name and a different object has taken its old one,
  // so matching on the recorded path alone would get both look-ups below wrong.
  std::string moved = pathutil::Join({work, "renamed"});
  std::filesystem::rename(Native(a), Native(moved));
  yeld::testing::WriteFileBytes(Native(a), "newcomer");
  ledger::State st = state();

  auto atNew = find(svc, st, moved);
  ASSERT_TRUE(atNew) << atNew.error().Message();
  EXPECT_EQ(atNew->index, 0);
  // The path follows the object to where it stands now, although the record was made under the old
  // name.
  EXPECT_EQ(atNew->path, moved);
  auto atOld = find(svc, st, a);
  ASSERT_TRUE(atOld) << atOld.error().Message();
  EXPECT_EQ(atOld->index, -1) << "another object now stands at the tracked path";
  (void)item;
}

// With nothing left on disk there is no identity to compare, so the recorded path decides. It
// counts only in that case: the test above refuses it while another object stands there.
TEST_F(FindTest, GoneObjectsAreFoundByTheirRecordedPath) {
  std::string a = file("a");
  ledger::Item first = track(a, clock);
  ledger::State st = state();
  std::filesystem::remove(Native(a));
  auto found = find(svc, st, a);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->index, 0);

  // The copy differs from the first record in its ID alone and is added to the local state, not to
  // the ledger. With two records for one missing path, find must fail and list both IDs rather
  // than take the first.
  ledger::Item second = first;
  second.ID = first.ID + 100;
  st.Items.push_back(second);
  auto twice = find(svc, st, a);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), fmt::format("{} matches multiple records: #{}, #{}; use an ID",
                                                 a, first.ID, second.ID));
}

// Neither text is an ID to idReference, yet findBurial must report an error for them instead of
// -1, which would read as a well-formed reference with no grave.
TEST_F(FindTest, MalformedBurialIDsAreRefused) {
  ledger::State st = state();
  for (const char* ref : {" 12", "99999999999999999999"}) {
    auto found = findBurial(svc, st, ref);
    ASSERT_FALSE(found) << ref;
    EXPECT_NE(found.error().Message().find("is not a valid burial ID"), std::string::npos)
        << found.error().Message();
  }
}

// The folders above an object, nearest first; within one scope, the objects of one folder share
// one chain, while an object of another folder gets its own, and none leaks past the scope.
TEST_F(FindTest, ObjectsOfOneFolderShareTheirParentChainWithinAScope) {
  const std::string a = fileAt(workPath("d/a.txt"));
  const std::string b = fileAt(workPath("d/b.txt"));
  const std::string c = fileAt(workPath("d/e/c.txt"));
  std::optional<internal::CapturedParents> first, second, other;
  {
    // The inner braces end the scope before the checks, so the captured chains are also shown to
    // outlive it.
    internal::ParentChainScope scope;
    auto got = internal::captureParents(svc, a);
    ASSERT_TRUE(got) << got.error().Message();
    first = *got;
    got = internal::captureParents(svc, b);
    ASSERT_TRUE(got) << got.error().Message();
    second = *got;
    got = internal::captureParents(svc, c);
    ASSERT_TRUE(got) << got.error().Message();
    other = *got;
  }
  EXPECT_EQ(first->path, a);
  EXPECT_EQ(second->path, b);
  ASSERT_FALSE(first->parents.empty());
  EXPECT_EQ(first->parents[0].Path, workPath("d"));
  const std::string& root = first->parents.back().Path;
  EXPECT_EQ(pathutil::Parent(root), root) << "up to the volume root";
  // This compares the chain object itself, not its contents: the second capture must reuse what
  // the first one built.
  EXPECT_EQ(first->parents.shared(), second->parents.shared());
  // The chain of c.txt runs d/e, d and upwards, one folder longer than that of a.txt, so its entry
  // 1 must equal entry 0 of the other.
  ASSERT_EQ(other->parents.size(), first->parents.size() + 1);
  EXPECT_EQ(other->parents[0].Path, workPath("d/e"));
  EXPECT_EQ(other->parents[1], first->parents[0]);

  // Captured after the scope has ended, the same file gives an equal chain that is a separate
  // object.
  auto alone = internal::captureParents(svc, a);
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_EQ(alone->parents, first->parents);
  EXPECT_NE(alone->parents.shared(), first->parents.shared());
}

}  // namespace
}  // namespace yeld::lifecycle
