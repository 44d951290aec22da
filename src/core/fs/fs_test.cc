/*
 * Pins the parts of the contract that are plain values: how volumes are normalised and identities
 * compared, when a purge plan lets a deletion step run, which staging names it accepts, and the
 * exact texts and wrapping of the errors. The larger tests walk a table and stream the row's own
 * text into each failure, so a broken row names itself. The WithObject tests set a flag inside the
 * step, which separates a refusal from a step that ran and failed. Each test builds its own
 * values, so their order does not matter.
 */
#include "core/fs/fs.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace yeld::fs {
namespace {

// A pure virtual added to FS but not forwarded leaves the wrapper abstract and stops the build
// here. RealPaths and IdentifyInFolders are not pure, so the wrapper inherits their FS versions
// and this check does not cover them.
static_assert(!std::is_abstract_v<FSWrapper>, "FSWrapper must forward every operation");

TEST(IdentityTest, NormalizedCanonicalVolumes) {
  struct Case {
    std::string volume;
    std::string want;
  };
  // The two UNC rows differ only in the case of `UNC`, so the prefix must match in either case.
  // Letters go opposite ways: `d:` rises to `D:`, while `Server\Share` drops to `server\share`.
  const Case cases[] = {
      {R"(\\?\c:\)", R"(C:\)"},
      {R"(\\?\UNC\Server\Share\)", R"(\\server\share\)"},
      {R"(\\?\unc\Server\Share\)", R"(\\server\share\)"},
      {R"(\\Server\Share\)", R"(\\server\share\)"},
      {R"(d:\)", R"(D:\)"},
      {R"(C:\)", R"(C:\)"},
      // A \\?\ form that is not a drive keeps its prefix and is lower-cased.
      {R"(\\?\Volume{ABC}\)", R"(\\?\volume{abc}\)"},
      {"", ""},
      // Linux mount points are case-sensitive and stay as they are.
      {"/mnt/Data/", "/mnt/Data/"},
  };
  for (const auto& c : cases) {
    // The ID mixes `AB` and `ff` on purpose: folding it to either case would change one of them
    // and fail the check below.
    Identity id{c.volume, 7, "00AB00000000000000000000000000ff"};
    Identity n = id.Normalized();
    EXPECT_EQ(n.Volume, c.want) << c.volume;
    EXPECT_EQ(n.Serial, 7u);
    EXPECT_EQ(n.FileID, "00AB00000000000000000000000000ff") << "the file ID is never changed";
  }
}

TEST(IdentityTest, EqualityAfterNormalisation) {
  const std::string fid = "0123456789abcdef0123456789abcdef";
  // The parentheses around each Identity keep the preprocessor from splitting the braced list at
  // its commas into extra macro arguments.
  EXPECT_EQ((Identity{R"(\\?\c:\)", 1, fid}), (Identity{R"(C:\)", 1, fid}));
  EXPECT_EQ((Identity{R"(\\?\UNC\Host\S\)", 1, fid}), (Identity{R"(\\host\s\)", 1, fid}));
  EXPECT_NE((Identity{R"(C:\)", 1, fid}), (Identity{R"(D:\)", 1, fid}));
  // A file ID is unique only within its volume, so the same letter and ID with serial 1 against 2
  // must be different objects.
  EXPECT_NE((Identity{R"(C:\)", 1, fid}), (Identity{R"(C:\)", 2, fid}));
  // File IDs compare byte for byte: the case of a hex digit is a different ID.
  EXPECT_NE((Identity{R"(C:\)", 1, fid}), (Identity{R"(C:\)", 1, "0123456789ABCDEF0123456789abcdef"}));
  EXPECT_NE((Identity{"/mnt/a/", 1, fid}), (Identity{"/mnt/A/", 1, fid}));
}

// A guard that hands the step a fixed protected set, as the purge's caller does under its lock.
PurgeGuard guardWith(ProtectedIDs ids, int* calls = nullptr) {
  // The guard owns its set and can outlive the caller's copy, but `calls` is a bare pointer: the
  // counter must live as long as the guard is used.
  return [ids = std::move(ids), calls](const GuardStep& step) {
    if (calls) ++*calls;
    return step(ids);
  };
}

TEST(PurgePlanTest, WithObjectDecidesOnProtectedSet) {
  struct Case {
    const char* name;
    ProtectedIDs protectedIDs;
    bool unverifiable;
    bool wantRefused;
  };
  // The entry tested is "aaa" in every row. The unverifiable flag matters only once the set holds
  // something: with {} the step runs, with {"bbb"} it is refused although "aaa" is not listed.
  const Case cases[] = {
      {"empty set, verified", {}, false, false},
      {"empty set, unverifiable still runs", {}, true, false},
      {"other ids, verified", {"bbb"}, false, false},
      {"other ids, unverifiable refused", {"bbb"}, true, true},
      {"id protected", {"aaa"}, false, true},
      {"id protected and unverifiable", {"aaa", "bbb"}, true, true},
  };
  for (const auto& c : cases) {
    PurgePlan plan;
    plan.Guard = guardWith(c.protectedIDs);
    bool ran = false;
    Error err = plan.WithObject("aaa", c.unverifiable, [&] {
      ran = true;
      return Error();
    });
    EXPECT_EQ(ran, !c.wantRefused) << c.name;
    if (c.wantRefused) {
      // Both checks are needed: Is compares by identity, so the right text alone would not prove
      // that the sentinel is wrapped.
      EXPECT_TRUE(Is(err, ErrUnsafeToRecycle)) << c.name;
      EXPECT_EQ(err.Message(), "protected or unverifiable grave entry aaa: unsafe to recycle")
          << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

TEST(PurgePlanTest, WithObjectPassesStepAndGuardErrors) {
  const Error stepErr("delete failed");
  PurgePlan plan;
  int calls = 0;
  plan.Guard = guardWith({}, &calls);
  EXPECT_TRUE(plan.WithObject("x", false, [&] { return stepErr; }).SameAs(stepErr));
  // nullptr becomes an empty std::function, and calling one throws, so WithObject has to test for
  // it first. The guard still runs, which makes the count below 2.
  EXPECT_FALSE(plan.WithObject("x", false, nullptr)) << "a missing step succeeds";
  EXPECT_EQ(calls, 2) << "every check goes through the guard";

  const Error guardErr("store.lock busy");
  // This guard returns without ever calling the step, as when its lock cannot be taken. WithObject
  // must neither run the step itself nor report success.
  plan.Guard = [&](const GuardStep&) { return guardErr; };
  bool ran = false;
  Error err = plan.WithObject("x", false, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err.SameAs(guardErr)) << "the guard's own error is returned as is";
  EXPECT_FALSE(ran);
}

TEST(PurgePlanTest, WithObjectWithoutGuardRefuses) {
  // Guard is left as an empty std::function, so the refusal has to come before any attempt to call
  // it.
  PurgePlan plan;
  bool ran = false;
  Error err = plan.WithObject("x", false, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrUnsafeToRecycle));
  EXPECT_FALSE(ran);
}

TEST(PurgePlanTest, ValidStage) {
  const std::string good = ".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Prefix 12 plus 26 makes 38 characters. If the base string were miscounted, the rows derived
  // from it would be rejected for their length rather than for the one character they change, so
  // the test stops here.
  ASSERT_EQ(good.size(), PurgeStagePrefix.size() + 26);
  struct Case {
    std::string stage;
    std::string name;
    bool want;
  };
  // The digits 0, 1, 8 and 9 lie just outside 2-7, and bad characters stand at both the first and
  // the last place to catch a scan that misses an end. The `purgeX` row keeps the length at 38, so
  // only comparing the whole prefix rejects it. The last row is a well-formed stage refused only
  // because it equals Name.
  const Case cases[] = {
      {good, "project", true},
      {".yeld-purge-234567234567234567234567AB", "project", true},
      {".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXY", "project", false},    // 25
      {".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXYZA", "project", false},  // 27
      {".yeld-purge-aBCDEFGHIJKLMNOPQRSTUVWXYZ", "project", false},
      {".yeld-purge-0BCDEFGHIJKLMNOPQRSTUVWXYZ", "project", false},
      {".yeld-purge-1BCDEFGHIJKLMNOPQRSTUVWXYZ", "project", false},
      {".yeld-purge-8BCDEFGHIJKLMNOPQRSTUVWXYZ", "project", false},
      {".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXY9", "project", false},
      {".yeld-purge-ABCDEFGHIJKLMNOPQRSTUVWXY/", "project", false},
      {".yeld-purgeXABCDEFGHIJKLMNOPQRSTUVWXYZ", "project", false},
      {"", "project", false},
      {good, good, false},
  };
  for (const auto& c : cases) {
    PurgePlan plan;
    plan.Stage = c.stage;
    plan.Name = c.name;
    EXPECT_EQ(plan.ValidStage(), c.want) << c.stage << " name " << c.name;
  }
}

TEST(MoveMismatchErrorTest, Texts) {
  const Error cause("identity changed");
  // A non-empty Retained selects the text for a failed rollback: it names Retained, then Source
  // with the Rollback error, and ends with Cause.
  Error retained = Error::Typed(MoveMismatchError{R"(C:\src\a)", R"(C:\.velmoria\g\a)", cause,
                                                  Error("access denied")});
  EXPECT_EQ(retained.Message(),
            R"(identity mismatch; never purge; content retained at C:\.velmoria\g\a; rollback to C:\src\a failed: access denied; inspect both locations and manually move the retained object to an unused name; see yeld doctor: identity changed)");
  // An empty Retained means the object is back at Source, so the text mentions no rollback error.
  Error returned = Error::Typed(MoveMismatchError{R"(C:\src\a)", "", cause, Error()});
  EXPECT_EQ(returned.Message(),
            R"(identity mismatch after move; returned to C:\src\a without replacement; entry retained for retry: identity changed)");

  // The typed record is found through the added context, so a caller can read the retained path
  // from its field instead of parsing the message.
  const MoveMismatchError* rec = As<MoveMismatchError>(Wrap(retained, "bury 12"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Retained, R"(C:\.velmoria\g\a)");
}

TEST(RestoreParentErrorTest, TextsByKind) {
  struct Case {
    std::string kind;
    std::string want;
  };
  // No text here contains "unsafe to recycle", although that is the cause given below: unlike
  // MoveMismatchError, this error does not print its cause. The last two rows share the generic
  // text, so an unknown kind still gives a usable message.
  const Case cases[] = {
      {"file", "original folder P is now a file; the item is still in the graveyard; restore the original directory to its original path or recover manually"},
      {"file_windows", "original folder P is now a file; the item is still in the graveyard, and after that file is moved or renamed, yeld resurrect can restore it"},
      {"link", "the link at P changed; its current location cannot be verified; the item remains in the graveyard"},
      {"link_file", "a file occupies the original link at P; the item remains in the graveyard; restore the original link or recover the item manually"},
      {"loop", "cannot resolve P because its links form a loop; the item remains in the graveyard"},
      {"missing", "cannot resolve P: no such file or directory (the link target may be missing); the item remains in the graveyard"},
      {"not_directory", "cannot traverse P because its target is not a directory; the item remains in the graveyard"},
      {"permission", "permission denied inspecting P; the item remains in the graveyard"},
      {"pinned", "original parent P no longer names the pinned directory; the item remains in the graveyard"},
      {"unverified", "original parent P changed or cannot be verified; the item remains in the graveyard"},
      {"something-new", "original parent P changed or cannot be verified; the item remains in the graveyard"},
  };
  for (const auto& c : cases) {
    Error err = Error::Typed(RestoreParentError{c.kind, "P", ErrUnsafeToRecycle});
    EXPECT_EQ(err.Message(), c.want) << c.kind;
  }
}

TEST(RestoreParentErrorTest, WrapsCause) {
  // The sentinel lies two layers down, under the context and the typed error, and is reached
  // through Causes.
  Error err = Wrap(Error::Typed(RestoreParentError{"pinned", "/home/u/proj", ErrUnsafeToRecycle}),
                   "resurrect 4");
  EXPECT_TRUE(Is(err, ErrUnsafeToRecycle));
  const RestoreParentError* rec = As<RestoreParentError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Kind, "pinned");
  EXPECT_EQ(rec->Path, "/home/u/proj");
}

TEST(SentinelTest, Texts) {
  EXPECT_EQ(ErrNotFound.Message(), "not found");
  EXPECT_EQ(ErrUnsafeToRecycle.Message(), "unsafe to recycle");
  EXPECT_EQ(ErrUnsupported.Message(), "operation is not supported on this platform");
  EXPECT_EQ(ErrAlreadyExists.Message(), "file already exists");
  // A fresh Error with the same words is not the sentinel, so callers must compare with the shared
  // constants and never by text.
  EXPECT_FALSE(Is(Wrap(ErrNotFound, "x"), Error("not found"))) << "compared by identity";
}

}  // namespace
}  // namespace yeld::fs
