// The card font: fixed-width 7 x 13 pixel glyphs, advance 7, ascent 11, descent 2, for
// U+0020..U+007E (index code point - 0x20) and U+FFFD (index 95). Each glyph is 13 row
// bytes from 11 pixels above the baseline down; bit 0x80 >> x is column x. Constant data.
#pragma once

#include <cstdint>

namespace zar::thumbs {

extern const uint8_t kFont7x13[96][13];

}  // namespace zar::thumbs
