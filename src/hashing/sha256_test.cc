/*
 * Checks the one-call and the incremental interface against fixed digests, including the empty
 * input and a message split over two updates.
 */
#include "hashing/sha256.h"

#include <gtest/gtest.h>

namespace yeld::hashing {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(HexDigest(h.Finish()), Sha256Hex("abc"));
}

}  // namespace
}  // namespace yeld::hashing
