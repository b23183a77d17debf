// The desktop's colour-scheme preference, as the settings portal and GNOME's settings give it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamberlow::shell {

enum class ColorScheme { NoPreference, Dark, Light };

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
ColorScheme colorSchemeFromPortal(uint32_t value);
// org.gnome.desktop.interface color-scheme: "default", "prefer-dark", "prefer-light".
ColorScheme colorSchemeFromGSettings(std::string_view value);
// Whether GTK (and with it the page's prefers-color-scheme) should prefer the dark variant.
inline bool prefersDark(ColorScheme s) { return s == ColorScheme::Dark; }

}  // namespace tamberlow::shell
