/*
 * Passes literal command texts to the deletion readings and compares the name they return, where
 * an empty string means no deletion. Most tests are tables given to ExpectDeletions under one
 * dialect, and they pair deleting commands with close neighbours that do not delete, such as help
 * and dry-run forms. The remaining ones call EmbeddedDeletion, WordDeletion, CommandBase or
 * CommandDeletion directly. The last two build very long or deeply wrapped texts, where the
 * fallbacks and limits decide the answer.
 */
#include "guardrm/detect.h"

#include <string>

#include <gtest/gtest.h>

#include "shell/parse.h"

namespace yeld::guardrm {
namespace {

// Owns its strings, because some rows are put together at run time with Repeat and concatenation
// and a plain pointer to such a temporary would dangle.
struct Case {
  std::string text;
  std::string want;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void ExpectDeletions(std::string_view shell, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Some rows run to hundreds or thousands of bytes, so the trace shows 120 at most.
    SCOPED_TRACE(c.text.size() > 120 ? c.text.substr(0, 120) + "..." : c.text);
    EXPECT_EQ(Deletion(c.text, shell), c.want);
  }
}

// Position decides as much as spelling. In "rm -- --help" the last word is an operand, so rm still
// deletes. In "find . -name -delete -print" the -delete is the pattern of -name. In "xargs -ad rm"
// the d is the value of -a, which leaves rm as the command to run. "find . -exec rm {}" has no
// terminator and expects nothing.
TEST(BashDeletion, ReadsCommandsAsTheShellWould) {
  // Words with expansions decode to NUL: as a command word that matches no name ("$CMD -rf x"),
  // but as an argument it does not excuse the command. "git clean -n $DIR" is therefore still
  // reported, though "git clean -n" is a preview. A here-document body runs its substitutions
  // unless the delimiter is quoted, which separates the two cat rows.
  ExpectDeletions("bash", {
      {"rm -rf build", "rm"},
      {"/usr/bin/RM.EXE x", "rm"},
      {"rmdir empty", "rmdir"},
      {"rm --help", ""},
      {"rm --version", ""},
      {"rm -- --help", "rm"},
      {"echo rm", ""},
      {"echo 'rm", "rm"},  // the parser refuses it: the word scan reads the fields
      {"echo $(rm -f x)", "rm"},
      {"r\\m x; 'rm' y", "rm"},
      {"\"rm\" -rf x", "rm"},
      {"rm* x", ""},
      {"$CMD -rf x", ""},
      {"X=1 rm a", "rm"},
      {"if true; then rm -rf x; fi", "rm"},
      {"f() { rm x; }", "rm"},
      {"ls | xargs rm", "xargs rm"},
      {"cat <<EOF\n$(rm x)\nEOF", "rm"},
      {"cat <<'EOF'\n$(rm x)\nEOF", ""},
      {"echo ok # \\\nrm x", "rm"},
      {"# note \\\nrm x", "rm"},
      {"git -C repo clean -fdx", "git clean"},
      {"git clean -n", ""},
      {"git clean --dry-run -d", ""},
      {"git clean -n -z", "git clean"},  // not a clean preview: -z does not parse
      {"git clean -f $DIR", "git clean"},
      {"git clean -n $DIR", "git clean"},
      {"git status", ""},
      {"git $X clean -f", "git clean"},
      {"git -c a=b --work-tree w clean", "git clean"},
      {"git --help clean -f", ""},
      {"git", ""},
      {"find . -name '*.tmp' -delete", "find -delete"},
      {"find . -name -delete -print", ""},
      {"find . -type f -exec rm -f {} +", "find -exec rm"},
      {"find . -execdir rm {} \\;", "find -execdir rm"},
      {"find . -ok git clean -f \\;", "find -ok git clean"},
      {"find . -exec rm {}", ""},
      {"find . -exec echo {} \\; -delete", "find -delete"},
      {"find . -newermt 2024-01-01 -delete", "find -delete"},
      {"find -fprintf out fmt -delete", "find -delete"},
      {"find -fprintf out", ""},
      {"find --help -delete", ""},
      {"xargs rm -f", "xargs rm"},
      {"xargs -0 -n 1 rm", "xargs rm"},
      {"xargs -I {} rm {}", "xargs rm"},
      {"xargs -a list.txt rm", "xargs rm"},
      {"xargs -ad rm", "xargs rm"},
      {"xargs -i rm", "xargs rm"},
      {"xargs --max-args 1 rm", "xargs rm"},
      {"xargs -- rm", "xargs rm"},
      {"xargs --help rm", ""},
      {"xargs -n", ""},
      {"xargs git clean -fdx", "xargs git clean"},
  });
}

// Removing a container is no finding unless its volumes go too, so "docker rm web" is empty and
// "docker rm -v web" is not. An unreadable value keeps --volumes on, as "--volumes=maybe" shows,
// while "-v=0" turns it off.
TEST(BashDeletion, ReadsContainerEngines) {
  // The standalone compose programs are read as if "compose" came first. For "podman-compose
  // --file c.yml down --volumes" the words become compose, down, since c.yml is the value of
  // --file.
  ExpectDeletions("bash", {
      {"docker volume rm data", "docker volume rm"},
      {"docker volume remove data", "docker volume rm"},
      {"docker volume prune -a", "docker volume prune"},
      {"docker rm web", ""},
      {"docker rm -v web", "docker rm --volumes"},
      {"docker rm -fv web", "docker rm --volumes"},
      {"docker rm --volumes web", "docker rm --volumes"},
      {"docker rm --volumes=false web", ""},
      {"docker rm -v=0 web", ""},
      {"docker rm --volumes=maybe web", "docker rm --volumes"},
      {"docker container rm -v web", "docker container rm --volumes"},
      {"docker run --rm -v data:/d img", ""},
      {"docker compose -f x.yml down -v", "docker compose down --volumes"},
      {"docker compose down", ""},
      {"docker system prune --volumes", "docker system prune --volumes"},
      {"docker system prune -a", ""},
      {"docker --context prod volume rm x", "docker volume rm"},
      {"docker -H ssh://h volume rm x", "docker volume rm"},
      {"docker volume rm --help x", ""},
      {"docker --dry-run compose down -v", ""},
      {"docker -- volume rm x", "docker volume rm"},
      {"docker-compose down -v", "docker-compose down --volumes"},
      {"podman-compose --file c.yml down --volumes", "podman-compose down --volumes"},
      {"docker-compose rm -v", ""},
      {"podman system reset", "podman system reset"},
      {"podman volume rm data", "podman volume rm"},
      {"podman volume rm", "podman volume rm"},
      {"podman volume rm -- -x", ""},
      {"podman volume rm --all -- -x", "podman volume rm"},
      {"podman rm -v c", "podman rm --volumes"},
      {"podman --help system reset", ""},
  });
}

// Only wsl's own --unregister counts. After -d, --exec or "--" the words belong to a command run
// inside the distribution, so "wsl -d Ubuntu rm -rf /tmp/x" expects nothing. A distribution name
// is repeated in the answer up to 128 characters; at 129, or with a blank or "!" in it, the
// command is still reported but without the name.
TEST(BashDeletion, ReadsWslAndWrapperShells) {
  // The last two rows pin kMaxWrapperDepth: a command below seven "cmd /c" is found, and below
  // eight it is not.
  ExpectDeletions("bash", {
      {"wsl --unregister Ubuntu-22.04", "wsl --unregister Ubuntu-22.04"},
      {"wsl --unregister=Debian", "wsl --unregister Debian"},
      {"wsl.exe --UNREGISTER Debian", "wsl --unregister Debian"},
      {"wsl --unregister", "wsl --unregister"},
      {"wsl --unregister " + std::string(129, 'a'), "wsl --unregister"},
      {"wsl --unregister " + std::string(128, 'a'), "wsl --unregister " + std::string(128, 'a')},
      {"wsl --unregister 'a b'", "wsl --unregister"},
      {"wsl --unregister 'a!'", "wsl --unregister"},
      {"wsl -d Ubuntu rm -rf /tmp/x", ""},
      {"wsl --exec rm x", ""},
      {"wsl --help --unregister X", ""},
      {"wsl --unregister X --help", "wsl --unregister X"},
      {"wsl --import Name C:\\dir file.tar --unregister Old", "wsl --unregister Old"},
      {"wsl -- --unregister X", ""},
      {"cmd /c wsl --unregister X", "wsl --unregister X"},
      {"powershell -Command 'docker volume rm x'", "docker volume rm"},
      {Repeat("cmd /c ", 7) + "wsl --unregister X", "wsl --unregister X"},
      {Repeat("cmd /c ", 8) + "wsl --unregister X", ""},
  });
}

// The reading has to step over each wrapper's own options and values to reach the command. In
// "sudo -u root env -i PATH=/bin FOO=1 nice -n 5 rm x" it skips root, the two assignments and the
// 5 before it meets rm. Forms that run nothing, such as "sudo -l rm x" and "command -v rm", expect
// the empty answer.
TEST(BashDeletion, LooksThroughCommandsThatRunACommand) {
  // The wrapper does not show in the name: "find . -exec sudo rm {} \;" answers "find -exec rm".
  // The backslash in "\time" makes it an ordinary command word, because bash treats a bare time as
  // a keyword. After "bash -c 'rm x'" further words are parameters of the script and not part of
  // it. The eval rows meet the same limit of eight levels as cmd /c.
  ExpectDeletions("bash", {
      {"sudo rm -rf x", "rm"},
      {"env rm -rf x", "rm"},
      {"command rm x", "rm"},
      {"exec rm x", "rm"},
      {"nohup rm x", "rm"},
      {"nice rm x", "rm"},
      {"timeout 5 rm -rf x", "rm"},
      {"time rm x", "rm"},
      {"bash -c 'rm -rf x'", "rm"},
      {"sh -c \"rm -rf x\"", "rm"},
      {"eval \"rm -rf x\"", "rm"},
      {"sudo ls", ""},
      {"env FOO=1 make", ""},
      {"bash -c 'echo rm'", ""},
      {"sudo -u root env -i PATH=/bin FOO=1 nice -n 5 rm x", "rm"},
      {"sudo -E -- rm x", "rm"},
      {"sudo VAR=1 rm x", "rm"},
      {"sudo -l rm x", ""},
      {"sudo -e /etc/hosts", ""},
      {"sudo", ""},
      {"env -u HOME -C /tmp rm x", "rm"},
      {"env -S 'rm -rf x'", "rm"},
      {"env - rm x", "rm"},
      {"command -v rm", ""},
      {"command -p rm x", "rm"},
      {"exec -a name rm x", "rm"},
      {"nice -n 10 rm x", "rm"},
      {"nice --adjustment 10 rm x", "rm"},
      {"\\time -f %e rm x", "rm"},
      {"timeout -s KILL -k 1 5 git clean -fdx", "git clean"},
      {"timeout --signal KILL 5 rm x", "rm"},
      {"timeout 5", ""},
      {"sudo docker volume rm data", "docker volume rm"},
      {"sudo find . -delete", "find -delete"},
      {"sudo xargs rm", "xargs rm"},
      {"find . -exec sudo rm {} \\;", "find -exec rm"},
      {"xargs sudo rm", "xargs rm"},
      {"/bin/bash -lc 'git clean -fd'", "git clean"},
      {"bash -e -o pipefail -c 'rm x' arg0", "rm"},
      {"zsh -c 'cd x && rm y'", "rm"},
      {"bash script.sh", ""},
      {"bash -c \"$CMD\"", ""},
      {"bash -c", ""},
      {"eval rm -rf x", "rm"},
      {"eval -- 'rm' x", "rm"},
      {"eval echo rm", ""},
      {"sh -c 'sh -c \"rm x\"'", "rm"},
      {Repeat("eval ", 7) + "rm x", "rm"},
      {Repeat("eval ", 8) + "rm x", ""},
      {"sudo git status", ""},
  });
}

// "echo rm" is what makes the two paths tell apart: parsed, rm is a mere argument and the answer
// is empty, while the word scan tries each field and reports it. The row of 600 "if " words holds
// no bracket, so it passes the depth check and reaches the scan because it does not parse.
TEST(BashDeletion, KeepsDeepNestingFromTheParser) {
  // 256 brackets are parsed (echo is the command); 257 go to the word scan, which reads rm.
  ExpectDeletions("bash", {
      {Repeat("(", 256) + "echo rm x" + Repeat(")", 256), ""},
      {Repeat("(", 257) + "echo rm x" + Repeat(")", 257), "rm"},
      {Repeat("$(", 257) + "echo rm" + Repeat(")", 257), "rm"},
      {Repeat("if ", 600) + "echo rm", "rm"},
  });
}

// The aliases rm, del, ri, rd, rmdir and erase share the answer "Remove-Item", but "rm.exe" names
// a program and answers "rm". -WhatIf makes the command a preview, also when shortened to -wh or
// written -WI; a bare -w is not accepted as that. The preview must belong to the same command: a
// backquote at the line end continues it, a plain newline does not.
TEST(PowerShellDeletion, ReadsCommandsAsPowerShellWould) {
  // Strings and comments hide a command, except that "$( )" runs inside double quotes and
  // double-quoted here-strings. In a hash literal the key is no command, so "@{ rm = 1 }" is empty
  // while a value can be one. Rows with escaped bytes expect non-ASCII quotes and spaces to act
  // like their ASCII counterparts.
  ExpectDeletions("powershell", {
      {"Remove-Item x; echo ok", "Remove-Item"},
      {"ri x", "Remove-Item"},
      {"rm x", "Remove-Item"},
      {"del x", "Remove-Item"},
      {"erase x", "Remove-Item"},
      {"rmdir x", "Remove-Item"},
      {"RD x", "Remove-Item"},
      {"& rm x", "Remove-Item"},
      {"echo ok\nRemove-Item x", "Remove-Item"},
      {"Remove-Item x -WhatIf", ""},
      {"ri x -wh", ""},
      {"del x -WI", ""},
      {"del x -w", "Remove-Item"},
      {"rm.exe -rf x", "rm"},
      {"\"C:\\Program Files\\Git\\usr\\bin\\rm.exe\" -rf x", "rm"},
      {"echo \"$( Remove-Item x )\"", "Remove-Item"},
      {"echo 'Remove-Item x'", ""},
      {"echo \"Remove-Item x\"", ""},
      {"echo 'it''s'; rm x", "Remove-Item"},
      {"@'\nRemove-Item x\n'@", ""},
      {"@\"\n$( Remove-Item x )\n\"@", "Remove-Item"},
      {"@'\nx\n'@; rm y", "Remove-Item"},
      {"# Remove-Item x", ""},
      {"<# Remove-Item x #> echo", ""},
      {"<# open Remove-Item x", ""},
      {"Remove-Item x `\n-WhatIf", ""},
      {"Remove-Item x\n-WhatIf", "Remove-Item"},
      {"$x = Remove-Item y", "Remove-Item"},
      {"@{ a = Remove-Item x }", "Remove-Item"},
      {"@{ rm = 1 }", ""},
      {". Remove-Item x", "Remove-Item"},
      {"$(rm x)", "Remove-Item"},
      {"Get-ChildItem | ForEach-Object { Remove-Item $_ }", "Remove-Item"},
      {"wsl --unregister=Debian", "wsl --unregister Debian"},
      {"wsl --unregister =Debian", "wsl --unregister Debian"},
      {"Remove-Item x =y", "Remove-Item"},
      {"echo \xE2\x80\x98Remove-Item x\xE2\x80\x99", ""},
      {"echo \xE2\x80\x9CRemove-Item x\xE2\x80\x9E", ""},
      {"\xE2\x80\x98rm\xE2\x80\x9B x", "Remove-Item"},
      {"echo\xC2\xA0rm x", ""},
      {"\xE3\x80\x80rm x", "Remove-Item"},
      {"git clean -fdx", "git clean"},
      {"git clean -n", ""},
      {"docker volume rm x", "docker volume rm"},
      {"cmd /c wsl --unregister X", "wsl --unregister X"},
      {"sudo rm x", ""},  // the look-through is the POSIX reading's
      {Repeat("(", 10) + "echo rm x", ""},
      {Repeat("(", 257) + "echo rm x", "Remove-Item"},
  });
}

// What cmd /c and powershell -Command are given is read by that shell's reading, so every deletion
// in it is found, not only the WSL and container ones.
TEST(BashDeletion, ReadsTheLineGivenToCmdAndPowerShell) {
  // The answer follows the inner dialect: rm given to powershell is "Remove-Item", while rd, del,
  // erase and rmdir given to cmd keep the name as typed. Previews and help stay empty there too,
  // as with -WhatIf and "rd /?". The last row goes through two wrappers, cmd and then powershell.
  ExpectDeletions("bash", {
      {"pwsh -c \"Remove-Item -Recurse build\"", "Remove-Item"},
      {"powershell -Command 'Remove-Item build -Recurse -Force'", "Remove-Item"},
      {"powershell.exe -NoProfile -Command \"rm build\"", "Remove-Item"},
      {"pwsh -c 'Get-ChildItem | Remove-Item'", "Remove-Item"},
      {"pwsh -c \"Remove-Item build -WhatIf\"", ""},
      {"pwsh -c 'Get-ChildItem build'", ""},
      {"powershell -File x.ps1", ""},
      {"cmd /c \"rd /s /q build\"", "rd"},
      {"cmd.exe /c del /q x", "del"},
      {"cmd /c erase x", "erase"},
      {"cmd /c \"cd out & rmdir /s /q obj\"", "rmdir"},
      {"cmd /c 'rd /?'", ""},
      {"cmd /c dir", ""},
      {"cmd /c \"powershell -c Remove-Item x\"", "Remove-Item"},
  });
}

// busybox is looked through to the applet it names, but an option in that place, as in "busybox
// --list rm", ends the search.
TEST(BashDeletion, ReadsBusyboxUnlinkAndShred) {
  // shred counts only if it also removes the file. In "-vzu" the u is a flag, but in "-n3u" it is
  // part of the value of -n, in "-s u" it is the value of -s, and after "--" it is a file name.
  // "--rem" is accepted as a shortened --remove.
  ExpectDeletions("bash", {
      {"busybox rm -rf build", "rm"},
      {"busybox rmdir empty", "rmdir"},
      {"/bin/busybox sh -c 'rm x'", "rm"},
      {"sudo busybox rm x", "rm"},
      {"busybox find . -delete", "find -delete"},
      {"busybox ls", ""},
      {"busybox --list rm", ""},
      {"busybox", ""},
      {"unlink f", "unlink"},
      {"busybox unlink f", "unlink"},
      {"unlink --help", ""},
      {"xargs unlink", "xargs unlink"},
      {"shred -u f", "shred -u"},
      {"shred -vzu f", "shred -u"},
      {"shred -n 3 -u f", "shred -u"},
      {"shred f -u", "shred -u"},
      {"shred --remove f", "shred --remove"},
      {"shred --remove=wipesync f", "shred --remove"},
      {"shred --rem f", "shred --remove"},
      {"shred f", ""},
      {"shred -n3u f", ""},
      {"shred -s u f", ""},
      {"shred --random-source -u f", ""},
      {"shred -- -u", ""},
      {"shred --help -u", ""},
      {"find . -exec shred -u {} +", "find -exec shred -u"},
  });
}

// A bare del or rd at the top of a cmd text expects no answer, while the same command behind "cmd
// /c" is reported. The rows keep both sides of that difference, so a change to either reading
// shows up here.
TEST(CmdDeletion, FindsWhatTheWrappersRun) {
  // rem and "::" turn the rest of the line into a comment, but not the line after it, and only
  // when they stand where a command would: "echo rem wsl --unregister X" is empty because echo is
  // the command. "^&" is an escaped character that does not start a new command.
  ExpectDeletions("cmd", {
      {"wsl --unregister Ubuntu & echo done", "wsl --unregister Ubuntu"},
      {"echo done & wsl --unregister Ubuntu", "wsl --unregister Ubuntu"},
      {"del /q x", ""},
      {"rd /s /q x", ""},
      {"\"del\" x", ""},
      {"cmd /c del /q x", "del"},
      {"cmd /c \"rd /s /q x\"", "rd"},
      {"cmd /c wsl --unregister Ubuntu", "wsl --unregister Ubuntu"},
      {"cmd //c wsl --unregister Ubuntu", "wsl --unregister Ubuntu"},
      {"cmd /q /c \"wsl --unregister Ubuntu\"", "wsl --unregister Ubuntu"},
      {"cmd /cwsl --unregister Ubuntu", "wsl --unregister Ubuntu"},
      {"@cmd /C \"wsl.exe --unregister Ubuntu\"", "wsl --unregister Ubuntu"},
      {"\"wsl --unregister X\"", "wsl --unregister X"},
      {"rem wsl --unregister X", ""},
      {"@rem wsl --unregister X", ""},
      {"::wsl --unregister X", ""},
      {"rem x\nwsl --unregister X", "wsl --unregister X"},
      {"echo rem wsl --unregister X", ""},
      {"echo ^& wsl --unregister X", ""},
      {"echo x | wsl --unregister X", "wsl --unregister X"},
      {"docker volume rm data", "docker volume rm"},
      {"powershell -NoProfile -Command \"wsl --unregister Ubuntu\"", "wsl --unregister Ubuntu"},
      {"pwsh -c \"docker volume rm data\"", "docker volume rm"},
      {"powershell /c \"podman system reset\"", "podman system reset"},
      {"powershell -Command Remove-Item x", "Remove-Item"},
      {"powershell -EncodedCommand AAAA", ""},
      {"powershell -File x.ps1", ""},
      {"powershell -ExecutionPolicy Bypass wsl --unregister X", "wsl --unregister X"},
      {"powershell wsl --unregister X", "wsl --unregister X"},
      {Repeat("cmd /c ", 7) + "wsl --unregister X", "wsl --unregister X"},
      {Repeat("cmd /c ", 8) + "wsl --unregister X", ""},
  });
}

// The dialect name must match exactly, so "Bash" with a capital finds nothing, just like an
// unknown shell.
TEST(Deletion, OtherShellsFindNothing) {
  for (const char* shell : {"uncertain", "", "zsh", "Bash"}) {
    SCOPED_TRACE(shell);
    EXPECT_EQ(Deletion("rm -rf x", shell), "");
  }
}

// Quoting around a substitution is ignored on purpose of this search: '$(rm -rf x)' is reported
// although bash would not run it there. A deletion outside any substitution is left to Deletion,
// so "rm -rf x" is empty here.
TEST(EmbeddedDeletion, FindsSubstitutionsWhereverTheyStand) {
  // Finding the right end matters: in "$(echo ')' ; rm x)" the quoted parenthesis must not close
  // the substitution, or rm would be cut off. The same goes for a ")" inside backquotes and for an
  // escaped backquote. Substitutions that are never closed expect nothing. Ten levels around "echo
  // rm" are read properly, so rm is seen as an argument.
  const std::vector<Case> cases = {
      {"echo '$(rm -rf x)'", "rm"},
      {"echo \"$(rm -rf x)\"", "rm"},
      {"echo `rm -rf x`", "rm"},
      {"echo \"`rm x`\"", "rm"},
      {"echo \"`Remove-Item x`\"", "Remove-Item"},
      {"echo 'rm -rf x'", ""},
      {"echo $(echo ok)", ""},
      {"rm -rf x", ""},
      {"echo $(echo $(git clean -fd))", "git clean"},
      {"echo $(echo ')' ; rm x)", "rm"},
      {"echo $(a `)` rm x)", "rm"},
      {"cat <<'EOF'\n$(rm x)\nEOF", "rm"},
      {"echo $(rm x", ""},
      {"echo `rm x", ""},
      {"echo `a \\` ; rm x`", "rm"},
      {Repeat("$(", 10) + "echo rm" + Repeat(")", 10), ""},
      // Past 256 levels the whole text is word-scanned, which reads rm among the fields.
      {Repeat("$(", 258) + "echo rm" + Repeat(")", 258), "rm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(EmbeddedDeletion(c.text), c.want);
  }
}

// The scan knows no commands, only fields. "$" and the comma split as well, which yields rm from
// "$rm" and del from "foo,del,x". The find check needs find before -delete and applies to the
// POSIX reading alone.
TEST(WordDeletion, SplitsAtPunctuationWithoutQuoteRemoval) {
  const struct {
    const char* text;
    bool powershell;
    const char* want;
  } cases[] = {
      {"echo 'x' \"rm\" y", false, "rm"},
      {"a;rm|b", false, "rm"},
      {"find x | -delete", false, "find -delete"},
      {"-delete find", false, ""},
      {"echo $rm", false, "rm"},
      {"foo,del,x", true, "Remove-Item"},
      {"find . -delete", true, ""},
      {"git -C x clean -f", false, "git clean"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WordDeletion(c.text, c.powershell), c.want);
  }
}

TEST(CommandBase, TakesTheLastPathElementLowerCased) {
  EXPECT_EQ(CommandBase("C:\\Tools/Bin\\RM.EXE"), "rm.exe");
  // Nothing follows the last slash, so the base is empty.
  EXPECT_EQ(CommandBase("/usr/bin/"), "");
  EXPECT_EQ(CommandBase("Remove-Item"), "remove-item");
  // Dropping the ending leaves an empty name, which must not match a command.
  EXPECT_EQ(CommandDeletion(std::vector<std::string>{".exe"}, false), "");
  // The length is given because a constructor taking just the pointer would stop at the NUL and
  // test "r" instead.
  EXPECT_EQ(CommandDeletion(std::vector<std::string>{std::string("r\0m", 3)}, false), "");
  // With no words there is no command word to look at.
  EXPECT_EQ(CommandDeletion(std::vector<std::string>{}, true), "");
}

// Texts built to make a reading slow or deep end with an answer: each stays linear.
TEST(Deletion, HostileTextsEndWithAnAnswer) {
  const std::size_t kMiB = 1 << 20;
  // Repeats `unit` until the text holds at least 1 MiB, then adds `tail`, which in most rows
  // carries the command that the reading has to reach.
  auto fill = [&](std::string_view unit, std::string_view tail) {
    std::string s;
    while (s.size() < kMiB) s += unit;
    return s + std::string(tail);
  };
  // No "$(" is ever closed, so each scan runs to the end and costs about 1 MiB. The budget is
  // about 33 MiB, so it is spent after some 34 openings, and the flat scan then finds rm.
  EXPECT_EQ(EmbeddedDeletion(fill("$(", " rm")), "rm");
  // Each backslash escapes the backquote after it, so no span closes. The budget runs out here as
  // well, and the flat scan has nothing to find.
  EXPECT_EQ(EmbeddedDeletion(fill("`\\", "")), "");
  // The lone quote at the end makes the parse fail and sends the text to the word scan, where the
  // field window bounds what each git may read.
  EXPECT_EQ(Deletion(fill("git -C x ", "clean -f '"), "bash"), "git clean");
  EXPECT_EQ(Deletion(fill("docker ", "volume rm x '"), "bash"), "docker volume rm");
  // One command with very many arguments: the later rm words are operands of the first, and -wh
  // makes it a preview.
  EXPECT_EQ(Deletion(fill("rm -wh ", ""), "powershell"), "");
  // Far more than 256 open parentheses, so the words are scanned and rm gets its PowerShell name.
  EXPECT_EQ(Deletion(fill("(", "rm x"), "powershell"), "Remove-Item");
  // The command lies far below the eighth wrapper level and is not reached.
  EXPECT_EQ(Deletion(fill("cmd /c ", "wsl --unregister X"), "cmd"), "");
  // A chain of sudo does not use up the wrapper limit, unlike the cmd chain above.
  EXPECT_EQ(Deletion(fill("sudo ", "rm x"), "bash"), "rm");
  // With xargs in each link the chain is cut short, although a single "sudo xargs rm" is found.
  EXPECT_EQ(Deletion(fill("sudo xargs ", "rm x"), "bash"), "");
  EXPECT_EQ(Deletion(fill("a | ", "rm x"), "bash"), "rm");
  // The brackets exceed the nesting limit, and the word scan splits at quotes, so rm becomes a
  // field of its own.
  EXPECT_EQ(Deletion(fill("echo \"$(", "rm"), "bash"), "rm");
}

// Each wrapper level may hold the deepest nesting its reading allows; all eight levels together
// still fit the stack of the Windows main thread.
TEST(Deletion, NestedWrappersAtFullDepthFitTheStack) {
  auto ps_quote = [](const std::string& s) {
    std::string q = "'";
    // PowerShell writes a quote inside single quotes as two, so n quotes become 2n + 2 with the
    // enclosing pair; seven levels end with 254.
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  std::string ps = "wsl --unregister X";
  for (int level = 0; level < 7; ++level) {
    // 250 parentheses per level stay below the 256 of kMaxNestingDepth, and seven levels stay
    // below the eight of kMaxWrapperDepth.
    ps = "powershell -Command " + ps_quote(Repeat("(", 250) + ps + Repeat(")", 250));
  }
  EXPECT_EQ(Deletion(ps, "powershell"), "wsl --unregister X");

  auto sh_quote = [](const std::string& s) {
    std::string q = "'";
    // A POSIX single-quoted string cannot hold a quote, so the string is closed, an escaped quote
    // added and the string reopened. Each quote becomes three, and six levels end with 728.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string sh = "rm x";
  for (int level = 0; level < 6; ++level) {
    // Nested if conditions add depth to the syntax tree without any brackets, so the bracket check
    // does not divert the text from the parser.
    sh = "bash -c " + sh_quote(Repeat("if ", 500) + sh + Repeat("; then :; fi", 500));
  }
  ASSERT_TRUE(shell::Parse(sh).has_value());  // read by the parser, not by the word scan
  // The word scan could also answer "rm" for this text, so this result means something only
  // together with the parse check before it.
  EXPECT_EQ(Deletion(sh, "bash"), "rm");
}

}  // namespace
}  // namespace yeld::guardrm
