// The other half of trampolines.S: on the first call of any deferred function, loads every
// deferred library and points each trampoline's slot at its function. The program cannot run
// without them, so a library or function that cannot be had ends it as the dynamic loader would
// have at start.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <mutex>

extern "C" __attribute__((visibility("hidden"))) void* quarnelith_deferred_slots[];

namespace {

constexpr std::array kLibraries = {
#define DEFERRED_LIBRARY(index, soname) soname,
#define DEFERRED_FUNCTION(index, library, name)
#include "symbols.def"
#undef DEFERRED_LIBRARY
#undef DEFERRED_FUNCTION
};

struct Function {
  std::size_t library;
  const char* name;
};

constexpr std::array kFunctions = {
#define DEFERRED_LIBRARY(index, soname)
#define DEFERRED_FUNCTION(index, library, name) Function{library, #name},
#include "symbols.def"
#undef DEFERRED_LIBRARY
#undef DEFERRED_FUNCTION
};

[[noreturn]] void fail(const char* what) {
  const char* detail = dlerror();
  std::fprintf(stderr, "quarnelith-launcher: %s: %s\n", what, detail != nullptr ? detail : "unknown error");
  _exit(127);
}

void bind_all() {
  std::array<void*, kLibraries.size()> handles{};
  for (std::size_t i = 0; i < kLibraries.size(); ++i) {
    handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (handles[i] == nullptr) fail("error while loading shared libraries");
  }
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    void* address = dlsym(handles.at(kFunctions[i].library), kFunctions[i].name);
    if (address == nullptr) fail("symbol lookup error");
    __atomic_store_n(&quarnelith_deferred_slots[i], address, __ATOMIC_RELEASE);
  }
}

}  // namespace

// Called by the resolver of function `index`; gives that function's address.
extern "C" __attribute__((visibility("hidden"))) void* quarnelith_deferred_bind(std::size_t index) {
  static std::once_flag bound;
  std::call_once(bound, bind_all);
  return __atomic_load_n(&quarnelith_deferred_slots[index], __ATOMIC_ACQUIRE);
}
