// Light declarations for headers that declare JSON bindings of their records without pulling
// in the whole JSON library. Define the bindings in a source file with internal/base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace tamberlow::base::json {

using Value = nlohmann::ordered_json;
struct DecodeState;
class Reader;

}  // namespace tamberlow::base::json

// Declares the functions that bind a record to JSON (encoding, decoding a document, reading
// text straight into the record); TAMBERLOW_JSON_DEFINE (json.h) defines them from one field
// table. Use inside the record's namespace.
#define TAMBERLOW_JSON_DECLARE(Type)                                                         \
  void encodeValue(::tamberlow::base::json::Value& out, const Type& in);                     \
  ::tamberlow::base::Status decodeValue(const ::tamberlow::base::json::Value& in, Type& out, \
                                        ::tamberlow::base::json::DecodeState& state);        \
  ::tamberlow::base::Status readValue(::tamberlow::base::json::Reader& in, Type& out,        \
                                      ::tamberlow::base::json::DecodeState& state)
