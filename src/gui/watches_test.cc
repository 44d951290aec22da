/*
 * Calls the folder-policy methods through the page bindings and checks both the JSON replies and
 * how many items are tracked afterwards. Failures come in two forms: a call with malformed
 * arguments is rejected with "error: ", while a value the service refuses comes back in the error
 * member of an ordinary reply. RemoveWatch has no such member, so its failures are rejections.
 * Approved folders are reconciled within the call itself, which is why the counts can be checked
 * straight after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/test_fixture.h"
#include "jsonio/value.h"

namespace yeld::gui {
namespace {

namespace stdfs = std::filesystem;

// Adds a folder maker, JSON quoting and a reader for replies to the base fixture, and answers the
// ownership question itself.
class GuiWatches : public testing::GuiTest {
 protected:
  void SetUp() override {
    // The base set-up gives the API the address of the engine's own Svc, so replacing Owner there
    // afterwards still reaches the calls made through the window.
    testing::GuiTest::SetUp();
    // No Git repository owns the test's folders.
    api->deps().Engine->Svc.Owner = [](const std::string&) { return lifecycle::OwnerAnswer{}; };
  }
  std::string Folder(const std::string& name) {
    const stdfs::path p = stdfs::path(work) / name;
    stdfs::create_directories(p);
    return p.string();
  }
  // Returns the text with its JSON quotes and escapes, ready to be placed in an argument array.
  static std::string Q(const std::string& s) { return *jsonio::Marshal(s); }
  // A member of the reply's policy, as JSON text.
  std::string Member(const std::string& reply, const std::string& key) {
    auto v = jsonio::Parse(reply);
    EXPECT_TRUE(v.has_value()) << reply;
    if (!v) return "";
    // Returns a pointer into the parsed reply, valid only while v lives. The raw text is therefore
    // copied into a string before Member returns.
    const auto find = [](const jsonio::Value& obj, std::string_view k) -> const jsonio::Value* {
      for (const auto& m : obj.members()) {
        if (m.key == k) return &m.value;
      }
      return nullptr;
    };
    const jsonio::Value* policy = find(*v, "policy");
    // The error member stands beside the policy, not in it, so it is looked up at the top level.
    // Strings keep their quotes: a lifespan of 7d comes back as "7d" with the quotes, and a member
    // left out of the reply as <absent>.
    const jsonio::Value* m = policy && key != "error" ? find(*policy, key) : find(*v, key);
    return m ? std::string(m->raw()) : "<absent>";
  }
  // Reads the count from the API directly, without going through the bindings.
  int64_t Tracked() { return api->Summary()->TrackedCount; }
};

// These calls fail while their arguments are counted and decoded, so the service never sees them.
// Numbers with a fraction, such as 1.5, or beyond 64 bits, such as 1e30, are refused as ids, and
// so are unknown filter members.
TEST_F(GuiWatches, ArgumentsAreCheckedBeforeAnythingChanges) {
  const std::string dir = Q(Folder("dl"));
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"Watches", "[1]", "error: Watches takes 0 argument(s), got 1"},
      {"SetWatch", "[" + dir + ", \"7d\"]", "error: SetWatch takes 3 argument(s), got 2"},
      {"SetWatch", "[" + dir + ", \"7d\", \"\", 1]", "error: SetWatch takes 3 argument(s), got 4"},
      {"SetWatch", "[" + dir + ", 7, \"\"]", "error: SetWatch: argument 2: "},
      {"SetWatchApproved", "[null, \"7d\", \"\"]",
       "error: SetWatchApproved: argument 1 must not be null"},
      {"UpdateWatch", "[\"1\", \"7d\", \"\"]", "error: UpdateWatch: argument 1: "},
      {"UpdateWatch", "[1.5, \"7d\", \"\"]", "error: UpdateWatch: argument 1: "},
      {"UpdateWatch", "[1e30, \"7d\", \"\"]", "error: UpdateWatch: argument 1: "},
      {"UpdateWatchFilters", "[1, {\"ignoreExts\": \".iso\"}, false]",
       "error: UpdateWatchFilters: argument 2: "},
      {"UpdateWatchFilters", "[1, {\"other\": 1}, false]",
       "error: UpdateWatchFilters: argument 2: "},
      {"UpdateWatchFilters", "[1, {}, \"yes\"]", "error: UpdateWatchFilters: argument 3: "},
      {"UpdateWatchWithFilters", "[1, \"7d\", \"\", {}]",
       "error: UpdateWatchWithFilters takes 5 argument(s), got 4"},
      {"RemoveWatch", "[[" + dir + "]]", "error: RemoveWatch: argument 1: "},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.method, c.args);
    // Compares just the beginning, since the decoder's own wording may follow. A reply shorter
    // than the expected text fails as well.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.method << " " << c.args << ": " << got;
  }
  // The folder named in the calls exists, so an empty list shows that the bad arguments alone
  // stopped them.
  EXPECT_EQ(Call("Watches", "[]"), R"({"policies":[]})");
}

// The arguments have the right types here, so the calls reach the service. Even -1 is a valid
// integer to the bindings and fails only because no policy has that id.
TEST_F(GuiWatches, TheServiceRefusesBadValuesInTheReply) {
  const std::string dir = Folder("dl");
  const std::string file = File("plain.txt");
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"SetWatch", "[" + Q(dir) + ", \"7d\", \"Modified\"]", "age must be first-seen or modified"},
      {"SetWatchApproved", "[" + Q(dir) + ", \"soon\", \"\"]", "soon"},
      {"SetWatch", "[" + Q(file) + ", \"7d\", \"\"]", "watch requires an ordinary directory"},
      {"UpdateWatch", "[42, \"7d\", \"\"]", "no folder policy #42"},
      {"UpdateWatch", "[-1, \"7d\", \"\"]", "no folder policy #-1"},
      {"UpdateWatchFilters", "[42, {}, true]", "no folder policy #42"},
      {"UpdateWatchWithFilters", "[42, \"7d\", \"\", {}, false]", "no folder policy #42"},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.method, c.args);
    // Member needs a reply that parses as JSON, so a rejection has to stop the test here.
    ASSERT_EQ(got.rfind("{\"policy\":", 0), 0u) << c.method << ": " << got;
    EXPECT_NE(Member(got, "error").find(c.want), std::string::npos) << c.method << ": " << got;
  }
  EXPECT_EQ(Call("Watches", "[]"), R"({"policies":[]})");
  // The refused SetWatch calls left no policy for this folder, so there is nothing to remove.
  const std::string removed = Call("RemoveWatch", "[" + Q(dir) + "]");
  EXPECT_EQ(removed.rfind("error: no folder policy for ", 0), 0u) << removed;
}

// SetWatch reconciles too, but a pending policy registers nothing, so the count stays 0 until the
// approval.
TEST_F(GuiWatches, AProposedWatchWaitsAndAnApprovedOneRegistersAtOnce) {
  const std::string dir = Folder("dl");
  File("dl/old.zip");
  File("dl/notes.txt");
  const std::string proposed = Call("SetWatch", "[" + Q(dir) + ", \"7d\", \"\"]");
  // The page sent an empty age, which becomes first-seen before the service gets it.
  EXPECT_EQ(Member(proposed, "age"), "\"first-seen\"") << proposed;
  EXPECT_EQ(Member(proposed, "consent"), "\"pending\"");
  EXPECT_EQ(Member(proposed, "error"), "<absent>");
  EXPECT_EQ(Tracked(), 0);
  // A second proposal of the same folder merges into its policy.
  const std::string merged = Call("SetWatch", "[" + Q(dir) + ", \"14d\", \"modified\"]");
  // The same id shows that the second proposal changed the existing policy; the list then holds
  // one entry with the new lifespan of 14d.
  EXPECT_EQ(Member(merged, "id"), Member(proposed, "id"));
  auto list = api->Watches();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Policies.size(), 1u);
  EXPECT_EQ(list->Policies[0].Lifespan, "14d");

  const std::string approved = Call("SetWatchApproved", "[" + Q(dir) + ", \"30d\", \"\"]");
  EXPECT_EQ(Member(approved, "consent"), "\"approved\"") << approved;
  EXPECT_EQ(Member(approved, "error"), "<absent>") << approved;
  // The two files put in the folder before the approval, registered by the reconciliation inside
  // the call.
  EXPECT_EQ(Tracked(), 2);
}

// Walks one policy through a chain of changes, each step starting from the consent and filters the
// step before left, so the order matters.
TEST_F(GuiWatches, WiderFiltersAskAgainUnlessTheUserConsented) {
  const std::string dir = Folder("dl");
  const std::string approved = Call("SetWatchApproved", "[" + Q(dir) + ", \"30d\", \"\"]");
  const std::string id = Member(approved, "id");
  // Going from no filter to .zip only narrows what the policy covers, so the approval stands
  // although the last argument is false.
  const std::string tight =
      Call("UpdateWatchFilters", "[" + id + ", {\"onlyExts\": [\".zip\"]}, false]");
  EXPECT_EQ(Member(tight, "consent"), "\"approved\"") << tight;
  // Empty filters drop the .zip limit. The policy would cover more than was approved, so it goes
  // back to pending.
  const std::string wider = Call("UpdateWatchFilters", "[" + id + ", {}, false]");
  EXPECT_EQ(Member(wider, "consent"), "\"pending\"") << wider;
  // The last argument is true, but the policy was already pending. Consent to a change keeps an
  // approval and doesn't grant one; the new values are stored all the same.
  const std::string consented = Call(
      "UpdateWatchWithFilters", "[" + id + ", \"14d\", \"modified\", {\"ignoreExts\": [\".iso\"]}, true]");
  EXPECT_EQ(Member(consented, "consent"), "\"pending\"") << consented;
  EXPECT_EQ(Member(consented, "lifespan"), "\"14d\"");
  EXPECT_EQ(Member(consented, "age"), "\"modified\"");
  EXPECT_EQ(Member(consented, "ignoreExts"), "[\".iso\"]");
  // This is the call that approves a pending policy again.
  const std::string again = Call("SetWatchApproved", "[" + Q(dir) + ", \"14d\", \"modified\"]");
  EXPECT_EQ(Member(again, "consent"), "\"approved\"") << again;
  // Dropping the .iso exclusion widens the policy as before, but now it is approved and the user
  // consented, so it stays approved.
  const std::string kept = Call("UpdateWatchFilters", "[" + id + ", {}, true]");
  EXPECT_EQ(Member(kept, "consent"), "\"approved\"") << kept;
  EXPECT_EQ(Member(kept, "ignoreExts"), "<absent>");
  // An empty age isn't "leave as it is": it sets first-seen, replacing the modified from the step
  // before.
  const std::string changed = Call("UpdateWatch", "[" + id + ", \"3d\", \"\"]");
  EXPECT_EQ(Member(changed, "lifespan"), "\"3d\"") << changed;
  EXPECT_EQ(Member(changed, "age"), "\"first-seen\"");
}

TEST_F(GuiWatches, RemovingAWatchAnswersWithItsReceipt) {
  const std::string dir = Folder("dl");
  File("dl/a.bin");
  Call("SetWatchApproved", "[" + Q(dir) + ", \"30d\", \"\"]");
  // Makes sure that a.bin was registered, or the count of 0 at the end would prove nothing.
  ASSERT_EQ(Tracked(), 1);
  EXPECT_EQ(Call("RemoveWatch", "[" + Q(dir) + "]"),
            R"({"action":"removeWatch","path":)" + Q(dir) + R"(,"changed":true})");
  EXPECT_EQ(Call("Watches", "[]"), R"({"policies":[]})");
  // Removing the policy also takes the file it had registered out of the count.
  EXPECT_EQ(Tracked(), 0);
}

}  // namespace
}  // namespace yeld::gui
