// The Codex dialect: its path helpers, apply_patch texts and decoding.
#include "hook/codex.h"

#include <gtest/gtest.h>

#include "hook/hook.h"

namespace yeld::hook {
namespace {

// The mount root gives the drive root with or without a trailing slash. Paths that do not begin
// with a slash, relative and network ones included, come back exactly as sent, while other POSIX
// paths and the empty one give nullopt.
TEST(CodexPathsTest, NativePathOfWindowsAgents) {
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/mnt/c", "C:\\"},
      {"/mnt/d/x//y/../z", "D:\\x\\z"},
      {"/mnt/c/", "C:\\"},
      {"/mnt/c/a/../../x", "X:\\"},
      {"/mnt/c/../../etc", std::nullopt},
      {"/home/u/p", std::nullopt},
      {"/mnt", std::nullopt},
      {"/mnt/cd/x", std::nullopt},
      {"/mnt/1/x", std::nullopt},
      {"C:\\work", "C:\\work"},
      {"src\\a.go", "src\\a.go"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsNativePath(c.path), c.want) << c.path;
    // The two-argument form must agree with the direct call for each row, whatever target the test
    // runs on.
    EXPECT_EQ(NativePath(c.path, true), c.want) << c.path;
  }
}

// Here a WSL mount is an ordinary directory: "/mnt/c/p" keeps its form. Absolute paths are
// cleaned, so "/home/u//p/./q/.." ends as "/home/u/p", and relative ones are left alone.
TEST(CodexPathsTest, NativePathOfPosixAgents) {
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/home/u//p/./q/..", "/home/u/p"},
      {"/mnt/c/p", "/mnt/c/p"},
      {"src/a.go", "src/a.go"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixNativePath(c.path), c.want) << c.path;
    EXPECT_EQ(NativePath(c.path, false), c.want) << c.path;
  }
}

// The rows with a POSIX cwd come out cleaned, also when workdir is absolute. Under "C:\p" a rooted
// path keeps the drive, a path with its own volume replaces the directory, and "q" is joined. With
// a relative or empty cwd there is nothing firm to join to, so workdir alone is returned.
TEST(CodexPathsTest, Workdir) {
  const struct {
    std::string cwd, workdir, want;
  } cases[] = {
      {"/home/u/p", "", "/home/u/p"},
      {"/home/u/p", "sub", "/home/u/p/sub"},
      {"/home/u/p", "sub/../x/", "/home/u/p/x"},
      {"/home/u/p", "/tmp", "/tmp"},
      {"/home/u/p", "//tmp/./a", "/tmp/a"},
      {"C:\\p", "\\x", "C:\\x"},
      {"C:\\p", "/x/../y", "C:\\y"},
      {"C:\\p", "D:\\y", "D:\\y"},
      {"C:\\p", "D:y", "D:y"},
      {"C:\\p", "\\\\srv\\share\\z", "\\\\srv\\share\\z"},
      {"C:\\p", "q", "C:\\p\\q"},
      {"C:/p", "q/r", "C:\\p\\q\\r"},
      {"relative", "q", "q"},
      {"", "q", "q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexWorkdir(c.cwd, c.workdir), c.want) << c.cwd << " + " << c.workdir;
  }
}

// The expected paths are in the patch's spelling: "/mnt/c/p/b.txt" is not converted at this level,
// and duplicates stay. Only the carriage return and the surrounding blanks go, as in "  new.go ".
// The environment rows pin when indentation matters: before the first file header and again after
// a new Begin Patch.
TEST(CodexPatchTest, FilesAPatchWrites) {
  const struct {
    std::string what, patch;
    std::vector<std::string> want;
    // Empty means that the scan must succeed and give want; otherwise the whole message is
    // compared and want is not looked at.
    std::string error;
  } cases[] = {
      {"add, update and delete",
       "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: /mnt/c/p/b.txt\r\n@@\n-y\n+z\n"
       "*** Delete File: c.txt\n*** End Patch\n",
       {"a.txt", "/mnt/c/p/b.txt"}, ""},
      {"a move names both ends",
       "*** Begin Patch\n*** Update File: old.go\n*** Move to:  new.go \n*** End Patch",
       {"old.go", "new.go"}, ""},
      {"duplicates are kept", "*** Add File: a\n*** Update File: a\n", {"a", "a"}, ""},
      {"an indented header names nothing", "*** Begin Patch\n  *** Add File: a\n", {}, ""},
      {"a blank header names nothing", "*** Begin Patch\n*** Add File:   \n", {}, ""},
      {"indented environment before the first file",
       "*** Begin Patch\n  *** Environment ID: e1\n*** Add File: a\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"indented environment after a file header",
       "*** Begin Patch\n*** Add File: a\n  *** Environment ID: e1\n", {"a"}, ""},
      {"an indented header ends the part before the first file",
       "*** Begin Patch\n  *** Delete File: a\n  *** Environment ID: e1\n", {}, ""},
      {"a new patch starts it again",
       "*** Add File: a\n*** Begin Patch\n  *** Environment ID: e1\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"unindented environment anywhere",
       "*** Begin Patch\n*** Add File: a\n*** Environment ID: e1\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
      {"a line over 4 MiB", "*** Add File: a\n" + std::string((4u << 20) + 1, 'x') + "\n", {},
       "apply_patch skipped: execution environment could not be verified: token too long"},
  };
  for (const auto& c : cases) {
    auto paths = localPatchPaths(c.patch);
    if (c.error.empty()) {
      ASSERT_TRUE(paths) << c.what << ": " << paths.error().Message();
      EXPECT_EQ(*paths, c.want) << c.what;
    } else {
      ASSERT_FALSE(paths) << c.what;
      // Comparing the full message also fixes how a wrapped error reads, with the outer text first
      // and "token too long" after it.
      EXPECT_EQ(paths.error().Message(), c.error) << c.what;
    }
  }
  // The header with its trailing space is 14 bytes, so the line is 4,194,304 bytes long, just at
  // the limit. The table's long line has one byte more and is refused.
  auto longest = localPatchPaths("*** Add File: " + std::string((4u << 20) - 14, 'x') + "\n");
  EXPECT_TRUE(longest) << "a line of exactly 4 MiB is read";
}

// The counterpart of the previous test: added, updated and moved files must not show up among the
// deletions. The Windows path is returned with its backslashes but without the blanks around it,
// and an environment line refuses the deletions as it does the writes.
TEST(CodexPatchTest, FilesAPatchDeletes) {
  const struct {
    std::string what, patch;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"among other sections",
       "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Delete File: src/main.c\r\n*** Update File: b\n"
       "*** Delete File:  C:\\p\\old.txt \n*** End Patch\n",
       {"src/main.c", "C:\\p\\old.txt"}, ""},
      {"none", "*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch\n", {}, ""},
      {"an indented header deletes nothing", "*** Begin Patch\n  *** Delete File: a\n", {}, ""},
      {"a blank header deletes nothing", "*** Begin Patch\n*** Delete File: \n", {}, ""},
      {"another environment", "*** Begin Patch\n*** Environment ID: e1\n*** Delete File: a\n", {},
       "apply_patch skipped: Environment ID cannot be verified as local"},
  };
  for (const auto& c : cases) {
    auto paths = localPatchDeletions(c.patch);
    if (c.error.empty()) {
      ASSERT_TRUE(paths) << c.what << ": " << paths.error().Message();
      EXPECT_EQ(*paths, c.want) << c.what;
    } else {
      ASSERT_FALSE(paths) << c.what;
      EXPECT_EQ(paths.error().Message(), c.error) << c.what;
    }
  }
}

// Windows paths are the default here, so the expectations hold on any target; pass false for POSIX
// ones.
yeld::Result<Event> decode(std::string_view payload, bool windows = true) {
  return codexAdapter(windows).Decode(payload, Invocation{"codex", ""});
}

// The patch touches four files. "a.txt" stays relative, "/mnt/c/p/b.txt" becomes "C:\p\b.txt", the
// deleted "c.txt" is no write, and "/home/u/x" has no Windows form and drops out of Paths.
TEST(CodexDecodeTest, PostToolUseFromWSLWritesWindowsPaths) {
  // The doubled backslashes put the two characters \n into the JSON text, which the parser turns
  // into line breaks. A real line break inside a JSON string would be invalid.
  const std::string patch =
      "*** Begin Patch\\n*** Add File: a.txt\\n+1\\n*** Update File: /mnt/c/p/b.txt\\n@@\\n"
      "*** Delete File: c.txt\\n*** Add File: /home/u/x\\n*** End Patch\\n";
  auto e = decode(R"({"session_id":"s","cwd":"/mnt/c/p","hook_event_name":"PostToolUse",)"
                  R"("tool_name":"apply_patch","tool_input":{"command":")" + patch + R"("}})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Cwd, "C:\\p");
  EXPECT_EQ(e->Paths, (std::vector<std::string>{"a.txt", "C:\\p\\b.txt"}));
  // "/home/u/x" is still listed here although Paths lost it, because references are taken before
  // any conversion.
  EXPECT_EQ(e->References, (std::vector<std::string>{"a.txt", "/mnt/c/p/b.txt", "/home/u/x"}))
      << "grave notices take the patch's own spelling";
  EXPECT_TRUE(e->Writing);

  // A native Linux agent's paths stay as they are.
  auto native = decode(R"({"session_id":"s","cwd":"/home/u/p","hook_event_name":"PostToolUse",)"
                       R"("tool_name":"apply_patch","tool_input":{"patch":")" + patch + R"("}})",
                       false);
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ(native->Cwd, "/home/u/p");
  // With POSIX paths nothing is dropped. This payload has the text under "patch" instead of
  // "command", so the second key is covered too.
  EXPECT_EQ(native->Paths, (std::vector<std::string>{"a.txt", "/mnt/c/p/b.txt", "/home/u/x"}));
}

// With Windows paths "/home/u" has no native form. That skips a write or a session start quietly,
// even when file_path itself is a good Windows path, but a patch there gets a message. An absent
// cwd counts as empty and is skipped as well.
TEST(CodexDecodeTest, WorkingDirectoryThatCannotBeVerified) {
  const struct {
    // A "-" marks the row that must decode, since the empty text is already taken.
    std::string what, payload, error;  // error empty: skipped silently
    std::vector<std::string> paths;
  } cases[] = {
      {"file_path alone", R"({"cwd":"C:\\w","hook_event_name":"PostToolUse","tool_input":{"file_path":"C:\\x"}})",
       "-", {"C:\\x"}},
      {"file_path outside a WSL mount",
       R"({"cwd":"/home/u","hook_event_name":"PostToolUse","tool_input":{"file_path":"C:\\x"}})", "", {}},
      {"a session start outside a WSL mount", R"({"cwd":"/home/u","hook_event_name":"SessionStart"})", "", {}},
      {"no cwd", R"({"hook_event_name":"Stop"})", "", {}},
      {"a patch outside a WSL mount",
       R"({"cwd":"/home/u","hook_event_name":"PostToolUse","tool_input":{"input":"x *** Begin Patch"}})",
       "codex PostToolUse: apply_patch skipped: cwd cannot be verified as local", {}},
      {"a patch naming its environment",
       R"({"cwd":"C:\\w","hook_event_name":"PostToolUse","tool_input":{"patch":"*** Begin Patch\n*** Environment ID: x\n"}})",
       "codex PostToolUse: apply_patch skipped: Environment ID cannot be verified as local", {}},
  };
  for (const auto& c : cases) {
    auto e = decode(c.payload);
    if (c.error == "-") {
      ASSERT_TRUE(e) << c.what << ": " << e.error().Message();
      EXPECT_EQ(e->Paths, c.paths) << c.what;
    } else if (c.error.empty()) {
      ASSERT_FALSE(e) << c.what;
      // The error is compared by identity, not by text: a skipped event has to be told apart from
      // a failed one.
      EXPECT_TRUE(Is(e.error(), ErrEventSkipped)) << c.what << ": " << e.error().Message();
    } else {
      ASSERT_FALSE(e) << c.what;
      EXPECT_EQ(e.error().Message(), c.error) << c.what;
    }
  }
  // A key of the wrong type fails while the input is read, before the directory or the event is
  // looked at, and the message names the field.
  auto broken = decode(R"({"cwd":"C:\\w","hook_event_name":"Stop","session_id":3})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "json: cannot unmarshal number 3 into field session_id of type string");
}

// The directory is the tool's, joined to the payload's: "C:\p" and "q" give "C:\p\q", from
// "workdir" or else "cwd". It is not converted, so "/mnt/c/p" stays POSIX although Windows paths
// are on, and the shell there is bash. The command is the script inside the shell envelope, as "rm
// -rf build" is within bash -lc.
TEST(CodexDecodeTest, PreToolUseCarriesTheCommandOfTheToolsDirectory) {
  const struct {
    std::string what, payload, cwd, command, shell, skip;
  } cases[] = {
      {"workdir joined to a Windows cwd",
       R"({"cwd":"C:\\p","hook_event_name":"PreToolUse","tool_name":"shell","tool_input":{"command":["powershell","-NoProfile","-Command","Remove-Item x"],"workdir":"q"}})",
       "C:\\p\\q", "Remove-Item x", "powershell", ""},
      {"a tool-input cwd when there is no workdir",
       R"({"cwd":"C:\\p","hook_event_name":"PreToolUse","tool_name":"exec_command","tool_input":{"cmd":"rm x","cwd":"q"}})",
       "C:\\p\\q", "rm x", "uncertain", ""},
      {"a WSL directory stays POSIX",
       R"({"cwd":"/mnt/c/p","hook_event_name":"PreToolUse","tool_name":"shell","tool_input":{"command":["bash","-lc","rm -rf build"]}})",
       "/mnt/c/p", "rm -rf build", "bash", ""},
      {"another tool",
       R"({"cwd":"/home/u","hook_event_name":"PreToolUse","tool_name":"view_image","tool_input":{"command":"x"}})",
       "/home/u", "", "bash", "unsupported tool: view_image"},
      // A patch is the guard's to judge, as its deletions are.
      {"a patch",
       R"({"cwd":"/home/u","hook_event_name":"PreToolUse","tool_name":"apply_patch","tool_input":{"command":"x"}})",
       "/home/u", "", "bash", ""},
  };
  for (const auto& c : cases) {
    auto e = decode(c.payload);
    // Every row must decode: a tool that is not supported is no error but an event with a skip
    // reason.
    ASSERT_TRUE(e) << c.what << ": " << e.error().Message();
    EXPECT_EQ(e->Name, "PreToolUse") << c.what;
    EXPECT_EQ(e->Cwd, c.cwd) << c.what;
    EXPECT_EQ(e->Command, c.command) << c.what;
    EXPECT_EQ(e->Shell, c.shell) << c.what;
    // view_image and apply_patch both leave the command empty; the reason tells them apart, being
    // empty for the patch so that the guard still looks at it.
    EXPECT_EQ(e->SkipReason, c.skip) << c.what;
    EXPECT_FALSE(e->CanContinue) << c.what;
    // Decode does not set this field, so it must keep its default.
    EXPECT_FALSE(e->ShellDeclared) << c.what;
  }
}

// The session id comes back without a host prefix, and the source is passed on whatever the event.
// CanContinue depends on the event being Stop, while StopActive mirrors the payload's
// stop_hook_active.
TEST(CodexDecodeTest, SessionFieldsAndStop) {
  auto stop = decode(R"({"session_id":"t-1","cwd":"C:\\p","hook_event_name":"Stop","stop_hook_active":true,"source":"x"})");
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_EQ(stop->Session, "t-1");
  EXPECT_EQ(stop->Source, "x");
  EXPECT_TRUE(stop->CanContinue);
  EXPECT_TRUE(stop->StopActive);
  auto start = decode(R"({"session_id":"t-1","cwd":"/mnt/e","hook_event_name":"SessionStart"})");
  ASSERT_TRUE(start) << start.error().Message();
  // A bare mount point as the directory becomes the drive's root, with its backslash.
  EXPECT_EQ(start->Cwd, "E:\\");
  EXPECT_FALSE(start->CanContinue);
  EXPECT_EQ(start->Host, "");
}

TEST(CodexRegistrationTest, AnswersAsClaudeCodeDoes) {
  // Registration has to come before the lookup by name.
  RegisterDialects();
  auto codex = Lookup("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->Capabilities.DeleteGuard.Detail,
            "Bash/PowerShell envelopes or an owner-declared Windows shell; opt-in with --guard-rm");
  // CodexAgent does not set this capability itself, so the check covers the entry as Lookup
  // returns it.
  EXPECT_EQ(codex->Capabilities.GraveNotice.Level, SupportLevel::kSupported);
  EXPECT_TRUE(codex->Capabilities.Target.Host.empty());
  // Only the name is filled in, and the answer must repeat it as hookEventName.
  Event pre;
  pre.Name = "PreToolUse";
  Result denied;
  denied.Deny = true;
  denied.Reason = "no <rm>";
  // codexAdapter has no encoding of its own, so this runs the one it inherits. The brackets in the
  // reason have to stay readable, not escaped.
  auto answer = codex->Adapter->Encode(pre, denied);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
            "\"deny\",\"permissionDecisionReason\":\"no <rm>\"}}\n");
  EXPECT_EQ(codex->Adapter->Fallback(pre), "");
}

}  // namespace
}  // namespace yeld::hook
