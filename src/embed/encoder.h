// The encoder interfaces every embedding model implements, and the adapter that
// makes a static model a text encoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embed/model.h"

namespace zar::embed {

class TextEncoder {
 public:
  virtual ~TextEncoder() = default;
  virtual int Dim() const = 0;
  virtual Result<std::vector<float>> EncodeText(std::string_view text) const = 0;
  virtual std::string Name() const = 0;
};

// A decoded raster; defined by the image decoding code.
struct Image;

// Callers holding a TextEncoder test for this interface to decide whether image files can be embedded.
class ImageEncoder : public TextEncoder {
 public:
  virtual Result<std::vector<float>> EncodeImage(const Image& image) const = 0;
};

struct Static final : TextEncoder {
  ModelPtr Model;

  Static() = default;
  explicit Static(ModelPtr m) : Model(std::move(m)) {}
  int Dim() const override;
  Result<std::vector<float>> EncodeText(std::string_view text) const override;
  std::string Name() const override;
};

}  // namespace zar::embed
