// The image-text (CLIP) encoder over an installed model folder (model.onnx with its
// byte-level BPE vocab.json and merges.txt): its tokenizer, the image preprocessing
// (cover crop, planar normalised tensor) and the inference calls into the project's
// vision engine. A CLIP holds nothing that changes after opening, so one encoder may
// be used from many threads; the engine serialises the inference itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embed/encoder.h"
#include "media/image.h"
#include "vision/engine.h"
#include "vision/framing.h"
#include "vision/raster.h"

namespace zar::vision {

inline constexpr int kCLIPImageSide = 224;
inline constexpr int kCLIPContext = 77;
inline constexpr int kCLIPDefaultDim = 512;
inline constexpr std::array<float, 3> kCLIPMean{0.48145467f, 0.4578275f, 0.40821072f};
inline constexpr std::array<float, 3> kCLIPStd{0.26862955f, 0.2613026f, 0.2757771f};

// The byte-level BPE tokenizer of a CLIP model; read-only after loading.
struct clipTok {
  std::unordered_map<std::string, int64_t> vocab;
  // A pair of symbols, joined by a NUL byte (which no symbol holds), to its merge rank.
  std::unordered_map<std::string, int> ranks;
  // The character (in UTF-8) that stands for each byte value.
  std::array<std::string, 256> byteEn;
  int64_t sot = 0;
  int64_t eot = 0;

  // Exactly length ids (77 for a length below 3): sot, the text's pieces, eot, then eot
  // padding; a text too long keeps its first length - 2 ids.
  std::vector<int64_t> encode(std::string_view text, int length) const;
  // The symbols of one byte-encoded word after merging, lowest rank first.
  std::vector<std::string> bpe(std::string_view word) const;
};

Result<clipTok> loadCLIPTok(std::string_view vocab, std::string_view merges);

class CLIP final : public embed::ImageEncoder {
 public:
  std::string Name() const override { return name; }
  int Dim() const override { return dim; }
  Result<std::vector<float>> EncodeText(std::string_view text) const override;
  Result<std::vector<float>> EncodeImage(const embed::Image& image) const override;

  std::string name;
  int dim = kCLIPDefaultDim;
  std::string dir;
  std::shared_ptr<Engine> eng;
  clipTok tok;
  std::string graph = "model.onnx";
  base::Context ctx = base::Context::Background();
};

// The encoder of the model folder root/.zevarizov/models/name (a name its caller has
// checked); dim 0 or below means 512. Nothing runs until the first encoding.
Result<std::shared_ptr<CLIP>> OpenCLIP(const std::string& root, const std::string& name, int dim);

// image cover-cropped to size x size, as the "pixel_values" tensor of a CLIP graph.
Tensor CLIPTensor(const media::Image& image, int size);
// image stretched to size x size (below 1: 224) as a [1, 3, size, size] planar tensor
// of premultiplied colours, each channel normalised by mean and stdev.
Tensor imageTensor(const media::Image& image, int size, const std::array<float, 3>& mean,
                   const std::array<float, 3>& stdev);
// image scaled onto size x size, ignoring its aspect ratio.
media::Image stretch(const media::Image& image, int size);
// image scaled so that its shorter side is size, then the middle size x size of it; an
// image with an empty side is stretched.
media::Image coverCrop(const media::Image& image, int size);

}  // namespace zar::vision
