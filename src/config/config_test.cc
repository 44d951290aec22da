/*
 * Tests the configuration code through real files and through bytes in memory. Fixture gives a
 * test its own temporary directory and an environment whose YELD_CONFIG_DIR points into it, so
 * Load and Create work on the test's file and not on the user's. Tests of decoding and messages
 * call Parse with the made-up path c.toml, which then appears as the prefix of the expected
 * errors. Outside a ReadOnce scope Load reads afresh, which is why one test can write, load and
 * write again.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "userdirs/paths.h"

namespace yeld::config {
namespace {

using procrun::MapEnv;

// Members are initialised in the order written, and dir, file and env each use an earlier one, so
// the order must stay. At first dir is only a name; the directory itself is made by Write or
// Create.
struct Fixture {
  testing::TempDir tmp;
  std::string dir = userdirs::JoinPath(tmp.str(), "cfg");
  std::string file = userdirs::JoinPath(dir, "config.toml");
  MapEnv env{{"YELD_CONFIG_DIR", dir}};

  void Write(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::u8path(dir));
    testing::WriteFileBytes(std::filesystem::u8path(file), text);
  }
};

TEST(Config, UnknownKeyNamesFileLineAndClosestKey) {
  Fixture f;
  f.Write("[ui]\ntry = true\n");
  Loaded loaded = Load(f.env);
  EXPECT_EQ(loaded.err.Message(), f.file + ":2: unknown key \"ui.try\" (did you mean \"ui.tray\"?)");
  EXPECT_TRUE(loaded.Config.UI.Tray);

  f.Write("# two mistakes\n[graveyard]\nretention = 3\n\n[ui]\ntary = false\n");
  // Both mistakes come in one message, in file order. "tary" gets no hint because its swapped
  // letters cost 2 edits, and a four-letter name such as "tray" allows only fewer than 2.
  EXPECT_EQ(Load(f.env).err.Message(),
            f.file + ":3: unknown key \"graveyard.retention\" (did you mean "
                     "\"graveyard.retention_days\"?); " +
                f.file + ":6: unknown key \"ui.tary\"");
}

// Dotted keys nest tables; a file of them a hundred thousand levels deep fits the size bound and
// must be refused as an error, not crash the reader, while dots in strings and comments and
// ordinary nesting read as before.
TEST(Config, DeeplyNestedKeysAreAnErrorNotACrash) {
  auto repeat = [](std::string_view part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // 300000 × 2 characters are 600000 bytes, below the 1 MiB bound, so the refusal comes from the
  // depth check and not from the size check.
  const std::string deep = repeat("a.", 300000);
  // The rows reach the depth check through different syntax. In the quoted row the brace lies
  // inside quotes and must not restart the count; its 150000 × 4 characters give the same size as
  // the others.
  const Case refused[] = {
      {"dotted key", fmt::format("{}b = 1\n", deep)},
      {"table header", fmt::format("[{}b]\n", deep)},
      {"array of tables", fmt::format("[[{}b]]\n", deep)},
      {"quoted parts", fmt::format("{}b = 1\n", repeat("\"{\".", 150000))},
      {"inline table", fmt::format("x = {{{}b = 1}}\n", deep)},
  };
  for (const auto& c : refused) {
    Fixture f;
    f.Write(fmt::format("[ui]\ntray = false\n{}", c.text));
    Loaded loaded = Load(f.env);
    EXPECT_EQ(loaded.err.Message(), f.file + ": line 3: keys nested more than 64 levels deep") << c.name;
    EXPECT_TRUE(loaded.Config.UI.Tray) << c.name;
  }

  Fixture f;
  // These runs of dots are longer than the limit of 64 but lie in comments, in one quoted key and
  // in a multi-line string. The quoted key is a single part, so agent_shells ends up with one
  // entry.
  f.Write(fmt::format(
      "# {}\n[graveyard]\nmax_size = '1.5GB' # {}\n[agent_shells]\n\"{}\" = \"bash\"\n"
      "[telemetry]\nendpoint = \"\"\"\n{}\"\"\"\n",
      repeat("a.", 1000), repeat(".", 100), repeat("x.", 100), repeat("a.", 100)));
  Loaded loaded = Load(f.env);
  EXPECT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_EQ(loaded.Config.Graveyard.MaxSize, "1.5GB");
  EXPECT_EQ(loaded.Config.AgentShells.size(), 1u);

  // An unknown key is named with the keys below it, but only a few levels down.
  f.Write(fmt::format("{}b = 1\n", repeat("a.", 40)));
  loaded = Load(f.env);
  // The 41 parts pass the depth check, so the key reaches the walk over unknown keys. That walk
  // names keys of one to nine parts, and a tenth must not appear.
  EXPECT_NE(loaded.err.Message().find(":1: unknown key \"a.a.a.a.a.a.a.a.a\""), std::string::npos);
  EXPECT_EQ(loaded.err.Message().find("a.a.a.a.a.a.a.a.a.a"), std::string::npos) << loaded.err.Message();
}

// Only a regular file within the size bound is read; what is refused keeps the defaults and is
// an error that names the file.
TEST(Config, ReadsOnlyARegularFileWithinOneMebibyte) {
  constexpr size_t kBound = size_t{1} << 20;
  Fixture full;
  // One "#", kBound - 2 letters and a newline make exactly 1048576 bytes, the largest size
  // accepted.
  full.Write("#" + std::string(kBound - 2, 'x') + "\n");
  Loaded loaded = Load(full.env);
  EXPECT_FALSE(loaded.err) << loaded.err.Message();

  Fixture over;
  // The valid setting at the top would show if the file were cut off at the bound and parsed; the
  // default value below proves it was not used.
  over.Write("[ui]\ntray = false\n#" + std::string(kBound, 'x') + "\n");
  loaded = Load(over.env);
  EXPECT_EQ(loaded.err.Message(), over.file + ": larger than 1048576 bytes");
  EXPECT_TRUE(loaded.Config.UI.Tray);

  Fixture folder;
  std::filesystem::create_directories(std::filesystem::u8path(folder.file));
  loaded = Load(folder.env);
  ASSERT_TRUE(loaded.err);
  EXPECT_NE(loaded.err.Message().find(folder.file), std::string::npos) << loaded.err.Message();
}

TEST(Config, MissingFileGivesDefaultsAndCreatesNothing) {
  Fixture f;
  Loaded loaded = Load(f.env);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.Config.Graveyard.Mode, "graveyard");
  EXPECT_EQ(loaded.Config.Graveyard.RetentionDays, 7);
  EXPECT_EQ(loaded.Config.Watch.Stability(), std::chrono::minutes(10));
  // Write was not called, so the directory does not exist yet, and Load must not make it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(f.dir)));
}

// "ui.foo.bar" gets no hint because no known key starts with "ui.foo.". "Graveyard.Mod" gets one
// because the key is lowered before it is compared.
TEST(Config, NearestKeyHints) {
  struct Case {
    std::string key, hint;
  } cases[] = {
      {"graveyard.retention", "graveyard.retention_days"},
      {"Graveyard.Mod", "graveyard.mode"},
      {"ui.try", "ui.tray"},
      {"ui.tary", ""},
      {"ui.lang", ""},
      {"graveyrd", "graveyard"},
      {"agentshells", "agent_shells"},
      {"ui.foo.bar", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::NearestKey(c.key), c.hint) << c.key;
  // Nine tables, their 22 keys and the two top-level keys. A key added to the schema changes this
  // number.
  EXPECT_EQ(detail::KnownKeys().size(), 33u);
  EXPECT_EQ(detail::KnownKeys().front(), "graveyard");
  EXPECT_EQ(detail::KnownKeys().back(), "agent_shells");
}

TEST(Config, ParsesValuesAndKeepsDefaultsForAbsentKeys) {
  // The byte order mark is a literal of its own because the "c" that follows is a hex digit and
  // would otherwise become part of the \xBF escape.
  Loaded loaded = Parse(
      "\xEF\xBB\xBF"
      "codex_windows_shell = \"powershell\"\n"
      "[graveyard]\nmode = \"recycle\"\nmax_size = \"5GB\"\n"
      "[agent_shells]\ncodex = \"powershell\"\ncodebuddy = \"bash\"\n"
      "[watch]\nstable_window = \"90s\"\n"
      "[notifications]\nspace_milestone_mb = 1048576\n",
      "c.toml");
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  const Config& c = loaded.Config;
  EXPECT_EQ(c.Graveyard.Mode, "recycle");
  EXPECT_EQ(c.Graveyard.RetentionDays, 7);
  EXPECT_EQ(c.Graveyard.MaxBytes(), 5368709120);
  EXPECT_EQ(c.Graveyard.Retention(), std::chrono::hours(24 * 7));
  EXPECT_EQ(c.Watch.Stability(), std::chrono::seconds(90));
  EXPECT_EQ(c.UI.Language, "auto");
  EXPECT_EQ(c.WindowsShell("codex"), "powershell");
  EXPECT_EQ(c.WindowsShell("codebuddy"), "bash");
  EXPECT_EQ(c.WindowsShell("cursor"), "");

  Loaded only_global = Parse("codex_windows_shell = \"bash\"\n", "c.toml");
  EXPECT_EQ(only_global.Config.WindowsShell("codex"), "bash");
  EXPECT_EQ(only_global.Config.WindowsShell("cursor"), "");
  for (const char* empty : {"", "# only a comment\n\n"}) {
    Loaded l = Parse(empty, "c.toml");
    EXPECT_FALSE(l.err);
    EXPECT_EQ(l.Config.Proposals.Mode, "off");
  }
}

// A failing row breaks a single rule, since Validate reports just the first failure. The pairs 0
// and 1, 3650 and 3651 pin both ends of the retention range.
TEST(Config, ValidationMessages) {
  struct Case {
    std::string text, message;  // message empty: valid
  } cases[] = {
      {"[ui]\nlanguage = \"\"\n",
       "c.toml: ui.language must be \"auto\", \"zh-CN\", \"zh-TW\", \"ja\" or \"en\""},
      {"[ui]\nlanguage = \"zh-cn\"\n",
       "c.toml: ui.language must be \"auto\", \"zh-CN\", \"zh-TW\", \"ja\" or \"en\""},
      {"codex_windows_shell = \"cmd\"\n",
       "c.toml: codex_windows_shell must be \"bash\" or \"powershell\", or unset"},
      {"[agent_shells]\ncursor = \"\"\n", "c.toml: agent_shells.cursor must be \"bash\" or \"powershell\""},
      {"codex_windows_shell = \"bash\"\n[agent_shells]\ncodex = \"powershell\"\n",
       "c.toml: agent_shells.codex conflicts with codex_windows_shell"},
      {"[watch]\nstable_window = \"0s\"\n",
       "c.toml: watch.stable_window must be a positive duration (for example 10m)"},
      {"[watch]\nstable_window = \"-5m\"\n",
       "c.toml: watch.stable_window must be a positive duration (for example 10m)"},
      {"[watch]\nstable_window = \"1h30m\"\nfile_expiry = \"propose\"\n", ""},
      {"[watch]\nfile_expiry = \"loud\"\n", "c.toml: watch.file_expiry must be quiet or propose"},
      {"[proposals]\nmode = \"Auto\"\n",
       "c.toml: proposals.mode must be \"off\", \"tiered\", \"auto\" or \"ask\", not \"Auto\""},
      {"[graveyard]\nmode = \"trash\"\n",
       "c.toml: graveyard.mode must be \"graveyard\" or \"recycle\", not \"trash\""},
      {"[graveyard]\nretention_days = 0\n", "c.toml: graveyard.retention_days must be between 1 and 3650"},
      {"[graveyard]\nretention_days = 3651\n", "c.toml: graveyard.retention_days must be between 1 and 3650"},
      {"[graveyard]\nretention_days = 1\n", ""},
      {"[graveyard]\nretention_days = 3650\nmax_size = \"unlimited\"\n", ""},
      {"[graveyard]\nmax_size = \"0\"\n", ""},
      {"[graveyard]\nmax_size = \"-1GB\"\n", "c.toml: graveyard.max_size: must not be negative: \"-1GB\""},
      {"[notifications]\nspace_milestone_mb = 0\n",
       "c.toml: notifications.space_milestone_mb must be between 1 and 1048576"},
      {"[notifications]\nspace_milestone_mb = 1048577\n",
       "c.toml: notifications.space_milestone_mb must be between 1 and 1048576"},
  };
  for (const auto& c : cases) {
    Loaded l = Parse(c.text, "c.toml");
    EXPECT_EQ(l.err.Message(), c.message) << c.text;
  }
  // A record that fails validation is handed back as decoded.
  Loaded bad = Parse("[graveyard]\nmode = \"trash\"\nretention_days = 9\n", "c.toml");
  EXPECT_EQ(bad.Config.Graveyard.RetentionDays, 9);
}

TEST(Config, SyntaxAndTypeErrorsGiveDefaultsAndThePath) {
  for (const char* text : {"[ui\n", "[graveyard]\nretention_days = \"7\"\n", "ui = 3\n",
                           "[agent_shells]\ncodex = 1\n"}) {
    // The appended hooks table is valid and sets a value that differs from the default. Finding
    // false in the result shows that no decoded value gets out beside a syntax or type error.
    Loaded l = Parse(std::string(text) + "[hooks]\nsession_summary = true\n", "c.toml");
    ASSERT_TRUE(l.err) << text;
    EXPECT_TRUE(l.err.Message().starts_with("c.toml: ")) << l.err.Message();
    EXPECT_FALSE(l.Config.Hooks.SessionSummary) << text;
  }
}

TEST(Config, CreateWritesTheTemplateOnceAndItReadsAsTheDefaults) {
  Fixture f;
  auto created = Create(f.env);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(*created, f.file);
  EXPECT_EQ(testing::ReadFileBytes(std::filesystem::u8path(f.file)), Template());
  Loaded loaded = Load(f.env);
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_EQ(loaded.Config.Graveyard.Mode, "graveyard");
  EXPECT_TRUE(loaded.Config.AgentShells.empty());

  // Text that differs from the template makes an overwrite by the second Create visible in the
  // last check.
  f.Write("[ui]\ntray = false\n");
  auto again = Create(f.env);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), f.file + " already exists");
  EXPECT_EQ(testing::ReadFileBytes(std::filesystem::u8path(f.file)), "[ui]\ntray = false\n");
}

// One command reads the file once; what another program changes meanwhile shows in the next
// command, and a file the command creates itself shows at once.
TEST(Config, ReadOnceKeepsTheFirstReadOfEachFileForItsScope) {
  Fixture f, other;
  f.Write("[ui]\nlanguage = \"ja\"\n");
  other.Write("[ui]\nlanguage = \"zh-TW\"\n");
  {
    ReadOnce once;
    EXPECT_EQ(Load(f.env).Config.UI.Language, "ja");
    f.Write("[ui]\nlanguage = \"en\"\n");
    EXPECT_EQ(Load(f.env).Config.UI.Language, "ja");
    EXPECT_EQ(Load(other.env).Config.UI.Language, "zh-TW");
    {
      ReadOnce inner;
      // The inner scope starts empty and so reads the changed file. When it ends, the outer scope
      // and its stored "ja" are in force again.
      EXPECT_EQ(Load(f.env).Config.UI.Language, "en");
    }
    f.Write("bogus = 1\n");
    // The file now holds an unknown key, yet neither Load nor UILanguage reports it within the
    // scope.
    EXPECT_EQ(Load(f.env).Config.UI.Language, "ja");
    EXPECT_EQ(UILanguage(f.env, [](std::string_view c) { return std::string(c); }), "ja");
  }
  EXPECT_TRUE(Load(f.env).err);  // no scope: read afresh

  Fixture created;
  ReadOnce once;
  // Stores the defaults for the missing file in the scope, which is the entry Create has to drop.
  EXPECT_FALSE(Load(created.env).err);
  EXPECT_EQ(Load(created.env).Config.UI.Language, "auto");
  ASSERT_TRUE(Create(created.env));
  // The template would give "auto", just like the stored defaults. Writing another language before
  // the next Load is what proves that Create made it go back to the disk.
  created.Write("[ui]\nlanguage = \"zh-CN\"\n");
  EXPECT_EQ(Load(created.env).Config.UI.Language, "zh-CN");
}

TEST(Config, UILanguageFallsBackToAutoOnAnyError) {
  Fixture f;
  auto echo = [](std::string_view configured) { return std::string(configured); };
  f.Write("[ui]\nlanguage = \"ja\"\n");
  EXPECT_EQ(UILanguage(f.env, echo), "ja");
  // The language is valid here; it is the retention of 0 days that fails and makes the whole
  // record unusable.
  f.Write("[ui]\nlanguage = \"ja\"\n[graveyard]\nretention_days = 0\n");
  EXPECT_EQ(UILanguage(f.env, echo), "auto");
}

TEST(Config, UILanguageResolvesThroughTheEnvironment) {
  Fixture f;
  f.Write("[ui]\nlanguage = \"ja\"\n");
  EXPECT_EQ(UILanguage(f.env), "ja");
  // The variable wins over the "ja" in the file, and its locale form zh_TW.UTF-8 comes out as
  // "zh-TW".
  f.env.Set("YELD_LANG", "zh_TW.UTF-8");
  EXPECT_EQ(UILanguage(f.env), "zh-TW");
  f.env.Unset("YELD_LANG");
  f.env.Set("LC_ALL", "ja_JP.UTF-8");
  f.Write("[ui]\nlanguage = \"fr\"\n");  // invalid: the default auto follows the locale
  EXPECT_EQ(UILanguage(f.env), "ja");
}

TEST(Config, Durations) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    nanoseconds want;
  } ok[] = {{"10m", minutes(10)}, {"1h30m", minutes(90)}, {"1.5h", minutes(90)},
            {"0", nanoseconds(0)}, {"-5m", -minutes(5)}, {"250ms", milliseconds(250)},
            {"3us", microseconds(3)}, {"3\xC2\xB5s", microseconds(3)}};
  // No row expects -1 ns, so a text that is wrongly refused cannot pass by way of the fallback.
  for (const auto& c : ok) EXPECT_EQ(ParseDuration(c.in).value_or(nanoseconds(-1)), c.want) << c.in;
  // "10" lacks a unit, "1d" has an unknown one and "m" has no number. "1.h." reads as one hour
  // followed by a point without digits, and in "5 m" the blank becomes part of the unit.
  for (std::string bad : {"", "10", "1d", "m", "1.h.", "5 m"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace yeld::config
