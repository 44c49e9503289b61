// project.media.page and project.media.video as a real guest calls them, over the
// project's media engines and files made here with ps2pdf and ffmpeg: counts, geometry,
// classification and text of pages, rasters and frames that reach the guest as blob
// payloads, the page blob store's handles and limit, which belong to the release that
// stored them, and the refusals, none of which stores a blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/scan/imageinfo.h"
#include "plugins/hostapi/page_blobs.h"
#include "../support/mediatools.h"
#include "media_host_fixture.h"

namespace zar::plugins::hostapi {
namespace media_test {
namespace {

using guestrun::Problem;
using guestrun::Text;
using mediahost::Call;
using mediahost::Num;

std::string page(std::string_view operation, std::string_view input) {
  return Call("project.media.page", operation, input);
}
std::string video(std::string_view operation, std::string_view input) {
  return Call("project.media.video", operation, input);
}
json::Value outputOf(const json::Value& answer) { return guestrun::Output(answer); }

// The width and height an encoded image's header states, {-1, -1} when unreadable.
std::pair<int64_t, int64_t> sizeOf(const std::string& bytes) {
  auto size = files::DecodeImageSize(bytes);
  if (!size) return {-1, -1};
  return {size->Width, size->Height};
}

class MediaPages : public mediahost::MediaHost {
 protected:
  // doc.pdf: two Letter pages of text; scan.pdf: one page holding only an image, as a
  // scanner makes them; a PNG, a text file and a 320 x 240 MP4 of 2 s.
  void fixtures() {
    std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Courier findfont 12 scalefont setfont\n"
                     "72 720 moveto (first page) show showpage\n72 720 moveto (second page) show showpage\n";
    write("src/doc.ps", ps);
    ASSERT_EQ(zar::testing::sh(root(), "ps2pdf src/doc.ps doc.pdf"), 0);
    std::string scan = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n100 400 translate 300 300 scale\n"
                       "8 8 8 [8 0 0 8 0 0] {<" + std::string(128, 'a') + ">} image showpage\n";
    write("src/scan.ps", scan);
    ASSERT_EQ(zar::testing::sh(root(), "ps2pdf src/scan.ps scan.pdf"), 0);
    ASSERT_TRUE(zar::testing::ffmpeg(root(), "-f lavfi -i color=c=blue:s=40x30 -frames:v 1 still.png"));
    write("notes.txt", "plain text");
    ASSERT_TRUE(zar::testing::ffmpeg(root(), "-f lavfi -i testsrc=duration=2:size=320x240:rate=5 -c:v mpeg4 clip.mp4"));
  }
  size_t liveBlobs() { return pageBlobsOf(*host_).live(); }
};

TEST_F(MediaPages, CountsGeometryClassesAndText) {
  fixtures();
  open();
  auto a = answers({
      page("page-count", R"({"path":"@home/still.png"})"),
      page("page-count", R"({"path":" @home/notes.txt "})"),
      page("page-count", R"({"path":"@home/doc.pdf"})"),
      page("page-info", R"({"path":"@home/doc.pdf","page_index":1.9})"),
      page("page-info", R"({"path":"@home/doc.pdf","page_index":2})"),
      page("classify-page", R"({"path":"@home/doc.pdf"})"),
      page("classify-page", R"({"path":"@home/scan.pdf"})"),
      page("extract-text-page", R"({"path":"@home/doc.pdf","page_index":1})"),
      page("extract-text-page", R"({"path":"@home/scan.pdf"})"),
      page("extract-text-page", R"({"path":"@home/notes.txt"})"),
      page("zoom", "{}"),
      page("zoom", R"({"path":"@home/doc.pdf"})"),
      page("classify-page", R"({"path":"@home/notes.txt"})"),
  });
  EXPECT_EQ(Num(outputOf(a[0]), "page_count"), 1) << Problem(a[0]);
  EXPECT_EQ(Problem(a[1]), "plugin.unsupported|Unsupported media|path is not a paged source");
  EXPECT_EQ(Num(outputOf(a[2]), "page_count"), 2) << Problem(a[2]);
  // Letter at 96 DPI; a fractional index is truncated toward zero.
  json::Value info = outputOf(a[3]);
  EXPECT_EQ(Num(info, "width_px"), 816) << Problem(a[3]);
  EXPECT_EQ(Num(info, "height_px"), 1056);
  EXPECT_EQ(Num(info, "rotation"), 0);
  EXPECT_EQ(Problem(a[4]), "plugin.unsupported|Unsupported media|page info unavailable");
  json::Value text_page = outputOf(a[5]);
  EXPECT_TRUE(text_page.Get("has_text_layer") && text_page.Get("has_text_layer")->AsBool()) << Problem(a[5]);
  EXPECT_FALSE(text_page.Get("looks_like_raster")->AsBool());
  json::Value scanned = outputOf(a[6]);
  EXPECT_FALSE(scanned.Get("has_text_layer") && scanned.Get("has_text_layer")->AsBool()) << Problem(a[6]);
  EXPECT_TRUE(scanned.Get("looks_like_raster") && scanned.Get("looks_like_raster")->AsBool());
  EXPECT_EQ(Text(outputOf(a[7]), "text"), "second page") << Problem(a[7]);
  EXPECT_TRUE(outputOf(a[7]).Get("present")->AsBool());
  for (size_t i : {8u, 9u}) {
    EXPECT_EQ(Text(outputOf(a[i]), "text"), "") << Problem(a[i]);
    ASSERT_NE(outputOf(a[i]).Get("present"), nullptr);
    EXPECT_FALSE(outputOf(a[i]).Get("present")->AsBool());
  }
  EXPECT_EQ(Problem(a[10]), "plugin.invalid_input|Invalid input|path is required");
  EXPECT_EQ(Problem(a[11]),
            "plugin.unsupported|Host operation not implemented|project.media.page.zoom is not supported");
  EXPECT_EQ(Problem(a[12]), "plugin.unsupported|Unsupported media|classify unavailable");
  EXPECT_EQ(liveBlobs(), 0u);
}

TEST_F(MediaPages, RastersReachTheGuestAndShareOneBoundedStore) {
  fixtures();
  open();
  std::string raster = page("raster-page", R"({"path":"@home/doc.pdf","dpi":0})");
  auto r = run({
      raster,
      page("raster-page", R"({"path":"@home/doc.pdf","dpi":301})"),
      page("raster-page", R"({"path":"@home/doc.pdf","page_index":1,"dpi":48})"),
      page("raster-page", R"({"path":"@home/still.png"})"),
      page("raster-page", R"({"path":"@home/still.png"})"),
      page("raster-page", R"({"path":"@home/doc.pdf","dpi":48})"),
      page("dispose-page", R"({"path":"","handle":" 2 "})"),
      page("dispose-page", R"({"handle":"2"})"),
      page("dispose-page", R"({"path":"@home/doc.pdf"})"),
      page("raster-page", R"({"path":"@home/still.png"})"),
      Call("project.media.video", "dispose-frame", R"({"handle":"3"})"),
  });
  json::Value first = outputOf(r.answers[0]);
  EXPECT_EQ(Text(first, "handle"), "1") << Problem(r.answers[0]);
  EXPECT_EQ(Num(first, "width_px"), 0);
  const json::Value* content = first.Get("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(Text(*content, "blob"), "page-raster");
  EXPECT_EQ(Text(*content, "mediaType"), "image/png");
  const json::Value& listed = (*r.answers[0].Get("blobs"))[0];
  EXPECT_EQ(Text(listed, "name"), "page-raster");
  EXPECT_EQ(Num(listed, "bytes"), Num(*content, "bytes"));
  // The guest read the whole PNG through the blob its answer named.
  EXPECT_EQ(r.blobBytes[0], Num(*content, "bytes"));
  EXPECT_EQ(r.heads[0], "89504e47");
  ASSERT_FALSE(r.kept.empty());
  EXPECT_EQ(sizeOf(r.kept.begin()->second), (std::pair<int64_t, int64_t>{816, 1056}));  // dpi 0 renders at 96

  EXPECT_EQ(Problem(r.answers[1]), "plugin.unsupported|Unsupported media|raster unavailable");
  EXPECT_EQ(r.blobBytes[1], -1);
  EXPECT_EQ(Text(outputOf(r.answers[2]), "handle"), "2");
  EXPECT_EQ(Text(outputOf(r.answers[3]), "handle"), "3");
  EXPECT_EQ(Text(outputOf(r.answers[4]), "handle"), "4");
  EXPECT_EQ(Problem(r.answers[5]), "plugin.limit_exceeded|Limit exceeded|max live page blobs reached");
  EXPECT_TRUE(outputOf(r.answers[6]).Get("disposed")->AsBool()) << Problem(r.answers[6]);
  EXPECT_EQ(Problem(r.answers[7]), "plugin.not_found|Not found|page blob handle not found");
  EXPECT_EQ(Problem(r.answers[8]), "plugin.invalid_input|Invalid input|handle is required");
  // Handles only grow: the next one after 4 is 5, never the freed 2.
  EXPECT_EQ(Text(outputOf(r.answers[9]), "handle"), "5") << Problem(r.answers[9]);
  // Frames and rasters share the store: a raster's handle is disposed of as a frame.
  EXPECT_TRUE(outputOf(r.answers[10]).Get("disposed")->AsBool()) << Problem(r.answers[10]);
  // 1, 4 and 5 were never disposed of: the invocation's end dropped them.
  EXPECT_EQ(liveBlobs(), 0u);
}

TEST_F(MediaPages, TheEndOfAnInvocationDropsTheBlobsItLeft) {
  fixtures();
  open();
  std::string still = page("raster-page", R"({"path":"@home/still.png"})");
  // Four rasters never disposed of, then a trap: the next invocation rasters again.
  Error trapped = trapping({still, still, still, still});
  EXPECT_NE(trapped.Message().find("trap"), std::string::npos) << trapped.Message();
  EXPECT_EQ(liveBlobs(), 0u);
  auto next = answers({still, still, still, still});
  for (size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(Text(outputOf(next[i]), "handle"), std::to_string(5 + i)) << Problem(next[i]);
  }
  EXPECT_EQ(liveBlobs(), 0u);
}

TEST_F(MediaPages, BlobsBelongToTheReleaseThatStoredThem) {
  fixtures();
  open();
  // Four blobs of the release, and one of the other plugin, held by invocations still
  // running.
  pageBlobStore& store = pageBlobsOf(*host_);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.put(mediahost::kPlugin, digest_, "png", "image/png"));
  ASSERT_EQ(store.put(mediahost::kOther, other_digest_, "png", "image/png").value(), "5");
  std::string still = page("raster-page", R"({"path":"@home/still.png"})");
  auto mine = answers({still});
  EXPECT_EQ(Problem(mine[0]), "plugin.limit_exceeded|Limit exceeded|max live page blobs reached");
  // Another plugin is neither blocked by those four nor able to dispose of them.
  auto theirs = answers({still, page("dispose-page", R"({"handle":"1"})"),
                         video("dispose-frame", R"({"handle":"2"})")},
                        mediahost::kOther);
  EXPECT_EQ(Text(outputOf(theirs[0]), "handle"), "6") << Problem(theirs[0]);
  EXPECT_EQ(Problem(theirs[1]), "plugin.not_found|Not found|page blob handle not found");
  EXPECT_EQ(Problem(theirs[2]), "plugin.not_found|Not found|video frame handle not found");
  EXPECT_EQ(liveBlobs(), 5u);
  // Stopping the plugin's runtime drops its blobs, and only its own.
  host_->stopRuntime(mediahost::kPlugin);
  EXPECT_EQ(liveBlobs(), 1u);
  auto after = answers({page("dispose-page", R"({"handle":"1"})"), still});
  EXPECT_EQ(Problem(after[0]), "plugin.not_found|Not found|page blob handle not found");
  EXPECT_EQ(Text(outputOf(after[1]), "handle"), "7") << Problem(after[1]);
}

TEST_F(MediaPages, VideoProbeAndFrames) {
  fixtures();
  open();
  auto r = run({
      video("probe", R"({"path":"@home/clip.mp4"})"),
      video("decode-frame", R"({"path":"@home/clip.mp4","timestamp_seconds":0,"max_edge":64})"),
      video("decode-frame", R"({"path":"@home/clip.mp4","frame_index":null})"),
      video("decode-frame", R"({"path":"@home/clip.mp4","timestamp_seconds":-1})"),
      video("decode-frame", R"({"path":"@home/clip.mp4","frame_index":3,"max_edge":100})"),
      video("probe", R"({"path":"@home/doc.pdf"})"),
      video("decode-frame", R"({"path":"@home/still.png","timestamp_seconds":0})"),
      video("dispose-frame", R"({"handle":"1"})"),
      video("dispose-frame", R"({"handle":"1"})"),
      video("seek", "{}"),
      video("seek", R"({"path":"@home/clip.mp4"})"),
  });
  json::Value probe = outputOf(r.answers[0]);
  EXPECT_EQ(Num(probe, "width_px"), 320) << Problem(r.answers[0]);
  EXPECT_EQ(Num(probe, "height_px"), 240);
  EXPECT_EQ(Text(probe, "extension"), ".mp4");
  EXPECT_EQ(Text(probe, "codec"), "mpeg4");
  EXPECT_GT(probe.Get("duration_seconds")->AsDouble(), 1.5);

  json::Value frame = outputOf(r.answers[1]);
  EXPECT_EQ(Text(frame, "handle"), "1") << Problem(r.answers[1]);
  EXPECT_EQ(Text(*frame.Get("content"), "blob"), "video-frame");
  EXPECT_EQ(Text(*frame.Get("content"), "mediaType"), "image/jpeg");
  EXPECT_EQ(r.heads[1].substr(0, 4), "ffd8");
  EXPECT_EQ(r.blobBytes[1], Num(*frame.Get("content"), "bytes"));
  EXPECT_EQ(Problem(r.answers[2]),
            "plugin.invalid_input|Invalid input|timestamp_seconds or frame_index is required");
  EXPECT_EQ(Problem(r.answers[3]),
            "plugin.invalid_input|Invalid input|timestamp_seconds or frame_index is required");
  EXPECT_EQ(Text(outputOf(r.answers[4]), "handle"), "2") << Problem(r.answers[4]);
  EXPECT_EQ(Problem(r.answers[5]), "plugin.unsupported|Host operation not implemented|path is not a supported video");
  EXPECT_EQ(Problem(r.answers[6]), "plugin.unsupported|Host operation not implemented|path is not a supported video");
  EXPECT_TRUE(outputOf(r.answers[7]).Get("disposed")->AsBool()) << Problem(r.answers[7]);
  EXPECT_EQ(Problem(r.answers[8]), "plugin.not_found|Not found|video frame handle not found");
  EXPECT_EQ(Problem(r.answers[9]), "plugin.invalid_input|Invalid input|path is required");
  EXPECT_EQ(Problem(r.answers[10]),
            "plugin.unsupported|Host operation not implemented|project.media.video.seek is not supported");

  // The frames the guest kept, as it received them: the longer side at most max_edge.
  ASSERT_EQ(r.kept.size(), 2u);
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (const auto& [h, bytes] : r.kept) sizes.push_back(sizeOf(bytes));
  EXPECT_EQ(std::max(sizes[0].first, sizes[0].second), 64);
  EXPECT_EQ(std::max(sizes[1].first, sizes[1].second), 100);
  EXPECT_LT(sizes[1].second, sizes[1].first);
  EXPECT_EQ(liveBlobs(), 0u);
}

TEST_F(MediaPages, WithoutTheMediaBackendNothingIsRead) {
  fixtures();
  open();
  host_->SetMediaPageBackend(nullptr);
  auto a = answers({page("page-count", R"({"path":"@home/doc.pdf"})"), page("dispose-page", R"({"handle":"1"})"),
                    video("probe", R"({"path":"@home/clip.mp4"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.precondition_failed|Media page backend not configured|host page ops unavailable");
  EXPECT_EQ(Problem(a[1]), "plugin.precondition_failed|Media page backend not configured|host page ops unavailable");
  EXPECT_EQ(Problem(a[2]), "plugin.precondition_failed|Media video backend not configured|host video ops unavailable");
}

}  // namespace
}  // namespace media_test
}  // namespace zar::plugins::hostapi
