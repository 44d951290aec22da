#include "shellint/sparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/quote.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"
#include "support/temp_dir.h"

namespace yeld::shellint::sparse {
namespace {

using ::testing::HasSubstr;

TEST(SparsePackage, VersionsMapToFourNumbersOrTheFallback) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2.4.0", "2.4.0.0"},   {"v2.4.0-rc.1+build7", "2.4.0.0"}, {"  1.10.3\t", "1.10.3.0"},
      {"2.4", "0.0.0.1"},     {"2.4.0.1", "0.0.0.1"},             {"dev", "0.0.0.1"},
      {"", "0.0.0.1"},        {"0.0.0", "0.0.0.1"},               {"1.2.65536", "0.0.0.1"},
      {"V2.4.0", "0.0.0.1"},  {"1.02.3", "1.2.3.0"},              {"1..3", "0.0.0.1"},
      {"1.2.+3", "0.0.0.1"},  {"0.0.1", "0.0.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SparsePackageVersion(c.in), c.want) << c.in;
}

TEST(SparsePackage, ManifestCarriesVersionAndArchitectureAndIsStable) {
  const struct {
    const char* arch;
    const char* want;
  } cases[] = {{"amd64", "x64"}, {"386", "x86"}, {"arm64", "arm64"}, {"riscv64", "x64"}};
  for (const auto& c : cases) {
    const std::string m = renderSparseManifest("2.4.0", c.arch);
    EXPECT_THAT(m, HasSubstr(std::string("Version=\"2.4.0.0\" ProcessorArchitecture=\"") + c.want + "\""));
    EXPECT_EQ(m, renderSparseManifest("2.4.0", c.arch));
  }
  const std::string m = renderSparseManifest("dev", "amd64");
  EXPECT_TRUE(m.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"));
  EXPECT_TRUE(m.ends_with("</Package>\n"));
  EXPECT_EQ(m.find('\r'), std::string::npos);
  EXPECT_EQ(m.find("{{"), std::string::npos);
  EXPECT_THAT(m, HasSubstr("<desktop5:ItemType Type=\"Directory\\Background\">"));
  EXPECT_THAT(m, HasSubstr("Executable=\"yeldd.exe\""));
}

TEST(SparsePackage, StagingWritesWhatItHashesAndLogosOfTheirSizes) {
  ::yeld::testing::TempDir tmp;
  const std::string dir = pathutil::Join({tmp.str(), "data", "win11-shell"});
  auto staged = stageSparseAssets(dir, "1.2.3", "amd64");
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(staged->first, pathutil::Join({dir, "AppxManifest.xml"}));
  const std::string bytes = ::yeld::testing::ReadFileBytes(staged->first);
  EXPECT_EQ(staged->second, hashing::Sha256Hex(bytes));
  EXPECT_EQ(bytes, renderSparseManifest("1.2.3", "amd64"));
  const struct {
    const char* name;
    unsigned size;
  } logos[] = {{"StoreLogo.png", 50}, {"Square44x44Logo.png", 44}, {"Square150x150Logo.png", 150}};
  for (const auto& l : logos) {
    const std::string png = ::yeld::testing::ReadFileBytes(pathutil::Join({dir, l.name}));
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const auto be = [&](std::size_t at) {
      return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
             (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
             (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
             static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(be(16), l.size) << l.name;
    EXPECT_EQ(be(20), l.size) << l.name;
    EXPECT_EQ(png[24], 8);  // bits per channel
    EXPECT_EQ(png[25], 6);  // RGBA
    EXPECT_TRUE(png.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
  }
}

TEST(SparsePackage, ReceiptRoundTripsAndTellsMissingFromBroken) {
  ::yeld::testing::TempDir tmp;
  const std::string dir = tmp.str();
  ReadReceipt none = readSparseReceipt(dir);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);
  const SparseReceipt r{"Cairnbox.ShellExtension", "Cairnbox.ShellExtension_1.2.3.0_x64__8wekyb3d8bbwe",
                        "Cairnbox.ShellExtension_8wekyb3d8bbwe", "C:\\Program Files\\Cairn \"box\"", "1.2.3.0", "x64",
                        std::string(64, 'a')};
  ASSERT_FALSE(writeSparseReceipt(dir, r));
  const std::string text = ::yeld::testing::ReadFileBytes(pathutil::Join({dir, "receipt.json"}));
  EXPECT_TRUE(text.starts_with("{\n  \"packageName\": \"Cairnbox.ShellExtension\",\n  \"packageFullName\": "));
  EXPECT_TRUE(text.ends_with("\"manifestSha256\": \"" + std::string(64, 'a') + "\"\n}\n"));
  ReadReceipt back = readSparseReceipt(dir);
  EXPECT_TRUE(back.found);
  EXPECT_FALSE(back.err);
  EXPECT_EQ(back.receipt, r);

  ::yeld::testing::WriteFileBytes(pathutil::Join({dir, "receipt.json"}), "{\"version\": \"1\", \"extra\": 5}");
  back = readSparseReceipt(dir);
  EXPECT_TRUE(back.found);
  EXPECT_FALSE(back.err);
  EXPECT_EQ(back.receipt.Version, "1");
  for (const char* broken : {"not json", "[1]", "{\"arch\": 5}"}) {
    ::yeld::testing::WriteFileBytes(pathutil::Join({dir, "receipt.json"}), broken);
    back = readSparseReceipt(dir);
    EXPECT_TRUE(back.found) << broken;
    EXPECT_TRUE(back.err) << broken;
  }
}

TEST(SparsePackage, CleanupRemovesOnlyWhatWasStaged) {
  ::yeld::testing::TempDir tmp;
  const std::string odd = pathutil::Join({tmp.str(), "win11-shell-old"});
  std::filesystem::create_directories(odd);
  EXPECT_EQ(cleanupSparseDir(odd).Message(), "refusing to clean unexpected sparse dir " + Quote(odd));
  EXPECT_TRUE(std::filesystem::exists(odd));

  const std::string dir = pathutil::Join({tmp.str(), "win11-shell"});
  EXPECT_FALSE(cleanupSparseDir(dir));  // missing: done

  ASSERT_TRUE(stageSparseAssets(dir, "1.0.0", "amd64").has_value());
  ASSERT_FALSE(writeSparseReceipt(dir, SparseReceipt{}));
  std::filesystem::create_directories(pathutil::Join({dir, "microsoft.system.package.metadata"}));
  EXPECT_FALSE(cleanupSparseDir(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));

  ASSERT_TRUE(stageSparseAssets(dir, "1.0.0", "amd64").has_value());
  ::yeld::testing::WriteFileBytes(pathutil::Join({dir, "notes.txt"}), "mine");
  EXPECT_FALSE(cleanupSparseDir(dir));
  EXPECT_TRUE(std::filesystem::exists(pathutil::Join({dir, "notes.txt"})));
  EXPECT_FALSE(std::filesystem::exists(pathutil::Join({dir, "AppxManifest.xml"})));
  EXPECT_FALSE(std::filesystem::exists(pathutil::Join({dir, "StoreLogo.png"})));

  const std::string file = pathutil::Join({tmp.str(), "f", "win11-shell"});
  std::filesystem::create_directories(pathutil::Dir(file));
  ::yeld::testing::WriteFileBytes(file, "x");
  EXPECT_THAT(cleanupSparseDir(file).Message(), HasSubstr("refusing to clean non-directory sparse path"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(SparsePackage, PlatformFacts) {
  const struct {
    unsigned major, build;
    bool want;
  } cases[] = {{10, 19045, false}, {10, 22000, true}, {10, 26100, true}, {11, 0, true},
               {6, 30000, false},  {10, 0xF0005658u, true} /* 22104 with flags above */, {10, 0xF0004A65u, false}};
  for (const auto& c : cases) EXPECT_EQ(isWindows11Version(c.major, c.build), c.want) << c.major << "." << c.build;

  ::yeld::testing::TempDir tmp;
  const std::string exe = pathutil::Join({tmp.str(), "yeld.exe"});
  EXPECT_EQ(ShellExtPath(""), std::make_pair(std::string(), false));
  EXPECT_EQ(ShellExtPath(exe), std::make_pair(pathutil::Join({tmp.str(), "cairnbox-shell.dll"}), false));
  std::filesystem::create_directories(tmp / "cairnbox-shell.dll");
  EXPECT_FALSE(ShellExtPath(exe).second);  // a folder of that name
  std::filesystem::remove(tmp / "cairnbox-shell.dll");
  ::yeld::testing::WriteFileBytes(tmp / "cairnbox-shell.dll", "MZ");
  EXPECT_TRUE(ShellExtPath(exe).second);

  for (const char* bad : {"fr", "ZH-CN", "", "en "}) {
    EXPECT_EQ(WriteShellLanguage(bad).Message(), std::string("invalid shell language \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace yeld::shellint::sparse
