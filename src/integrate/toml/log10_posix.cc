// toml++'s printer weighs each number by its count of digits through log10, the only function of
// libm that the programs call. Named among the programs' libraries, libm is found, mapped and
// relocated at every start of yeld, a hook call's included, for the few commands that write a
// host's TOML file. Whatever links this library is linked with --wrap=log10 (CMakeLists.txt): the
// call lands here, and libm's own log10 is loaded on the first call, so the printer weighs every
// number as it always did.
#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Log10 = double (*)(double);

Log10 loadLog10() {
  void* lib = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
  void* fn = lib != nullptr ? dlsym(lib, "log10") : nullptr;
  if (fn == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "yeld: cannot load log10 from %s: %s\n", LIBM_SO, why != nullptr ? why : "not found");
    std::abort();
  }
  return reinterpret_cast<Log10>(fn);
}

}  // namespace

extern "C" double __wrap_log10(double x) {
  static const Log10 real = loadLog10();
  return real(x);
}
