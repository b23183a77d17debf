// OpenThirdPartyNotices: shows the notices of the bundled libraries, installed beside the
// executable as ../share/tamberlow/ThirdPartyNotices.txt.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tamberlow::app {

// The notices file for an executable path: its folder, "..", "share", "tamberlow",
// "ThirdPartyNotices.txt", joined and cleaned.
std::string thirdPartyNoticesPath(std::string_view executablePath);

struct NoticesEnvironment {
  // The running executable's path.
  std::function<base::Expected<std::string>()> executablePath;
  // Opens the file with the desktop's viewer.
  std::function<base::Status(const base::Context&, const std::string&)> open;
};

// The running process: /proc/self/exe and the desktop's default application.
NoticesEnvironment systemNoticesEnvironment();

// The About window's licence text: a line on what follows, then the notices file's text; when
// the file cannot be read, where it was looked for.
std::string aboutLicenseText(const NoticesEnvironment& env = systemNoticesEnvironment());

base::Status openThirdPartyNotices(const base::Context& ctx,
                                   const NoticesEnvironment& env = systemNoticesEnvironment());

}  // namespace tamberlow::app
