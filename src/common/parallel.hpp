#pragma once
// Independent tasks on a few threads, for the evaluations of one outer step whose results
// do not depend on where they run: each task writes its own slot, so the outcome is the
// same bits for any number of threads.

#include <cstddef>
#include <functional>

namespace vorsk {

// Runs task(i) for every i in [0, count) on up to `threads` threads, the calling thread
// among them, and returns when all have finished: no thread outlives the call. Workers
// run under a cancel scope that answers yes once the caller's own scope has; the caller
// polls its scope (which may ask the interpreter) between its tasks and while it waits.
// An exception escaping a task is rethrown on the calling thread after the join.
void parallel_for(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace vorsk
