// The application bundle's step as it runs on macOS, here with the platform passed in and an
// extraction that lays out the new bundle itself: the whole bundle is swapped, checked before it
// is used and put back when the new one is not the release.
#include <gtest/gtest.h>

#include <filesystem>

#include "hashing/sha256.h"
#include "support/temp_dir.h"
#include "update/apply.h"
#include "update/test_server.h"

namespace yeld::update {
namespace {

namespace stdfs = std::filesystem;
using testing::Reply;
using testing::Seen;
using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

const std::string kDMG = "Cairnbox-2.5.0-darwin-universal.dmg";

// A bundle whose programs hold the version they report.
void layBundle(const stdfs::path& bundle, const std::string& version) {
  stdfs::create_directories(bundle / "Contents" / "MacOS");
  WriteFileBytes(bundle / "Contents" / "Info.plist", "<plist/>");
  // The file text is the version that the fixture's fake runner reports, so a swapped bundle shows
  // at once in the version check.
  for (const char* p : {"yeld", "yeld-gui", "yeldd"}) WriteFileBytes(bundle / "Contents" / "MacOS" / p, version);
}

// Sets up one update from 2.4.0 to 2.5.0 in a temporary folder: a local server gives the checksums
// and the image, and the extraction is replaced. A test changes members before run(), which works
// because the handlers read them when called. The member order matters, since apps, home and sums
// are built from members declared above them.
struct bundleFixture {
  yeld::testing::TempDir tmp;
  stdfs::path apps = tmp / "Applications", home = tmp / "data";
  std::string bundleName = "Cairnbox.app";
  testing::Server server;
  std::string dmg = "a disk image", sums = hashing::Sha256Hex(dmg) + "  " + kDMG + "\n";
  std::string newVersion = "2.5.0";
  std::function<void(const stdfs::path&)> spoil;  // changes the extracted bundle
  std::vector<std::string> calls;
  DMGExtractor saved = macDMGExtractor();

  bundleFixture() {
    stdfs::create_directories(home);
    server.handle([this](const Seen& s) {
      if (s.path == "/v2.5.0/checksums.txt") return Reply{200, {}, sums};
      if (s.path == "/v2.5.0/" + kDMG) return Reply{200, {}, dmg};
      return Reply{404, {}, ""};
    });
    // The lambda holds this, so it must not outlive the fixture; the destructor puts the saved
    // function back. Only the file name is recorded, because the folder is a temporary one.
    macDMGExtractor() = [this](const Context&, Log*, const std::string& image, const std::string& dest) {
      calls.push_back("extract " + stdfs::path(image).filename().string());
      layBundle(dest, newVersion);
      if (spoil) spoil(dest);
      return Error();
    };
  }
  ~bundleFixture() { macDMGExtractor() = saved; }
  stdfs::path bundle() { return apps / bundleName; }
  Result<std::string> run() {
    if (!stdfs::exists(bundle())) layBundle(bundle(), "2.4.0");
    Plan plan{"2.5.0", "appbundle", (bundle() / "Contents" / "MacOS").string(), "github", ""};
    auto log = Log::Create(home.string());
    if (!log) return Fail(log.error());
    Tracker tracker(home.string());
    Session s;
    s.exe = (bundle() / "Contents" / "MacOS" / "yeld").string();
    s.current = "2.4.0";
    s.log = log->get();
    s.tracker = &tracker;
    s.sources = Sources{server.base() + "/v2.5.0/", server.base() + "/v2.5.0/", {}, ""};
    s.hooks.Stop = [this] {
      calls.push_back("stop");
      return Error();
    };
    // Instead of starting the program, this returns the text of the file at argv[0]. Before the
    // swap that is 2.4.0 and after it newVersion, so the install's own version checks see the
    // bundle that is really in place.
    s.run = [](const Context&, std::string* out, const std::vector<std::string>& argv) -> Error {
      *out = "yeld version " + ReadFileBytes(argv.at(0)) + "\n";
      return Error();
    };
    // The system and processor are passed in, so the test takes the macOS path on other hosts too.
    return installAppBundleFor(Context(), plan, s, "darwin", "arm64");
  }
  // Looks in both places where an install makes folders: the staging folder beside the bundle and
  // the download folder beside the log.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& dir : {apps, home}) {
      for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".velmoria-update-") || n.starts_with("update-installer-")) out.push_back(n);
      }
    }
    return out;
  }
};

TEST(BundleTest, TheWholeBundleIsReplaced) {
  // The first name is replaced in its own place; the second also checks the move from Velmoria.app
  // to the new name.
  for (const std::string name : {"Cairnbox.app", "Velmoria.app"}) {
    bundleFixture f;
    f.bundleName = name;
    auto got = f.run();
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, "2.5.0");
    // The order shows that the extraction was done before the old program was asked to stop.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"extract " + kDMG, "stop"}));
    EXPECT_EQ(ReadFileBytes(f.apps / "Cairnbox.app" / "Contents" / "MacOS" / "yeld"), "2.5.0") << name;
    EXPECT_EQ(stdfs::exists(f.apps / "Velmoria.app"), false) << "the bundle takes the new name";
    EXPECT_TRUE(f.leftovers().empty()) << name;
  }
}

TEST(BundleTest, ANewBundleThatIsNotWholeOrNotTheReleaseLeavesTheOldOne) {
  // The cases fail at different depths: checksums, digest, bundle checks, and the version check
  // after the swap. That last one needs a real rollback; the others leave the old bundle unmoved.
  const struct {
    std::string what, error;
    std::function<void(bundleFixture&)> spoil;
  } cases[] = {
      {"missing window program", "incomplete app bundle (Contents/MacOS/yeld-gui): ",
       [](bundleFixture& f) { f.spoil = [](const stdfs::path& b) { stdfs::remove(b / "Contents/MacOS/yeld-gui"); }; }},
      {"a link escaping the bundle", "refusing symlink escaping app bundle (",
       [](bundleFixture& f) {
         f.spoil = [&f](const stdfs::path& b) { stdfs::create_symlink(f.home, b / "Contents" / "Resources"); };
       }},
      {"a daemon link escaping the bundle", "refusing daemon symlink escaping app bundle: ",
       [](bundleFixture& f) {
         f.spoil = [&f](const stdfs::path& b) {
           // The outside file exists and has the right version, so the place the link leads to is
           // the sole reason for the refusal.
           WriteFileBytes(f.tmp / "yeldd", "2.5.0");
           stdfs::remove(b / "Contents/MacOS/yeldd");
           stdfs::create_symlink(f.tmp / "yeldd", b / "Contents/MacOS/yeldd");
         };
       }},
      {"reports an older version",
       "expected installed version 2.5.0 or newer, got \"2.3.0\"; the previous version was put back",
       [](bundleFixture& f) { f.newVersion = "2.3.0"; }},
      {"digest mismatch", "SHA-256 mismatch for " + kDMG + "; refusing to install",
       [](bundleFixture& f) { f.sums = std::string(64, '0') + "  " + kDMG + "\n"; }},
      {"no disk image listed", "expected exactly one SHA-256 entry for velmoria_2.5.0_darwin_universal.dmg in checksums.txt; found 0",
       [](bundleFixture& f) { f.sums = std::string(64, '0') + "  other.dmg\n"; }},
  };
  for (const auto& c : cases) {
    bundleFixture f;
    c.spoil(f);
    auto got = f.run();
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.what << ": " << got.error().Message();
    EXPECT_EQ(ReadFileBytes(f.bundle() / "Contents" / "MacOS" / "yeld"), "2.4.0") << c.what;
    EXPECT_TRUE(f.leftovers().empty()) << c.what;
  }
}

TEST(BundleTest, MigratingNeverOverwritesAnotherBundle) {
  bundleFixture f;
  f.bundleName = "Velmoria.app";
  // This bundle already has the new name and is not the one being updated; 9.9.9 marks it, so an
  // overwrite would show.
  layBundle(f.apps / "Cairnbox.app", "9.9.9");
  const std::string want = "refusing to overwrite existing " + (f.apps / "Cairnbox.app").string() + " while migrating " +
                           (f.apps / "Velmoria.app").string();
  auto got = f.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want);
  EXPECT_EQ(ReadFileBytes(f.apps / "Cairnbox.app" / "Contents" / "MacOS" / "yeld"), "9.9.9");
  // Comes after run(), which laid Velmoria.app. The blocker gives the same text as the install, so
  // the refusal can be known before a download.
  EXPECT_EQ(appBundleBlocker((f.bundle() / "Contents/MacOS/yeld").string(), "2.4.0", "darwin", "arm64"),
            (std::pair<std::string, std::string>{"bundle", want}));
  // The install refuses only after the staging folder was made, so this also covers the cleanup on
  // that path.
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(BundleTest, WithoutMacOSTheExtractionFails) {
  bundleFixture f;
  macDMGExtractor() = f.saved;
  auto got = f.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "extract " + kDMG + ": macOS disk image extraction is only supported on macOS");
  EXPECT_TRUE(f.leftovers().empty());
  EXPECT_EQ(ReadFileBytes(f.bundle() / "Contents" / "MacOS" / "yeld"), "2.4.0");
}

TEST(BundleTest, TheFirstListedDiskImageIsChosen) {
  const auto names = macDMGAssetNames("2.5.0", "darwin", "amd64");
  ASSERT_EQ(names, (std::vector<std::string>{kDMG, "velmoria_2.5.0_darwin_universal.dmg"}));
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  // The checksum lines are in the opposite order from the names, which shows that the order of the
  // names decides.
  EXPECT_EQ(selectMacDMG(b + "  velmoria_2.5.0_darwin_universal.dmg\n" + a + "  " + kDMG + "\n", names)->first, kDMG);
  // With the first name unlisted the second is used, with its own digest.
  EXPECT_EQ(selectMacDMG(b + "  velmoria_2.5.0_darwin_universal.dmg\n", names)->second, b);
  EXPECT_TRUE(macDMGAssetNames("2.5.0", "windows", "amd64").empty());
  EXPECT_TRUE(macDMGAssetNames("2.5.0-rc.1", "darwin", "arm64").empty());
}

}  // namespace
}  // namespace yeld::update
