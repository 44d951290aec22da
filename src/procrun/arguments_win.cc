/*
 * Splits a command line with the system's own parser and converts what follows the program name to
 * UTF-8, giving the full list or a single error.
 */
#include <windows.h>
#include <shellapi.h>

#include "errors/syserror.h"
#include "errors/utf16.h"
#include "procrun/arguments_win.h"

namespace yeld::procrun {

Result<std::vector<std::string>> CommandLineArguments(const wchar_t* command_line) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(command_line, &n);
  if (wide == nullptr) return Fail(Errorf("read the command line: {}", SystemMessage(GetLastError())));
  std::vector<std::string> args;
  Error err;
  // Skipping entry 0 makes i the argument's number in the message.
  for (int i = 1; i < n && !err; ++i) {
    auto arg = utf16::NarrowStrict(wide[i]);
    if (arg) {
      args.push_back(std::move(*arg));
    } else {
      err = Errorf("argument {} holds an unpaired UTF-16 surrogate and has no UTF-8 form; it is "
                   "refused so that it cannot stand for another name",
                   i);
    }
  }
  // Reached after success and failure alike, which is why the loop records err instead of
  // returning.
  LocalFree(wide);
  if (err) return Fail(err);
  return args;
}

}  // namespace yeld::procrun
