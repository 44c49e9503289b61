// libFuzzer target: canvas bytes through the reader, the display form, the index text
// and the file references; a canvas that reads must save and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/docs/canvas.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The file-value reader sees every input as a value of its own as well.
  zar::files::CanvasFileTarget(std::string_view(bytes).substr(0, 512));
  auto canvas = zar::files::ParseCanvas(bytes);
  if (!canvas) return 0;
  (void)zar::json::Encode(zar::files::View(*canvas));
  zar::files::canvasIndexText(*canvas);
  zar::files::canvasFileRefs(*canvas);
  if (canvas->Nodes) {
    for (const zar::files::CanvasNode& n : *canvas->Nodes) zar::files::CanvasFileTarget(n.File);
  }
  zar::fuzz::RoundTrip(*canvas, [](std::string_view text) { return zar::files::ParseCanvas(text); });
  return 0;
}
