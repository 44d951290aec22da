/*
 * Reads the arguments of a clean command in one left-to-right pass, sorting them into flags,
 * operands and a rewritten argument list. Parsing stops at the first argument it cannot accept, so
 * a result exists only when every argument was understood. Operands are checked against the path
 * rules wherever they stand, before or after the options end.
 */
#include "guardrm/clean.h"

#include <string_view>

#include "errors/quote.h"
#include "guardrm/internal.h"

namespace yeld::guardrm {
using internal::OperandShapeError;

Result<CleanOptions> ParseClean(std::span<const std::string> args, PathRules rules) {
  CleanOptions o;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Git takes only the first "--" as the end of options; a later one is a pathspec, and the
    // burial must see the same paths as the preview.
    if (options && a == "--") {
      o.Args.push_back(a);
      options = false;
      continue;
    }
    // A lone "-" is an operand, and options may still follow operands: "build -n" is a dry run
    // with one path.
    if (!options || !a.starts_with('-') || a == "-") {
      if (Error err = OperandShapeError(a, rules)) return Fail(err);
      o.Paths.push_back(a);
      o.Args.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      if (a == "--force") {
        ++o.Force;
        o.Args.push_back(a);
      } else if (a == "--quiet") {
        // Quiet is kept as a flag only and left out of Args, so "-ffq" yields "-f" "-f".
        o.Quiet = true;
      } else if (a == "--dry-run") {
        o.DryRun = true;
        o.Args.push_back(a);
      } else if (a == "--exclude") {
        if (i + 1 >= args.size()) return Fail(Errorf("option '{}' requires a value", a));
        o.Args.push_back(a);
        o.Args.push_back(args[++i]);
      } else if (a.starts_with("--exclude=")) {
        o.Args.push_back(a);
      } else {
        return Fail(Errorf("unsupported option '{}'", a));
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size();) {
      std::size_t length = 1;
      const char32_t c = DecodeRune(a, j, &length);
      j += length;
      if (c == 'X' || c == 'd' || c == 'x') {
        o.Args.push_back(std::string("-") + static_cast<char>(c));
      } else if (c == 'e') {
        std::string value;
        if (j < a.size()) {
          value = a.substr(j);
        } else if (i + 1 < args.size()) {
          // With nothing left in the cluster the next word is taken whole, even if it looks like
          // an option: in "-fe -n" the pattern is "-n" and DryRun stays false.
          value = args[++i];
        } else {
          return Fail(Error("option '-e' requires a value"));
        }
        o.Args.push_back("-e");
        o.Args.push_back(std::move(value));
        break;
      } else if (c == 'f') {
        ++o.Force;
        o.Args.push_back("-f");
      } else if (c == 'n') {
        o.DryRun = true;
        o.Args.push_back("-n");
      } else if (c == 'q') {
        o.Quiet = true;
      } else {
        std::string shown;
        AppendRune(shown, c);
        return Fail(Errorf("unsupported option -- '{}'", shown));
      }
    }
  }
  return o;
}

}  // namespace yeld::guardrm
