// The format tables, the hop table and the lookups over it.
#include "convert/formats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "../support/env.h"
#include "../support/tempdir.h"

namespace zar::convert {
namespace {

// Sets an environment variable while alive; restores its absence afterwards.
using zar::testing::ScopedEnv;

std::string rows(const std::vector<Hop>& hops) {
  std::map<std::string, std::string> by;
  std::vector<std::string> order;
  for (const Hop& h : hops) {
    if (!by.count(h.From.str())) order.push_back(h.From.str());
    std::string& r = by[h.From.str()];
    r += (r.empty() ? "" : ",") + h.To.str();
  }
  std::string out;
  for (const std::string& f : order) out += f + ":" + by[f] + "\n";
  return out;
}

TEST(Formats, StaticTableRowsInOrder) {
  unsetenv("ZAR_GS_MODULE");
  const std::vector<Hop>& t = staticHops();
  ASSERT_EQ(t.size(), 132u);
  EXPECT_EQ(rows(t),
            "aac:m4a,mp3,oga,opus,vorbis,wav\n"
            "avif:bmp,gif,jpeg,png,tiff,webp\n"
            "bmp:bmp,gif,jpeg,pdf,png,tiff,webp\n"
            "flac:aac,m4a,mp3,oga,opus,vorbis,wav\n"
            "gif:bmp,gif,jpeg,pdf,png,tiff,webp\n"
            "heic:bmp,gif,jpeg,png,tiff,webp\n"
            "heif:bmp,gif,jpeg,png,tiff,webp\n"
            "jpeg:bmp,gif,jpeg,pdf,png,tiff,webp\n"
            "m4a:aac,mp3,oga,opus,vorbis,wav\n"
            "mkv:jpeg,mov,mp4,png,webm\n"
            "mov:jpeg,mkv,mp4,png,webm\n"
            "mp3:aac,m4a,oga,opus,vorbis,wav\n"
            "mp4:jpeg,mkv,mov,png,webm\n"
            "oga:aac,m4a,mp3,opus,vorbis,wav\n"
            "opus:aac,m4a,mp3,oga,vorbis,wav\n"
            "pdf:jpeg,png\n"
            "png:bmp,gif,jpeg,pdf,png,tiff,webp\n"
            "svg:bmp,gif,jpeg,png,tiff,webp\n"
            "tiff:bmp,gif,jpeg,pdf,png,tiff,webp\n"
            "vorbis:aac,m4a,mp3,oga,opus,wav\n"
            "wav:aac,m4a,mp3,oga,opus,vorbis\n"
            "webp:bmp,gif,jpeg,pdf,png,tiff,webp\n");
  EXPECT_EQ(liveHops()->size(), 132u);
}

TEST(Formats, TellingRows) {
  auto hop = [](const char* from, const char* to) {
    for (const Hop& h : staticHops()) {
      if (h.From == from && h.To == to) return h;
    }
    ADD_FAILURE() << from << " to " << to;
    return Hop{};
  };
  struct Case {
    const char *from, *to;
    bool lossy;
    const char* note;
    const char* encode;
  } cases[] = {
      {"png", "png", false, "re-encoded; a bound resizes", "builtin"},
      {"jpeg", "jpeg", true, "re-encoded; a bound resizes; quality is lost again", "builtin"},
      {"tiff", "png", true, "first page only", "builtin"},
      {"png", "tiff", false, "", "builtin"},
      {"svg", "png", false, "a raster of the vectors; text, filters and foreignObject are refused", "builtin"},
      {"svg", "jpeg", true,
       "a raster of the vectors; text, filters and foreignObject are refused; recompressed, and transparency is laid "
       "on white",
       "builtin"},
      {"webp", "webp", true, "re-encoded; a bound resizes; quality is lost again", "ffmpeg"},
      {"gif", "gif", true, "re-encoded; a bound resizes; quality is lost again", "builtin"},
      {"heic", "gif", true, "read as one frame through the media engine; quantised to 256 colours", "builtin"},
      {"pdf", "png", true, "one page, drawn at the asked DPI; the page itself is gone", "builtin"},
      {"bmp", "pdf", true, "one page wrapping a JPEG at 96 DPI; transparency is laid on white", "builtin"},
      {"mov", "png", true, "one scored frame; the rest of the clip is gone", "builtin"},
      {"flac", "wav", false, "FLAC comes in only as .flac; this build has no native flac muxer", "ffmpeg"},
      {"flac", "mp3", true, "FLAC comes in only as .flac; this build has no native flac muxer; recompressed", "ffmpeg"},
      {"wav", "oga", false, "FLAC in Ogg; the name is .oga because this build has no native flac muxer", "ffmpeg"},
      {"oga", "wav", false, "decoded to PCM", "ffmpeg"},
      {"mp3", "opus", true, "recompressed as Opus in Ogg; the name is .opus", "ffmpeg"},
      {"mp4", "mkv", false, "stream copy into Matroska; a codec the container refuses is refused", "ffmpeg"},
      {"mkv", "mov", false, "stream copy into QuickTime; a codec the container refuses is refused", "ffmpeg"},
  };
  for (const Case& c : cases) {
    Hop h = hop(c.from, c.to);
    EXPECT_EQ(h.Lossy, c.lossy) << c.from << " " << c.to;
    EXPECT_EQ(h.Note, c.note) << c.from << " " << c.to;
    EXPECT_EQ(h.Encode, c.encode) << c.from << " " << c.to;
  }
  Hop remux = hop("mp4", "mkv");
  EXPECT_EQ(remux.Output, (Output{"matroska", true}));
  EXPECT_FALSE(remux.Audio());
  EXPECT_FALSE(remux.Transcode());
  Hop webm = hop("mkv", "webm");
  EXPECT_TRUE(webm.Transcode());
  EXPECT_FALSE(webm.Audio());
  Hop audio = hop("wav", "oga");
  EXPECT_TRUE(audio.Audio());
  EXPECT_EQ(audio.Output, (Output{"ogg", false}));
  EXPECT_EQ(audio.AudioCodec(), "flac");
  EXPECT_EQ(hop("flac", "m4a").Output.Format, "mp4");
  EXPECT_EQ(hop("flac", "aac").Output.Format, "adts");
  EXPECT_TRUE(hop("mov", "jpeg").VideoFrame());
  EXPECT_FALSE(hop("heic", "jpeg").VideoFrame());
}

TEST(Formats, HopJSONKeepsFieldOrderAndOutput) {
  Hop copy{"mp4", "mkv", "ffmpeg", "ffmpeg", false, "n", {"matroska", true}};
  auto j = json::Encode(copy);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j,
            R"({"from":"mp4","to":"mkv","decode":"ffmpeg","encode":"ffmpeg","lossy":false,"note":"n",)"
            R"("output":{"format":"matroska","copy":true}})");
  Hop plain{"png", "tiff", "builtin", "builtin", false, "", {}};
  j = json::Encode(plain);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"from":"png","to":"tiff","decode":"builtin","encode":"builtin","lossy":false,"output":{}})");
  Hop back;
  ASSERT_TRUE(json::Decode(R"({"from":"mp4","to":"mkv","decode":"ffmpeg","encode":"ffmpeg","lossy":false,"note":"n","output":{"format":"matroska","copy":true}})", back));
  EXPECT_EQ(back, copy);
}

TEST(Formats, FormatForAndTables) {
  struct Case {
    const char* path;
    const char* format;  // "" when none
  } cases[] = {
      {"photo.JPG", "jpeg"}, {"photo.jpeg", "jpeg"}, {"a/b/photo.jpg", "jpeg"}, {"clip.m4v", "mp4"},
      {"scan.tif", "tiff"},  {"song.ogg", "vorbis"}, {"x.OGA", "oga"},          {"dir.d/file", ""},
      {"dir.d\\file", ""},   {"name.", ""},          {"noext", ""},             {".png", "png"},
      {"a.tar.gz", ""},      {"p.Ps", "ps"},
  };
  for (const Case& c : cases) {
    auto [f, ok] = FormatFor(c.path);
    EXPECT_EQ(ok, *c.format != '\0') << c.path;
    EXPECT_EQ(f.str(), c.format) << c.path;
  }
  EXPECT_EQ(extOf("name."), ".");
  EXPECT_EQ(Format("vorbis").Ext(), ".ogg");
  EXPECT_EQ(Format("oga").MIME(), "audio/ogg");
  EXPECT_EQ(Format("jpeg").Ext(), ".jpg");
  EXPECT_EQ(Format("eps").MIME(), "application/postscript");
  EXPECT_TRUE(Format("webm").Known());
  EXPECT_FALSE(Format("jpg").Known());
  EXPECT_EQ(Format("jpg").Ext(), "");
}

TEST(Formats, RouteAnswersAndRefusals) {
  unsetenv("ZAR_GS_MODULE");
  zar::Result<Hop> h = Route("a/pic.PNG", "png");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->Lossy);
  EXPECT_EQ(h->Note, "re-encoded; a bound resizes");
  struct Case {
    const char* source;
    const char* target;
    const Sentinel* sentinel;
    const char* message;
  } cases[] = {
      {"clip.mp4", "mp4", &ErrSameFormat, "convert: source and destination are the same format: mp4"},
      {"clip.webm", "mp4", &ErrNoRoute, "convert: no route between these formats: webm to mp4"},
      {"pic.svg", "pdf", &ErrNoRoute, "convert: no route between these formats: svg to pdf"},
      {"x.xyz", "png", &ErrUnknownFormat, "convert: unknown format: .xyz"},
      {"x.XyZ", "png", &ErrUnknownFormat, "convert: unknown format: .XyZ"},
      {"noext", "png", &ErrUnknownFormat, "convert: unknown format: "},
      {"pic.png", "jpg", &ErrUnknownFormat, "convert: unknown format: jpg"},
      {"doc.eps", "pdf", &ErrNoRoute, "convert: no route between these formats: eps to pdf"},
      {"song.flac", "flac", &ErrSameFormat, "convert: source and destination are the same format: flac"},
  };
  for (const Case& c : cases) {
    zar::Result<Hop> r = Route(c.source, c.target);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.source;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Formats, TargetsAndTheGhostscriptHops) {
  unsetenv("ZAR_GS_MODULE");
  auto tos = [](const std::vector<Hop>& hops) {
    std::string s;
    for (const Hop& h : hops) s += h.To.str() + " ";
    return s;
  };
  EXPECT_EQ(tos(Targets("pdf")), "jpeg png ");
  EXPECT_EQ(tos(Targets("mp4")), "jpeg mkv mov png webm ");
  EXPECT_EQ(tos(TargetsFor("x/Clip.MOV")), "jpeg mkv mp4 png webm ");
  EXPECT_TRUE(Targets("webm").empty());
  EXPECT_TRUE(Targets("ps").empty());
  EXPECT_TRUE(Targets("nope").empty());
  EXPECT_TRUE(TargetsFor("doc.ps").empty());
  EXPECT_TRUE(TargetsFor("noext").empty());

  zar::testing::TempDir temp("zar-formats-");
  temp.Write("gs.wasm", "x");
  {
    ScopedEnv v("ZAR_GS_MODULE", temp.Path("gs.wasm"));
    std::shared_ptr<const std::vector<Hop>> live = liveHops();
    ASSERT_EQ(live->size(), 134u);
    std::string order;
    for (size_t i = 0; i < live->size(); ++i) {
      const Hop& h = (*live)[i];
      if (i > 0) {
        const Hop& p = (*live)[i - 1];
        EXPECT_TRUE(p.From.str() < h.From.str() || (p.From == h.From && p.To.str() < h.To.str())) << i;
      }
      if (order.empty() || order.substr(order.rfind(' ') + 1) != h.From.str()) order += " " + h.From.str();
    }
    EXPECT_NE(order.find(" bmp eps flac "), std::string::npos) << order;
    EXPECT_NE(order.find(" png ps svg "), std::string::npos) << order;
    zar::Result<Hop> eps = Route("doc.EPS", "pdf");
    ASSERT_TRUE(eps.has_value());
    EXPECT_EQ(eps->Decode, "ghostscript");
    EXPECT_EQ(eps->Note, "interpreted to PDF by the operator Ghostscript module");
    EXPECT_EQ(tos(TargetsFor("doc.ps")), "pdf ");
    // The file itself is looked at on every call, not only the variable.
    ASSERT_TRUE(base::RemoveAll(temp.Path("gs.wasm")).has_value());
    EXPECT_EQ(liveHops()->size(), 132u);
  }
  EXPECT_EQ(liveHops()->size(), 132u);
  EXPECT_EQ(staticHops().size(), 132u);
}

}  // namespace
}  // namespace zar::convert
