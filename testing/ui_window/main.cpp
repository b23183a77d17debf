// Test program (never installed): the real App over a fresh world in the real window, with the
// same wiring as the executable, driven by WebKitWebDriver. Only this program allows automation:
// its web context accepts an automation session, and the window's web view is the one the
// session drives. Links the page opens are written to the world instead of reaching a browser.
//
//   tamberlow_ui_window --root <world folder> [--scenario <name>] [--assets <folder>]
//
// The scenario's data (testing/ui_world.h) is laid down through the App before the window opens.
//   tamberlow_ui_window context-server ...   (the fake agents start the running executable)
//
// With --assets the window serves that built folder (the frontend's test pages) in place of the
// embedded UI, the same way: its own revision path, no-cache headers and page policy.
//
// The program writes its process ID to <root>/window.pid before the window opens (the driver
// ends its program with SIGKILL, so a test sends SIGTERM first for an orderly shutdown) and
// the names of its bound operations to <root>/window-operations.json, and each opened link as
// one line of <root>/opened-urls.txt. Once the window has closed it writes every process the
// world's fakes recorded (testing/ui_world.h: UiWorld::processes) to
// <root>/window-processes.json, for the test's check that none is left running.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "app/desktop.h"
#include "app/frontend.h"
#include "app/operations.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/shell/painting.h"
#include "internal/shell/shell.h"
#include "testing/ui_world.h"

namespace {

using namespace tamberlow;

class AutomationHook : public shell::TestHook {
 public:
  explicit AutomationHook(std::string openedPath) : openedPath_(std::move(openedPath)) {}

  void* makeWebView(void* webContext) override {
    auto* context = static_cast<WebKitWebContext*>(webContext);
    webkit_web_context_set_automation_allowed(context, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "is-controlled-by-automation", TRUE, nullptr));
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          static_cast<AutomationHook*>(self)->started(session);
        }),
        this);
    return view_;
  }

  void openURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    std::ofstream(openedPath_, std::ios::app) << url << "\n";
  }

 private:
  void started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tamberlow");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window's web view; the window keeps owning it.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<AutomationHook*>(self)->view_;
                     }),
                     this);
  }

  std::string openedPath_;
  std::mutex mu_;
  WebKitWebView* view_ = nullptr;  // main thread only; owned by the window
};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --root <folder> [--scenario <name>] [--assets <folder>]\n",
               program);
  return 2;
}

// The files of a built folder, read once; `files` points into `data`.
struct AssetFolder {
  std::vector<std::pair<std::string, std::string>> data;
  std::vector<base::EmbeddedFile> files;
};

base::Expected<std::unique_ptr<AssetFolder>> readAssetFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  auto folder = std::make_unique<AssetFolder>();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    TAMBERLOW_TRY_ASSIGN(std::string content, base::readFile(it->path().string()));
    folder->data.emplace_back(fs::relative(it->path(), dir).generic_string(), std::move(content));
  }
  if (ec) return std::unexpected(base::Error("read asset folder " + dir + ": " + ec.message()));
  for (const auto& [name, content] : folder->data) folder->files.push_back({name, content});
  return folder;
}

// Takes "--assets <folder>" out of the arguments; false when it has no folder.
bool takeAssetsArgument(std::vector<std::string>& args, std::string& assets) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it != "--assets") continue;
    if (it + 1 == args.end()) return false;
    assets = *(it + 1);
    args.erase(it, it + 2);
    return true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Painted as the application paints (before any thread: it may set the environment).
  shell::choosePainting();
  if (argc >= 2 && std::string_view(argv[1]) == "context-server") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return app::runContextServer(args, stdin, stdout, stderr);
  }

  // The driver may add "--automation" for browsers that need telling; this one always allows
  // it.
  std::vector<std::string> given(argv + 1, argv + argc);
  std::string assetsDir;
  if (!takeAssetsArgument(given, assetsDir)) return usage(argv[0]);
  auto args = testing::parseUiWorldArguments(given, {"--automation"});
  if (!args) return usage(argv[0]);
  std::unique_ptr<AssetFolder> assetFolder;
  if (!assetsDir.empty()) {
    auto read = readAssetFolder(assetsDir);
    if (!read) {
      std::fprintf(stderr, "ui window: %s\n", read.error().text().c_str());
      return 1;
    }
    assetFolder = std::move(*read);
  }
  const std::string& root = args->root;

  auto world = testing::UiWorld::create(root, args->scenario);
  if (!world) {
    std::fprintf(stderr, "ui window: %s\n", world.error().text().c_str());
    return 1;
  }
  if (auto ok = base::writeFileAtomic(root + "/window.pid", std::to_string(::getpid()) + "\n");
      !ok) {
    std::fprintf(stderr, "ui window: %s\n", ok.error().text().c_str());
    return 1;
  }
  auto created = app::App::NewApp((*world)->appOptions());
  if (!created) {
    std::fprintf(stderr, "ui window: %s\n", created.error().text().c_str());
    return 1;
  }
  if (auto ok = (*world)->prepareApp(**created); !ok) {
    std::fprintf(stderr, "ui window: %s\n", ok.error().text().c_str());
    return 1;
  }
  if (!args->hidden.empty()) {
    std::fprintf(stderr, "ui window: --hide is for the bridge only\n");
    return 2;
  }

  base::json::Value names = base::json::Value::array();
  for (const auto& [name, fn] : app::appOperations(**created)) names.push_back(name);
  if (auto ok = base::writeFileAtomic(root + "/window-operations.json", base::json::dump(names));
      !ok) {
    std::fprintf(stderr, "ui window: %s\n", ok.error().text().c_str());
    return 1;
  }

  std::span<const base::EmbeddedFile> assets = app::embeddedFrontend();
  if (assetFolder) assets = assetFolder->files;
  const std::string revision =
      assetFolder ? app::embeddedFrontendRevision(assets) : app::frontendRevision();
  shell::Options options = app::applicationOptions(assets, revision);
  options.websiteDataDirectory = (*world)->webViewDir() + "/data";
  options.websiteCacheDirectory = (*world)->webViewDir() + "/cache";
  options.consoleToStdout = true;
  options.testHook = std::make_shared<AutomationHook>(root + "/opened-urls.txt");
  auto ran = app::runDesktop(std::move(*created), std::move(options), revision);
  if (auto ok = base::writeFileAtomic(root + "/window-processes.json",
                                      base::json::dump((*world)->processes()));
      !ok) {
    std::fprintf(stderr, "ui window: %s\n", ok.error().text().c_str());
  }
  if (!ran) {
    std::fprintf(stderr, "ui window: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
