// The other half of trampolines.S: on the first call of a deferred function, loads its library
// and points the slot of each of that library's functions at the function. The program cannot run
// without them, so a library or function that cannot be had ends it as the dynamic loader would
// have at start.
#include <dlfcn.h>
#include <errno.h>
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
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what,
               detail != nullptr ? detail : "unknown error");
  _exit(127);
}

// Loads one library and fills the slots of its functions. A program that uses only some of the
// libraries (a command that needs no network) loads only those.
void bind_library(std::size_t library) {
  void* handle = dlopen(kLibraries[library], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail("error while loading shared libraries");
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    if (kFunctions[i].library != library) continue;
    void* address = dlsym(handle, kFunctions[i].name);
    if (address == nullptr) fail("symbol lookup error");
    __atomic_store_n(&quarnelith_deferred_slots[i], address, __ATOMIC_RELEASE);
  }
}

}  // namespace

// Called by the resolver of function `index`; gives that function's address.
extern "C" __attribute__((visibility("hidden"))) void* quarnelith_deferred_bind(std::size_t index) {
  static std::array<std::once_flag, kLibraries.size()> bound;
  const std::size_t library = kFunctions.at(index).library;
  std::call_once(bound.at(library), bind_library, library);
  return __atomic_load_n(&quarnelith_deferred_slots[index], __ATOMIC_ACQUIRE);
}
