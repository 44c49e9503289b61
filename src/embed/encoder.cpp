#include "embed/encoder.h"

#include "embed/encode.h"

namespace zar::embed {

int Static::Dim() const { return Model ? Model->Dim : 0; }

std::string Static::Name() const { return Model ? Model->Name : std::string(); }

Result<std::vector<float>> Static::EncodeText(std::string_view text) const {
  if (!Model) return Fail("embed: nil model");
  return Encode(Model.get(), text);
}

}  // namespace zar::embed
