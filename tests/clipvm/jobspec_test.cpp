#include <gtest/gtest.h>

#include "clipvm/backend.h"
#include "clipvm/clipvm.h"

namespace cv = zar::clipvm;

namespace {

TEST(ClipvmJobSpec, MediaJobsSerialiseByteForByte) {
  cv::Command poster;
  poster.Inputs.push_back(cv::Input{.Path = "clip.mp4", .Seek = cv::Seek{1.5, "fast"}});
  poster.Filter = "[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]";
  poster.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
  EXPECT_EQ(*cv::JobSpec(poster),
            R"({"op":"process","version":10,"inputs":[{"path":"clip.mp4","seek":{"start":1.5,"mode":"fast"}}],)"
            R"("filter":"[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]",)"
            R"("outputs":[{"path":"zar-frames/%02d.jpg","map":["[vout]"],"video_codec":"mjpeg"}]})");

  cv::Command talk;
  talk.Inputs.push_back(cv::Input{.Path = "talk.mov"});
  talk.Filter = "[0:v]scale=1280:-2[vout];[0:a]anull[aout]";
  talk.Outputs.push_back(cv::Output{.Path = "zar-frames/out.webm",
                                    .Map = {"[vout]", "[aout]"},
                                    .VideoCodec = "libvpx",
                                    .AudioCodec = "libopus",
                                    .VideoOptions = {{"deadline", "realtime"}, {"cpu-used", "8"}},
                                    .Format = "webm"});
  EXPECT_EQ(*cv::JobSpec(talk),
            R"({"op":"process","version":10,"inputs":[{"path":"talk.mov"}],)"
            R"("filter":"[0:v]scale=1280:-2[vout];[0:a]anull[aout]","outputs":[{"path":"zar-frames/out.webm",)"
            R"("map":["[vout]","[aout]"],"video_codec":"libvpx","audio_codec":"libopus",)"
            R"("video_options":{"cpu-used":"8","deadline":"realtime"},"format":"webm"}]})");

  cv::Command still;
  still.Inputs.push_back(cv::Input{
      .Path = "pixels",
      .Format = "rawvideo",
      .Options = {{"pixel_format", "rgba"}, {"framerate", "1"}, {"video_size", "640x480"}}});
  still.Filter = "[0:v]format=yuva420p[vout]";
  still.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.webp", .Map = {"[vout]"}, .VideoCodec = "libwebp"});
  EXPECT_EQ(*cv::JobSpec(still),
            R"({"op":"process","version":10,"inputs":[{"path":"pixels","format":"rawvideo",)"
            R"("options":{"framerate":"1","pixel_format":"rgba","video_size":"640x480"}}],)"
            R"("filter":"[0:v]format=yuva420p[vout]","outputs":[{"path":"zar-frames/%02d.webp","map":["[vout]"],)"
            R"("video_codec":"libwebp"}]})");

  // A select expression keeps its escaped comma as one JSON backslash pair.
  cv::Command index;
  index.Inputs.push_back(cv::Input{.Path = "clip.mp4", .Seek = cv::Seek{0, "fast"}});
  index.Filter = "[0:v]select='eq(n\\,0)',trim=end_frame=1,scale=1280:-2[vout]";
  EXPECT_EQ(*cv::JobSpec(index),
            R"({"op":"process","version":10,"inputs":[{"path":"clip.mp4","seek":{"start":0,"mode":"fast"}}],)"
            R"("filter":"[0:v]select='eq(n\\,0)',trim=end_frame=1,scale=1280:-2[vout]"})");

  EXPECT_EQ(*cv::versionQuery(), R"({"op":"version","version":0,"inputs":null})");
}

TEST(ClipvmJobSpec, EveryOutputKeyInVocabularyOrder) {
  cv::Command c;
  c.Inputs.push_back(cv::Input{.Concat = {"a.ts", "b.ts"}});
  cv::Output o{.Path = "o.mkv",
               .Map = {"0:v"},
               .VideoCodec = "copy",
               .AudioCodec = "aac",
               .Options = {{"o", "1"}},
               .VideoOptions = {{"v", "1"}},
               .AudioOptions = {{"a", "1"}},
               .SubtitleOptions = {{"s", "1"}},
               .SubtitleCodec = "copy",
               .BitstreamFilters = {{"v", "h264_mp4toannexb"}},
               .Duration = 5,
               .CopyTS = true,
               .Format = "matroska",
               .FormatOptions = {{"f", "1"}},
               .Metadata = {{"title", "<t>"}},
               .Chapters = "copy",
               .StreamMetadata = {{"a:0", cv::StreamMeta{.Language = "eng", .Disposition = {"default"}}}}};
  c.Outputs.push_back(o);
  EXPECT_EQ(*cv::JobSpec(c),
            R"({"op":"process","version":10,"inputs":[{"concat":["a.ts","b.ts"]}],"outputs":[{"path":"o.mkv",)"
            R"("map":["0:v"],"video_codec":"copy","audio_codec":"aac","subtitle_codec":"copy","options":{"o":"1"},)"
            R"("video_options":{"v":"1"},"audio_options":{"a":"1"},"subtitle_options":{"s":"1"},)"
            R"("bitstream_filters":{"v":"h264_mp4toannexb"},"duration":5,"copy_ts":true,"format":"matroska",)"
            R"("format_options":{"f":"1"},"metadata":{"title":"\u003ct\u003e"},"chapters":"copy",)"
            R"("stream_metadata":{"a:0":{"language":"eng","disposition":["default"]}}}]})");
}

TEST(ClipvmJobSpec, Validation) {
  struct Case {
    const char* name;
    double duration;
    double end;
    std::vector<std::string> map;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"duration without end", 5, 0, {}, ""},
      {"both", 5, 10, {}, "clipvm: output \"o\": Duration and End are mutually exclusive"},
      {"negative duration", -1, 0, {}, "clipvm: output \"o\": Duration and End must be non-negative"},
      {"negative end", 0, -1, {}, "clipvm: output \"o\": Duration and End must be non-negative"},
      {"pad", 0, 0, {"[vout]"}, ""},
      {"copy from accurate", 0, 0, {"0:a"},
       "clipvm: output \"o\" maps copied stream \"0:a\" from an accurate-seek input (copy cuts on keyframes; use "
       "SeekFast)"},
      {"copy from fast", 0, 0, {"1:a"}, ""},
      {"copy without seek", 0, 0, {"2:v"}, ""},
      {"out of range input", 0, 0, {"7:a"}, ""},
      {"no colon", 0, 0, {"0"}, ""},
      {"not a number", 0, 0, {"x:a"}, ""},
  };
  for (const Case& c : cases) {
    cv::Command cmd;
    cmd.Inputs = {cv::Input{.Path = "a", .Seek = cv::Seek{2, "accurate"}}, cv::Input{.Path = "b", .Seek = cv::Seek{2, "fast"}},
                  cv::Input{.Path = "c"}};
    cmd.Outputs.push_back(cv::Output{.Path = "o", .Map = c.map, .Duration = c.duration, .End = c.end});
    auto spec = cv::JobSpec(cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(spec.has_value()) << c.name << ": " << spec.error().Message();
    } else {
      ASSERT_FALSE(spec.has_value()) << c.name;
      EXPECT_EQ(spec.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ClipvmConfig, DefaultsAndOptions) {
  auto def = cv::resolveConfig({cv::WithNativeEngine()});
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->memoryLimitBytes, 536870912);
  EXPECT_EQ(def->timeout, std::chrono::seconds(3600));
  auto set = cv::resolveConfig({cv::WithModuleBytes({1}), cv::WithMemoryLimit(0), cv::WithTimeout(std::chrono::seconds(0)),
                                cv::WithCompilationCache("/c")});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->memoryLimitBytes, 0);
  EXPECT_EQ(set->timeout.count(), 0);
  EXPECT_EQ(set->cache, "/c");
}

}  // namespace
