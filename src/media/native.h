// Package-private: the native engine calls behind Engines, one per library, so the
// MuPDF and FFmpeg headers each stay inside their own .cpp. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/engines.h"

namespace zar::media::internal {

// Text of the PDF held in data (see Engines::PDFText), or nothing when the document
// or its page count cannot be read.
std::optional<std::string> pdfTextOf(std::string_view data, int64_t limit);

// Quiets the FFmpeg libraries and reports their version; called once per Engines.
Result<VideoRuntime> prepareVideo();

// Probes the file at abs, giving up at deadline.
Result<VideoInfo> probeVideo(const std::string& abs, std::chrono::steady_clock::time_point deadline);

}  // namespace zar::media::internal
