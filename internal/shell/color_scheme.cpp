#include "internal/shell/color_scheme.h"

namespace tamberlow::shell {

ColorScheme colorSchemeFromPortal(uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return ColorScheme::NoPreference;
  }
}

ColorScheme colorSchemeFromGSettings(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::Dark;
  if (value == "prefer-light") return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

}  // namespace tamberlow::shell
