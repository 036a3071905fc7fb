/*
 * Runs task(i) for i in [0, count) on up to `threads` threads, the caller included, which take
 * indices from a shared atomic counter. The first exception is kept and rethrown after every
 * thread has joined. The stop flag serves as each worker's cancel check, so a task's exception or
 * the caller's cancel makes the workers' polls answer yes.
 */
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cancel.hpp"

namespace vorsk {

namespace {

bool flag_raised(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

}  // namespace

void parallel_for(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& task) {
  // The serial path catches nothing, so exceptions propagate directly.
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  const auto run = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      stop.store(true);
    }
    // Counted even after an exception, so the wait loop below still ends.
    done.fetch_add(1);
  };

  std::vector<std::thread> workers;
  // Minus one because the caller works too: threads = 4 with count = 2 starts one extra thread.
  const std::size_t extra = std::min(threads, count) - 1;
  workers.reserve(extra);
  for (std::size_t w = 0; w < extra; ++w) {
    workers.emplace_back([&] {
      const CancelScope scope(&flag_raised, &stop);
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) run(i);
    });
  }
  for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
    if (cancel_requested()) stop.store(true);
    run(i);
  }
  // The caller keeps forwarding its own cancel every 2 ms while the workers finish their claimed
  // indices.
  while (done.load() < count) {
    if (cancel_requested()) stop.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : workers) t.join();
  if (cancel_requested()) stop.store(true);
  if (error) std::rethrow_exception(error);
}

}  // namespace vorsk
