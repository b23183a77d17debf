#include "app/window_controls_linux.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "internal/base/thread_edge.h"

namespace tamberlow::app {

namespace {

std::shared_mutex& callbackMu() {
  static std::shared_mutex mu;
  return mu;
}

// The menu item's callback; none until the menu is configured. Guarded by callbackMu().
std::function<void()>& updateMenuCallback() {
  static std::function<void()> callback;
  return callback;
}

}  // namespace

void configureNativeApplicationMenu(const base::Context& shellContext,
                                    std::shared_ptr<shell::Runtime> window) {
  if (!window) return;
  {
    std::unique_lock lock(callbackMu());
    updateMenuCallback() = [ctx = shellContext, window] {
      if (ctx.done()) return;
      window->show();
      window->unminimise();
      window->emit(CheckForUpdatesEvent, nullptr);
    };
  }
  window->addApplicationMenuItem(shell::MenuItem{std::string(CheckForUpdatesMenuID),
                                                 std::string(CheckForUpdatesLabel),
                                                 [] { tamberlowCheckForUpdates(); }});
}

void tamberlowCheckForUpdates() {
  std::function<void()> callback;
  {
    std::shared_lock lock(callbackMu());
    callback = updateMenuCallback();
  }
  if (!callback) return;
  std::thread([callback = std::move(callback)] {
    // The thread's edge: what the callback throws ends only this request.
    if (std::optional<base::Error> thrown = base::catchAtEdge("check for updates", callback)) {
      std::fprintf(stderr, "tamberlow: %s\n", thrown->text().c_str());
    }
  }).detach();
}

}  // namespace tamberlow::app
