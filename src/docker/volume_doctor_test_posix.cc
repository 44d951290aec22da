/*
 * Runs DiagnoseVolumeArchives against grave folders built in a temporary home and pins the warning
 * each state yields. A table drives most of it: each case rebuilds the docker-volumes root, puts
 * files into one folder, supplies ledger records and expects either no check or exactly one. A
 * closing part fills the root with three badly named folders and expects one warning for each. The
 * test works through the file system and the request alone and sets up no engine client.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "docker/volume_provider.h"
#include "support/temp_dir.h"

namespace yeld::docker {
namespace {

namespace stdfs = std::filesystem;

// The number before the hyphen is what the cases match on: records and manifests carrying 7 fit
// this folder, while 8 plays a foreign burial.
constexpr const char* kDir = "7-0123456789abcdef";

std::string manifest(const std::string& archive, int64_t id, const std::string& phase,
                     const std::string& options = "") {
  // Doubled braces are fmt escapes for literal ones. The options text goes in raw between
  // createdAt and target, so it must bring its own trailing comma; an empty phase leaves
  // volumePhase out altogether instead of writing an empty string.
  return fmt::format(
      R"({{"version":1,"kind":"docker-volume","volume":{{"name":"data","driver":"local","scope":"local",)"
      R"("createdAt":"2024-01-01T00:00:00Z",{}"target":{{"endpoint":"unix:///d.sock","daemonId":"D1",)"
      R"("osType":"linux"}}}},"id":{},"path":"data","grave":"{}"{}}})",
      options, id, archive, phase.empty() ? "" : fmt::format(R"(,"volumePhase":"{}")", phase));
}

TEST(VolumeDoctor, ReportsEachFolderNoCommittedBurialOwns) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str();
  const stdfs::path root = stdfs::path(home) / "graveyard" / "docker-volumes";
  const std::string dir = (root / kDir).string();
  const std::string archive = dir + "/volume.tar";
  extres::DiagnoseRequest req;
  req.Home = home;
  EXPECT_TRUE(DiagnoseVolumeArchives(req).empty());  // no folder yet

  // The make step runs once the folder exists, and each temporary ofstream is closed at the end of
  // its statement, so the content is flushed before diagnosis. The oversized manifest holds (1 <<
  // 20) + 1 = 1048577 spaces, one byte over 1 MiB.
  const struct {
    const char* what;
    std::function<void()> make;
    // A burial record accounts for the folder only when number and archive path both fit: 7 with
    // this path silences the warning, 8 with the same path still gives volume-incomplete. The item
    // record does not silence it; its number and name only show up in the text "#7 data".
    std::vector<extres::ResourceRecord> records;
    std::string summary;  // empty: no check
    std::string detail;
  } cases[] = {
      {"an empty folder", [] {}, {}, "", ""},
      {"an archive without manifest", [&] { std::ofstream(archive) << "x"; },
       {{"item", 7, "docker-volume", "", {"docker-volume", "k", "data", {}}}}, "volume-incomplete",
       fmt::format("#7 data: archive incomplete or missing its manifest. Check yeld list on this "
                   "installation; keep {} and do not restore from an unverified archive.",
                   archive)},
      {"only the partial archive", [&] { std::ofstream(archive + ".partial") << "x"; }, {},
       "volume-incomplete", ""},
      {"a folder its burial owns", [&] { std::ofstream(archive) << "x"; },
       {{"burial", 7, "docker-volume", archive, {}}}, "", ""},
      {"a burial of another number", [&] { std::ofstream(archive) << "x"; },
       {{"burial", 8, "docker-volume", archive, {}}}, "volume-incomplete", ""},
      {"a manifest that is a folder", [&] { stdfs::create_directory(archive + ".json"); }, {},
       "volume-manifest-invalid", fmt::format("{}: invalid volume manifest: {}", dir,
                                              "graveyard/docker-volumes/" + std::string(kDir) +
                                                  "/volume.tar.json")},
      {"a manifest over 1 MiB", [&] { std::ofstream(archive + ".json") << std::string((1 << 20) + 1, ' '); },
       {}, "volume-manifest-invalid", ""},
      {"a manifest of another folder", [&] { std::ofstream(archive + ".json") << manifest("/x/volume.tar", 7, ""); },
       {}, "volume-manifest-mismatch", ""},
      {"a manifest of another number", [&] { std::ofstream(archive + ".json") << manifest(archive, 8, ""); },
       {}, "volume-manifest-mismatch", ""},
      {"a volume with driver options",
       [&] { std::ofstream(archive + ".json") << manifest(archive, 7, "", R"("options":{"type":"nfs"},)"); },
       {}, "volume-manifest-mismatch", ""},
      {"archived", [&] { std::ofstream(archive + ".json") << manifest(archive, 7, ""); }, {},
       "volume-unconfirmed", ""},
      {"removed", [&] { std::ofstream(archive + ".json") << manifest(archive, 7, "removed"); }, {},
       "volume-commit",
       fmt::format("Removal confirmed, ledger commit unconfirmed; On the original Docker daemon (D1), run "
                   "docker volume inspect -- data. Keep {} and its manifest; only committed burials "
                   "appear in yeld graveyard.",
                   archive)},
      {"events incomplete", [&] { std::ofstream(archive + ".json") << manifest(archive, 7, "events-incomplete"); },
       {}, "volume-events", ""},
      {"an unknown phase", [&] { std::ofstream(archive + ".json") << manifest(archive, 7, "later"); }, {},
       "volume-phase-unknown", fmt::format("{}: unknown volume manifest phase \"later\"", dir)},
      {"not JSON", [&] { std::ofstream(archive + ".json") << "{"; }, {}, "volume-error", ""},
  };
  for (const auto& c : cases) {
    // Without this wipe, a volume.tar left by an earlier case would change the outcome of the
    // next.
    stdfs::remove_all(root);
    stdfs::create_directories(dir);
    // Present in every case, so an expected count of zero or one also proves that plain files
    // under the root are skipped.
    std::ofstream(root / "plain-file") << "ignored";
    c.make();
    req.Records = c.records;
    auto checks = DiagnoseVolumeArchives(req);
    if (c.summary.empty()) {
      EXPECT_TRUE(checks.empty()) << c.what << ": " << (checks.empty() ? "" : checks[0].Summary);
      continue;
    }
    // Has to stop the test on a mismatch, since the lines below index checks[0].
    ASSERT_EQ(checks.size(), 1u) << c.what;
    EXPECT_EQ(checks[0].Code, "docker-volume-recovery");
    EXPECT_EQ(checks[0].Status, "WARN");
    EXPECT_EQ(checks[0].Summary, c.summary) << c.what;
    if (!c.detail.empty()) {
      EXPECT_EQ(checks[0].Detail, c.detail) << c.what;
    }
  }

  // No valid folder is left now, and req still carries the last case's empty record list, so all
  // three checks come from the names alone: letters, zero and a negative number.
  stdfs::remove_all(root);
  for (const char* bad : {"abc-0123456789abcdef", "0-0123456789abcdef", "-3-0123456789abcdef"}) {
    stdfs::create_directories(root / bad);
  }
  auto checks = DiagnoseVolumeArchives(req);
  ASSERT_EQ(checks.size(), 3u);
  for (const auto& c : checks) EXPECT_EQ(c.Summary, "volume-entry-invalid");
  // The checks are expected in name order: '-' sorts before '0' and '0' before 'a', so index 0 is
  // the "-3" folder and index 1 the "0" folder.
  EXPECT_EQ(checks[0].Data.at("prefix"), "");  // "-3-…": nothing before the first hyphen
  EXPECT_EQ(checks[1].Detail, fmt::format("{}: invalid Docker volume entry \"0\"", (root / "0-0123456789abcdef").string()));
}

}  // namespace
}  // namespace yeld::docker
