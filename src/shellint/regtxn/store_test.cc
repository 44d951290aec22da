// The compare-and-swap steps of the menu's store and of the Run value, against a registry in
// memory whose transaction is a copy committed only when the change succeeded.
#include "shellint/regtxn/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shellint/regtxn/runkey.h"

namespace yeld::regtxn {
namespace {

using store::Keys;
using store::Tree;
using ::testing::HasSubstr;

struct Memory {
  // Full key path to its values (with their types).
  std::map<std::string, std::map<std::string, Value>> keys;
  std::string marker = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The default -1 never matches, since sets counts up from 0.
  int failSetAfter = -1;  // the n-th SetString (from 0) fails
  int sets = 0;
  int writes = 0;  // successful SetString, DeleteValue, Create of a new key, Delete

  void put(const std::string& path, const std::string& name, std::string text, std::uint32_t type = kRegSz) {
    // Creates each ancestor as well: for "A\B" the loop makes "A" at the backslash and "A\B" at
    // the end of the string.
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '\\') keys[path.substr(0, i)];
    }
    // This Value is the transaction's own type, which lists existence, type and text in that
    // order; runkey::Value starts with the text.
    keys[path][name] = Value{true, type, std::move(text)};
  }
};

// Supplies the primitive operations on Memory. OpenPinned is not overridden, so the inherited
// pinning code runs on top of these and leaves its traces in sets. A Key here carries nothing but
// its path.
class MemoryTx : public Transaction {
 public:
  explicit MemoryTx(Memory& m) : m_(m) {}
  Result<Key> Open(const std::string& path, std::uint32_t) override {
    if (!m_.keys.contains(path)) return Fail(Wrap(ErrKeyNotFound, "open " + path));
    return Key(nullptr, path, nullptr);
  }
  Result<Key> OpenSub(const Key& parent, const std::string& name, std::uint32_t access) override {
    return Open(parent.path() + "\\" + name, access);
  }
  Result<Key> Create(const std::string& path, std::uint32_t, bool* created) override {
    *created = !m_.keys.contains(path);
    if (*created) {
      // Missing parents are made along the way, yet the whole call counts as one write below.
      for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') m_.keys[path.substr(0, i)];
      }
      ++m_.writes;
    }
    return Key(nullptr, path, nullptr);
  }
  Error Delete(const Key& key) override {
    // Refusing a key that still has subkeys, as the Windows registry does, makes these tests fail
    // if the store ever deletes a parent before its children.
    if (!children(key.path()).empty()) return Error("key has subkeys");
    m_.keys.erase(key.path());
    ++m_.writes;
    return Error();
  }
  Result<Value> Query(const Key& key, const std::string& name) override {
    auto& values = m_.keys.at(key.path());
    auto it = values.find(name);
    return it == values.end() ? Value{} : it->second;
  }
  Error SetString(const Key& key, const std::string& name, const std::string& data) override {
    // The counter includes marker writes and moves on even when the call fails. With failSetAfter
    // at 2, the third call fails and the fourth succeeds again.
    if (m_.sets++ == m_.failSetAfter) return Error("access denied");
    m_.keys.at(key.path())[name] = Value{true, kRegSz, data};
    // Marker values are left out of the count, so writes reflects only the changes a test asked
    // for.
    if (!name.starts_with(kMarkerPrefix)) ++m_.writes;
    return Error();
  }
  Error DeleteValue(const Key& key, const std::string& name) override {
    if (m_.keys.at(key.path()).erase(name) == 0) return Error("not found");
    if (!name.starts_with(kMarkerPrefix)) ++m_.writes;
    return Error();
  }
  Result<std::vector<std::string>> ValueNames(const Key& key) override {
    std::vector<std::string> out;
    for (const auto& [name, v] : m_.keys.at(key.path())) out.push_back(name);
    return out;
  }
  Result<std::vector<std::string>> SubkeyNames(const Key& key) override { return children(key.path()); }
  Result<std::string> RandomMarker() override { return m_.marker; }

 private:
  std::vector<std::string> children(const std::string& path) {
    std::vector<std::string> out;
    const std::string prefix = path + "\\";
    for (const auto& [p, v] : m_.keys) {
      // Direct children only: below "A" the key "A\B" is listed and "A\B\C" is not, because
      // another backslash follows the prefix. The backslash ending the prefix keeps "AB" from
      // matching.
      if (p.starts_with(prefix) && p.find('\\', prefix.size()) == std::string::npos) out.push_back(p.substr(prefix.size()));
    }
    return out;
  }
  Memory& m_;
};

// One change as Do runs it: on a copy, kept only when it succeeded.
Error inTransaction(Memory& m, const std::function<Error(Transaction&)>& fn) {
  Memory copy = m;
  MemoryTx tx(copy);
  Error err = fn(tx);
  if (!err) m = copy;
  // The count is carried over even from a failed change, unlike the keys and sets, which stay as
  // they were.
  m.writes = copy.writes;
  return err;
}

constexpr const char* kRoot = "Software\\velmoria-test-s\\Classes\\Cairnbox.ContextMenu";

// A tree with the shapes the store must handle: a root with a value, a key without values
// ("shell"), one with two values and one nested below that.
Keys menuTree() {
  Keys k;
  k[""] = {{"CairnboxOwner", "cairnbox-context-menu-v2"}};
  k["shell"] = {};
  k["shell\\01"] = {{"MUIVerb", "1 day"}, {"MultiSelectModel", "Player"}};
  k["shell\\01\\DropTarget"] = {{"CLSID", "{X}"}};
  return k;
}

// Reads unpinned, so looking at the result writes no markers into the memory being checked.
Tree read(Memory& m) {
  MemoryTx tx(m);
  return store::ReadTreeIn(tx, kRoot, false).value();
}

Error swap(Memory& m, const Tree& before, const Tree& after) {
  return inTransaction(m, [&](Transaction& tx) { return store::CompareAndSwapIn(tx, kRoot, "Cairnbox.ContextMenu", before, after); });
}

TEST(RegtxnStore, CreatesChangesAndDeletesWholeTrees) {
  Memory m;
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the swap succeeded.
  ASSERT_FALSE(swap(m, Tree(), menuTree()));
  EXPECT_EQ(read(m), Tree(menuTree()));

  // A value Before names and After lacks goes; a subkey After lacks goes after its own subkeys;
  // every value of After is written again.
  Keys next = menuTree();
  next["shell\\01"].erase("MultiSelectModel");
  next.erase("shell\\01\\DropTarget");
  next["shell\\02"] = {{"MUIVerb", "7 days"}};
  m.writes = 0;
  ASSERT_FALSE(swap(m, menuTree(), next));
  EXPECT_EQ(read(m), Tree(next));
  // A value and a key removed, shell\02 made, the three values of the keys left written again.
  EXPECT_EQ(m.writes, 1 + 1 + 1 + 3);

  ASSERT_FALSE(swap(m, next, Tree()));
  EXPECT_EQ(read(m), Tree());
  // Deleting the tree ends at its root key; the parents created on the way to it stay.
  EXPECT_TRUE(m.keys.contains("Software\\velmoria-test-s\\Classes"));
}

TEST(RegtxnStore, NothingForeignIsOverwrittenOrDeleted) {
  const struct {
    const char* name;
    std::function<void(Memory&)> meddle;
    Tree before, after;
    std::string message;
  } cases[] = {
      {"changed after planning", [](Memory& m) { m.put(std::string(kRoot) + "\\shell\\01", "Icon", "x"); }, menuTree(),
       Tree(), "preserved Cairnbox.ContextMenu: registry changed after planning"},
      {"appeared after planning", [](Memory& m) { m.put(kRoot, "", "someone's"); }, Tree(), menuTree(),
       "preserved Cairnbox.ContextMenu: registry changed after planning"},
      {"deleted after planning", [](Memory& m) { m.keys.clear(); }, menuTree(), Tree(), "registry key not found"},
      {"write refused halfway",
       // The eight pins first, then the root's value, then shell\01's first value: its second fails.
       [](Memory& m) { m.failSetAfter = m.sets + 10; }, menuTree(), Tree(), ""},
  };
  for (const auto& c : cases) {
    Memory m;
    // This successful swap commits its copy, so m.sets is already above zero when meddle runs.
    // That is why the write failure is set relative to m.sets and not as a fixed number.
    ASSERT_FALSE(swap(m, Tree(), menuTree()));
    Keys edited = menuTree();
    edited["shell\\01"]["MUIVerb"] = "one day";
    c.meddle(m);
    // Taken after the meddling, so the final comparison shows that the refused swap left the other
    // program's state as it was.
    const auto keysBefore = m.keys;
    // An absent after in the table stands for the edited tree, so none of these cases asks for a
    // deletion.
    Error err = c.after ? swap(m, c.before, c.after) : swap(m, c.before, edited);
    if (c.message.empty()) {
      EXPECT_EQ(err.Message(), "access denied") << c.name;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.name;
    }
    EXPECT_EQ(m.keys, keysBefore) << c.name;
  }
}

TEST(RegtxnStore, ReadRefusesWhatATreeCannotHold) {
  Memory m;
  m.put(kRoot, "", "");
  // Leaves the key in place with no values, which must read as a tree with one empty entry and not
  // as an absent tree.
  m.keys[kRoot].clear();
  EXPECT_EQ(read(m), Tree(Keys{{"", {}}}));
  EXPECT_NE(read(m), Tree());
  const struct {
    std::uint32_t type;
    std::string message;
  } cases[] = {
      {4, "preserve value Flags: unexpected key value type"},
      {kRegExpandSz, "preserve non-REG_SZ value Flags"},
      {kRegMultiSz, "preserve non-REG_SZ value Flags"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same value with another type, so one Memory serves all the cases.
    m.put(std::string(kRoot) + "\\shell", "Flags", "", c.type);
    MemoryTx tx(m);
    auto tree = store::ReadTreeIn(tx, kRoot, false);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().Message(), c.message);
  }
}

TEST(RegtxnPin, MarkerIsWrittenAndDeletedOrRefusedWhenTaken) {
  Memory m;
  m.put(kRoot, "Velmoria.Transaction.OLDOLDOLDOLDOLDOLDOLDOLDOL", "");
  MemoryTx tx(m);
  ASSERT_TRUE(tx.OpenPinned(kRoot, kKeyRead).has_value());
  EXPECT_EQ(m.keys[kRoot].size(), 1u);  // the left-over marker stays, the fresh one is gone
  // RandomMarker returns a fixed string here, so the name the next pin will choose is known and
  // can be occupied beforehand.
  m.put(kRoot, "Velmoria.Transaction." + m.marker, "");
  auto pinned = tx.OpenPinned(kRoot, kKeyRead);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().Message(), "registry transaction marker is occupied or unreadable");
}

constexpr const char* kRun = "Software\\velmoria-test-s\\Run";

TEST(RegtxnRunValue, CompareAndSwapCases) {
  const runkey::Value ours{"\"C:\\yeld\\yeldd.exe\" --tray", true, kRegSz};
  const runkey::Value theirs{"C:\\other.exe", true, kRegSz};
  const runkey::Value none;
  const struct {
    const char* name;
    std::function<void(Memory&)> given;
    runkey::Value before, after;
    std::string message;
    std::optional<std::string> result;  // the value afterwards; nullopt: absent
    bool keyExists;
  } cases[] = {
      {"removal of an absent value creates no key", [](Memory&) {}, none, none, "", std::nullopt, false},
      {"set creates the key", [](Memory&) {}, none, ours, "", ours.Text, true},
      {"changed by another program", [&](Memory& m) { m.put(kRun, "Velmoria-1", theirs.Text); }, none, ours,
       "run value Velmoria-1 changed since planning", theirs.Text, true},
      {"expandable value preserved", [&](Memory& m) { m.put(kRun, "Velmoria-1", ours.Text, kRegExpandSz); }, ours,
       none, "preserve non-REG_SZ Run value Velmoria-1", ours.Text, true},
      {"other types refused", [&](Memory& m) { m.put(kRun, "Velmoria-1", "", 4); }, none, ours,
       "unexpected key value type", "", true},
      {"unchanged plan writes nothing", [&](Memory& m) { m.put(kRun, "Velmoria-1", ours.Text); }, ours, ours, "",
       ours.Text, true},
      {"removal keeps the rest", [&](Memory& m) {
         m.put(kRun, "Velmoria-1", ours.Text);
         m.put(kRun, "OneDrive", theirs.Text);
       }, ours, none, "", std::nullopt, true},
      {"the plan saw a value the key lost", [&](Memory&) {}, ours, none, "registry key not found", std::nullopt, false},
      {"only REG_SZ is written", [&](Memory&) {}, none, runkey::Value{"x", true, kRegExpandSz},
       "only REG_SZ Run values can be written", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Memory m;
    // Creates the parent key only, so a case that sets up nothing starts without a Run key.
    m.put("Software\\velmoria-test-s", "", "");
    c.given(m);
    // The contains test comes first because operator[] would create the missing key and spoil the
    // keyExists check.
    const int others = m.keys.contains(kRun) ? static_cast<int>(m.keys[kRun].size()) : 0;
    m.writes = 0;
    Error err = inTransaction(m, [&](Transaction& tx) { return runkey::CompareAndSwapIn(tx, kRun, "Velmoria-1", c.before, c.after); });
    EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.name;
    // HasSubstr with an empty message matches any text, so this second check is what catches an
    // unexpected error in a case meant to succeed.
    EXPECT_EQ(err.Message().empty(), c.message.empty()) << c.name;
    // In the case of the REG_EXPAND_SZ value, the Run key is created in the copy before the type
    // is refused. It must be gone afterwards because the copy is discarded.
    EXPECT_EQ(m.keys.contains(kRun), c.keyExists) << c.name;
    MemoryTx tx(m);
    auto now = runkey::ReadIn(tx, kRun, "Velmoria-1");
    // For a value of a refused type ReadIn itself fails, so its text cannot be compared and the
    // check is passed over.
    if (c.result && now) {
      EXPECT_EQ(now->Text, *c.result) << c.name;
    } else if (!c.result) {
      ASSERT_TRUE(now.has_value()) << c.name;
      EXPECT_FALSE(now->Exists) << c.name;
    }
    if (std::string(c.name) == "unchanged plan writes nothing") {
      EXPECT_EQ(m.writes, 0);
    }
    if (std::string(c.name) == "removal keeps the rest") {
      // Two values were put in and one removed, so one must remain: the other program's entry
      // survives.
      EXPECT_EQ(static_cast<int>(m.keys[kRun].size()), others - 1);
    }
  }
}

}  // namespace
}  // namespace yeld::regtxn
