// The POSIX reading: the parser on its own (every tree walked to the end), the whole bash path and
// the search of embedded substitutions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardrm/detect.h"
#include "shell/parse.h"
#include "shell/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = yeld::shell::Parse(text)) {
    std::size_t calls = 0;
    yeld::shell::ForEachCall(file->stmts, [&](const yeld::shell::Command& c) {
      for (const yeld::shell::Word& w : c.args) {
        if (w.pos > w.end || w.end > size) __builtin_trap();
      }
      ++calls;
      return true;
    });
  }
  (void)yeld::guardrm::Deletion(text, "bash");
  (void)yeld::guardrm::EmbeddedDeletion(text);
  return 0;
}
