// The loadable media module's own halves, one per library, so the MuPDF and FFmpeg
// headers each stay inside their own .cpp. Links nothing of ours (see media/native.h).
#pragma once

#include "media/native.h"

namespace zar::media::native {

int pdfText(const char* data, size_t size, int64_t limit, int max_pages, zar_media_text_sink sink, void* opaque);
unsigned prepareVideo();
int probeVideo(const char* path, int64_t deadline_ns, zar_media_video_info* out);

}  // namespace zar::media::native
