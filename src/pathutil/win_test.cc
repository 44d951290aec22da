/*
 * Runs the Windows path rules on whatever host builds the tests, with a fake in place of the two
 * system calls, and compares results and refusal texts character for character. Small helpers
 * rebuild the refusal texts, so a table row needs only the input and the name the refusal should
 * quote. Tests on the fixture share its fake file system and the Ops built from it; the others
 * call functions that work on the text alone. Failures name the input that caused them, through a
 * trace or a printed name.
 */
#include "pathutil/win.h"

#include <gtest/gtest.h>

#include "errors/quote.h"
#include "pathutil/fake_windows.h"

namespace yeld::pathutil::win {
namespace {

// The quoted path is the input as typed, so //?/C:/x is reported with its forward slashes and not
// in a converted form.
std::string Device(std::string_view p) {
  return "device path " + Quote(p) + " is not a file; use a drive or share path";
}
// Abs quotes the path it was given, while LongAbs quotes the expanded one: C:\DOTS~1\f is reported
// as C:\dots.\f.
std::string Normalization(std::string_view p) {
  return "Windows normalization changes " + Quote(p) +
         " into another name; this spelling cannot be used safely; use an ID";
}
// Takes just the offending folder name: C:\work\aux.d\f is reported as aux.d.
std::string ReservedComponent(std::string_view c) {
  return "reserved Windows directory component " + Quote(c) + " cannot be used safely; use an ID";
}
// Applies to a reserved leaf on a share, in the plain and the \\?\UNC spelling alike, because the
// literal form is made for drive paths.
std::string NeedsDrive(std::string_view leaf) {
  return "reserved Windows filename " + Quote(leaf) + " requires a local drive path";
}
// The path quoted here is already absolute: the input file:s is reported as C:\work\file:s.
std::string Stream(std::string_view p) {
  return Quote(p) + " names a stream; Velmoria only handles whole files or directories";
}
// Covers volume GUID paths and also drives without a root: \\?\C: and \\?\C:rel lack the separator
// after the colon.
std::string NotDriveOrUnc(std::string_view p) {
  return "extended path " + Quote(p) + " is not a drive or UNC path; use an ID";
}

// The argument is the whole text received, including any later arguments that ran into it, as in
// C:\my dir" C:\x.
std::string HoldsQuote(std::string_view p) {
  return "path " + Quote(p) +
         " holds a double quote, which no Windows name can hold; a backslash right before a "
         "closing quote keeps the quote in the argument, so end a quoted folder without its "
         "backslash (\"C:\\my dir\" rather than \"C:\\my dir\\\")";
}

std::string HoldsWildcard(std::string_view p) {
  return "path " + Quote(p) +
         " holds a wildcard, which no Windows name can hold and which Windows programs get "
         "unexpanded; name each path, or use yeld rm in bash, where the shell expands patterns";
}

// The first argument is the path as typed, the second the absolute path the system would open
// instead: sub /f goes with C:\work\sub\f.
std::string DropsEnding(std::string_view p, std::string_view named) {
  return "Windows drops the dot or space that ends a name in " + Quote(p) + ", so it names " +
         Quote(named) + "; give that exact name, or use an ID for a name that truly ends so";
}

// The second field holds a result or a refusal text, depending on the test. Both are std::string
// because the refusals are built at run time and one input holds a NUL character.
struct PathCase {
  std::string in, want;
};

// gtest builds a new fixture for each test, so a test may change the fake without affecting the
// next one.
class WinPaths : public ::testing::Test {
 protected:
  // D: has a current directory and E: has none, so D:rel becomes D:\data\rel while E:rel falls
  // back to the root as E:\rel. The folder dots. has the short name DOTS~1, which gives LongAbs a
  // clean-looking input whose long name ends in a dot.
  WinPaths() {
    fake.drive_dirs['D'] = R"(D:\data)";
    fake.AddExisting(R"(C:\work)");
    fake.AddExisting(R"(C:\Program Files\App)");
    fake.AddExisting(R"(C:\dots.)");
    fake.short_names[R"(C:\PROGRA~1)"] = "Program Files";
    fake.short_names[R"(C:\DOTS~1)"] = "dots.";
  }
  testing::FakeWindows fake;
  // Must stay below fake, since members are initialised in declaration order. It is built before
  // the constructor body fills the fake, and one test adds a failure later still, so its calls
  // have to read the fake at the time they are made.
  Ops ops = fake.Ops();
};

TEST_F(WinPaths, AbsAcceptsOneSafeAbsoluteForm) {
  const PathCase cases[] = {
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:/dir/file)", R"(C:\dir\file)"},
      {R"(C:\dir\..\x\.\y)", R"(C:\x\y)"},
      {R"(C:\dir\\file)", R"(C:\dir\file)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\dir//)", R"(C:\dir\)"},
      {R"(C:\)", R"(C:\)"},
      {R"(C:/)", R"(C:\)"},
      {"", R"(C:\work)"},
      {".", R"(C:\work)"},
      {R"(sub\f)", R"(C:\work\sub\f)"},
      {"sub/", R"(C:\work\sub\)"},
      {"..", R"(C:\)"},
      {R"(\top)", R"(C:\top)"},
      {"D:rel", R"(D:\data\rel)"},
      {"E:rel", R"(E:\rel)"},
      {R"(\\host\share\x)", R"(\\host\share\x)"},
      {"//host/share/x", R"(\\host\share\x)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\?\C:\dir\file)", R"(C:\dir\file)"},
      {R"(\\?\c:\dir)", R"(c:\dir)"},
      {R"(\\?\C:\dir\)", R"(C:\dir\)"},
      {R"(\\?\UNC\host\share\x)", R"(\\host\share\x)"},
      {R"(\\?\unc\host\share\x)", R"(\\host\share\x)"},
      // Reserved device names as the leaf are held literally.
      {R"(C:\work\CON)", R"(\\?\C:\work\CON)"},
      {R"(C:\work\nul.txt)", R"(\\?\C:\work\nul.txt)"},
      {"C:/work/aux.tar.gz", R"(\\?\C:\work\aux.tar.gz)"},
      {"CON", R"(\\?\C:\work\CON)"},
      {R"(C:\work\CON\)", R"(\\?\C:\work\CON\)"},
      {R"(C:\work\..\com1)", R"(\\?\C:\com1)"},
      {"D:lpt\u00B9", "\\\\?\\D:\\data\\lpt\u00B9"},
      {R"(\\?\C:\work\CON)", R"(\\?\C:\work\CON)"},
      // Names that only look like device names.
      {R"(C:\work\CONSOLE)", R"(C:\work\CONSOLE)"},
      {R"(C:\work\COM0)", R"(C:\work\COM0)"},
      {R"(C:\work\.con)", R"(C:\work\.con)"},
      {R"(C:\work\ CON)", R"(C:\work\ CON)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Abs(c.in, ops);
    // Has to stop the test, because the next line reads the value, which a refused path does not
    // have.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The rows also fix which refusal wins when several could apply. C:\work\con:x is reported as
// changed by normalization and not as a stream, and C:\a.\CON as changed and not as a dropped dot.
TEST_F(WinPaths, AbsRefusesWhatItCannotHoldSafely) {
  // The NUL row passes its length of 6 (C, colon, backslash, a, NUL, b), because a string built
  // from the literal alone would end at the NUL and test C:\a instead.
  const PathCase cases[] = {
      {R"(\\.\C:\x)", Device(R"(\\.\C:\x)")},
      {R"(\??\C:\x)", Device(R"(\??\C:\x)")},
      {"//?/C:/x", Device("//?/C:/x")},
      {R"(\\?/C:\x)", Device(R"(\\?/C:\x)")},
      {"//./pipe/x", Device("//./pipe/x")},
      {R"(C:\CON\file)", ReservedComponent("CON")},
      {R"(C:\work\aux.d\f)", ReservedComponent("aux.d")},
      {R"(\\?\C:\LPT1\f)", ReservedComponent("LPT1")},
      {R"(\\host\share\CON)", NeedsDrive("CON")},
      {R"(\\?\UNC\host\share\nul.txt)", NeedsDrive("nul.txt")},
      {R"(C:\work\con:x)", Normalization(R"(C:\work\con:x)")},
      {R"(C:\work\con.)", Normalization(R"(C:\work\con.)")},
      {R"(C:\work\con )", Normalization(R"(C:\work\con )")},
      {R"(C:\a.\CON)", Normalization(R"(C:\a.\CON)")},
      {R"(C:\work\con.a|b)", Normalization(R"(C:\work\con.a|b)")},
      {R"(\\?\C:\work/CON)", Normalization(R"(\\?\C:\work/CON)")},
      {R"(\\?\C:\work\CON\\)", Normalization(R"(\\?\C:\work\CON\\)")},
      // The folder of a literal device name must not move under normalization either; the refusal
      // quotes the path as given.
      {R"(\\?\C:\work\.\CON)", Normalization(R"(\\?\C:\work\.\CON)")},
      {R"(\\?\C:\dir\file.)", Normalization(R"(\\?\C:\dir\file.)")},
      {R"(\\?\C:\dir\file )", Normalization(R"(\\?\C:\dir\file )")},
      {R"(\\?\C:\dir\..\x)", Normalization(R"(\\?\C:\dir\..\x)")},
      {R"(\\?\C:\dir\\x)", Normalization(R"(\\?\C:\dir\\x)")},
      {R"(\\?\Volume{0b1c2d3e-0000-0000-0000-100000000000}\x)",
       NotDriveOrUnc(R"(\\?\Volume{0b1c2d3e-0000-0000-0000-100000000000}\x)")},
      {R"(\\?\C:)", NotDriveOrUnc(R"(\\?\C:)")},
      {R"(\\?\C:rel)", NotDriveOrUnc(R"(\\?\C:rel)")},
      // The system would drop the dot or blank and name another object.
      {R"(C:\w\trail.)", DropsEnding(R"(C:\w\trail.)", R"(C:\w\trail)")},
      {R"(C:\w\trail. )", DropsEnding(R"(C:\w\trail. )", R"(C:\w\trail)")},
      {R"(C:\w.\x)", DropsEnding(R"(C:\w.\x)", R"(C:\w\x)")},
      {"sub /f", DropsEnding("sub /f", R"(C:\work\sub\f)")},
      {R"(C:\w\...)", DropsEnding(R"(C:\w\...)", R"(C:\w)")},
      {"D:x.", DropsEnding("D:x.", R"(D:\data\x)")},
      {R"(\\host\share\x )", DropsEnding(R"(\\host\share\x )", R"(\\host\share\x)")},
      {R"(C:\dir\file:stream)", Stream(R"(C:\dir\file:stream)")},
      {R"(C:\dir\file::$DATA)", Stream(R"(C:\dir\file::$DATA)")},
      {"file:s", Stream(R"(C:\work\file:s)")},
      {R"(\\host\share\f:s)", Stream(R"(\\host\share\f:s)")},
      // What cmd and CommandLineToArgvW make of "C:\my dir\" and of "C:\my dir\" C:\x.
      {R"(C:\my dir")", HoldsQuote(R"(C:\my dir")")},
      {R"(C:\my dir" C:\x)", HoldsQuote(R"(C:\my dir" C:\x)")},
      {R"(\\?\C:\a"b)", HoldsQuote(R"(\\?\C:\a"b)")},
      // A pattern that cmd or PowerShell passed on as it was typed.
      {"*.log", HoldsWildcard("*.log")},
      {R"(C:\w\a?b\x)", HoldsWildcard(R"(C:\w\a?b\x)")},
      {R"(\\?\C:\w\*)", HoldsWildcard(R"(\\?\C:\w\*)")},
      {R"(C:\w\a|b)", R"(path "C:\\w\\a|b" holds '|', which no Windows name can hold)"},
      {"a<b", R"(path "a<b" holds '<', which no Windows name can hold)"},
      {std::string("C:\\a\0b", 6),
       "path \"C:\\\\a\\x00b\" contains a NUL character and cannot be used safely; use an ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Abs(c.in, ops);
    // Prints the accepted path when a refusal was due, and stops before the next line reads an
    // error that is not there.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The quoting doubles each backslash.
  EXPECT_EQ(Abs(R"(\\.\C:\x)", ops).error().Message(),
            R"(device path "\\\\.\\C:\\x" is not a file; use a drive or share path)");
}

// The three Abs inputs are a plain path, an extended-length one and one with a reserved leaf. The
// injected failure can only appear if each of them consults FullPath, and it must arrive without
// added context.
TEST_F(WinPaths, SystemFailuresComeBackAsTheyAre) {
  const Error failure = Error::Typed(SystemError{123, "The filename is not valid."});
  // Works on a copy, so the fixture's own calls stay as they were. The replacement captures
  // failure by reference, which holds because failure is declared first and outlives the copy.
  Ops failing = ops;
  failing.FullPath = [&](const std::string&) -> Result<std::string> { return Fail(failure); };
  EXPECT_TRUE(Abs(R"(C:\x)", failing).error().SameAs(failure));
  EXPECT_TRUE(Abs(R"(\\?\C:\x)", failing).error().SameAs(failure));
  EXPECT_TRUE(Abs(R"(C:\x\CON)", failing).error().SameAs(failure));
  EXPECT_TRUE(Unchanged(R"(C:\x)", failing).SameAs(failure));
}

// An empty expected text means success. The prefix alone does not make a reserved leaf acceptable:
// \\?\C:\dir.\CON is refused because its folder ends in a dot, while \\?\C:\dir\CON passes.
TEST_F(WinPaths, WholeObject) {
  const PathCase cases[] = {
      {R"(C:\dir\file)", ""},
      {R"(\\?\C:\dir\CON)", ""},
      {R"(\\host\share\x)", ""},
      {R"(C:\dir\CON)", "reserved Windows filename " + Quote(R"(C:\dir\CON)") +
                            " needs a literal local drive path; register the file again"},
      {R"(\\?\C:\dir.\CON)", "reserved Windows filename " + Quote(R"(\\?\C:\dir.\CON)") +
                                 " needs a literal local drive path; register the file again"},
      {R"(C:\x:y)", Stream(R"(C:\x:y)")},
      {R"(\\?\C:\x:y)", Stream(R"(\\?\C:\x:y)")},
      {R"(\\.\PIPE\x)", Device(R"(\\.\PIPE\x)")},
      {R"(\??\C:\x)", Device(R"(\??\C:\x)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WholeObject(c.in).Message(), c.want);
  }
}

// Stricter than Abs, which returns a corrected path: C:/dir is refused here merely because Windows
// would rewrite the slash. The same leaf CON passes with the prefix and fails without it.
TEST_F(WinPaths, UnchangedHoldsOnlyWhatWindowsReadsAsSpelled) {
  const PathCase cases[] = {
      {R"(\\?\C:\dir\CON)", ""},
      {R"(\\?\C:\dir\CON.txt)", ""},
      {R"(C:\dir)", ""},
      {R"(C:\)", ""},
      {R"(\\?\C:\dir\x)", ""},
      {R"(\\host\share\x)", ""},
      {R"(\\?\UNC\host\share\x)", ""},
      {R"(C:\dir\CON)", Normalization(R"(C:\dir\CON)")},
      {R"(C:\dir.)", Normalization(R"(C:\dir.)")},
      {R"(C:\dir\..\x)", Normalization(R"(C:\dir\..\x)")},
      {R"(C:/dir)", Normalization(R"(C:/dir)")},
      {R"(\\?\C:\dir.\x)", Normalization(R"(\\?\C:\dir.\x)")},
      {R"(\\?\C:\dir\con.)", Normalization(R"(\\?\C:\dir\con.)")},
      {R"(\\?\C:\dir\CON:x)", Normalization(R"(\\?\C:\dir\CON:x)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unchanged(c.in, ops).Message(), c.want);
  }
}

// The prefix goes only before a rooted drive path, so \\?\C: and \\?\C:x keep it. Nothing is
// cleaned on the way: the doubled separator in C:\a\\b survives.
TEST(WinRules, ComparisonPath) {
  const PathCase cases[] = {
      {R"(\\?\C:\a\b)", R"(C:\a\b)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:\a\\b\)", R"(C:\a\\b\)"},
      {R"(\\?\C:\a.\b)", R"(\\?\C:\a.\b)"},
      {R"(\\?\C:\a\b )", R"(\\?\C:\a\b )"},
      {R"(\\?\UNC\host\share\x)", R"(\\?\UNC\host\share\x)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\C:x)", R"(\\?\C:x)"},
      {R"(C:\a.)", R"(C:\a.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ComparisonPath(c.in), c.want);
  }
}

TEST(WinRules, RequiresDirectory) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {R"(C:\)", false},          {R"(\\host\share\)", false}, {R"(C:\dir\)", true},
      {"dir/", true},             {R"(C:\dir)", false},        {"", false},
      {R"(\)", false},            {"C:/", false},              {R"(\\?\C:\)", false},
      {R"(\\?\UNC\h\s\)", false}, {R"(\\?\C:\d\)", true},      {R"(\\host\share\d\\)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RequiresDirectory(c.in), c.want);
  }
}

// VolumeRoot always ends in a separator, adding one to c: and to a bare share, and keeps the case
// of the prefix as written.
TEST(WinRules, VolumeRootAndParent) {
  const PathCase roots[] = {
      {R"(C:\x)", R"(C:\)"},
      {"c:", R"(c:\)"},
      {R"(\\host\share\x)", R"(\\host\share\)"},
      {R"(\\?\C:\x)", R"(\\?\C:\)"},
      {R"(\\?\UNC\host\share\x)", R"(\\?\UNC\host\share\)"},
      {R"(\\?\unc\host\share)", R"(\\?\unc\host\share\)"},
      {R"(\\.\PIPE\x)", R"(\\.\PIPE\)"},
      {"x", R"(\)"},
  };
  for (const auto& c : roots) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeRoot(c.in), c.want);
  }
  // Roots and the dot are their own parents, so a loop that climbs with Parent must end when the
  // result equals its input. A bare \\host\share stays without a separator here, unlike in
  // VolumeRoot.
  const PathCase parents[] = {
      {R"(C:\)", R"(C:\)"},
      {R"(C:\a\)", R"(C:\)"},
      {R"(C:\a\b)", R"(C:\a)"},
      {"C:/a/b/", R"(C:\a)"},
      {R"(\\host\share\x)", R"(\\host\share\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {"a", "."},
      {".", "."},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Parent(c.in), c.want);
  }
}

TEST(WinRules, LexicalOperations) {
  // C: turns into C:. because it means the current directory of that drive, not its root. At a
  // root surplus .. parts vanish, but a relative path keeps them: in a\..\..\b the first cancels a
  // and the second remains, giving ..\b.
  const PathCase clean[] = {
      {"", "."},
      {"C:", "C:."},
      {R"(C:\)", R"(C:\)"},
      {"C:/a//b/./c/..", R"(C:\a\b)"},
      {R"(C:\..\..\a)", R"(C:\a)"},
      {R"(a\..\..\b)", R"(..\b)"},
      {R"(a\..)", "."},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a\..\..)", R"(\\host\share\)"},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)"},
      {R"(\\.\UNC\host\share\x\..)", R"(\\.\UNC\host\share\)"},
      // Cleaning never turns a relative path into a drive or device path.
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(\a\..\??\x)", R"(\.\??\x)"},
  };
  for (const auto& c : clean) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
  // Each row runs one path through four functions that must agree on where the volume ends. For
  // \\?\UNC\h\s\x the volume is only \\?\UNC, so Dir gives \\?\UNC\h\s; for \\.\UNC\h\s\x it
  // includes host and share, so Dir is a root and keeps its separator.
  const struct {
    const char* in;
    const char* volume;
    const char* dir;
    const char* base;
    bool abs;
  } cases[] = {
      {R"(C:\a\b)", "C:", R"(C:\a)", "b", true},
      {R"(C:\)", "C:", R"(C:\)", R"(\)", true},
      {"C:x", "C:", "C:.", "x", false},
      {R"(\\host\share\x)", R"(\\host\share)", R"(\\host\share\)", "x", true},
      {R"(\\host\share)", R"(\\host\share)", R"(\\host\share)", R"(\)", true},
      {R"(\\?\C:\a\)", R"(\\?\C:)", R"(\\?\C:\a)", "a", true},
      {R"(\\?\UNC\h\s\x)", R"(\\?\UNC)", R"(\\?\UNC\h\s)", "x", true},
      {R"(\\.\UNC\h\s\x)", R"(\\.\UNC\h\s)", R"(\\.\UNC\h\s\)", "x", true},
      {R"(\\.\PIPE\x)", R"(\\.\PIPE)", R"(\\.\PIPE\)", "x", true},
      {R"(\a\b)", "", R"(\a)", "b", false},
      {"a/b/", "", R"(a\b)", "b", false},
      {"a", "", ".", "a", false},
      {"", "", ".", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeName(c.in), c.volume);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(IsAbs(c.in), c.abs);
  }
  // Split cuts without cleaning, so the two halves put together give the input again.
  EXPECT_EQ(Split(R"(C:\a\b)"), std::make_pair(std::string_view(R"(C:\a\)"), std::string_view("b")));
  EXPECT_EQ(Split("C:b"), std::make_pair(std::string_view("C:"), std::string_view("b")));
  EXPECT_EQ(Split(R"(\\h\s)"), std::make_pair(std::string_view(R"(\\h\s)"), std::string_view("")));
  // The empty element is skipped, then C:\a\b/c\..\d is cleaned: c is cancelled and C:\a\b\d
  // remains.
  EXPECT_EQ(Join({R"(C:\a)", "", "b/c", R"(..\d)"}), R"(C:\a\b\d)");
  EXPECT_EQ(Join({"", ""}), "");
  // A lone separator in front must not merge with the next one into \\host\share, which would turn
  // a rooted path into a share.
  EXPECT_EQ(Join({R"(\)", "host", "share"}), R"(\host\share)");
  EXPECT_EQ(Join(std::vector<std::string>{R"(\\h\s)", "x"}), R"(\\h\s\x)");
}

// What counts is the text before the first dot or colon, without trailing blanks: Con .txt comes
// down to Con. The superscript digits one to three count as port numbers, superscript four does
// not.
TEST(WinRules, ReservedLeafNames) {
  for (const char* name : {"con", "CON", "NUL.txt", "aux.tar.gz", "COM1:stream", "lpt1 ", "LPT9",
                           "com\u00B9", "COM\u00B2", "lpt\u00B3", "CONIN$", "conout$.x", "nul:",
                           "Con .txt", "prn"}) {
    EXPECT_TRUE(IsReservedLeaf(name)) << name;
  }
  // A leading blank or dot makes a different name, and so does a second digit, as in COM10. Names
  // holding a separator are rejected too, so callers must pass a single component.
  for (const char* name : {"COM0", "CONSOLE", " CON", ".con", "", "COM10", "LPT", "com\u2074",
                           R"(CON\x)", "a/CON", "prn_", "CONIN"}) {
    EXPECT_FALSE(IsReservedLeaf(name)) << name;
  }
}

// A temporary file needs both the prefix and the .tmp ending; either one alone is not enough.
TEST(WinRules, ExplorerMetadata) {
  for (const char* name : {"Desktop.INI", "desktop.ini", ".yeld-labels-123.tmp", ".YELD-LABELS-1.TMP"}) {
    EXPECT_TRUE(IsExplorerMetadata(name)) << name;
  }
  for (const char* name : {".yeld-labels-123.txt", "desktop.ini.bak", "xdesktop.ini", "labels.tmp"}) {
    EXPECT_FALSE(IsExplorerMetadata(name)) << name;
  }
}

// In the first row C:\PROGRA~1\App is the deepest part that exists. It becomes C:\Program
// Files\App, and new\file.txt is put back behind it as written. Short names match in any case, yet
// c: keeps its small letter.
TEST_F(WinPaths, LongAbsExpandsTheExistingPart) {
  const PathCase cases[] = {
      {R"(C:\PROGRA~1\App\new\file.txt)", R"(C:\Program Files\App\new\file.txt)"},
      {R"(C:\PROGRA~1\)", R"(C:\Program Files\)"},
      {R"(c:\progra~1)", R"(c:\Program Files)"},
      {R"(C:\work\CON)", R"(\\?\C:\work\CON)"},
      {R"(C:\missing\deeper\x)", R"(C:\missing\deeper\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = LongAbs(c.in, ops);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(WinPaths, LongAbsRefusals) {
  EXPECT_EQ(LongAbs(R"(\\.\x)", ops).error().Message(), Device(R"(\\.\x)"));
  // A long name that Windows would read differently cannot be used.
  EXPECT_EQ(LongAbs(R"(C:\DOTS~1\f)", ops).error().Message(), Normalization(R"(C:\dots.\f)"));

  auto root = LongAbs(R"(Z:\x)", ops);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Message(),
            R"(GetLongPathName Z:\: The system cannot find the path specified.)");
  // The added text must not hide the typed cause, since callers read the Windows code from it.
  ASSERT_NE(As<SystemError>(root.error()), nullptr);
  EXPECT_EQ(As<SystemError>(root.error())->Code, kErrorPathNotFound);

  // Code 5 is neither of the two codes that mean missing, so the search must stop at this folder
  // and report it, not climb on to C:\PROGRA~1 and return a half-expanded path.
  fake.long_path_failures[R"(C:\PROGRA~1\App)"] = SystemError{5, "Access is denied."};
  auto denied = LongAbs(R"(C:\PROGRA~1\App\x)", ops);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), R"(GetLongPathName C:\PROGRA~1\App: Access is denied.)");
  EXPECT_EQ(As<SystemError>(denied.error())->Code, 5u);
}

}  // namespace
}  // namespace yeld::pathutil::win
