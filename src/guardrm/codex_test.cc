/*
 * Feeds literal tool names, JSON arguments and working directories to CodexCommand and compares
 * the command text, shell dialect and skip reason that come back. A second table checks how
 * ShellName maps a program word to a dialect. Both tests are plain tables walked by a loop, so a
 * new case is one more row.
 */
#include "guardrm/codex.h"

#include <gtest/gtest.h>

namespace yeld::guardrm {
namespace {

// An argv that cannot be reduced to one command string comes back as its whole JSON array with a
// skip reason. The working directory then decides the dialect: ["bash","-c","a","b"] in /w expects
// "bash", while the cmd and pwsh rows under C:\work expect "uncertain". A relative directory such
// as "rel" gives an empty dialect.
TEST(CodexCommand, ExtractsTheCommandAndItsShell) {
  const struct {
    const char* tool;
    const char* input;
    const char* cwd;
    // Filled by position in the rows: command, shell, skip_reason.
    CodexShellCommand want;
  } cases[] = {
      {"shell", R"({"command":["bash","-lc","rm x"]})", "/home/u", {"rm x", "bash", ""}},
      {"shell", R"({"command":["/bin/sh","-c","rm x"]})", "/home/u", {"rm x", "bash", ""}},
      {"shell", R"({"command":["C:\\Git\\bin\\BASH.EXE","-c","rm x"]})", "C:\\work", {"rm x", "bash", ""}},
      {"shell", R"({"command":["cmd","/d","/s","/c","del x"]})", "C:\\work", {"del x", "cmd", ""}},
      {"shell", R"({"command":["cmd", "/c", "del", "x"]})", "C:\\work",
       {R"(["cmd","/c","del","x"])", "uncertain", "unsupported CMD argv"}},
      {"shell", R"({"command":["cmd.exe","/x","/c","del x"]})", "C:\\work",
       {R"(["cmd.exe","/x","/c","del x"])", "uncertain", "unsupported CMD argv"}},
      {"shell", R"({"command":["powershell","-NoProfile","-Command","Remove-Item x"]})", "C:\\work",
       {"Remove-Item x", "powershell", ""}},
      {"shell", R"({"command":["pwsh.exe","-c","-NoLogo","x"]})", "C:\\work",
       {R"(["pwsh.exe","-c","-NoLogo","x"])", "uncertain", "unsupported shell argv"}},
      {"shell", R"({"command":["pwsh","-c","Remove-Item","x"]})", "C:\\work",
       {R"(["pwsh","-c","Remove-Item","x"])", "uncertain", "unsupported PowerShell argv"}},
      {"shell", R"({"command":["pwsh","-File","x.ps1"]})", "C:\\work",
       {R"(["pwsh","-File","x.ps1"])", "uncertain", "unsupported PowerShell argv"}},
      {"shell", R"({"command":["pwsh","-NoProfile","x.ps1"]})", "C:\\work",
       {R"(["pwsh","-NoProfile","x.ps1"])", "uncertain", "unsupported shell argv"}},
      {"shell", R"({"command":["bash", "-c", "a", "b"]})", "/w",
       {R"(["bash","-c","a","b"])", "bash", "unsupported shell argv"}},
      {"shell", R"({"command":["rm","-rf"]})", "/w", {R"(["rm","-rf"])", "bash", "unsupported shell argv"}},
      {"shell", R"({"command":["bash","-c",1]})", "/w", {R"(["bash","-c",1])", "bash", "non-string argv"}},
      {"shell", R"({"command":["bash","-c","a<b"]})", "/w", {"a<b", "bash", ""}},
      {"exec_command", R"({"cmd":"rm x","shell":"C:\\Windows\\System32\\cmd.exe"})", "C:\\w", {"rm x", "cmd", ""}},
      {"exec_command", R"({"cmd":"rm x","shell":"zsh"})", "/w", {"rm x", "", ""}},
      {"exec_command", R"({"cmd":"","command":"rm y","shell":""})", "/w", {"rm y", "bash", ""}},
      {"exec_command", R"({"cmd":"rm x","tty":true})", "/home/u", {"rm x", "bash", "interactive terminal"}},
      {"Bash", R"({"tty":true})", "rel", {"", "", "interactive terminal"}},
      {"Bash", R"({"command":"rm x","tty":false})", "rel", {"rm x", "", ""}},
      {"local_shell", R"({"command":7})", "/w", {"", "bash", "missing shell command"}},
      {"shell_command", R"({"command":"a","command":"b"})", "/w", {"b", "bash", ""}},
      {"apply_patch", R"({"command":"rm x"})", "/w", {"", "bash", "unsupported tool: apply_patch"}},
      {"bash", R"({"command":"rm x"})", "d:/w", {"", "uncertain", "unsupported tool: bash"}},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(std::string(c.tool) + " " + c.input + " in " + c.cwd);
    auto input = jsonio::Parse(c.input);
    // ASSERT and not EXPECT: the next line dereferences the optional, which must hold a value. A
    // row with bad JSON therefore ends the test and the later rows do not run.
    ASSERT_TRUE(input.has_value());
    CodexShellCommand got = CodexCommand(c.tool, *input, c.cwd);
    EXPECT_EQ(got.command, c.want.command);
    EXPECT_EQ(got.shell, c.want.shell);
    EXPECT_EQ(got.skip_reason, c.want.skip_reason);
  }
}

// The directory, the case and an ".exe" ending do not matter: "SH.EXE" expects "bash" and "pwsh"
// expects "powershell". "bash/" has nothing after its last slash, so like "zsh" it expects the
// empty name.
TEST(ShellName, NamesTheDialectOfAProgram) {
  const struct {
    const char* program;
    const char* want;
  } cases[] = {
      {"/usr/bin/bash", "bash"}, {"SH.EXE", "bash"},        {"cmd", "cmd"},
      {"C:\\x\\CMD.exe", "cmd"}, {"pwsh", "powershell"},    {"powershell.exe", "powershell"},
      {"zsh", ""},               {"", ""},                  {"bash/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellName(c.program), c.want) << c.program;
}

}  // namespace
}  // namespace yeld::guardrm
