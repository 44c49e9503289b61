// The entry of the loadable media module: the one exported symbol (the build hides
// every other one, so the media libraries' names never meet the executable's).
#include "media/native/module.h"

namespace {

namespace n = zar::media::native;

const zar_media_native kTable = {
    ZAR_MEDIA_NATIVE_ABI, n::pdfNew,      n::pdfDrop,   n::pdfOpen,    n::pdfClose,
    n::pdfPageCount,      n::pdfPageSize, n::pdfPageRotation, n::pdfRender, n::pdfPageText,
    n::decodeJPEG,        n::decodeImage,  n::decodeStill, n::readHeader, n::encodeJPEG,
    n::encodeTIFF,        n::encodeGIF,       n::decodeJPEGReduced, n::decodePNGRows,
    n::decodePNGRead,
};

}  // namespace

extern "C" const zar_media_native* zar_media_native_v1(void) { return &kTable; }
