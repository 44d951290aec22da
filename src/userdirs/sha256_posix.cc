// The digest functions of libcrypto's own SHA-256 rather than the EVP interface: EVP reaches the
// hash through the provider tables, which bring every algorithm of the library into a program
// that links it statically, and the relocations of those tables cost each start of yeld.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "userdirs/sha256.h"

namespace yeld::userdirs {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { SHA256_Init(&impl_->ctx); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  SHA256_Update(&impl_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &impl_->ctx);
  return out;
}

}  // namespace yeld::userdirs
