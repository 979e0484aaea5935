// The per-task progress record: counters the engine advances and the shell's snapshot reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnelith {

enum class TaskPhase : std::uint8_t {
  Preparing = 0,
  Verifying = 1,
  Downloading = 2,
  Finalizing = 3,
};

// Every access is one atomic load, store or addition; readers never expect the counters to agree
// with one another.
struct InstallProgress {
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> download_done{0};
  std::atomic<std::uint64_t> download_total{0};
  std::atomic<std::uint64_t> chunks_done{0};
  std::atomic<std::uint64_t> chunks_total{0};
  std::atomic<std::uint64_t> verify_done{0};
  std::atomic<std::uint64_t> verify_total{0};
  std::atomic<TaskPhase> phase{TaskPhase::Preparing};

  // Every counter to 0 and the phase to preparing: where each operation, and each staging of a
  // build within it, starts from.
  void reset() {
    for (auto* counter : {&bytes_done, &bytes_total, &download_done, &download_total, &chunks_done, &chunks_total,
                          &verify_done, &verify_total}) {
      counter->store(0);
    }
    phase.store(TaskPhase::Preparing);
  }
};

}  // namespace quarnelith
