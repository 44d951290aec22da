#include "shellint/classic.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/localizer.h"
#include "pathutil/pathutil.h"
#include "shellint/testing_registry.h"

namespace yeld::shellint::classic {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

using testing::MemoryRegistry;

// The program in a folder with a blank, in this system's path form.
const std::string kExe = pathutil::Join({pathutil::IsAbs("/x") ? "/opt/Cairn box" : "C:\\Program Files\\Cairn box", "yeld.exe"});

// Keeps the plan's order, which the sorting checks below depend on.
std::vector<std::string> Paths(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(c.Path);
  return out;
}

// Walks one registry through its whole life. The Japanese and Chinese plans are only looked at and
// never applied, so the removal further down still meets the English trees.
TEST(ClassicMenuTest, InstallRelabelAndRemove) {
  MemoryRegistry reg;
  auto first = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 16u);
  std::vector<std::string> sorted = Paths(*first);
  // The plan comes in byte order of the paths. With an old menu present this would not hold for
  // the whole list, since those removals are put at the end.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  for (const Change& c : *first) EXPECT_FALSE(c.Before.has_value()) << c.Path;
  auto [receipt, err] = ApplyWithReceipt(reg, *first);
  ASSERT_FALSE(err);
  EXPECT_EQ(receipt.Applied.size(), 16u);
  EXPECT_TRUE(receipt.Remaining.empty());
  // The lock must be given back once the batch is done.
  EXPECT_FALSE(reg.locked);
  auto again = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  // at() throws when a key or value is missing, which fails the test just as a wrong value does.
  const Keys& server = reg.keys.at("CLSID\\" + VerbCLSID("1d"));
  const std::string daemon = pathutil::Join({pathutil::Dir(kExe), "yeldd.exe"});
  EXPECT_EQ(server.at("LocalServer32").at(""), "\"" + daemon + "\" --context-menu-server \"" + kExe + "\" 1d");
  EXPECT_EQ(reg.keys.at("Directory\\Background\\shell\\Cairnbox.Policy").at("command").at(""),
            "\"" + daemon + "\" --context-menu \"" + kExe + "\" policy \"%V\\.\"");
  EXPECT_EQ(reg.keys.at("*\\shell\\Cairnbox.Mark").at("").at("ExtendedSubCommandsKey"), "Cairnbox.ContextMenu");
  // In an icon location a negative number after the comma is a resource ID, not a position, so the
  // resource must keep its ID in the daemon's program.
  EXPECT_EQ(reg.keys.at("*\\shell\\Cairnbox.Bury").at("").at("Icon"), daemon + ",-3");
  EXPECT_EQ(reg.keys.at("Cairnbox.ContextMenu").at("shell\\02").at("MUIVerb"), "7 days");
  EXPECT_EQ(reg.keys.at("Cairnbox.ContextMenu").at("").at("CairnboxOwner"), "cairnbox-context-menu-v2");

  // Japanese labels change the verbs, the submenu and the folder policy, not the classes or the
  // application identity, whose name is Cairnbox in both.
  auto ja = PlanLanguage(reg, kExe, false, "ja");
  ASSERT_TRUE(ja.has_value());
  std::vector<std::string> want = classicVerbPaths();
  // Relies on the order of classicVerbPaths: the ten keys with translated labels come first and
  // the five drop-target classes after them. A new menu key in that list changes this count. The
  // sort is needed because the plan is sorted and the list need not be.
  want.resize(10);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Paths(*ja), want);
  // Chinese names the application 石冢匣子 Cairnbox.
  auto zh = PlanLanguage(reg, kExe, false, "zh-CN");
  ASSERT_TRUE(zh.has_value());
  // The ten labelled keys change as in Japanese, and the application's name also changes the five
  // classes and the identity: 10 + 5 + 1 = 16.
  EXPECT_EQ(zh->size(), 16u);

  auto removal = PlanLanguage(reg, kExe, true, "en");
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->size(), 16u);
  for (const Change& c : *removal) EXPECT_FALSE(c.After.has_value());
  ASSERT_FALSE(ApplyWithReceipt(reg, *removal).second);
  EXPECT_TRUE(reg.keys.empty());
  // Removing from an empty registry is no error, just an empty plan.
  auto none = PlanLanguage(reg, kExe, true, "en");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ClassicMenuTest, KeysThatAreNotOwnedStopEveryPlan) {
  MemoryRegistry reg;
  // An owned 1.x key goes; one with a value added by hand stops the plan.
  Keys legacy;
  // Naming the entry is enough to create it, so the manifest below covers a root key without
  // values.
  legacy[""];
  legacy["shell"]["x"] = "y";
  Keys signed1x = legacy;
  // The manifest is taken from the tree before the two signature values go in. It cannot contain
  // itself, and an ownership check has to leave these values out before comparing.
  signed1x[""]["VelmoriaManifest"] = manifest(legacy);
  signed1x[""]["VelmoriaOwner"] = "velmoria-context-menu-v1";
  reg.keys["Velmoria.ContextMenu"] = signed1x;
  auto plan = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(plan.has_value());
  // Sixteen keys to create and one old key to remove.
  ASSERT_EQ(plan->size(), 17u);
  EXPECT_EQ(plan->back().Path, "Velmoria.ContextMenu");
  EXPECT_FALSE(plan->back().After.has_value());
  // One added value makes the tree differ from its manifest. The plan that follows is a removal,
  // so even uninstalling leaves an edited key alone.
  reg.keys["Velmoria.ContextMenu"]["shell"]["extra"] = "1";
  auto edited = PlanLanguage(reg, kExe, true, "en");
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().Message(), "preserved Velmoria.ContextMenu: not owned by Cairnbox or changed since installation");
  reg.keys.erase("Velmoria.ContextMenu");

  ASSERT_FALSE(ApplyWithReceipt(reg, *PlanLanguage(reg, kExe, false, "en")).second);
  // The signature is untouched here; only the icon differs from what the manifest recorded.
  reg.keys["*\\shell\\Cairnbox.Bury"][""]["Icon"] = "C:\\mine.ico";
  auto icon = PlanLanguage(reg, kExe, false, "en");
  ASSERT_FALSE(icon.has_value());
  EXPECT_EQ(icon.error().Message(), "preserved *\\shell\\Cairnbox.Bury: not owned by Cairnbox or changed since installation");
  // A key someone else made under our name.
  MemoryRegistry foreign;
  foreign.keys["Cairnbox.ContextMenu"][""]["x"] = "y";
  EXPECT_FALSE(PlanLanguage(foreign, kExe, false, "en").has_value());
  // The length 4 keeps the zero byte inside the last string, which would otherwise end at "/a".
  // The registry still holds the foreign key, so the expected message also shows that the path is
  // judged before the keys.
  for (const std::string& bad : std::vector<std::string>{"relative\\yeld.exe", kExe + "\"", std::string("/a\0b", 4)}) {
    auto refused = PlanLanguage(foreign, bad, false, "en");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "context menu requires an absolute executable path without quotes");
  }
}

TEST(ClassicMenuTest, AppliedChangesAreReportedAndAChangedKeyStopsTheBatch) {
  MemoryRegistry reg;
  auto plan = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(plan.has_value());
  // Three changes are enough to have one before the failure, the failing one and one after it.
  const std::vector<Change> three(plan->begin(), plan->begin() + 3);
  reg.fail[three[1].Path] = Error("access denied");
  auto [receipt, err] = ApplyWithReceipt(reg, three);
  EXPECT_EQ(err.Message(), "context menu " + three[1].Path + ": access denied");
  // A failure does not roll back: the first key stays written, and the receipt tells the caller
  // what is left, with the failed change among the remaining ones.
  EXPECT_EQ(receipt.Applied, std::vector<std::string>{three[0].Path});
  EXPECT_EQ(receipt.Remaining, (std::vector<std::string>{three[1].Path, three[2].Path}));
  EXPECT_FALSE(reg.locked);
  // A key that changed since planning: nothing of the batch is written.
  reg.fail.clear();
  const int before = reg.writes;
  // The first key now exists while its change still expects it to be absent. The comparison runs
  // over the whole batch before the first write, so the other two, which would still fit, are not
  // written either.
  auto [untouched, changed] = ApplyWithReceipt(reg, three);
  EXPECT_EQ(changed.Message(), "preserved " + three[0].Path + ": registry changed after planning");
  EXPECT_EQ(untouched.Remaining.size(), 3u);
  EXPECT_EQ(reg.writes, before);
}

TEST(ClassicMenuTest, OwnershipFollowsTheManifest) {
  Keys keys;
  keys[""]["MUIVerb"] = "a <b> & c";
  keys["shell"];
  const Keys signedKeys = signTree(keys);
  // This text is stored in the registry and compared as it is, so the escapes for <, > and & and
  // the order of the keys are part of the format. Another spelling of the same JSON would make
  // installed keys count as foreign. An empty subkey is recorded too, as {}.
  EXPECT_EQ(signedKeys.at("").at("CairnboxManifest"), "{\"\":{\"MUIVerb\":\"a \\u003cb\\u003e \\u0026 c\"},\"shell\":{}}");
  EXPECT_TRUE(owned(signedKeys));
  Keys extraKey = signedKeys;
  // An empty subkey is already a difference.
  extraKey["shell\\x"];
  EXPECT_FALSE(owned(extraKey));
  Keys otherOwner = signedKeys;
  // The manifest still fits the tree here, so the owner text alone decides.
  otherOwner[""]["CairnboxOwner"] = "someone";
  EXPECT_FALSE(owned(otherOwner));
  EXPECT_FALSE(owned(Tree()));
  EXPECT_FALSE(owned(keys));
}

// The plan listing's lines for one change, with the action word padded as the plain English
// label is.
std::vector<std::string> Lines(const Change& c, const i18n::Localizer* loc = nullptr) {
  // Nine columns: "create" gets three blanks here, and the fourth in the expected lines is the
  // separator ChangeLines adds.
  return ChangeLines(c, "Software\\Classes", [](std::string_view a) { return fmt::format("{:<9}", a); }, loc);
}

TEST(ClassicMenuTest, EachChangeListsItsKeyAndWhatEveryNamedEntryDoes) {
  // The root has both a submenu reference and a drop target, and the expected lines show that the
  // submenu wins: {ROOT} is not printed. The "shell" key has no name and gives no line.
  const Keys submenu = {{"", {{"MUIVerb", "Add to Cairnbox"}, {"ExtendedSubCommandsKey", "Cairnbox.ContextMenu"}}},
                        {"DropTarget", {{"CLSID", "{ROOT}"}}},
                        {"shell", {}},
                        {"shell\\01", {{"MUIVerb", "1 day"}}},
                        {"shell\\01\\DropTarget", {{"CLSID", "{A}"}}},
                        {"shell\\02", {{"MUIVerb", "7 days"}, {"MultiSelectModel", "Player"}}},
                        {"shell\\02\\command", {{"", "yeldd.exe --seven \"%1\""}}}};
  const Keys server = {{"", {{"DisplayName", "Cairnbox"}}}, {"LocalServer32", {{"", "yeldd.exe --context-menu-server"}}}};
  const Keys oldVerb = {{"", {{"MUIVerb", "Resurrect"}}}, {"command", {{"", "old.exe \"%1\""}}}};
  const Keys newVerb = {{"", {{"MUIVerb", "Resurrect latest"}}}, {"command", {{"", "new.exe \"%1\""}}}};
  // Only the default value is the command line; a value of another name is not.
  const Keys namedValue = {{"", {{"MUIVerb", ""}, {"DisplayName", "Cairnbox"}}}, {"command", {{"Command", "x.exe"}}}};
  // Neither an icon nor an empty label counts as a name.
  const Keys unnamed = {{"", {{"Icon", "yeldd.exe,-3"}}}, {"shell", {{"MUIVerb", ""}}}};
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"key created, nested subkeys in byte order",
       {"Cairnbox.ContextMenu", Tree(), submenu},
       {"  create    HKCU\\Software\\Classes\\Cairnbox.ContextMenu", "    Add to Cairnbox",
        "      shared submenu: Cairnbox.ContextMenu", "    1 day", "      COM selection handler: {A}", "    7 days",
        "      yeldd.exe --seven \"%1\""}},
      {"key removed shows the tree taken away",
       {"CLSID\\{B}", server, Tree()},
       {"  remove    HKCU\\Software\\Classes\\CLSID\\{B}", "    Cairnbox", "      yeldd.exe --context-menu-server"}},
      {"a value changed shows the tree left",
       {"*\\shell\\Cairnbox.Resurrect", oldVerb, newVerb},
       {"  update    HKCU\\Software\\Classes\\*\\shell\\Cairnbox.Resurrect", "    Resurrect latest",
        "      new.exe \"%1\""}},
      {"an empty label falls back to the display name; no default value is no command",
       {"AppUserModelId\\Cairnbox.ContextMenu", Tree(), namedValue},
       {"  create    HKCU\\Software\\Classes\\AppUserModelId\\Cairnbox.ContextMenu", "    Cairnbox",
        "      application identity (no command)"}},
      {"no named entry prints the key alone",
       {"*\\shell\\Other", Tree(), unnamed},
       {"  create    HKCU\\Software\\Classes\\*\\shell\\Other"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.change), c.want) << c.name;
}

TEST(ClassicMenuTest, TheRegistrationsLinesNameEveryEntryInTheLanguage) {
  MemoryRegistry reg;
  auto plan = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  std::map<std::string, std::vector<std::string>> byPath;
  for (const Change& c : *plan) byPath[c.Path] = Lines(c);
  EXPECT_THAT(byPath.at("*\\shell\\Cairnbox.Mark"), Contains("      shared submenu: Cairnbox.ContextMenu"));
  const std::vector<std::string> marks = byPath.at("Cairnbox.ContextMenu");
  // One line for the key, then a label and an action for each of the three lifespans: 1 + 3 * 2 =
  // 7. The actions are therefore at 2, 4 and 6.
  ASSERT_EQ(marks.size(), 7u);
  EXPECT_EQ(marks[2], "      COM selection handler: " + VerbCLSID("1d"));
  EXPECT_EQ(marks[6], "      COM selection handler: " + VerbCLSID("30d"));
  EXPECT_THAT(byPath.at("Directory\\shell\\Cairnbox.Bury"), Contains("      COM selection handler: " + VerbCLSID("bury")));
  EXPECT_THAT(byPath.at("CLSID\\" + VerbCLSID("spare")), Contains(HasSubstr("--context-menu-server")));
  EXPECT_THAT(byPath.at("*\\shell\\Cairnbox.Resurrect"), Contains(HasSubstr("resurrect \"%1\"")));
  EXPECT_THAT(byPath.at("Directory\\Background\\shell\\Cairnbox.Policy"), Contains(HasSubstr("policy \"%V\\.\"")));
  EXPECT_THAT(byPath.at("AppUserModelId\\Cairnbox.ContextMenu"), Contains("      application identity (no command)"));

  // In Japanese the texts of the entries are the catalogue's.
  const i18n::Localizer ja = i18n::NewLocalizer(i18n::Language("ja"));
  // Nothing has been applied yet, so this plan creates every key and the Spare entry is sure to be
  // in it.
  auto jaPlan = PlanLanguage(reg, kExe, false, "ja");
  ASSERT_TRUE(jaPlan.has_value());
  for (const Change& c : *jaPlan) {
    if (c.Path != "*\\shell\\Cairnbox.Spare") continue;
    // The class ID follows the catalogue's text directly, so any separator has to be part of that
    // text.
    EXPECT_THAT(Lines(c, &ja), Contains("      " + ja.Text("cli.init.com_selection_handler") + VerbCLSID("spare")));
  }

  // Installed, nothing is planned and nothing printed.
  ASSERT_FALSE(ApplyWithReceipt(reg, *plan).second);
  auto again = PlanLanguage(reg, kExe, false, "en");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace yeld::shellint::classic
