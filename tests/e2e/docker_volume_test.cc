// `yeld` with Docker volumes of a real, private engine: a volume of every kind of entry is
// buried, gone from the engine, resurrected and identical; a `yeld` killed at each engine step
// of a burial or a resurrection loses nothing; a volume in use is refused; purge removes the
// archive after retention. The helper image is built here from the host's tar (the pinned one
// cannot be pulled offline).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/ledger/state.h"
#include "e2e/e2e_support.h"
#include "procrun/procrun.h"
#include "support/docker_engine.h"

namespace yeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The image: the host's GNU tar with its libraries, and busybox for the rest.
std::string helperImage(const testing::DockerEngine& engine, std::string& skip) {
  static std::string image, why;
  static bool built = false;
  if (built) {
    skip = why;
    return image;
  }
  built = true;
  const std::string dir = engine.root + "/volimg";
  stdfs::create_directories(dir + "/bin");
  const auto copy = [&](const std::string& from) {
    stdfs::create_directories(dir + stdfs::path(from).parent_path().string());
    stdfs::copy_file(from, dir + from, stdfs::copy_options::overwrite_existing);
  };
  copy("/bin/tar");
  procrun::Command ldd;
  ldd.path = "/usr/bin/ldd";
  ldd.args = {"/bin/tar"};
  ldd.timeout = 30s;
  const procrun::Output libs = procrun::RealRunner().Run(Context::Background(), ldd);
  const std::regex lib(R"((/[^ ]+\.so[^ ]*))");
  for (auto it = std::sregex_iterator(libs.out.begin(), libs.out.end(), lib); it != std::sregex_iterator(); ++it) {
    copy(stdfs::canonical((*it)[1].str()).string());
    const std::string named = (*it)[1].str();
    if (!stdfs::exists(dir + named)) {
      stdfs::create_directories(dir + stdfs::path(named).parent_path().string());
      stdfs::copy_file(stdfs::canonical(named), dir + named);
    }
  }
  stdfs::copy_file("/bin/busybox", dir + "/bin/busybox");
  for (const char* applet : {"sh", "sleep", "ln", "mkdir", "head", "find", "sort", "stat", "sha256sum",
                             "readlink", "cat", "touch", "chmod", "xargs", "echo", "rm"}) {
    stdfs::create_symlink("busybox", dir + "/bin/" + applet);
  }
  procrun::Command tar;
  tar.path = "/bin/tar";
  tar.args = {"-C", dir, "-cf", engine.root + "/volimg.tar", "."};
  tar.timeout = 60s;
  procrun::Output t = procrun::RealRunner().Run(Context::Background(), tar);
  if (t.exit_code != 0) {
    why = "the helper image could not be packed: " + t.err;
  } else {
    image = "yeldvoltest:1";
    engine.Run({"import", engine.root + "/volimg.tar", image});
  }
  skip = why;
  return image;
}

// A home whose `docker` is a wrapper of the real client: it logs each command line after the
// target flags and, when told, kills `yeld` right after the engine carried out the n-th command
// that begins with KILL_AT.
class VolumeHome : public Home {
 public:
  VolumeHome(const testing::DockerEngine& engine, const std::string& image) : engine_(engine) {
    const std::string bin = root() + "/bin";
    log_ = root() + "/docker.log";
    stdfs::create_directories(bin);
    std::ofstream script(bin + "/docker");
    script << "#!/bin/sh\n"
              "line=\n skip=\n"
              "for a in \"$@\"; do\n"
              "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
              "  case \"$a\" in --host|--context) skip=1; continue;; esac\n"
              "  line=\"$line $a\"\n"
              "done\n"
              "echo \"$line\" >> '" << log_ << "'\n"
              "" << engine.client << " \"$@\"; rc=$?\n"
              "if [ -n \"$KILL_AT\" ] && [ ! -e '" << root() << "/killed' ]; then\n"
              "  n=$(grep -c -- \"^ $KILL_AT\" '" << log_ << "')\n"
              "  if [ \"$n\" = \"${KILL_NTH:-1}\" ] && case \"$line\" in \" $KILL_AT\"*) true;; *) false;; esac; then\n"
              "    : > '" << root() << "/killed'; kill -9 $PPID\n"
              "  fi\n"
              "fi\n"
              "exit $rc\n";
    script.close();
    stdfs::permissions(bin + "/docker", stdfs::perms::owner_all);
    Set("PATH", bin + ":/usr/bin:/bin");
    Set("DOCKER_HOST", engine.host);
    Set("YELD_TEST_DOCKER_VOLUME_IMAGE", image);
  }

  void killAt(const std::string& prefix, int nth = 1) {
    std::error_code ec;
    stdfs::remove(log_, ec);
    Set("KILL_AT", prefix);
    Set("KILL_NTH", std::to_string(nth));
  }
  void noKill() {
    Set("KILL_AT", "");
    std::error_code ec;
    stdfs::remove(root() + "/killed", ec);
  }
  bool killed() const { return stdfs::exists(root() + "/killed"); }

  int64_t burialOf(const std::string& name) const {
    for (const auto& b : Ledger().Burials) {
      if (b.Kind == "docker-volume" && b.Path == name) return b.ID;
    }
    return 0;
  }

 private:
  const testing::DockerEngine& engine_;
  std::string log_;
};

std::string unique(const std::string& stem) {
  static int n = 0;
  return stem + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

bool listed(const testing::DockerEngine& engine, const std::string& name) {
  const std::string all = "\n" + engine.Run({"volume", "ls", "-q"}) + "\n";
  return all.find("\n" + name + "\n") != std::string::npos;
}

// Every entry with its type, mode, size, link count and owner, and the hash of each file or
// the target of each link, as a container that mounts the volume sees them.
std::string listing(const testing::DockerEngine& engine, const std::string& image,
                    const std::string& name) {
  return engine.Run(
      {"run", "--rm", "--network", "none", "-v", name + ":/volume", image, "sh", "-c",
       "cd /volume && find . | sort | while IFS= read -r f; do stat -c '%n|%F|%a|%s|%h|%u:%g' \"$f\"; "
       "if [ -L \"$f\" ]; then readlink \"$f\"; elif [ -f \"$f\" ]; then sha256sum \"$f\"; fi; done"});
}

// A volume with a 50 MB file, an empty file, a hard link, symbolic links, a folder tree five
// deep and names with spaces and non-ASCII letters.
std::string filledVolume(const testing::DockerEngine& engine, const std::string& image,
                         const std::string& stem, bool big = true) {
  const std::string name = unique(stem);
  engine.Run({"volume", "create", name});
  engine.Run({"run", "--rm", "--network", "none", "-v", name + ":/volume", image, "sh", "-c",
              std::string(big ? "head -c 52428800 /dev/urandom > /volume/big && " : "") +
                  "touch /volume/empty && echo data > /volume/file && ln /volume/file /volume/hard && "
                  "ln -s file /volume/rel-link && ln -s /etc/hostname /volume/abs-link && "
                  "mkdir -p '/volume/a/b c/d/e/f' && echo deep > '/volume/a/b c/d/e/f/deep file' && "
                  "echo na > '/volume/na\xc3\xafve \xe2\x9c\x93' && chmod 0751 /volume/a && "
                  "touch -d '2021-01-02 03:04:05' /volume/file"});
  return name;
}

class DockerVolumeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::DockerEngine& e = testing::SharedDockerEngine();
    if (!e.skip.empty()) GTEST_SKIP() << e.skip;
    engine = &e;
    std::string why;
    image = helperImage(e, why);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const testing::DockerEngine* engine = nullptr;
  std::string image;
};

TEST_F(DockerVolumeE2E, BuriedVolumeComesBackIdentical) {
  VolumeHome home(*engine, image);
  const std::string name = filledVolume(*engine, image, "v-");
  const std::string before = listing(*engine, image, name);
  ASSERT_NE(before.find("big|regular file|644|52428800"), std::string::npos) << before;

  Ran buried = home.Yeld({"bury", "--docker-volume", name});
  ASSERT_EQ(buried.code, 0) << buried.out << buried.err;
  const int64_t id = home.burialOf(name);
  ASSERT_GT(id, 0);
  EXPECT_NE(buried.out.find("#" + std::to_string(id) + " buried   " + name + "  ("), std::string::npos)
      << buried.out;
  EXPECT_FALSE(listed(*engine, name));
  EXPECT_EQ(engine->Run({"ps", "-aq", "--filter", "label=io.velmoria.operation"}), "");
  const auto burial = home.Ledger().Burials.back();
  EXPECT_TRUE(stdfs::is_regular_file(burial.Grave)) << burial.Grave;
  EXPECT_FALSE(stdfs::exists(burial.Grave + ".json"));
  EXPECT_GT(burial.Size, 52428800);

  Ran back = home.Yeld({"resurrect", std::to_string(id)});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(listing(*engine, image, name), before);
  EXPECT_EQ(home.burialOf(name), 0);
  EXPECT_FALSE(stdfs::exists(stdfs::path(burial.Grave).parent_path()));
  const std::string labels = engine->Run({"volume", "inspect", "--format", "{{json .Labels}}", name});
  EXPECT_NE(labels.find("io.velmoria.restore"), std::string::npos) << labels;

  // Once more, through registration and the sweep, then purged after retention.
  Ran added = home.Yeld({"add", "--docker-volume", name, "1s"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find(name + "  expires "), std::string::npos) << added.out;
  home.Advance(1500ms);
  Ran swept = home.Yeld({"sweep"});
  ASSERT_EQ(swept.code, 0) << swept.out << swept.err;
  EXPECT_FALSE(listed(*engine, name));
  const int64_t again = home.burialOf(name);
  ASSERT_GT(again, 0);
  Ran early = home.Yeld({"purge", "--yes", std::to_string(again)});
  EXPECT_NE((early.out + early.err).find("#" + std::to_string(again) + ": volume retention has not elapsed"), std::string::npos)
      << early.out << early.err;
  ASSERT_FALSE(home.Edit([](ledger::State& st) {
    for (auto& b : st.Burials) b.PurgeAt = b.BuriedAt - 1s;
    return Error();
  }));
  const std::string grave = home.Ledger().Burials.back().Grave;
  Ran purged = home.Yeld({"purge", "--yes", std::to_string(again)});
  ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
  EXPECT_EQ(home.burialOf(name), 0);
  EXPECT_FALSE(stdfs::exists(grave));
}

TEST_F(DockerVolumeE2E, VolumeInUseIsRefusedAndStaysTracked) {
  VolumeHome home(*engine, image);
  const std::string name = filledVolume(*engine, image, "busy-", false);
  const std::string user = unique("user-");
  engine->Run({"run", "-d", "--network", "none", "--name", user, "-v", name + ":/data", image, "sleep",
               "600"});
  Ran buried = home.Yeld({"bury", "--docker-volume", name});
  EXPECT_NE(buried.code, 0);
  EXPECT_NE(buried.out.find("Docker volume is referenced by docker:" + user), std::string::npos)
      << buried.out;
  EXPECT_TRUE(listed(*engine, name));
  EXPECT_EQ(home.burialOf(name), 0);
  EXPECT_EQ(home.Ledger().Items.size(), 1u);
  const std::string folders = home.data() + "/graveyard/docker-volumes";
  EXPECT_TRUE(!stdfs::exists(folders) || stdfs::is_empty(folders));
  engine->Run({"rm", "-f", user});
  Ran later = home.Yeld({"bury", "--docker-volume", name});
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  EXPECT_FALSE(listed(*engine, name));
}

// A `yeld` killed right after each engine step of a burial, then the same command again: the
// volume ends buried once, and comes back with all its data.
TEST_F(DockerVolumeE2E, KilledBurialAtEachEngineStepLosesNothing) {
  const struct {
    const char* step;
    int nth;
  } steps[] = {
      {"create --label", 1},  // the holder exists
      {"run --rm --network", 1},  // the archive was streamed
      {"events", 2},          // the archival's evidence was read
      {"rm --", 1},           // the holder was released
      {"volume rm", 1},       // the volume was removed
      {"events", 4},          // the removal's evidence was read
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    VolumeHome home(*engine, image);
    const std::string name = filledVolume(*engine, image, "kill-", false);
    const std::string before = listing(*engine, image, name);
    home.killAt(step.step, step.nth);
    (void)home.Yeld({"bury", "--docker-volume", name});
    ASSERT_TRUE(home.killed());
    home.noKill();
    Ran again = home.Yeld({"bury", "--docker-volume", name});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_FALSE(listed(*engine, name));
    EXPECT_EQ(engine->Run({"ps", "-aq", "--filter", "label=io.velmoria.operation"}), "");
    const int64_t id = home.burialOf(name);
    ASSERT_GT(id, 0);
    Ran back = home.Yeld({"resurrect", std::to_string(id)});
    ASSERT_EQ(back.code, 0) << back.out << back.err;
    EXPECT_EQ(listing(*engine, image, name), before);
  }
}

// `yeld doctor` as a user runs it: the engine answers, and a burial killed while its archive was
// checked leaves an archive the scan reports with what to do, until the next burial settles it.
TEST_F(DockerVolumeE2E, DoctorReportsTheEngineAndAnUnsettledArchive) {
  VolumeHome home(*engine, image);
  const std::string name = filledVolume(*engine, image, "doc-", false);
  Ran clean = home.Yeld({"doctor", "--verbose"});
  EXPECT_NE(clean.out.find("\nPASS docker "), std::string::npos) << clean.out << clean.err;
  EXPECT_EQ(clean.out.find("docker-volume-recovery"), std::string::npos) << clean.out;

  home.killAt("events", 2);
  (void)home.Yeld({"bury", "--docker-volume", name});
  ASSERT_TRUE(home.killed());
  home.noKill();
  Ran left = home.Yeld({"doctor", "--verbose"});
  EXPECT_NE(left.out.find("WARN docker-volume-recovery #1: archive incomplete"), std::string::npos)
      << left.out << left.err;
  EXPECT_NE(left.out.find("graveyard/docker-volumes/1-"), std::string::npos) << left.out;

  ASSERT_EQ(home.Yeld({"bury", "--docker-volume", name}).code, 0);
  Ran settled = home.Yeld({"doctor", "--verbose"});
  EXPECT_EQ(settled.out.find("docker-volume-recovery"), std::string::npos) << settled.out;
}

// A `yeld` killed right after the volume was created again, and after it was filled: the next
// resurrection replaces its own half-restored volume and brings the data back.
TEST_F(DockerVolumeE2E, KilledResurrectionAtEachEngineStepLosesNothing) {
  for (const char* step : {"volume create", "run --rm -i"}) {
    SCOPED_TRACE(step);
    VolumeHome home(*engine, image);
    const std::string name = filledVolume(*engine, image, "res-", false);
    const std::string before = listing(*engine, image, name);
    ASSERT_EQ(home.Yeld({"bury", "--docker-volume", name}).code, 0);
    const int64_t id = home.burialOf(name);
    home.killAt(step);
    (void)home.Yeld({"resurrect", std::to_string(id)});
    ASSERT_TRUE(home.killed());
    home.noKill();
    EXPECT_EQ(home.burialOf(name), id);
    Ran back = home.Yeld({"resurrect", std::to_string(id)});
    ASSERT_EQ(back.code, 0) << back.out << back.err;
    EXPECT_EQ(listing(*engine, image, name), before);
    EXPECT_EQ(home.burialOf(name), 0);
  }
}

// Work done in the volume that a killed resurrection left, before the resurrection is asked
// again: that volume is no longer only the archive's, so it is kept as it is and the grave stays.
TEST_F(DockerVolumeE2E, WorkInAHalfResurrectedVolumeIsKept) {
  for (const char* work : {"mkdir /volume/mine && echo precious > /volume/mine/notes",
                           "echo edit > /volume/file",  // as long as the archived text
                           "echo edit > '/volume/a/b c/d/e/f/deep file'"}) {
    SCOPED_TRACE(work);
    VolumeHome home(*engine, image);
    const std::string name = filledVolume(*engine, image, "work-", false);
    ASSERT_EQ(home.Yeld({"bury", "--docker-volume", name}).code, 0);
    const int64_t id = home.burialOf(name);
    home.killAt("run --rm -i");
    (void)home.Yeld({"resurrect", std::to_string(id)});
    ASSERT_TRUE(home.killed());
    home.noKill();
    engine->Run({"run", "--rm", "--network", "none", "-v", name + ":/volume", image, "sh", "-c", work});
    const std::string worked = listing(*engine, image, name);

    Ran again = home.Yeld({"resurrect", std::to_string(id)});
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_NE(again.err.find("already exists; nothing was written"), std::string::npos) << again.err;
    EXPECT_EQ(listing(*engine, image, name), worked);
    EXPECT_EQ(home.burialOf(name), id);
  }
}

}  // namespace
}  // namespace yeld::e2e
