/*
 * Runs the planning, security and stream code on states and byte strings built in memory. The plan
 * tests pass a file state and folder attributes through Step, which stores each result back so
 * that the next call plans against it. The security tests assemble descriptors byte by byte, and
 * the stream tests feed assembled backup streams through a reader that hands out a few bytes at a
 * time. Refusals are matched by message text, so rewording an error breaks them.
 */
#include "shellint/labels/deskplan.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shellint/labels/deskini.h"

namespace yeld::shellint::labels::ini {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Both identities share volume and serial and differ in the file ID alone, so telling these two
// folders apart has to rest on that ID.
const fs::Identity kDir{"C:\\", 7, "000000000000000000000000000000aa"};
const fs::Identity kOther{"C:\\", 7, "000000000000000000000000000000bb"};

// Plans, then takes the result as the file's new state, the way the next synchronisation sees it.
FolderPlan Step(FileState& file, uint32_t& dirAttrs, const std::map<std::string, std::string>& labels,
                const fs::Identity& dir = kDir) {
  // A failed plan is recorded as a test failure and gives back an empty FolderPlan, leaving file
  // and dirAttrs as they were.
  auto plan = planFolder(dir, dirAttrs, file, labels);
  EXPECT_TRUE(plan.has_value()) << plan.error().Message();
  if (!plan) return {};
  if (plan->remove) {
    // A removal becomes the default state, exists false with no data, which is also how a folder
    // without desktop.ini starts out.
    file = FileState{};
  } else {
    file.exists = true;
    file.data = plan->after;
    file.attrs = plan->fileAttrs;
  }
  dirAttrs = plan->folderAttrs;
  return *plan;
}

// Each case is labelled, planned again with the same labels, then unlabelled, and must end exactly
// where it began. The third case holds UTF-16 text with embedded zero bytes, hence the explicit
// length of 8.
TEST(LabelPlanTest, LabellingAndUnlabellingGivesBackFileAndAttributes) {
  const struct {
    const char* name;
    FileState file;
    uint32_t dirAttrs;
  } cases[] = {
      {"no desktop.ini", {}, kAttrDirectory},
      {"UTF-8 file of the user's", {true, "[.ShellClassInfo]\r\nIconResource=x.ico,0", kAttrArchive}, kAttrDirectory},
      {"read-only folder and hidden file", {true, std::string("\xFF\xFE[\0x\0]\0", 8), kAttrHidden | kAttrReadOnly},
       kAttrDirectory | kAttrReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Step overwrites its arguments, so it gets copies and c stays intact as the reference for the
    // final comparisons.
    FileState file = c.file;
    uint32_t dirAttrs = c.dirAttrs;
    const FolderPlan first = Step(file, dirAttrs, {{"a.txt", "a (03-15 burial)"}});
    EXPECT_FALSE(first.remove);
    // The mask ignores other bits, so the archive bit of the second case may stay set while hidden
    // and system are both required.
    EXPECT_EQ(first.fileAttrs & (kAttrHidden | kAttrSystem), kAttrHidden | kAttrSystem);
    EXPECT_TRUE(first.folderAttrs & kAttrReadOnly);
    EXPECT_THAT(first.names, UnorderedElementsAre("a.txt"));
    // Nothing moved: the second plan is a no-op.
    auto again = planFolder(kDir, dirAttrs, file, {{"a.txt", "a (03-15 burial)"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(planChangesNothing(*again, file, dirAttrs));
    EXPECT_TRUE(again->names.empty());

    const FolderPlan last = Step(file, dirAttrs, {});
    // Deletion is expected only where labelling created the file. A file that was there before
    // must come back with its old bytes instead.
    EXPECT_EQ(last.remove, !c.file.exists);
    EXPECT_EQ(file.exists, c.file.exists);
    EXPECT_EQ(file.data, c.file.data);
    EXPECT_EQ(file.attrs, c.file.attrs);
    EXPECT_EQ(dirAttrs, c.dirAttrs);
    // A label that disappears counts as a changed name, since the item's displayed name changes
    // back.
    EXPECT_THAT(last.names, UnorderedElementsAre("a.txt"));
  }
}

// keep.txt has the same text in both steps and so must be missing from the names. The other three
// cover a changed text, a lost label and a new one.
TEST(LabelPlanTest, ChangedNamesListAppearedChangedAndGoneLabels) {
  FileState file;
  uint32_t dirAttrs = kAttrDirectory;
  Step(file, dirAttrs, {{"keep.txt", "keep (01-01 burial)"}, {"moved.txt", "moved (01-02 burial)"},
                        {"gone.txt", "gone (01-03 burial)"}});
  const FolderPlan next =
      Step(file, dirAttrs, {{"keep.txt", "keep (01-01 burial)"}, {"moved.txt", "moved (02-02 burial)"},
                            {"new.txt", "new (01-04 burial)"}});
  EXPECT_THAT(next.names, UnorderedElementsAre("moved.txt", "gone.txt", "new.txt"));
}

TEST(LabelPlanTest, ABlockFromAnotherFolderIsRefused) {
  FileState file;
  uint32_t dirAttrs = kAttrDirectory;
  // The block is written under kOther and then planned for kDir, as if the file had been copied
  // between folders. The refusal holds even though the empty label map asks for nothing but
  // removal.
  Step(file, dirAttrs, {{"a.txt", "a (03-15 burial)"}}, kOther);
  auto plan = planFolder(kDir, dirAttrs, file, {});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), "explorer receipt belongs to another directory");
}

// Labelling creates the file here, so unlabelling would normally delete it. A gained archive bit
// does not prevent that, while read-only, encrypted or compressed keeps the file with empty
// contents.
TEST(LabelPlanTest, AFileThatGainedAttributesIsEmptiedNotDeleted) {
  const struct {
    uint32_t gained;
    bool removed;
  } cases[] = {{0, true}, {kAttrArchive, true}, {kAttrReadOnly, false}, {0x4000 /* encrypted */, false},
               {0x800 /* compressed */, false}};
  for (const auto& c : cases) {
    FileState file;
    uint32_t dirAttrs = kAttrDirectory;
    Step(file, dirAttrs, {{"a.txt", "a (03-15 burial)"}});
    // The bits are added after Step, so the plan sees a difference from the attributes that
    // labelling left behind.
    file.attrs |= c.gained;
    auto plan = planFolder(kDir, dirAttrs, file, {});
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->remove, c.removed) << c.gained;
    if (!c.removed) {
      EXPECT_EQ(plan->after, "");
    }
  }
}

// A self-relative descriptor: header, then the system list with the given entry types.
std::string Descriptor(std::initializer_list<uint8_t> saclTypes, bool dacl = true, uint16_t extra = 0) {
  // The header takes 20 bytes: revision at 0, control at 2, then four offsets, of which 12 is the
  // system list and 16 the access list. The owner and group offsets stay zero, meaning absent.
  std::string sd(20, '\0');
  const auto put16 = [&](size_t at, uint16_t v) {
    sd[at] = char(v & 0xff);
    sd[at + 1] = char(v >> 8);
  };
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) sd[at + i] = char((v >> (8 * i)) & 0xff);
  };
  sd[0] = 1;
  // 0x8000 marks the descriptor as self-relative. The branches below add 0x10 when a system list
  // is present and 0x4 when an access list is.
  uint16_t control = 0x8000 | extra;
  if (saclTypes.size() != 0) {
    control |= 0x10;
    put32(12, uint32_t(sd.size()));
    const size_t acl = sd.size();
    // A list is an 8-byte header plus 8 bytes per entry. One entry gives 16 bytes, so the list
    // fills offsets 20 to 35.
    sd.resize(acl + 8 + 8 * saclTypes.size(), '\0');
    sd[acl] = 2;
    put16(acl + 2, uint16_t(8 + 8 * saclTypes.size()));
    put16(acl + 4, uint16_t(saclTypes.size()));
    size_t at = acl + 8;
    for (uint8_t t : saclTypes) {
      sd[at] = char(t);
      // Every entry states its own size, which a walker needs to reach the next one. These stop
      // after the access mask and carry no SID.
      put16(at + 2, 8);
      at += 8;
    }
  }
  if (dacl) {
    control |= 0x4;
    put32(16, uint32_t(sd.size()));
    const size_t acl = sd.size();
    sd.resize(acl + 8, '\0');
    sd[acl] = 2;
    put16(acl + 2, 8);
  }
  // The control word is written last, because both branches above may still add bits to it.
  put16(2, control);
  return sd;
}

// Types are given in hex but reported in decimal, so 0x12 appears as 18 and 0x13 as 19. The
// truncated case keeps 30 bytes, which ends inside the single entry at offsets 28 to 35.
TEST(LabelSecurityTest, OnlyTheIntegrityLabelMayStandInTheSystemList) {
  const struct {
    const char* name;
    std::string sd;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"no system list", Descriptor({}), nullptr},
      {"integrity label", Descriptor({0x11}), nullptr},
      {"resource attribute", Descriptor({0x11, 0x12}), "unsupported visible security ACE type 18"},
      {"scoped policy", Descriptor({0x13}), "unsupported visible security ACE type 19"},
      {"truncated", Descriptor({0x11}).substr(0, 30), "malformed security descriptor"},
      {"too short", std::string(8, '\1'), "malformed security descriptor"},
  };
  for (const auto& c : cases) {
    Error err = checkVisibleSecurity(c.sd);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.name;
    }
  }
  // 0x1000 is the control bit for a protected access list, one that takes no inherited entries.
  auto parts = securityParts(Descriptor({}, true, 0x1000));
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->hasDacl);
  EXPECT_TRUE(parts->daclProtected);
  parts = securityParts(Descriptor({0x11}, false));
  ASSERT_TRUE(parts.has_value());
  EXPECT_FALSE(parts->hasDacl);
  EXPECT_TRUE(parts->hasSacl);
}

// One backup stream: header, UTF-16 name, content.
std::string Stream(uint32_t id, std::u16string_view name, std::string_view content, uint32_t attrs = 0) {
  // The header is 20 bytes: ID, attributes, a 64-bit size as two halves, and the name length. That
  // length counts bytes, so a name of 8 characters is stored as 16.
  std::string out;
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  put32(id);
  put32(attrs);
  put32(uint32_t(content.size()));
  put32(0);
  put32(uint32_t(name.size() * 2));
  for (char16_t ch : name) {
    out.push_back(char(ch & 0xff));
    out.push_back(char(ch >> 8));
  }
  out.append(content);
  return out;
}

// Taking string views keeps embedded zero bytes, which a plain C string would cut off.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// With the default chunk of 7, a 20-byte header needs at least three reads, so the code under test
// has to join short reads. At the end of the input n becomes 0, which signals end of file.
Result<StreamSnapshot> Walk(const std::string& bytes, std::string* copy = nullptr, size_t chunk = 7) {
  size_t at = 0;
  StreamRead read = [&](char* buf, size_t n) -> Result<size_t> {
    n = std::min({n, chunk, bytes.size() - at});
    std::copy_n(bytes.data() + at, n, buf);
    at += n;
    return n;
  };
  // Without a copy target the writer stays empty, and transferStreams just takes the snapshot.
  StreamWrite write;
  if (copy) write = [copy](std::string_view b) {
    copy->append(b);
    return Error();
  };
  return transferStreams(read, write);
}

TEST(LabelStreamsTest, SnapshotsTellStreamsApartAndCopyThemWhole) {
  // The third stream's 14 bytes are an 8-byte little-endian offset, 0x10 or 16, followed by the 6
  // bytes of "sparse".
  const std::string file = Cat({Stream(1, u"", "[LocalizedFileNames]\r\n"), Stream(4, u":Zone.Identifier:$DATA", "zone"),
                                Stream(9, u"", std::string("\x10\0\0\0\0\0\0\0sparse", 14))});
  std::string copy;
  auto snap = Walk(file, &copy);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(copy, file);
  ASSERT_EQ(snap->size(), 3u);
  auto again = Walk(file);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *snap);
  // One byte more in the alternate stream changes its size and hash.
  auto grown = Walk(Cat({Stream(1, u"", "[LocalizedFileNames]\r\n"), Stream(4, u":Zone.Identifier:$DATA", "zone!"),
                         Stream(9, u"", std::string("\x10\0\0\0\0\0\0\0sparse", 14))}));
  ASSERT_TRUE(grown.has_value());
  EXPECT_NE(*grown, *snap);
  // The entry is looked up by stream ID, so the test does not depend on the order of the snapshot.
  const auto sparse = std::find_if(snap->begin(), snap->end(), [](const auto& e) { return e.first.id == 9; });
  ASSERT_NE(sparse, snap->end());
  EXPECT_EQ(sparse->first.offset, 16);
}

TEST(LabelStreamsTest, BrokenOrAmbiguousStreamsAreRefused) {
  std::string oddName = Stream(4, u":a:$DATA", "1");
  // Byte 16 is the low byte of the name length, which was 16 here. Three bytes cannot hold whole
  // UTF-16 units, so the header must be refused.
  oddName[16] = '\x03';
  // "content cut short" keeps 24 bytes, the header and 4 of the 7 content bytes. "header cut
  // short" follows one complete stream with 3 bytes of the next header.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"same stream twice", Cat({Stream(4, u":a:$DATA", "1"), Stream(4, u":a:$DATA", "2")}), "ambiguous backup streams"},
      {"content cut short", Stream(1, u"", "content").substr(0, 24), "unexpected EOF"},
      {"header cut short", Cat({Stream(1, u"", "x"), std::string_view("\x01\0\0", 3)}), "unexpected EOF"},
      {"odd name length", oddName, "malformed backup stream header"},
  };
  for (const auto& c : cases) {
    auto snap = Walk(c.bytes);
    ASSERT_FALSE(snap.has_value()) << c.name;
    EXPECT_THAT(snap.error().Message(), HasSubstr(c.error)) << c.name;
  }
  // Input that ends before any header byte is a regular end and gives an empty snapshot, unlike
  // the 3 stray bytes above.
  auto empty = Walk("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace yeld::shellint::labels::ini
