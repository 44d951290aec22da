// Deletion detection on the hook's critical path: 10k typical agent commands in each dialect, and
// one 1 MiB command (a long generated script), beside bash's own syntax check of the same text
// (`bash -n`, a whole process: the peer that reads the same grammar).
//
//   yeld_detect_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/context.h"
#include "guardrm/detect.h"
#include "procrun/env.h"
#include "procrun/procrun.h"

namespace {

using namespace yeld;

// Runs the deletion detector over two kinds of input: lists of many short commands made from fixed
// templates, and one long script whose only deletion comes last. The inputs are built once and
// kept in function statics, so the timed loops hold detection alone. Shared helpers take the shell
// name and do the timing for each dialect, while the embedded variants call a detector that takes
// no shell. The long script also goes to a bash process that only parses it, as a yardstick for
// the same bytes.
constexpr int kCommands = 10000;

std::vector<std::string> BashCommands() {
  // Real deletions are mixed with commands that only resemble them: "git clean -n" is a dry run,
  // and the here-document and quoted strings make the detector tell text from commands. With 16
  // templates, each occurs 625 times in 10,000 commands.
  static const char* kForms[] = {
      "git status",
      "ls -la src/{0}",
      "cd build && cmake --build . -j8",
      "rm -rf build/{0}",
      "npm test -- --grep '{0}'",
      "grep -rn \"TODO {0}\" src | head -20",
      "find . -name '*.o' -delete",
      "python3 -m pytest tests/test_{0}.py -q",
      "cat <<'EOF' > notes/{0}.md\nsome text $HOME\nEOF",
      "for f in src/*.cc; do clang-format -i \"$f\"; done",
      "git clean -n -d",
      "docker compose -f dev.yml up -d {0}",
      "sudo apt-get install -y lib{0}-dev",
      "echo \"$(date +%s) {0}\" >> log.txt",
      "mkdir -p out/{0} && cp -r assets out/{0}/",
      "bash -c 'make -C {0} all'",
  };
  std::vector<std::string> out;
  for (int i = 0; i < kCommands; ++i) {
    // The template is chosen at run time, so the format string cannot be checked at compile time
    // and goes through fmt::runtime. For i = 3 the result is "rm -rf build/item3"; a template
    // without {0} ignores the argument.
    out.push_back(fmt::format(fmt::runtime(kForms[i % std::size(kForms)]), fmt::format("item{}", i)));
  }
  return out;
}

std::vector<std::string> PowerShellCommands() {
  // Ten templates, so the last digit of i picks one: 21 gives "Remove-Item -Recurse -Force
  // build\item21". "ri" is an alias of Remove-Item, and -WhatIf makes that line a dry run.
  static const char* kForms[] = {
      "Get-ChildItem -Recurse src\\{0}",
      "Remove-Item -Recurse -Force build\\{0}",
      "dotnet test --filter {0}",
      "Set-Location C:\\work; git pull",
      "Get-Content log.txt | Select-String '{0}'",
      "$env:PATH += ';C:\\tools\\{0}'",
      "ri x -WhatIf",
      "& \"C:\\Program Files\\Git\\bin\\git.exe\" status",
      "New-Item -ItemType Directory out\\{0} -Force | Out-Null",
      "wsl -d Ubuntu -- ls /mnt/c/{0}",
  };
  std::vector<std::string> out;
  for (int i = 0; i < kCommands; ++i) {
    out.push_back(fmt::format(fmt::runtime(kForms[i % std::size(kForms)]), fmt::format("item{}", i)));
  }
  return out;
}

void Typical(benchmark::State& state, const std::vector<std::string>& commands, const char* shell) {
  std::size_t found = 0;
  for (auto _ : state) {
    // Reset on every pass, so the "deleting" counter tells how many commands of one pass were
    // reported, whatever the number of iterations.
    found = 0;
    for (const std::string& c : commands) found += !guardrm::Deletion(c, shell).empty();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
  state.counters["deleting"] = static_cast<double>(found);
  // The flags multiply the command count by the iterations, divide by the time and invert the
  // result, which leaves seconds per command: a pass of 10,000 in 20 ms shows as 2 microseconds.
  state.counters["per_command"] = benchmark::Counter(
      static_cast<double>(commands.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void BM_TypicalBash(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; the static
  // keeps the list from being built again on each call.
  static const auto commands = BashCommands();
  Typical(state, commands, "bash");
}

void BM_TypicalPowerShell(benchmark::State& state) {
  static const auto commands = PowerShellCommands();
  Typical(state, commands, "powershell");
}

void BM_TypicalEmbedded(benchmark::State& state) {
  // The same commands as in BM_TypicalBash, so the two times can be set side by side.
  static const auto commands = BashCommands();
  for (auto _ : state) {
    for (const std::string& c : commands) benchmark::DoNotOptimize(guardrm::EmbeddedDeletion(c));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}

// A 1 MiB script of ordinary lines with one deletion at its very end.
const std::string& LargeScript() {
  // In the third template the doubled braces are fmt's escape for single ones, so "${{f%.c}}"
  // comes out as "${f%.c}".
  static const std::string text = [] {
    static const char* kLines[] = {
        "cd \"$ROOT/pkg{0}\" && make -j8 2>&1 | tee build{0}.log\n",
        "if [ -f out/{0}.tar ]; then echo \"$(date) done {0}\"; else exit 1; fi\n",
        "for f in src/{0}/*.c; do gcc -c \"$f\" -o \"${{f%.c}}.o\"; done\n",
        "case $MODE in debug) CFLAGS=-O0 ;; *) CFLAGS=-O2 ;; esac\n",
    };
    std::string s;
    // Whole lines are added until the text reaches 1,048,576 bytes, so it ends slightly above that
    // and never in the middle of a construct, which would turn the syntax check into an error.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += fmt::format(fmt::runtime(kLines[i % std::size(kLines)]), i);
    }
    return s + "rm -rf build\n";
  }();
  return text;
}

void Large(benchmark::State& state, const char* shell) {
  const std::string& text = LargeScript();
  std::string found;
  for (auto _ : state) {
    found = guardrm::Deletion(text, shell);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // The label shows what the last pass returned, so a dialect that misses the closing deletion
  // stands out beside its time.
  state.SetLabel(found.empty() ? "nothing found" : found);
}

void BM_LargeBash(benchmark::State& state) { Large(state, "bash"); }
void BM_LargePowerShell(benchmark::State& state) { Large(state, "powershell"); }
void BM_LargeCmd(benchmark::State& state) { Large(state, "cmd"); }

void BM_LargeEmbedded(benchmark::State& state) {
  const std::string& text = LargeScript();
  // No result is reported here; DoNotOptimize keeps the otherwise unused call from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(guardrm::EmbeddedDeletion(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_LargeBashSyntaxCheckPeer(benchmark::State& state) {
  auto bash = procrun::LookPath("bash", procrun::ProcessEnv());
  if (!bash) {
    state.SkipWithError("bash is not on PATH");
    return;
  }
  procrun::Command cmd;
  cmd.path = *bash;
  // With -n bash reads and parses its input without running it, so the script's commands, the
  // closing rm included, have no effect. The text arrives on standard input, not as an argument.
  cmd.args = {"-n"};
  cmd.input = LargeScript();
  cmd.timeout = std::chrono::minutes(1);
  for (auto _ : state) {
    procrun::Output out = procrun::RealRunner().Run(Context::Background(), cmd);
    if (out.error) {
      state.SkipWithError(out.error.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cmd.input.size()));
}

BENCHMARK(BM_TypicalBash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypicalPowerShell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypicalEmbedded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeBash)->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time is not counted as this one's; wall time is
// therefore what must drive the iteration count and the byte rate.
BENCHMARK(BM_LargeBashSyntaxCheckPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargePowerShell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeCmd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeEmbedded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
