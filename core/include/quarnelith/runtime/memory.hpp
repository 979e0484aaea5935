// What the C library's allocator keeps of the memory the program has freed.
#pragma once

namespace quarnelith::runtime {

// Bounds the allocator's arenas. A thread that allocates while another holds the arena it would
// use gets an arena of its own, up to eight for each processor, and an arena other than the
// first keeps the free memory at its top for good, out of reach of the trimming below: after an
// install's download workers, each with an arena of its own, that was more than a hundred MiB
// the program no longer used. Called at start-up, before any thread is started.
void limit_allocator_arenas();

// Hands the free memory the allocator keeps in its arenas back to the system.
void release_free_memory();

// Does so when it goes out of scope: an operation that held large buffers declares one first, so
// that it runs once everything the operation held is gone.
class ReleaseFreeMemoryOnExit {
 public:
  ReleaseFreeMemoryOnExit() = default;
  ~ReleaseFreeMemoryOnExit() { release_free_memory(); }
  ReleaseFreeMemoryOnExit(const ReleaseFreeMemoryOnExit&) = delete;
  ReleaseFreeMemoryOnExit& operator=(const ReleaseFreeMemoryOnExit&) = delete;
};

}  // namespace quarnelith::runtime
