// Bounded fan-out of independent work items over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tamberlow::base {

// Runs work(0) .. work(count - 1) with at most `limit` of them at a time: the caller's task and
// up to limit - 1 more each take the next index in order until none is left. Returns when every
// call has ended. Each call must write only its own result slot. When no more threads can be
// had, fewer tasks share the work (the caller's task alone at worst). An exception from a call,
// on whichever task, ends the fan-out: no further call starts, and once every task has ended
// the first one is rethrown on the caller's task.
void forEachBounded(size_t count, size_t limit, const std::function<void(size_t)>& work);

}  // namespace tamberlow::base
