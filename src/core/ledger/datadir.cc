#include "core/ledger/datadir.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace yeld::ledger {

std::string randomName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<uint8_t, 26> bytes{};
  if (Error err = randomBytes(bytes)) {
    // Names made without the random source could collide with or be guessed by another
    // writer; nothing sensible can go on without it.
    std::fprintf(stderr, "yeld: %s\n", err.Message().c_str());
    std::abort();
  }
  std::string name;
  name.reserve(bytes.size());
  for (uint8_t b : bytes) name.push_back(kAlphabet[b & 31]);
  return name;
}

}  // namespace yeld::ledger
