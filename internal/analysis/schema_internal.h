// The schema check behind Decode, open to the component's own tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::analysis {

// A schema text compiled on first need, exactly once even when several threads need it at the
// same moment. The result, the compiled schema or the error that stopped the compilation, is
// kept for the life of the object; a failed compilation is not retried.
class CompiledSchema {
 public:
  explicit CompiledSchema(std::string text);
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

  // Parses the bytes as one JSON value and checks it against the schema.
  base::Status validate(std::string_view bytes) const;

  // How many times the schema text was compiled (0 or 1).
  int compilations() const { return compilations_.load(); }

 private:
  struct Compiled;
  const Compiled& compiled() const;

  std::string text_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Compiled> compiled_;  // set once, under once_
  mutable std::atomic<int> compilations_{0};
};

// Checks the whole output against the embedded schema, compiled once per process.
base::Status validateAgainstSchema(std::string_view bytes);

// The embedded schema's bytes, without copying.
std::string_view schemaText();

}  // namespace tamberlow::analysis
