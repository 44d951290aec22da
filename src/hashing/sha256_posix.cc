// The digest functions of libcrypto's own SHA-256 rather than the EVP interface: EVP reaches the
// hash through the provider tables, which bring every algorithm of the library into a program
// that links it statically, and the relocations of those tables cost each start of yeld.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <atomic>

#include "hashing/sha256.h"

// libcrypto probes the processor from its load-time hook, in every start of every program that
// links the hash, though most commands never hash: a run of CPUID instructions, each a trip to the
// hypervisor on a virtual machine, which costs more than a hook call's own work. The programs
// are linked with --wrap=OPENSSL_cpuid_setup (see CMakeLists.txt): the call at load lands here
// and is put off, any later one goes through, and the first hash makes it before it starts, so
// every digest runs the same code as before.
extern "C" void __real_OPENSSL_cpuid_setup();
extern "C" void __wrap_OPENSSL_cpuid_setup() {
  static std::atomic<bool> at_load{true};
  if (at_load.exchange(false)) return;
  __real_OPENSSL_cpuid_setup();
}

namespace yeld::hashing {

namespace {

void probeProcessor() {
  static const bool probed = (__real_OPENSSL_cpuid_setup(), true);
  (void)probed;
}

}  // namespace

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  probeProcessor();
  SHA256_Init(&impl_->ctx);
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  SHA256_Update(&impl_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &impl_->ctx);
  return out;
}

}  // namespace yeld::hashing
