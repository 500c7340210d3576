#pragma once
// The published BLAKE3 vectors: input i is byte i % 251, lengths from 0 to 102,400 bytes,
// covering one block, one chunk, chunk boundaries and several tree levels.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "test_paths.hpp"

namespace blake3_vectors {

struct Vector {
  std::size_t input_len;
  std::string hash;  // the 32-byte digest in lower-case hex
};

// Every vector of the file; none (and a failure) when it cannot be read.
inline std::vector<Vector> published() {
  auto json = simdjson::padded_string::load(MOX_TESTDATA_DIR + "/blake3/test_vectors.json");
  if (json.error() != simdjson::SUCCESS) {
    ADD_FAILURE() << "the published vectors cannot be read";
    return {};
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json.value());
  std::vector<Vector> out;
  for (simdjson::dom::element c : doc["cases"].get_array()) {
    const std::string_view extended = c["hash"].get_string();
    out.push_back({std::size_t(int64_t(c["input_len"])), std::string(extended.substr(0, 64))});
  }
  return out;
}

}  // namespace blake3_vectors
