// Shell completion scripts. Each one asks the program itself for the choices: it runs
// `<program> __complete <words...> <current word>`, reads one choice per line (a tab separates
// the description) and a last line ":<directive>"; directive 4 means "offer no file names".
#include <string>

#include "cli/command/command.h"

namespace yeld::cli {

namespace {

// Swaps every occurrence of from, left to right, in place. The match is case-sensitive, so the
// lowercase $program variable in the PowerShell script stays as it is. The string from must not be
// empty: an empty one matches at every position and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Stepping over the inserted text keeps the search from matching inside it, so a replacement
    // that itself contains from cannot loop forever.
    at += to.size();
  }
}

// The output is cut at its last colon, so colons inside descriptions do no harm: "on<tab>a: b",
// then ":4", gives directive 4. Declaring out before assigning it lets `|| return` see the
// program's exit status instead of that of `local`.
constexpr std::string_view kBash = R"(# bash completion for PROGRAM

__PROGRAM_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local out directive line
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"
    if (( ${#COMPREPLY[@]} == 0 )) && (( (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
}

complete -o nosort -F __PROGRAM_complete PROGRAM
)";

// _describe takes "choice:description" pairs. A line without a tab passes through both cuts
// unchanged, so "on" becomes "on:on".
constexpr std::string_view kZsh = R"(#compdef PROGRAM
# zsh completion for PROGRAM

_PROGRAM() {
    local -a words_before choices
    local out directive line
    words_before=("${(@)words[2,CURRENT-1]}")
    out=$("${words[1]}" __complete "${words_before[@]}" "${words[CURRENT]}" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    for line in "${(@f)out}"; do
        [[ -z $line ]] && continue
        choices+=("${line%%$'\t'*}:${line#*$'\t'}")
    done
    if (( ${#choices} > 0 )); then
        _describe 'PROGRAM' choices
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

compdef _PROGRAM PROGRAM
)";

// Fish splits the output into lines itself and understands the tab, so lines are printed whole.
// The two remainders isolate bit 4: directive 6 gives 6 - 2 = 4, directive 3 gives 3 - 3 = 0.
constexpr std::string_view kFish = R"(# fish completion for PROGRAM

function __PROGRAM_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l out (PROGRAM __complete $words (commandline -ct) 2>/dev/null)
    set -l directive (string replace ':' '' -- $out[-1])
    set -e out[-1]
    for line in $out
        printf '%s\n' $line
    end
    if test (count $out) -eq 0; and test (math "$directive % 8 - $directive % 4") -eq 0
        __fish_complete_path (commandline -ct)
    end
end

complete -c PROGRAM -f -a '(__PROGRAM_complete)'
)";

// CommandElements already holds a partly typed last word, which is dropped because it is passed
// separately: for `config te`, @words is `config` and the current word is `te`.
constexpr std::string_view kPowerShell = R"(# powershell completion for PROGRAM

Register-ArgumentCompleter -CommandName 'PROGRAM' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $program = $CommandAst.CommandElements[0].ToString()
    $out = @(& $program __complete @words $WordToComplete 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = [int]($out[-1].TrimStart(':'))
    $choices = @($out | Select-Object -First ($out.Count - 1))
    foreach ($line in $choices) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $desc = if ($parts.Count -gt 1) { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }
    if ($choices.Count -eq 0 -and ($directive -band 4) -eq 0) {
        Get-ChildItem -Path "$WordToComplete*" -ErrorAction SilentlyContinue | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name)
        }
    }
}
)";

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell, std::string_view program) {
  std::string_view source;
  if (shell == "bash") {
    source = kBash;
  } else if (shell == "zsh") {
    source = kZsh;
  } else if (shell == "fish") {
    source = kFish;
  } else if (shell == "powershell") {
    source = kPowerShell;
  } else {
    // Names are matched exactly, so "Bash" ends here too; the caller gets no script instead of a
    // default one.
    return std::nullopt;
  }
  std::string text(source);
  ReplaceAll(text, "PROGRAM", std::string(program));
  return text;
}

}  // namespace yeld::cli
