// Against the real registry (Wine's under the test runner), below a disposable key of its own.
#include <windows.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "errors/utf16.h"
#include "shellint/regtxn/regtxn.h"
#include "shellint/regtxn/runkey.h"
#include "shellint/regtxn/store.h"

namespace yeld::regtxn {
namespace {

using store::Keys;
using store::Tree;
using ::testing::HasSubstr;

// A disposable key below HKEY_CURRENT_USER, deleted with everything in it at the end.
struct TestRoot {
  std::string path;
  TestRoot() {
    std::random_device rd;
    // The random number keeps parallel runs apart, and its digits fit what a test root may
    // contain: 4711 gives Software\velmoria-test-4711. The key itself is not made here but by the
    // first write below it.
    path = "Software\\velmoria-test-" + std::to_string(rd());
  }
  ~TestRoot() { RegDeleteTreeW(HKEY_CURRENT_USER, utf16::Widen(path).c_str()); }
  // Writes a value with the plain API and a type of the caller's choice, which SetString cannot
  // do, as it writes REG_SZ. A failed ASSERT leaves this helper but not the test that called it.
  void set(const std::string& key, const std::string& name, DWORD type, const std::wstring& data) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, utf16::Widen(path + "\\" + key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminating null: "theirs" has 6 characters, so (6 + 1) * 2 = 14
    // bytes are written.
    RegSetValueExW(h, utf16::Widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }
};

// The outer name is a subkey relative to the tree's root, with "" for the root itself; the inner
// name is a value, with "" for the key's default value.
Keys verbTree() {
  Keys k;
  k[""] = {{"MUIVerb", "Bury now (recoverable)"}, {"Icon", "C:\\Program Files\\Cairnbox\\yeldd.exe,-3"}};
  k["DropTarget"] = {{"CLSID", "{BF07A7ED-0FE1-468B-A4D7-0E2A145C1000}"}};
  k["command"] = {{"", "\"C:\\Program Files\\Cairnbox\\yeldd.exe\" --context-menu x \"%1\""}};
  return k;
}

TEST(RegtxnRegistry, CompareAndSwapStepsOnTheRealRegistry) {
  TestRoot root;
  auto direct = Direct();
  const std::string key = root.path + "\\Classes\\*\\shell\\Cairnbox.Bury";
  // A key that does not exist reads as the empty Tree and not as an error. The same empty Tree
  // stands for "nothing there" on either side of a swap: as the old state it asks for a creation,
  // as the new one for a removal.
  ASSERT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree());
  ASSERT_FALSE(store::CompareAndSwapIn(*direct, key, "*\\shell\\Cairnbox.Bury", Tree(), verbTree()));
  EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree(verbTree()));

  // One swap has to do three kinds of change: remove a subkey, replace a text with one outside
  // ASCII, and drop a value.
  Keys next = verbTree();
  next.erase("command");
  next[""]["MUIVerb"] = "今すぐ埋葬（復元可能）";
  next[""].erase("Icon");
  ASSERT_FALSE(store::CompareAndSwapIn(*direct, key, "*\\shell\\Cairnbox.Bury", verbTree(), next));
  EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree(next));

  // Planned against the old tree: refused, the key as it is.
  Error err = store::CompareAndSwapIn(*direct, key, "*\\shell\\Cairnbox.Bury", verbTree(), Tree());
  // The key holds next by now, so verbTree() no longer matches as the old state. The swap below,
  // which names next, shows that the refused one left the key as it was.
  EXPECT_EQ(err.Message(), "preserved *\\shell\\Cairnbox.Bury: registry changed after planning");
  ASSERT_FALSE(store::CompareAndSwapIn(*direct, key, "*\\shell\\Cairnbox.Bury", next, Tree()));
  EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree());
  // The parent the change did not make stays.
  EXPECT_TRUE(direct->Open(root.path + "\\Classes\\*\\shell", kKeyRead).has_value());
}

TEST(RegtxnRegistry, ValuesThatAreNotPlainStringsAreRefused) {
  TestRoot root;
  // L"\x0001" and its terminator are two 16-bit units, 01 00 00 00 in memory, so the four bytes
  // form a proper REG_DWORD of 1.
  root.set("K", "Dword", REG_DWORD, L"\x0001");
  auto direct = Direct();
  auto tree = store::ReadTreeIn(*direct, root.path + "\\K", false);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message(), "preserve value Dword: unexpected key value type");
  // A second root, so that the REG_DWORD value above is not in the tree and cannot cause the
  // refusal.
  TestRoot other;
  // This type is text as well, but SetString writes REG_SZ: a tree that accepted the value could
  // not put it back with its type.
  other.set("K", "Path", REG_EXPAND_SZ, L"%USERPROFILE%");
  tree = store::ReadTreeIn(*direct, other.path + "\\K", false);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message(), "preserve non-REG_SZ value Path");
}

TEST(RegtxnRegistry, RunValueRoundTrip) {
  TestRoot root;
  procrun::MapEnv env{{"YELD_TEST_REGISTRY_ROOT", root.path}};
  EXPECT_EQ(runkey::KeyPath(&env).value(), root.path + "\\Run");
  auto direct = Direct();
  const runkey::Value ours{"\"C:\\Program Files\\Cairnbox\\yeldd.exe\" --tray", true, kRegSz};
  // The {} is the expected old state, a value that does not exist. The swap is given the full path
  // while Read below finds the key through env, so the two must agree on the place.
  ASSERT_FALSE(runkey::CompareAndSwapIn(*direct, root.path + "\\Run", "Velmoria-0a", {}, ours));
  EXPECT_EQ(runkey::Read("Velmoria-0a", &env).value(), ours);
  // Overwrites the same value with another type; Read must then report an error and not hand out
  // the text.
  root.set("Run", "Velmoria-0a", REG_EXPAND_SZ, L"%ProgramFiles%\\x.exe");
  auto read = runkey::Read("Velmoria-0a", &env);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "preserve non-REG_SZ Run value Velmoria-0a");
}

// Where the kernel transaction works, a change commits or leaves nothing; where it does not (Wine),
// every change fails closed and writes nothing.
TEST(RegtxnRegistry, ChangesCommitWholeOrFailClosed) {
  TestRoot root;
  const std::string key = root.path + "\\Classes\\Cairnbox.ContextMenu";
  // Decides which half of the test applies. Do runs either way, so a system without working
  // transactions is also checked for having written nothing.
  const Error probe = Probe();
  Error err = Do([&](Transaction& tx) { return store::CompareAndSwapIn(tx, key, "Cairnbox.ContextMenu", Tree(), verbTree()); });
  auto direct = Direct();
  if (probe) {
    // An Error without a message would fail this match too, so it also proves that Do did not
    // report success.
    EXPECT_THAT(err.Message(), HasSubstr("registry")) << probe.Message();
    EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree());
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree(verbTree()));
  const Error failed("stop");
  // The removal succeeds inside the transaction before the function returns its own error. Getting
  // failed back, and not e, shows that the swap was reached and worked, so the tree that is still
  // there was kept by the rollback.
  err = Do([&](Transaction& tx) {
    if (Error e = store::CompareAndSwapIn(tx, key, "Cairnbox.ContextMenu", verbTree(), Tree())) return e;
    return failed;
  });
  EXPECT_TRUE(err.SameAs(failed));
  EXPECT_EQ(store::ReadTreeIn(*direct, key, false).value(), Tree(verbTree()));
}

struct LockFolder {
  std::filesystem::path dir;
  procrun::MapEnv env;
  LockFolder() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("yeld-locks-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    // Lock finds its folder through this environment, which keeps the test away from the user's
    // real lock folder.
    env = procrun::MapEnv{{"LOCALAPPDATA", utf16::Narrow(dir.wstring())}};
  }
  ~LockFolder() {
    // With an error code remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Wine's ntdll.dll exports this function and the one in Windows does not.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(RegtxnLock, OneHolderAtATime) {
  LockFolder f;
  auto first = Lock("contextmenu:SOFTWARE\\CLASSES", &f.env);
  if (underWine()) {
    // Wine keeps no protected flag on a folder's access list, so the private folder never reads
    // back as written and every lock is refused: changes fail closed there.
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Message(), "registry lock directory permissions changed; restore its private ACL");
    GTEST_SKIP() << "Wine does not keep the lock folder's protected access list";
  }
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / "velmoria" / "registry-locks" /
                                               LockName("contextmenu:SOFTWARE\\CLASSES")));
  // Another tree's lock is free meanwhile.
  auto other = Lock("runkey:SOFTWARE\\RUN", &f.env);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  (*other)();
  // Releases the first lock while the main thread is waiting in Lock, and does so from another
  // thread than the one that took it. It uses first by reference, so it has to end before this
  // test's locals do.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*first)();
  });
  const auto started = std::chrono::steady_clock::now();
  auto second = Lock("contextmenu:SOFTWARE\\CLASSES", &f.env);
  // Joined before the next ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  releaser.join();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // Five seconds is half of the ten that Lock waits before it gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  (*second)();
}

TEST(RegtxnLock, FolderMustBeOrdinary) {
  LockFolder f;
  std::filesystem::create_directories(f.dir / "velmoria");
  // A plain file takes the folder's name. Creating the folder then reports that the name exists,
  // and the attribute check refuses it. That check comes before the access list is compared, so
  // the result is the same under Wine.
  std::ofstream(f.dir / "velmoria" / "registry-locks") << "x";
  auto lock = Lock("x", &f.env);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Message(), "registry lock directory must be an ordinary directory");
}

}  // namespace
}  // namespace yeld::regtxn

namespace yeld::regtxn {
namespace {

// A registry link below the test root pointing at another key of it.
bool makeLink(const std::string& link, const std::string& target) {
  // REG_OPTION_CREATE_LINK makes the key itself a link, but it points nowhere until
  // SymbolicLinkValue is written further down.
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, utf16::Widen(link).c_str(), 0, nullptr, REG_OPTION_CREATE_LINK,
                      KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, &h, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The link's target as the kernel names it: the user's hive by SID.
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // The first call fails by design and just reports the size needed for the second.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
  const std::wstring path = L"\\Registry\\User\\" + std::wstring(sid) + L"\\" + utf16::Widen(target);
  LocalFree(sid);
  // A link target is stored without a terminating null, so the size is the bare character count
  // times two, unlike in set above.
  const LSTATUS rc = RegSetValueExW(h, L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(path.data()),
                                    static_cast<DWORD>(path.size() * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

TEST(RegtxnRegistry, ALinkKeyIsNeitherFollowedNorWrittenThrough) {
  TestRoot root;
  // The link's target holds a value of its own, so a change that went through the link would show
  // in the comparison at the end.
  root.set("Elsewhere", "Kept", REG_SZ, L"theirs");
  if (!makeLink(root.path + "\\Classes", root.path + "\\Elsewhere")) GTEST_SKIP() << "registry links cannot be made here";
  auto direct = Direct();
  const std::string refused = "registry key " + root.path + "\\Classes is a link; it is not followed";
  auto tree = store::ReadTreeIn(*direct, root.path + "\\Classes", false);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message(), refused);
  // A key below it is not reached through the link, and nothing is created at its target.
  Error err = store::CompareAndSwapIn(*direct, root.path + "\\Classes\\Cairnbox.ContextMenu", "Cairnbox.ContextMenu",
                                      Tree(), verbTree());
  EXPECT_EQ(err.Message(), refused);
  // Looks at the target by its real path, which has no link in it, so a key created through the
  // link would be found here.
  EXPECT_FALSE(direct->Open(root.path + "\\Elsewhere\\Cairnbox.ContextMenu", kKeyRead).has_value());
  auto kept = store::ReadTreeIn(*direct, root.path + "\\Elsewhere", false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, Tree(Keys{{"", {{"Kept", "theirs"}}}}));
}

}  // namespace
}  // namespace yeld::regtxn
