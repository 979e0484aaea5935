#include "quarnelith/runtime/memory.hpp"

#include <malloc.h>

namespace quarnelith::runtime {

namespace {

// Threads share these few arenas: their small allocations come from per-thread caches, and the
// large ones, a few for each chunk, are too rare to queue on an arena's lock.
constexpr int kArenas = 4;

}  // namespace

void limit_allocator_arenas() { (void)::mallopt(M_ARENA_MAX, kArenas); }

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace quarnelith::runtime
