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

std::optional<ThemeChoice> parseThemeChoice(std::string_view value) {
  if (value == "system") return ThemeChoice::System;
  if (value == "dark") return ThemeChoice::Dark;
  if (value == "light") return ThemeChoice::Light;
  return std::nullopt;
}

bool windowPrefersDark(ThemeChoice choice, ColorScheme desktop) {
  switch (choice) {
    case ThemeChoice::Dark:
      return true;
    case ThemeChoice::Light:
      return false;
    case ThemeChoice::System:
      break;
  }
  return prefersDark(desktop);
}

}  // namespace tamberlow::shell
