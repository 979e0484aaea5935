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

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARNELITH_SANITIZER_RUNTIME 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARNELITH_SANITIZER_RUNTIME 1
#endif

// In the launcher each library's symbols are looked up in its own dependencies first.
// From the program's end of the lookup order every symbol walks the hundred and seventy
// libraries that GTK and WebKit bring, which made loading these take six times the instructions,
// on the main thread, while the web process waits on it. The launcher exports none of the
// symbols the libraries define (a test checks it), so each finds the definition it would have
// found anyway. A sanitizer's runtime stands in for the C library's allocator and refuses such a
// load, so those builds look up in the usual order.
#if defined(QUARNELITH_DEFERRED_OWN_SCOPE_FIRST) && !defined(QUARNELITH_SANITIZER_RUNTIME)
constexpr int kOwnScopeFirst = RTLD_DEEPBIND;
#else
constexpr int kOwnScopeFirst = 0;
#endif

// Loads one library and fills the slots of its functions. A program that uses only some of the
// libraries (a command that needs no network) loads only those.
void bind_library(std::size_t library) {
  void* handle = dlopen(kLibraries[library], RTLD_NOW | RTLD_LOCAL | kOwnScopeFirst);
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
