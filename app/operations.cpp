#include "app/operations.h"

#include "app/software_update.h"
#include "app/third_party_notices.h"

namespace tamberlow::app {

shell::Operations appOperations(App& app) {
  shell::Operations ops;
  ops["OpenThirdPartyNotices"] = bindOperation<>(
      "OpenThirdPartyNotices", [&app] { return openThirdPartyNotices(app.appContext()); });

  // Software update. The page receives the error alone when a request fails; the status it
  // shows comes with the update event.
  auto updateAnswer = [](SoftwareUpdateAnswer a) -> base::Expected<SoftwareUpdateStatus> {
    if (a.error) return base::fail(*a.error);
    return std::move(a.status);
  };
  ops["GetUpdateStatus"] =
      bindOperation<>("GetUpdateStatus", [&app] { return app.GetUpdateStatus(); });
  ops["CheckForUpdates"] = bindOperation<>(
      "CheckForUpdates", [&app, updateAnswer] { return updateAnswer(app.CheckForUpdates()); });
  ops["SetUpdateChannel"] = bindOperation<std::string>(
      "SetUpdateChannel", [&app, updateAnswer](const std::string& channel) {
        return updateAnswer(app.SetUpdateChannel(channel));
      });
  ops["InstallUpdate"] = bindOperation<>("InstallUpdate", [&app] { return app.InstallUpdate(); });
  return ops;
}

}  // namespace tamberlow::app
