#include "app/software_update.h"

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/update/service.h"

#ifndef TAMBERLOW_VERSION
#define TAMBERLOW_VERSION "0.0.0"
#endif
#ifndef TAMBERLOW_BUILD_NUMBER
#define TAMBERLOW_BUILD_NUMBER "0"
#endif
#ifndef TAMBERLOW_UPDATE_CHANNEL
#define TAMBERLOW_UPDATE_CHANNEL "stable"
#endif

namespace tamberlow::app {

namespace {
constexpr std::chrono::hours kUpdateCheckInterval{24};
}  // namespace

std::string_view currentVersion() { return TAMBERLOW_VERSION; }
std::string_view currentBuild() { return TAMBERLOW_BUILD_NUMBER; }

update::Channel defaultUpdateChannel() { return defaultUpdateChannel(TAMBERLOW_UPDATE_CHANNEL); }

update::Channel defaultUpdateChannel(std::string_view configured) {
  return std::string(configured == update::ChannelBeta ? update::ChannelBeta
                                                       : update::ChannelStable);
}

base::Expected<update::Channel> updateChannelStore::LoadChannel(const base::Context& ctx) {
  base::Expected<std::string> text = store_.GetSettingText(ctx, persistence::SettingUpdateChannel);
  if (!text) {
    if (base::is(text.error(), persistence::ErrNotFound)) return update::Channel();
    return base::fail(text.error());
  }
  // A value that is not a JSON string cannot name a channel; it is left for the next change to
  // replace.
  base::Expected<base::json::Value> value = base::json::parse(*text);
  if (!value || !value->is_string()) return update::Channel();
  return value->get<std::string>();
}

base::Status updateChannelStore::SaveChannel(const base::Context& ctx,
                                             const update::Channel& channel) {
  return store_.SetSettingJSON(ctx, persistence::SettingUpdateChannel, base::json::Value(channel));
}

void encodeValue(base::json::Value& out, const SoftwareUpdateStatus& in) {
  update::encodeValue(out, static_cast<const update::Status&>(in));
  out["currentVersion"] = in.CurrentVersion;
  out["currentBuild"] = in.CurrentBuild;
}

SoftwareUpdateStatus softwareUpdateStatus(update::Status status) {
  SoftwareUpdateStatus out;
  static_cast<update::Status&>(out) = std::move(status);
  out.CurrentVersion = std::string(currentVersion());
  out.CurrentBuild = std::string(currentBuild());
  return out;
}

void App::configureUpdater(std::shared_ptr<update::Adapter> adapter) {
  if (!adapter) return;
  updater_ = update::NewService(
      std::move(adapter), std::make_shared<updateChannelStore>(*store_),
      [this](const update::Status& status) { publishUpdateStatus(status); },
      update::Options{.DefaultChannel = defaultUpdateChannel(),
                      .CheckInterval = kUpdateCheckInterval,
                      .CheckOnStart = true,
                      .Clock = clock_});
}

void App::publishUpdateStatus(const update::Status& status) {
  base::json::Value payload = base::json::toValue(softwareUpdateStatus(status));
  emit(EventUpdate, &payload);
}

void App::startUpdater(const base::Context& shellContext) {
  if (!updater_) return;
  std::optional<base::Context> updateCtx;
  {
    std::unique_lock lock(mu_);
    if (updateCancel_ || updateStopped_) return;
    auto [ctx, cancel] = base::withCancel(shellContext);
    updateCancel_ = cancel;
    updateCtx = ctx;
  }
  // The service reports its own failures through its status.
  (void)updater_->Start(*updateCtx);
}

SoftwareUpdateStatus App::GetUpdateStatus() const {
  if (updater_) return softwareUpdateStatus(updater_->Status());
  update::Status unsupported;
  unsupported.State = std::string(update::StateUnsupported);
  unsupported.Channel = defaultUpdateChannel();
  return softwareUpdateStatus(std::move(unsupported));
}

SoftwareUpdateAnswer App::CheckForUpdates() {
  if (!updater_) return {GetUpdateStatus(), update::ErrUpdatesUnsupported};
  base::Status checked = updater_->Check(appContext(), std::string(update::CheckManual));
  return {GetUpdateStatus(), checked ? std::nullopt : std::optional(checked.error())};
}

SoftwareUpdateAnswer App::SetUpdateChannel(const std::string& channel) {
  if (base::Status valid = update::validateChannel(channel); !valid) {
    return {GetUpdateStatus(), valid.error()};
  }
  if (!updater_) return {GetUpdateStatus(), update::ErrUpdatesUnsupported};
  base::Status set = updater_->SetChannel(appContext(), channel);
  return {GetUpdateStatus(), set ? std::nullopt : std::optional(set.error())};
}

base::Status App::InstallUpdate() {
  if (!updater_) return base::fail(update::ErrUpdatesUnsupported);
  return updater_->InstallAndRestart(appContext());
}

}  // namespace tamberlow::app
