// The numbered SQL files built into the executable; each file's name is its version.
#pragma once

#include <span>

#include "internal/base/embed.h"

namespace tamberlow::persistence {

std::span<const base::EmbeddedFile> embeddedMigrations();

}  // namespace tamberlow::persistence
