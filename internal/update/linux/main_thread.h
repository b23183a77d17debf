// The one thread on which the native updater bridge keeps its state and the updater delivers
// its callbacks (the window's main loop in the application).
#pragma once

#include <functional>

namespace tamberlow::update::native {

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues the work on the main thread and returns at once. False, with the work dropped, once
  // the main loop has ended.
  virtual bool post(std::function<void()> work) = 0;

  // Runs the work on the main thread: at once when called there, else queued and waited for.
  // False without running once the main loop has ended; a call still waiting then is released
  // with false. Never call it from work that the main thread waits for.
  virtual bool runAndWait(std::function<void()> work) = 0;
};

}  // namespace tamberlow::update::native
