// The PowerShell reading, with the wrappers and the fallback word scan it reaches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardrm/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yeld::guardrm::Deletion(text, "powershell");
  (void)yeld::guardrm::WordDeletion(text, true);
  return 0;
}
