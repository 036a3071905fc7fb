// Independent tasks on several threads: every task runs once, errors and cancellation
// reach the caller, and the caller's cancellation reaches the workers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/parallel.hpp"

namespace vorsk {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceForAnyNumberOfThreads) {
  for (const std::size_t threads : {1u, 2u, 3u, 8u}) {
    std::vector<std::atomic<int>> runs(37);
    parallel_for(threads, runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;
  }
}

TEST(ParallelFor, RethrowsATaskExceptionAfterTheJoin) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallel_for(2, 6,
                            [&](std::size_t i) {
                              if (i == 3) throw std::runtime_error("task 3");
                              finished.fetch_add(1);
                            }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 5);
}

bool always(void*) { return true; }

TEST(ParallelFor, WorkersSeeTheCallersCancellation) {
  const CancelScope scope(&always, nullptr);
  std::vector<int> seen(8, 0);
  // The caller polls right after starting the worker, before its own first task; a task
  // that looks 5 ms after it starts sees the request on either thread.
  parallel_for(2, seen.size(), [&](std::size_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen[i] = cancel_requested() ? 1 : 0;
  });
  for (const int s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
}  // namespace vorsk
