// The desktop window shell: one GTK window with a WebKitGTK web view that shows the embedded
// web UI from its own origin, binds a table of named operations to the page, delivers named
// events with JSON payloads, runs the lifecycle hooks and offers the page the window services.
// The window keeps the desktop's own title bar: a header bar with the window title, the
// application menu and the desktop's window buttons.
// The shell knows nothing of the application: it is driven by the table, the hooks and the
// runtime services below.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/embed.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/shell/assets.h"
#include "internal/shell/instance.h"

namespace tamberlow::shell {

// One bound operation: the page's arguments as a JSON array in, one JSON result or one error
// out. Runs on a thread of its own, never on the main thread.
using OperationFunc =
    std::function<base::Expected<base::json::Value>(const base::json::Value& args)>;
using Operations = std::map<std::string, OperationFunc, std::less<>>;

// A lifecycle hook, called with the shell's context.
using Hook = std::function<void(const base::Context&)>;

// An item of the application menu; `activate` runs on the main thread.
struct MenuItem {
  std::string id;  // the action's name; one item per id
  std::string label;
  std::function<void()> activate;
};

// The services of a running shell. Every function may be called from any thread: window work is
// queued on the main thread and the call returns without waiting. Once the main loop has ended
// they do nothing.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Sends an event to the page; `payload` null sends none. Events reach the page in the order
  // they were sent.
  virtual void emit(std::string_view name, const base::json::Value* payload) = 0;
  // Runs a script in the page's top frame, in order with the events.
  virtual void runScript(std::string script) = 0;

  virtual void show() = 0;
  virtual void unminimise() = 0;
  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  virtual void quit() = 0;
  // Opens an https link in the user's browser; anything else is refused.
  virtual base::Status openURL(std::string_view url) = 0;

  // Adds the item to the application menu at index 1 (0 when the menu is empty); an item with
  // the same id already present is left as it is.
  virtual void addApplicationMenuItem(MenuItem item) = 0;

  // Work on the main thread, for code whose state lives there. postToMainThread queues the work
  // and returns at once; false, with the work dropped, once the main loop has ended.
  // runOnMainThreadAndWait runs it at once when called on the main thread, else queues it and
  // waits for it; false without running once the main loop has ended, and a call still waiting
  // then is released with false. Never call the waiting form from work the main thread waits for
  // (a shutdown hook, for one). A runtime without a main loop refuses both.
  virtual bool postToMainThread(std::function<void()> work) {
    (void)work;
    return false;
  }
  virtual bool runOnMainThreadAndWait(std::function<void()> work) {
    (void)work;
    return false;
  }

  // "production" or "dev", as the build set it.
  virtual std::string buildType() const = 0;
  // The page's origin, "tamberlow://app".
  virtual std::string pageOrigin() const = 0;
};

// A test program's hold on the window; nothing in the application sets one. It makes the web
// view over the web context the shell has prepared (scheme, security, downloads), and it takes
// the links the page asks to open instead of the browser.
class TestHook {
 public:
  virtual ~TestHook() = default;
  // On the main thread, with the WebKitWebContext*; answers a new WebKitWebView* over it (a
  // floating reference, as g_object_new gives). The shell adds its settings, script and
  // message handler to it.
  virtual void* makeWebView(void* webContext) = 0;
  // A link that passed the open-URL check; on the main thread.
  virtual void openURL(const std::string& url) = 0;
};

struct Options {
  std::string title = "Tamberlow";
  int width = 1024;
  int height = 768;
  int minWidth = 0;
  int minHeight = 0;
  std::string programName = "tamberlow";  // names the web view's data folders
  std::string version;                    // shown by the About item
  std::string aboutComments;              // the About item's one-line description
  std::string aboutLicense;               // the About item's licence text
  // The application icon in several sizes (PNG bytes): every window's icon and the About logo.
  std::vector<std::string_view> iconPngs;
  // The registered application (Instance::claim); without one the shell makes an application of
  // its own that no other process can reach.
  std::shared_ptr<Instance> instance;

  // The embedded files, the middleware in front of the file server and the policy sent with
  // HTML documents.
  std::span<const base::EmbeddedFile> assets;
  AssetMiddleware middleware;
  std::string contentSecurityPolicy;

  // The bound object's name in the page and its operations.
  std::string bindingName = "App";
  Operations operations;

  Hook startup;   // before the first page load, on the main thread
  Hook domReady;  // after every finished page load, on a thread of its own
  Hook shutdown;  // after the main loop has ended
  // On the main thread once the window is built, before it is shown and its page loads: what the
  // window waits for. It may fill in the operations and the hooks above. A failure ends the run
  // with that error, the window never shown.
  std::function<base::Status(Options&)> beforeShow;

  std::string buildType = "production";  // "dev" turns the web inspector on
  // The path of the page's first load on the page origin.
  std::string startPath = "/";

  // The web view's folders: its website data (local storage and the like) and its cache. The
  // desktop program puts both in its data folder; a shell without them keeps nothing on disk
  // (the web view's data lives in memory).
  std::string websiteDataDirectory;
  std::string websiteCacheDirectory;
  // Test builds only: console messages written to standard output.
  bool consoleToStdout = false;
  std::shared_ptr<TestHook> testHook;
};

// Opens a local file with the desktop's default application for its type (GIO); returns once
// the application was started.
base::Status openWithDefaultApplication(const std::string& path);

class Shell {
 public:
  explicit Shell(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Usable before run and after it (then it does nothing).
  std::shared_ptr<Runtime> runtime() const;

  // Opens the display, shows the window and runs the main loop until the application quits or
  // the window closes; then runs the shutdown hook, ends the shell's context and waits a short
  // while for calls still running.
  base::Status run();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamberlow::shell
