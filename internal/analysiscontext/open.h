// Opening the context server's one Service: the private data folder, the verified bundle, and a
// pinned git object reader bound to the repository cache of the bundle's repository, whose
// path is derived from the data folder and the manifest exactly as the repository cache lays
// it out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysiscontext/service.h"
#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::analysiscontext {

// Opens, in this order: the data folder (absolute, not "/", an existing folder without the
// group or other write bit), the bundle (verified against the digest), the derived repository
// cache (strictly inside the data folder's "repositories", a real folder and not a link) and
// the reader over the manifest's base and head. Every error is the step's fixed message or the
// bundle's or reader's own error unchanged.
base::Expected<std::shared_ptr<Service>> Open(std::string_view dataFolder,
                                              std::string_view bundleFolder,
                                              std::string_view digest,
                                              std::shared_ptr<process::Runner> runner);

// The repository cache of the manifest's repository under the (absolute) data folder:
// <data>/repositories/<GitHub host>/<owner lower-cased>/<name lower-cased>.git. Refused with
// "derived repository cache path is unsafe" unless it lies strictly inside
// <data>/repositories.
base::Expected<std::string> RepositoryCachePath(std::string_view dataFolder,
                                                const analysisbundle::Manifest& manifest);

}  // namespace tamberlow::analysiscontext
