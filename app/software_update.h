// The application's side of the software update: the build's version, build number and default
// channel, the channel kept in the settings, and the status the UI receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/persistence/store.h"
#include "internal/update/linux/feed_signature.h"
#include "internal/update/linux/https_fetch.h"
#include "internal/update/linux/install.h"
#include "internal/update/types.h"

namespace tamberlow::app {

// As the build set them.
std::string_view currentVersion();
std::string_view currentBuild();

// The default update channel: "beta" or "stable" as configured, anything else "stable". Without
// an argument, the build's own setting.
update::Channel defaultUpdateChannel();
update::Channel defaultUpdateChannel(std::string_view configured);

// The channel as the setting "softwareUpdate.channel", a JSON string. A missing setting, or a
// value that is not a JSON string, reads as none stored (empty); other store errors are returned
// unchanged.
class updateChannelStore final : public update::ChannelStore {
 public:
  explicit updateChannelStore(persistence::Store& store) : store_(store) {}
  base::Expected<update::Channel> LoadChannel(const base::Context& ctx) override;
  base::Status SaveChannel(const base::Context& ctx, const update::Channel& channel) override;

 private:
  persistence::Store& store_;
};

// What the UI receives: the status's keys, then the running application's version and build.
struct SoftwareUpdateStatus : update::Status {
  std::string CurrentVersion;
  std::string CurrentBuild;
};
// Written only: the UI never sends it back.
void encodeValue(base::json::Value& out, const SoftwareUpdateStatus& in);

// The status with the running version and build filled in.
SoftwareUpdateStatus softwareUpdateStatus(update::Status status);

// An update operation's answer: the status after the call, also when the call failed.
struct SoftwareUpdateAnswer {
  SoftwareUpdateStatus status;
  std::optional<base::Error> error;
};

// The build's settings for updating itself.
struct UpdaterSettings {
  std::string buildType;    // "production" or "dev"
  std::string releaseHost;  // a host without scheme or path; empty: none
  std::string publicKey;    // the release feed's minisign public key line; empty: none
};
UpdaterSettings buildUpdaterSettings();

// The updater an install gets: the feed address, the feed's key and the install it replaces.
struct UpdaterPlan {
  std::string feedURL;
  update::native::PublicKey key;
  update::native::InstallLayout layout;
};

// Whether the application gets an updater, decided once from the build's settings and the
// inspection of the running program's install; the error is the reason it gets none.
base::Expected<UpdaterPlan> planUpdater(
    const UpdaterSettings& settings,
    const base::Expected<update::native::InstallLayout>& inspection);

// What NewApp needs to make the updater of a release build (AppOptions::releaseUpdates).
struct ReleaseUpdates {
  UpdaterSettings settings;
  std::string executable;  // the running program's path
  uid_t uid = 0;           // the user who must own the install
  // Tests only: the CA file of the loopback release host, and no proxy.
  update::native::HttpsOptions https;
};

// The text Settings shows after a version on trial gave way to the previous one.
std::string rolledBackText(std::string_view version);

// At the start of the desktop program: a new version on trial that has not come up since its
// last start gives way to the one it replaced (which then replaces this process). The error
// says why the previous version could not be started.
base::Status superviseUpdateTrial(char** argv);

}  // namespace tamberlow::app
