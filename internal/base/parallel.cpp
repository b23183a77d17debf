#include "internal/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tamberlow::base {

void forEachBounded(size_t count, size_t limit, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr thrown;  // the first exception of any task; guarded by mu
  auto worker = [&] {
    try {
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    } catch (...) {
      // The helper's edge: nothing leaves its thread. No item starts after this one.
      next.store(count);
      std::lock_guard lock(mu);
      if (!thrown) thrown = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t extra = std::min(limit, count) > 0 ? std::min(limit, count) - 1 : 0;
    helpers.reserve(extra);
    for (size_t i = 0; i < extra; ++i) {
      try {
        helpers.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // no thread to be had: fewer tasks share the work
      }
    }
    worker();
  }  // the helpers join here
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tamberlow::base
