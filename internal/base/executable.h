// The path of the program this process runs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::base {

// The running executable's path: the resolved target of /proc/self/exe (the link itself would
// name whatever program reads it, such as the agent that starts the context server). A relative
// report is joined to the working folder the process started in (after dropping a leading
// "./"); an executable removed or replaced since it started is refused.
base::Expected<std::string> RunningExecutable();

// RunningExecutable's reading of the link's target text: "<path> (deleted)" is refused, a
// relative path joined to `startFolder`.
base::Expected<std::string> ExecutableFromLinkTarget(std::string_view target,
                                                     std::string_view startFolder);

}  // namespace tamberlow::base
