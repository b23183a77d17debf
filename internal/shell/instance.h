// The desktop application's one process per application id on the session bus, and the
// window-system message shown when the application cannot start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tamberlow::shell {

struct InstanceOptions {
  std::string applicationId;  // a valid application id (reverse-DNS, see g_application_id_is_valid)
  std::string programName = "tamberlow";  // the program name, and so the window's WM_CLASS
  std::string title = "Tamberlow";        // the application's name as the desktop shows it
};

// The registration of the application id, made before the application is built so that a second
// start never touches the data folder of the first.
class Instance {
 public:
  // Opens the display and registers the id on the session bus. When another process holds it,
  // that process is asked to present its window and handedOver() is true. Without a session bus
  // the registration stays in this process, which then knows of no other: the caller's own guard
  // (the data-folder lock) decides.
  static base::Expected<std::shared_ptr<Instance>> claim(const InstanceOptions& options);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool handedOver() const { return handedOver_; }
  // The registered GtkApplication*, for the shell that runs the window (Options::instance).
  void* application() const { return app_; }

 private:
  Instance() = default;
  void* app_ = nullptr;
  bool handedOver_ = false;
};

struct Message {
  std::string title;      // the dialog window's title
  std::string primary;    // what went wrong, in one sentence
  std::string secondary;  // the detail: which file or folder, and what the user can do
};

// Test programs only: gets the texts of every label of a shown dialog once it is on screen; the
// dialog closes when it returns.
using DialogObserver = std::function<void(const std::vector<std::string>& texts)>;

// Makes the PNG images (their bytes, several sizes of one icon) every window's icon; after the
// display is open. Images that do not decode are skipped.
void setApplicationIcon(const std::vector<std::string_view>& pngs);

// Shows an error dialog and waits until the user closes it. False, with nothing shown, when no
// display can be opened.
bool showErrorDialog(const Message& message, const DialogObserver& observer = {});

}  // namespace tamberlow::shell
