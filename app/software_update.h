// The application's side of the software update: the build's version, build number and default
// channel, the channel kept in the settings, and the status the UI receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/persistence/store.h"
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

}  // namespace tamberlow::app
