// The inspectors of a scan chain that reach the media engines: "image" (still images,
// the engine-only ones through the engine), "video" and "extract" (PDF text). They
// implement the file index's inspector interface; whoever sets up a scan passes
// ScanInspectors() to files::BuildInspectorChain. Stateless: one instance serves all
// scan threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "files/index/inspector.h"
#include "files/scan/inspectors.h"

namespace zar::media {

// A limit of the PDF text handed to the index (512 KiB).
inline constexpr int64_t kExtractTextLimit = 524288;

// The media inspectors, for the extra inspectors of files::BuildInspectorChain.
files::InspectorChain ScanInspectors();

// "extract": the context's Text from a PDF, in the media pass.
class ExtractInspector final : public files::Inspector, public files::HeavyInspector {
 public:
  Status Inspect(files::FileContext& ctx, files::Record& rec) const override;
  std::string_view Name() const override { return "extract"; }
  bool Supports(files::FileContext& ctx) const override;
  bool Heavy(files::FileContext& ctx) const override;
};

// "image": Width, Height, Camera, GPS and Taken of still images; engine-only stills
// (.heic .heif .avif) are heavy and sized by the media engine. Never fails.
class ImageInspector final : public files::Inspector, public files::HeavyInspector {
 public:
  Status Inspect(files::FileContext& ctx, files::Record& rec) const override;
  std::string_view Name() const override { return "image"; }
  bool Supports(files::FileContext& ctx) const override;
  bool Heavy(files::FileContext& ctx) const override;
  std::function<void()> Warmup(files::FileContext& ctx) const override;
};

// "video": Duration, Width and Height from the media engine, always heavy. Never fails.
class VideoInspector final : public files::Inspector, public files::HeavyInspector {
 public:
  Status Inspect(files::FileContext& ctx, files::Record& rec) const override;
  std::string_view Name() const override { return "video"; }
  bool Supports(files::FileContext& ctx) const override;
  bool Heavy(files::FileContext&) const override { return true; }
  std::function<void()> Warmup(files::FileContext& ctx) const override;
};

// The index text of a file whose text is extracted (a PDF), at most kExtractTextLimit
// bytes of valid UTF-8 cut; ok false when there is none.
struct ExtractedText {
  std::string Text;
  bool OK = false;
};
// The extracted text of rel inside the volume at root.
ExtractedText ExtractIndexText(std::string_view root, std::string_view rel);

}  // namespace zar::media
