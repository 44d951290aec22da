// The cmd line reading and the wrappers it enters (cmd /c, powershell -Command, wsl, engines).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardrm/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yeld::guardrm::Deletion(text, "cmd");
  return 0;
}
