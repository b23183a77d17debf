#include "app/window_controls_linux.h"

#include <functional>
#include <shared_mutex>
#include <thread>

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
  std::thread(std::move(callback)).detach();
}

}  // namespace tamberlow::app
