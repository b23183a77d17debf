/*
 * Forwards work to the window shell's main loop through a shared runtime pointer, which attach may
 * set or replace while other threads post.
 */
#include "app/update_main_thread.h"

namespace tamberlow::app {

void ShellMainThread::attach(std::shared_ptr<shell::Runtime> runtime) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(runtime);
}

bool ShellMainThread::attached() const { return runtime() != nullptr; }

std::shared_ptr<shell::Runtime> ShellMainThread::runtime() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

bool ShellMainThread::post(std::function<void()> work) {
  // The local copy keeps the runtime alive without holding mu_, so work may itself call attach.
  std::shared_ptr<shell::Runtime> r = runtime();
  return r && r->postToMainThread(std::move(work));
}

bool ShellMainThread::runAndWait(std::function<void()> work) {
  std::shared_ptr<shell::Runtime> r = runtime();
  return r && r->runOnMainThreadAndWait(std::move(work));
}

}  // namespace tamberlow::app
