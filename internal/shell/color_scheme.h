// The desktop's colour-scheme preference, as the settings portal and GNOME's settings give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamberlow::shell {

enum class ColorScheme { NoPreference, Dark, Light };

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
ColorScheme colorSchemeFromPortal(uint32_t value);
// org.gnome.desktop.interface color-scheme: "default", "prefer-dark", "prefer-light".
ColorScheme colorSchemeFromGSettings(std::string_view value);
// Whether GTK (and with it the page's prefers-color-scheme) should prefer the dark variant.
inline bool prefersDark(ColorScheme s) { return s == ColorScheme::Dark; }

// The theme the page has fixed: "system" follows the desktop, "dark" and "light" override it.
enum class ThemeChoice { System, Dark, Light };
std::optional<ThemeChoice> parseThemeChoice(std::string_view value);
// Whether the window (its title bar and the page's prefers-color-scheme) prefers dark.
bool windowPrefersDark(ThemeChoice choice, ColorScheme desktop);

}  // namespace tamberlow::shell
