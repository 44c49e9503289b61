// The entry of the loadable media module: the one exported symbol (the build hides
// every other one, so MuPDF's and libjpeg's names never meet the executable's).
#include "media/native/module.h"

namespace {

const zar_media_native kTable = {
    ZAR_MEDIA_NATIVE_ABI,
    zar::media::native::pdfText,
    zar::media::native::decodeJPEG,
};

}  // namespace

extern "C" const zar_media_native* zar_media_native_v1(void) { return &kTable; }
