// The loadable media module's own halves, one per library, so the MuPDF and libjpeg
// headers each stay inside their own .cpp. Links nothing of ours (see media/native.h).
#pragma once

#include "media/native.h"

namespace zar::media::native {

int pdfText(const char* data, size_t size, int64_t limit, int max_pages, zar_media_text_sink sink, void* opaque);
int decodeJPEG(const uint8_t* data, size_t size, zar_media_pixels_sink sink, void* opaque);

}  // namespace zar::media::native
