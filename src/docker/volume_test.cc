/*
 * Tests the volume record and the judgement of engine events around archiving or removing a
 * volume. sample() gives a valid record that the record tests copy and change one aspect at a
 * time, and ev() shortens the writing of event lists. The event test derives its removal window
 * from the archival one and runs both, with variations, through CheckVolumeEvents.
 */
#include <gtest/gtest.h>

#include "docker/volume.h"

namespace yeld::docker {
namespace {

// A record that passes Check(), with no options and no restore label. Tests depend on both: the
// first expects the option error only after adding options, the second adds the label itself.
Volume sample() {
  Volume v;
  v.Name = "data";
  v.Driver = "local";
  v.Scope = "local";
  v.CreatedAt = Time(std::chrono::seconds(1700000000));
  v.Labels = {{"app", "db"}};
  v.Target = {"", "unix:///run/docker.sock", "DAEMON", "linux"};
  return v;
}

// Covers three rules: which names are valid, which options a local volume may not have, and which
// fields make two records the same. One character is too short for a name, and punctuation may not
// come first.
TEST(VolumeRecord, NamesChecksAndSameness) {
  for (std::string_view ok : {"ab", "a.b-c_d", "9x"}) EXPECT_TRUE(ValidVolumeName(ok)) << ok;
  for (std::string_view bad : {"a", ".a", "-a", "_a", "a/b", "a b", "", "--rm"}) {
    EXPECT_FALSE(ValidVolumeName(bad)) << bad;
  }
  Volume v = sample();
  EXPECT_FALSE(v.Check());
  Volume opts = v;
  opts.Options = {{"type", "nfs"}, {"device", ":/x"}};
  // The keys are reported in alphabetical order, although type is given before device.
  EXPECT_EQ(opts.Check().Message(), "unsupported local volume option keys: device, type");
  EXPECT_TRUE(Same(v, v));
  // Lambdas without captures convert to plain function pointers, so they fit in one list. Each
  // works on a fresh copy, so a change that Same overlooks cannot be hidden by an earlier one.
  for (auto change : std::initializer_list<void (*)(Volume&)>{
           [](Volume& w) { w.CreatedAt += std::chrono::seconds(1); },
           [](Volume& w) { w.Labels["x"].append("y"); },
           [](Volume& w) { w.Target.DaemonID = "OTHER"; },
           [](Volume& w) { w.Options = {{"o", "bind"}}; }}) {
    Volume w = v;
    change(w);
    EXPECT_FALSE(Same(v, w));
  }
  Volume held = v;
  held.HolderID.append("h");
  held.Mountpoint.append("/var/lib/docker/volumes/data/_data");
  EXPECT_TRUE(Same(v, held));  // what is held in memory only is no part of the identity
}

// A restore label already on the volume blocks the restore unless the record marks it as owned or
// a volume is passed as second argument, here the record itself. Once owned, the old value gives
// way to the new transaction, t2.
TEST(VolumeRecord, RestoreLabelsKeepAForeignRestoreLabel) {
  Volume v = sample();
  auto labels = RestoreLabels(v, nullptr, "t1");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{"app", "db"}, {"io.velmoria.restore", "t1"}}));
  EXPECT_EQ(RestoreLabels(v, nullptr, "").error().Message(), "missing restore transaction");
  v.Labels["io.velmoria.restore"] = "someone else";
  EXPECT_EQ(RestoreLabels(v, nullptr, "t2").error().Message(),
            "io.velmoria.restore is not owned by this ledger");
  EXPECT_TRUE(RestoreLabels(v, &v, "t2"));
  v.RestoreLabelOwned = true;
  EXPECT_EQ(RestoreLabels(v, nullptr, "t2")->at("io.velmoria.restore"), "t2");
}

// Builds an event with a container attribute only if a nonempty name is given. container is
// dereferenced, so it must not be null.
VolumeEvent ev(const char* type, const char* action, int64_t t, const char* actor,
               const char* container = "") {
  VolumeEvent e{type, action, t, actor, {}};
  if (*container) e.Attributes["container"] = container;
  return e;
}

// Runs event windows through CheckVolumeEvents. H is the holder and A the helper; removals pass an
// empty holder and leave the function to find it from the events. Equal times are accepted, while
// a time of zero or one that goes back is refused.
TEST(VolumeEvents, JudgesArchivalAndRemovalWindows) {
  // What the engine logs: the holder, the helper that mounts the volume, and for a removal the
  // holder's and the volume's destruction. Creating a container that mounts the volume also logs
  // a "create" of the volume.
  const std::vector<VolumeEvent> archival = {
      ev("volume", "create", 1, "data"),         ev("container", "create", 2, "H"),
      ev("volume", "create", 3, "data"),         ev("container", "create", 3, "A"),
      ev("volume", "mount", 4, "data", "A"),     ev("volume", "unmount", 5, "data", "A"),
      ev("container", "destroy", 6, "A")};
  std::vector<VolumeEvent> removal = archival;
  removal.push_back(ev("container", "destroy", 7, "H"));
  removal.push_back(ev("volume", "destroy", 8, "data"));
  // Takes the list by value, so archival and removal stay unchanged for the other rows.
  const auto with = [](std::vector<VolumeEvent> base, VolumeEvent e) {
    base.push_back(e);
    return base;
  };
  const struct {
    const char* what;
    std::vector<VolumeEvent> events;
    std::string holder;
    bool deletion;
    std::string error;
  } cases[] = {
      {"an archival", archival, "H", false, ""},
      {"an archival without mount events", {ev("container", "create", 1, "H"), ev("container", "create", 2, "A")},
       "H", false, ""},
      {"a removal, the holder inferred", removal, "", true, ""},
      {"equal times", {ev("container", "create", 5, "H"), ev("container", "create", 5, "A")}, "H", false, ""},
      {"a time of zero", {ev("container", "create", 0, "H")}, "H", false, "daemon event time is inconsistent"},
      {"times going back", {ev("container", "create", 5, "H"), ev("container", "create", 4, "A")}, "H",
       false, "daemon event time is inconsistent"},
      {"a recreation after the destruction", with(removal, ev("volume", "create", 9, "data")), "", true,
       "volume was recreated during archival"},
      {"a removal without the volume's destruction", archival, "", true, ""},
      {"a destruction during archival", with(archival, ev("volume", "destroy", 9, "data")), "H", false,
       "volume was destroyed before archival completed"},
      {"another container created during the removal", with(removal, ev("container", "create", 9, "X")), "",
       true, ""},
  };
  for (const auto& c : cases) {
    Error err = CheckVolumeEvents(c.events, "data", c.holder, c.deletion);
    // Two rows are recognised by their label and checked against texts written here; their empty
    // error column is not used. Renaming such a label sends the row to the last branch, which
    // would then expect no error.
    if (std::string_view(c.what) == "a removal without the volume's destruction") {
      EXPECT_EQ(err.Message(), "volume deletion event evidence incomplete; do not assume success");
    } else if (std::string_view(c.what) == "another container created during the removal") {
      // Three creations count here: H, A and the added X. Only the start of the message is
      // compared.
      EXPECT_TRUE(err.Message().starts_with("volume event evidence incomplete: started=false helpers=1 "
                                            "created=3"))
          << err.Message();
    } else {
      // An accepted window is expected to have an empty message, so one comparison serves both
      // outcomes.
      EXPECT_EQ(err.Message(), c.error) << c.what;
    }
  }
  auto decoded = DecodeVolumeEvent(
      R"({"Type":"volume","Action":"mount","Actor":{"ID":"data","Attributes":{"container":"A"}},"timeNano":1700000000123456789})");
  ASSERT_TRUE(decoded);
  // This value is above 2^53, so decoding it by way of a double would round it and fail here.
  EXPECT_EQ(decoded->TimeNano, 1700000000123456789);
  EXPECT_EQ(decoded->Attributes.at("container"), "A");
}

}  // namespace
}  // namespace yeld::docker
