// Files built into the executable (migrations, the analysis schema, the web UI).
#pragma once

#include <span>
#include <string_view>

namespace tamberlow::base {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::string_view data;
};

}  // namespace tamberlow::base
