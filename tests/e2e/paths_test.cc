// Paths as the user spells them: the commands take what the kernel, rm and cat would take, and
// refuse spellings they cannot take safely. Nothing refused moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

namespace yeld::e2e {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// work/link points at other/sub, so link/../victim is other/victim for the kernel and
// work/victim for the cleaned text.
class LinkedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path other = stdfs::path(h_.work()).parent_path() / "other";
    stdfs::create_directories(other / "sub");
    beside_target_ = (other / "victim").string();
    yeld::testing::WriteFileBytes(beside_target_, "beside the target");
    beside_link_ = h_.File("victim", "beside the link");
    stdfs::create_directory_symlink(other / "sub", stdfs::path(h_.work()) / "link");
  }

  Home h_;
  std::string beside_link_, beside_target_;
};

TEST_F(LinkedWork, DotDotAfterALinkIsRefusedByEveryPathCommand) {
  const std::string refusal = "uses .. after the symbolic link \"" + h_.work() +
                              "/link\", which the system resolves from the link's target; give "
                              "the real location instead";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bury", "link/../victim"},
        std::vector<std::string>{"add", "link/../victim", "2h", "--no-daemon"},
        std::vector<std::string>{"bury", h_.work() + "/link/../victim"}}) {
    Ran r = h_.Yeld(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_THAT(r.out + r.err, HasSubstr(refusal)) << args[0] << "\n" << r.out << r.err;
  }
  EXPECT_EQ(h_.Read(beside_link_), "beside the link");
  EXPECT_EQ(h_.Read(beside_target_), "beside the target");
  EXPECT_EQ(h_.Yeld({"list", "--json"}).out, "[]\n");

  // A lookup by path reads the path as the kernel does too.
  ASSERT_EQ(h_.Yeld({"add", "victim", "2h", "--no-daemon"}).code, 0);
  Ran cancel = h_.Yeld({"cancel", "link/../victim"});
  EXPECT_EQ(cancel.code, 1);
  EXPECT_THAT(cancel.out + cancel.err, HasSubstr(refusal));

  // Where the cleaned text and the kernel agree, the path is taken.
  Ran plain = h_.Yeld({"bury", "../work/victim"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_FALSE(h_.Exists(beside_link_));
  EXPECT_TRUE(h_.Exists(beside_target_));
}

TEST(DotNamesTest, DotAndDotDotAreRefusedAsRmRefusesThem) {
  Home h;
  const std::string dir = h.Dir("project/build");
  h.File("project/build/out.o", "o");
  for (const auto& [cwd, path] : {std::pair{dir, std::string(".")}, std::pair{dir, std::string("..")},
                                  std::pair{h.work(), std::string("project/build/.")},
                                  std::pair{h.work(), std::string("project/build/..")},
                                  std::pair{h.work(), std::string("project/build/./")}}) {
    Ran bury = h.Yeld({"bury", path}, cwd);
    EXPECT_EQ(bury.code, 1) << path;
    EXPECT_THAT(bury.out, HasSubstr(path + ": refusing " + path +
                                    ": its last element is . or ..; give the folder's own path "
                                    "instead"))
        << bury.out << bury.err;
    Ran add = h.Yeld({"add", path, "2h", "--no-daemon"}, cwd);
    EXPECT_EQ(add.code, 1) << path;
    EXPECT_THAT(add.out + add.err, HasSubstr("its last element is . or .."));
  }
  EXPECT_TRUE(h.Exists(dir + "/out.o"));
  EXPECT_EQ(h.Yeld({"list", "--json"}).out, "[]\n");
  EXPECT_EQ(h.Yeld({"bury", "project/build"}).code, 0);
}

// A folder is buried whole or not at all: one name inside it that the grave's records could not
// hold byte for byte refuses the folder, and says so, in place of a retry that could never work.
TEST(UnreadableNamesTest, AFolderHoldingANameThatIsNotUtf8IsRefused) {
  Home h;
  const std::string box = h.Dir("box");
  h.File("box/kept", "kept");
  h.File("box/sub\xff/inner", "inner");
  const std::string refusal = "inspect burial descendant \"" + box +
                              "/sub\\xff\": name \"" + box +
                              "/sub\\xff\" cannot be read back exactly: unsafe to recycle";
  Ran text = h.Yeld({"bury", "box"});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.out, HasSubstr("refused  box: " + refusal)) << text.out << text.err;
  Ran json = h.Yeld({"bury", "--json", "box"});
  EXPECT_EQ(json.code, 1);
  EXPECT_THAT(json.out, HasSubstr("\"action\": \"refused\"")) << json.out << json.err;
  EXPECT_EQ(h.Read(box + "/kept"), "kept");
  EXPECT_EQ(h.Read(box + "/sub\xff/inner"), "inner");
  EXPECT_EQ(h.Yeld({"graveyard", "--json"}).out.find("\"path\""), std::string::npos);
}

TEST(DotNamesTest, TheConfigurationFolderIsTheSystemsOwn) {
  Home h;
  const std::string config = (stdfs::path(h.data()).parent_path() / "config").string();
  h.Config("");
  const std::string file = config + "/config.toml";
  Ran r = h.Yeld({"bury", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("refusing " + file +
                               ": it is inside a system or Velmoria location (" + config + ")"))
      << r.out << r.err;
  EXPECT_TRUE(h.Exists(file));
}

}  // namespace
}  // namespace yeld::e2e
