#include <gtest/gtest.h>

#include <string>

#include "hashing/sha256.h"

#if defined(__x86_64__)
// What libcrypto's hash reads to pick its code for this processor.
extern "C" unsigned int OPENSSL_ia32cap_P[];
#endif

namespace yeld::hashing {
namespace {

// The processor probe is put off from the program's load to the first hash: by the time a
// digest is made the probe has run, and the code it picks gives the same digests.
TEST(Sha256Probe, TheFirstHashProbesTheProcessorAndDigestsStayTheSame) {
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
#if defined(__x86_64__)
  EXPECT_NE(OPENSSL_ia32cap_P[0] | OPENSSL_ia32cap_P[1], 0u);
#endif
  Sha256 h;
  h.Update(std::string_view(million).substr(0, 333333));
  h.Update(std::string_view(million).substr(333333));
  EXPECT_EQ(HexDigest(h.Finish()), Sha256Hex(million));
}

}  // namespace
}  // namespace yeld::hashing
