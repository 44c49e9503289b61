// Helpers of the media engine tests: fixtures made with the ffmpeg tool, outputs
// decoded again with ffprobe and ffmpeg, and the driver's stand-in engine selected
// through ZAR_FFMPEG_MODULE for the cases real media cannot stage (a job that runs
// until it is stopped, a probe reply chosen by the test).
#pragma once

#include <stdlib.h>

#include <string>

#include "../support/mediatools.h"
#include "../support/tempdir.h"

namespace zar::media::testing {

using zar::testing::decodes;
using zar::testing::ffmpeg;
using zar::testing::output;
using zar::testing::sh;

// What ffprobe reads of a file: one "type,codec,width,height" line per stream.
inline std::string streamsOf(const std::string& file) {
  return output("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '" + file +
                "'");
}

// Sets ZAR_FFMPEG_MODULE while alive (engines built meanwhile use that module).
class ModuleEnv {
 public:
  explicit ModuleEnv(const std::string& path) { setenv("ZAR_FFMPEG_MODULE", path.c_str(), 1); }
  ~ModuleEnv() { unsetenv("ZAR_FFMPEG_MODULE"); }
  ModuleEnv(const ModuleEnv&) = delete;
  ModuleEnv& operator=(const ModuleEnv&) = delete;
};

// The stand-in engine: it answers a probe with the probed file's content, and a
// "process" job whose text contains "spin" (a source named spin.*) runs until stopped.
inline std::string fakeEngine() { return std::string(ZAR_CLIPVM_GUEST_DIR) + "/fake_v10.wasm"; }

// A probe reply of the stand-in engine: one input with the given duration and streams
// (a JSON list body).
inline std::string probeReply(double duration, const std::string& streams) {
  return "{\"inputs\":[{\"format\":\"mov\",\"duration_sec\":" + std::to_string(duration) +
         ",\"start_sec\":0,\"streams\":[" + streams + "],\"tags\":{},\"chapters\":[]}]}";
}
inline const char* kVideoStream = R"({"index":0,"type":"video","codec":"h264","width":320,"height":240})";
inline const char* kAudioStream = R"({"index":1,"type":"audio","codec":"aac","sample_rate":44100,"channels":1})";

}  // namespace zar::media::testing
