// Helpers of the conversion tests: fixtures made with ffmpeg, ps2pdf or by hand, and
// outputs checked again with ffmpeg, ffprobe and qpdf.
#pragma once

#include <string>

#include "../support/mediatools.h"

namespace zar::convert::testing {

using zar::testing::decodes;
using zar::testing::ffmpeg;
using zar::testing::output;
using zar::testing::sh;

// "WxH" of the first video stream as ffprobe reads file; "" when it reads none.
inline std::string sizeOf(const std::string& file) {
  std::string s = output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" +
                         file + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == 'x')) s.pop_back();
  return s;
}

}  // namespace zar::convert::testing
