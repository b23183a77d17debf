// The native update bridge's main thread: the window shell's main loop. The shell's services are
// handed over once the shell exists; until then every call is refused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/shell/shell.h"
#include "internal/update/linux/main_thread.h"

namespace tamberlow::app {

class ShellMainThread final : public update::native::MainThread {
 public:
  void attach(std::shared_ptr<shell::Runtime> runtime);
  bool attached() const;

  bool post(std::function<void()> work) override;
  bool runAndWait(std::function<void()> work) override;

 private:
  std::shared_ptr<shell::Runtime> runtime() const;

  mutable std::mutex mu_;
  std::shared_ptr<shell::Runtime> runtime_;  // guarded by mu_
};

}  // namespace tamberlow::app
