#include "app/operations.h"

#include "app/third_party_notices.h"

namespace tamberlow::app {

shell::Operations appOperations(App& app) {
  shell::Operations ops;
  ops["OpenThirdPartyNotices"] = bindOperation<>(
      "OpenThirdPartyNotices", [&app] { return openThirdPartyNotices(app.appContext()); });
  return ops;
}

}  // namespace tamberlow::app
