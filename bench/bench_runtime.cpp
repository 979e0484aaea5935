// Costs of the runtime's building blocks on the download path: submitting and joining jobs, and
// taking budget units from a semaphore that many threads share.
#include <benchmark/benchmark.h>

#include <vector>

#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/semaphore.hpp"
#include "quarnelith/runtime/task_group.hpp"

namespace {

using namespace quarnelith::runtime;

// Each benchmark here measures one building block with jobs that do almost nothing, so the time is
// mostly overhead. The two pool benchmarks create their threads before the timed loop; one joins
// tasks in submission order, the other drains a group until it has no more results. The third
// shares one semaphore across the benchmark's own threads.
void BM_PoolSubmitJoin(benchmark::State& state) {
  ThreadPool pool({.name = "bench", .min_threads = 8, .max_threads = 8});
  const auto jobs = static_cast<std::size_t>(state.range(0));
  std::vector<Task<int>> tasks;
  tasks.reserve(jobs);
  for (auto _ : state) {
    // Keeps the capacity reserved above, so the vector does not reallocate inside the timed loop.
    tasks.clear();
    for (std::size_t i = 0; i < jobs; ++i) tasks.push_back(pool.submit([i] { return static_cast<int>(i); }));
    for (auto& task : tasks) benchmark::DoNotOptimize(task.join());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * jobs));
}
BENCHMARK(BM_PoolSubmitJoin)->Arg(64)->Arg(1024);

void BM_TaskGroupBounded(benchmark::State& state) {
  ThreadPool pool({.name = "bench", .max_threads = 64});
  const auto jobs = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    TaskGroup<int> group(pool, 16);
    for (std::size_t i = 0; i < jobs; ++i) (void)group.spawn([i] { return static_cast<int>(i); });
    while (auto result = group.next()) benchmark::DoNotOptimize(*result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * jobs));
}
BENCHMARK(BM_TaskGroupBounded)->Arg(1024);

// The in-flight budget: 4096 units, jobs of 1 to 129 units.
Semaphore budget(4096);

void BM_BudgetContended(benchmark::State& state) {
  CancelToken token;
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    // 37 and 129 share no factor, so a thread goes through all 129 sizes before one repeats: i =
    // 0, 1, 4 asks for 1, 38, 20.
    auto permit = budget.acquire(1 + (i++ * 37) % 129, token);
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BudgetContended)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
