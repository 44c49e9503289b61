// Small model files for the model suites: a safetensors matrix and its packed image.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "embed/model.h"

namespace zar::models::fixtures {

// A safetensors file holding one rows x dim F32 matrix named "embeddings".
inline std::string SafetensorsOf(int rows, int dim) {
  std::string header = "{\"embeddings\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows) + "," +
                       std::to_string(dim) + "],\"data_offsets\":[0," + std::to_string(rows * dim * 4) + "]}}";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(char((header.size() >> (8 * i)) & 0xff));
  out += header;
  for (int i = 0; i < rows * dim; ++i) {
    float f = float(i % 7) - 3;
    out.append(reinterpret_cast<const char*>(&f), 4);
  }
  return out;
}

inline constexpr const char* kSmallVocab = "[PAD]\n[UNK]\nhello\n";

// A static model image of the three tokens of kSmallVocab and dimension dim.
inline std::string ZyrvecOf(int dim) {
  Result<std::string> image = embed::PackSafetensors(SafetensorsOf(3, dim), kSmallVocab);
  EXPECT_TRUE(image) << image.error().Message();
  return image ? *image : std::string();
}

}  // namespace zar::models::fixtures
