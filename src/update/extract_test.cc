// The programs taken out of a release archive, gzip-compressed tar (Linux and macOS) or zip
// (Windows): only the wanted regular entries, each once and bounded, and an archive that is not
// exactly the release's programs refused before anything is installed.
#include "update/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "update/testing_archive.h"

namespace yeld::update {
namespace {

namespace stdfs = std::filesystem;
using yeld::testing::ReadFileBytes;

struct format {
  const char* name;
  std::string (*make)(const std::vector<testing::Entry>&);
  std::string archive;
};

const format kFormats[] = {
    {"tar.gz", [](const std::vector<testing::Entry>& e) { return testing::TarGz(e); }, "velmoria_2.5.0_linux_amd64.tar.gz"},
    {"zip", [](const std::vector<testing::Entry>& e) { return testing::Zip(e); }, "velmoria_2.5.0_windows_amd64.zip"},
    {"stored zip", [](const std::vector<testing::Entry>& e) { return testing::Zip(e, {.stored = true}); },
     "velmoria_2.5.0_windows_amd64.zip"},
    {"zip64", [](const std::vector<testing::Entry>& e) { return testing::Zip(e, {.zip64 = true}); },
     "velmoria_2.5.0_windows_amd64.zip"},
};

struct extractDir {
  yeld::testing::TempDir tmp;
  Result<std::vector<std::string>> run(const std::string& bytes, const std::string& name) {
    return extractReleasePrograms(bytes, name, {"yeld", "yeldd"}, {"extra"}, tmp.str());
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ExtractTest, OnlyTheWantedRegularEntriesAreTaken) {
  for (const format& f : kFormats) {
    extractDir d;
    auto got = d.run(f.make({{"./yeld", "Y"}, {"README.md", "r"}, {"bin/yeldd", "nested"}, {"YELDD", "case"},
                             {"yeldd", std::string(200000, 'D')}, {"../yeld-escape", "x"}, {"extra", "link", '2'},
                             {"bin", "", '5'}}),
                     f.archive);
    ASSERT_TRUE(got) << f.name << ": " << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::string>{"yeld", "yeldd"})) << f.name;
    EXPECT_EQ(d.files(), (std::vector<std::string>{"yeld", "yeldd"})) << f.name;
    EXPECT_EQ(ReadFileBytes(d.tmp / "yeld"), "Y") << f.name;
    EXPECT_EQ(ReadFileBytes(d.tmp / "yeldd"), std::string(200000, 'D')) << f.name;
    EXPECT_FALSE(stdfs::exists(d.tmp.path().parent_path() / "yeld-escape")) << f.name;
  }
}

TEST(ExtractTest, ArchivesThatAreNotTheReleaseAreRefused) {
  const struct {
    std::string what;
    std::vector<testing::Entry> entries;
    std::string error;
  } cases[] = {
      {"missing program", {{"yeld", "Y"}, {"bin/yeldd", "D"}}, "release archive is missing yeldd; refusing to install"},
      {"name with ..", {{"yeld", "Y"}, {"../yeldd", "D"}}, "release archive is missing yeldd; refusing to install"},
      {"a link in the program's place", {{"yeld", "Y"}, {"yeldd", "D", '2'}},
       "release archive is missing yeldd; refusing to install"},
      {"twice", {{"yeld", "Y"}, {"yeldd", "D"}, {"./yeld", "Y2"}}, "release archive lists yeld twice; refusing to install"},
      {"oversized", {{"yeld", "", '0', static_cast<size_t>(kEntryLimit) + 1}, {"yeldd", "D"}},
       "yeld is larger than 134217728 bytes"},
  };
  for (const format& f : kFormats) {
    for (const auto& c : cases) {
      extractDir d;
      auto got = d.run(f.make(c.entries), f.archive);
      ASSERT_FALSE(got) << f.name << ": " << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << f.name << ": " << c.what;
    }
  }
}

TEST(ExtractTest, DamagedArchivesAreRefused) {
  for (const format& f : kFormats) {
    extractDir d;
    auto garbage = d.run("not an archive at all", f.archive);
    ASSERT_FALSE(garbage) << f.name;
    EXPECT_TRUE(garbage.error().Message().starts_with("read release archive: ")) << garbage.error().Message();
    std::string truncated = f.make({{"yeld", std::string(100000, 'x')}, {"yeldd", "D"}});
    truncated.resize(truncated.size() / 2);
    auto cut = d.run(truncated, f.archive);
    ASSERT_FALSE(cut) << f.name;
    EXPECT_TRUE(cut.error().Message().starts_with("read release archive: ")) << cut.error().Message();
  }
}

// The zip's own checks: the data must be what its directory says, and only what can be read
// without a password is read.
TEST(ExtractTest, AZipEntryIsCheckedAgainstItsDirectory) {
  const std::string name = "velmoria_2.5.0_windows_amd64.zip";
  const std::string good = testing::Zip({{"yeld", "the new yeld"}, {"yeldd", "the new yeldd"}}, {.stored = true});
  // Offsets in the stored archive: the first local header is 30 bytes and the name.
  const size_t firstData = 30 + 4;
  const size_t firstCentral = good.find("PK\x01\x02");
  ASSERT_NE(firstCentral, std::string::npos);
  const struct {
    std::string what;
    size_t at;
    char value;
    std::string error;
  } cases[] = {
      {"a byte of the data changed", firstData + 2, 'X', "read release archive: zip: yeld: checksum error"},
      {"the directory's CRC changed", firstCentral + 16, '\x55', "read release archive: zip: yeld: checksum error"},
      {"encrypted", firstCentral + 8, '\x01', "read release archive: zip: yeld is encrypted"},
      {"another method", firstCentral + 10, '\x0c', "read release archive: zip: yeld: unsupported compression method 12"},
      {"a local header that is not one", 0, 'Q', "read release archive: zip: not a valid zip file (local header of yeld)"},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    bytes[c.at] = c.value;
    extractDir d;
    auto got = d.run(bytes, name);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
  }
  // A directory that claims more data than the archive has, or a longer entry than it holds.
  std::string longer = good;
  longer[firstCentral + 23] = '\x7f';
  extractDir d;
  auto got = d.run(longer, name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read release archive: zip: not a valid zip file (data of yeld outside the archive)");
  const std::string deflated = testing::Zip({{"yeld", std::string(5000, 'y')}, {"yeldd", "D"}});
  const size_t central = deflated.find("PK\x01\x02");
  std::string shorter = deflated;
  shorter[central + 24] = '\x10';  // 5000 (0x1388) read as 0x1310
  extractDir e;
  got = e.run(shorter, name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read release archive: zip: yeld: more data than the directory says");
}

}  // namespace
}  // namespace yeld::update
