#include "internal/shell/painting.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tamberlow::shell {

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Mesa reads "1", "true", "yes" and the like as on; empty, "0" and "false" as off.
bool switchedOn(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  return *value != "0" && *value != "false" && *value != "no" && *value != "off";
}

bool mayOpen(const std::filesystem::path& device) {
  return ::access(device.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

bool paintWithCpu(const GraphicsFacts& facts) {
  if (facts.cpuPainting) return false;
  if (switchedOn(facts.softwareForced)) return true;
  return !facts.renderNode && !facts.nvidiaDevice;
}

GraphicsFacts graphicsFacts() {
  GraphicsFacts facts;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") && mayOpen(it->path())) {
      facts.renderNode = true;
      break;
    }
  }
  facts.nvidiaDevice = mayOpen("/dev/nvidiactl");
  facts.softwareForced = variable("LIBGL_ALWAYS_SOFTWARE");
  facts.cpuPainting = variable(kCpuPainting);
  return facts;
}

void choosePainting() {
  if (paintWithCpu(graphicsFacts())) ::setenv(kCpuPainting, "1", 0);
}

}  // namespace tamberlow::shell
