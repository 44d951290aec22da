#include <windows.h>
#include <io.h>

#include <algorithm>

#include "cli/command/console.h"
#include "errors/utf16.h"

namespace yeld::cli::detail {

// A console reads bytes through its code page, which garbles UTF-8 on many systems even after
// SetConsoleOutputCP; WriteConsoleW takes the text itself. Pipes and files get UTF-8.
bool WriteToConsole(std::FILE* file, std::string_view text, Error& err) {
  const intptr_t raw = _get_osfhandle(_fileno(file));
  if (raw == -1 || raw == -2) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(raw);
  DWORD mode = 0;
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode)) return false;
  std::fflush(file);
  const std::wstring wide = utf16::Widen(text);
  for (size_t at = 0; at < wide.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data() + at, chunk, &written, nullptr) || written == 0) {
      err = Error(file == stdout ? "write standard output: write failed"
                                 : "write standard error: write failed");
      return true;
    }
    at += written;
  }
  return true;
}

}  // namespace yeld::cli::detail
