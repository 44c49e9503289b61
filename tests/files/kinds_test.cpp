#include "files/index/kinds.h"

#include <gtest/gtest.h>

#include "files/index/shards.h"
#include "tempdir.h"

namespace zar::files {
namespace {

TEST(Kinds, NameTests) {
  using Test = bool (*)(std::string_view);
  struct Row {
    const char* name;
    Test test;
    bool want;
  };
  const Row rows[] = {
      {"PHOTO.JPG", IsStillImage, true},     {"PHOTO.JPG", IsBuiltinRaster, true},
      {"PHOTO.JPG", IsRenderable, true},     {"PHOTO.JPG", IsImage, true},
      {"PHOTO.JPG", IsBrowserRaster, true},  {"PHOTO.JPG", IsRasterOut, true},
      {"a.gif", IsBuiltinRaster, true},      {"a.gif", IsRenderable, false},
      {"a.heic", IsRenderable, true},        {"a.heic", IsEngineStill, true},
      {"a.heic", IsBrowserRaster, false},    {"a.heic", IsBuiltinRaster, false},
      {"a.svg", IsImage, true},              {"a.svg", IsStillImage, false},
      {"a.svg", IsRenderable, false},        {"a.svg", IsBrowserRaster, false},
      {"my.folder/readme", IsImage, false},  {"my.jpg\\readme", IsStillImage, false},
      {"v.M4V", IsVideo, true},              {"v.m4v", IsMedia, false},
      {"a.avi", IsMedia, false},             {"a.png", IsMedia, false},
      {"a.woff2", IsMedia, true},            {"a.sid", IsMedia, true},
      {"a.wav", IsAudioOut, true},           {"a.mp3", IsAudioOut, false},
      {"a.oga", IsAudio, true},              {"d.PDF", IsPDF, true},
      {"l.playlist", IsPlaylist, true},      {"g.swf", IsExecutablePreview, true},
      {"jpg", IsStillImage, false},          {".jpg", IsStillImage, true},
  };
  for (const Row& r : rows) EXPECT_EQ(r.test(r.name), r.want) << r.name;
}

TEST(Kinds, DetectRaster) {
  EXPECT_EQ(DetectRaster("\xFF\xD8\xFF").mime, "image/jpeg");
  EXPECT_FALSE(DetectRaster("\xFF\xD8").ok);
  EXPECT_EQ(DetectRaster("\x89PNG\r\n\x1A\n").mime, "image/png");
  EXPECT_EQ(DetectRaster("RIFF1234WEBP").mime, "image/webp");
  EXPECT_FALSE(DetectRaster("RIFF1234WAVE").ok);
  EXPECT_EQ(DetectRaster("GIF89a").mime, "");
}

TEST(Kinds, AcceptUploads) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0" "data";
  const std::string wav = std::string("RIFF\0\0\0\0WAVEfmt ", 16);
  EXPECT_TRUE(AcceptRaster("a.JPEG", jpeg).has_value());
  EXPECT_TRUE(AcceptRaster("a.png", jpeg).error().Is(ErrNotRaster));
  EXPECT_TRUE(AcceptRaster("a.gif", jpeg).error().Is(ErrNotStillImage));
  EXPECT_EQ(AcceptRaster("a.png", "").error().Message(), "not a JPEG, PNG or WebP");
  EXPECT_TRUE(AcceptRaster("a.jpg", jpeg + std::string(kMaxWholeUpload, 'x')).error().Is(ErrTooLargeWhole));

  EXPECT_TRUE(AcceptAudio("rec.WAV", wav).has_value());
  EXPECT_TRUE(AcceptAudio("rec.mp3", wav).error().Is(ErrNotWavPath));
  EXPECT_TRUE(AcceptAudio("rec.wav", "").error().Is(ErrNotWav));
  EXPECT_TRUE(AcceptAudio("rec.wav", wav.substr(0, 11)).error().Is(ErrNotWav));
  EXPECT_TRUE(AcceptAudio("rec.wav", std::string("RIFF\0\0\0\0AVI ", 12)).error().Is(ErrNotWav));
  std::string big = wav + std::string(kMaxWholeUpload + 1 - wav.size(), '\0');
  EXPECT_EQ(AcceptAudio("rec.wav", big).error().Message(), "file is too large to send whole");
}

TEST(Shards, VolumeShardPath) {
  EXPECT_EQ(VolumeShardPath("/p", "media").value(), "/p/.zevarizov/volumes/media/index.sqlite");
  EXPECT_EQ(VolumeShardPath("/p", " media ").value(), "/p/.zevarizov/volumes/media/index.sqlite");
  EXPECT_TRUE(VolumeShardPath("/p", "a").has_value());
  EXPECT_TRUE(VolumeShardPath("/p", std::string(32, 'k')).has_value());
  for (std::string bad : {std::string(""), std::string("Media"), std::string("-media"), std::string("med_ia"),
                          std::string(33, 'k'), std::string("../x")}) {
    auto r = VolumeShardPath("/p", " " + bad + " ");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "files: invalid volume shard key \"" + bad + "\"");
  }
}

TEST(Shards, IsCompileTemp) {
  EXPECT_TRUE(IsCompileTemp("site/.public.zar-stage-123/index.html"));
  EXPECT_TRUE(IsCompileTemp("a\\.out.zar-backup-9\\x"));
  EXPECT_FALSE(IsCompileTemp("site/public/index.html"));
  EXPECT_FALSE(IsCompileTemp("site/x.zar-stage-1/a"));
}

class CompileOut : public testing::TempDirTest {};

TEST_F(CompileOut, UnderCompileOut) {
  Write("public/.zar-compile.json", "{}");
  Mkdir("public/css");
  Mkdir("plain/deep");
  EXPECT_TRUE(UnderCompileOut(dir_, "public/css/a.css"));
  EXPECT_TRUE(UnderCompileOut(dir_, "public"));
  EXPECT_FALSE(UnderCompileOut(dir_, ""));
  EXPECT_FALSE(UnderCompileOut(dir_, "../x"));
  EXPECT_FALSE(UnderCompileOut(dir_, "plain/deep/x"));
  EXPECT_FALSE(UnderCompileOut(dir_, "publicity/x"));
  Write(".zar-compile.json", "{}");
  EXPECT_TRUE(UnderCompileOut(dir_, "plain/deep/x"));
}

}  // namespace
}  // namespace zar::files
