// Conversion and the raster and audio routes through a served project: conversions
// written beside their source, the formats a file converts to, the raster editor's
// loads and writes with their limits, and recordings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::string_literals;

// A 3 x 2 PNG and a 3 x 2 uncompressed TIFF.
const std::string kPNG =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06\x00\x00"
    "\x00\x9d\x74\x66\x1a\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x86\x19\x90\x39\x00\x9b\x7e"
    "\x0b\xf5\x72\xb0\xb9\x3c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"s;
const std::string kTIFF =
    "\x49\x49\x2a\x00\x08\x00\x00\x00\x09\x00\x00\x01\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00\x01\x01\x03\x00\x01\x00"
    "\x00\x00\x02\x00\x00\x00\x02\x01\x03\x00\x03\x00\x00\x00\x7a\x00\x00\x00\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00"
    "\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00\x11\x01\x04\x00\x01\x00\x00\x00\x80\x00\x00\x00\x15\x01"
    "\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00\x16\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00\x17\x01\x04\x00\x01\x00"
    "\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x08\x00\x08\x00\x08\x00\x80\x40\x20\x80\x40\x20\x80\x40\x20\x80\x40\x20"
    "\x80\x40\x20\x80\x40\x20"s;
const std::string kWAV = "RIFF\x24\0\0\0WAVEfmt "s + std::string(16, '\0') + "data\0\0\0\0"s;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class ConvertAPI : public ServedProject {
 protected:
  void Write(const std::string& rel, const std::string& data) { zar::testing::WriteFile(dir_ / rel, data); }
  Reply Put(const std::string& target, const std::string& body, const Headers& h = {}) {
    return Http(port_, "PUT", target, h, body);
  }
};

TEST_F(ConvertAPI, ConversionsAndTheirRefusals) {
  SetConfigValue("features", "convert", "true");
  Write("a.png", kPNG);
  Write("notes.xyz", "plain");
  std::string ps = "%!PS\n";
  for (int i = 0; i < 12; i++) ps += "showpage\n";
  Write("doc.ps", ps);
  ASSERT_EQ(std::system(("ps2pdf " + (dir_ / "doc.ps") + " " + (dir_ / "doc.pdf") +
                         " >/dev/null 2>&1").c_str()), 0);
  Serve();

  Reply made = Post("/api/v1/convert", R"({"src":"a.png","dest":"a.jpg"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_NE(made.body.find(R"("src":"a.png","path":"@home/a.jpg","format":"jpeg","type":"image/jpeg")"),
            std::string::npos)
      << made.body;
  EXPECT_NE(made.body.find(R"("width":3,"height":2,"lossy":true)"), std::string::npos) << made.body;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.jpg"));
  EXPECT_EQ(Get("/api/v1/files/a.jpg").status, 200);

  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"src":"a.png","dest":"a.jpg"})", 409, "destination already exists: a.jpg\n"},
      {R"({"src":"a.png","dest":"a.png"})", 409, "destination already exists: a.png\n"},
      {R"({"src":"notes.xyz","dest":"notes.png"})", 400, "convert: unknown format: .xyz\n"},
      {R"({"src":"a.png","dest":"x/a.qqq"})", 400, "convert: unknown format: x/a.qqq\n"},
      {R"({"src":"a.png","dest":"a.mp3"})", 400, "convert: no route between these formats\n"},
      {R"({"src":"gone.png","dest":"g.jpg"})", 404, "file not found\n"},
      {R"({"src":"a.png"})", 400, "src and dest required\n"},
      {"", 400, "invalid json\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/api/v1/convert", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  Reply targets = Get("/api/v1/convert-targets/doc.pdf");
  ASSERT_EQ(targets.status, 200) << targets.body;
  const size_t entries = Count(targets.body, "\"format\":");
  EXPECT_GT(entries, 0u) << targets.body;
  EXPECT_EQ(Count(targets.body, "\"pages\":12"), entries) << targets.body;
  Reply unknown = Get("/api/v1/convert-targets/gone.pdf");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(ConvertAPI, ConversionRoutesFollowTheFeatureSwitch) {
  SetConfigValue("features", "convert", "false");
  Write("a.png", kPNG);
  Serve();
  EXPECT_EQ(Post("/api/v1/convert", R"({"src":"a.png","dest":"a.jpg"})").status, 404);
  EXPECT_EQ(Get("/api/v1/convert-targets/a.png").status, 404);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.jpg"));
}

TEST_F(ConvertAPI, RasterLoadsAndWrites) {
  Write("s.tiff", kTIFF);
  Write("a.png", kPNG);
  // Claims 20000 x 20000 pixels, over the 125,829,120 a header may describe.
  Write("huge.png", kPNG.substr(0, 16) + "\x00\x00\x4e\x20\x00\x00\x4e\x20"s + kPNG.substr(24));
  Serve();
  // Made after the scan, which would read it: a sparse file one byte over 512 MiB.
  Write("over.png", kPNG);
  ASSERT_EQ(::truncate((dir_ / "over.png").c_str(), 536870913), 0);

  Reply tiff = Get("/api/v1/raster/s.tiff");
  ASSERT_EQ(tiff.status, 200) << tiff.body;
  EXPECT_EQ(tiff.Header("content-type"), "image/png");
  EXPECT_EQ(tiff.body.substr(0, 8), kPNG.substr(0, 8));
  EXPECT_EQ(tiff.Header("x-zar-size"), std::to_string(kTIFF.size()));
  EXPECT_EQ(tiff.Header("x-zar-width"), "3");
  EXPECT_EQ(tiff.Header("x-zar-height"), "2");
  EXPECT_EQ(tiff.Header("x-zar-version"), tiff.Header("etag"));
  EXPECT_EQ(tiff.Header("cache-control"), "private, no-cache");
  EXPECT_EQ(Get("/api/v1/raster/s.tiff", {{"If-None-Match", tiff.Header("etag")}}).status, 304);
  Reply back = Put("/api/v1/raster/s.tiff", tiff.body);
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(back.body, "not a still image\n");

  Reply png = Get("/api/v1/raster/a.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.body, kPNG);

  // The header's size is refused; the size the scan recorded stands in for it.
  Reply huge = Get("/api/v1/raster/huge.png");
  ASSERT_EQ(huge.status, 200) << huge.body;
  EXPECT_EQ(huge.Header("x-zar-width"), "20000");
  EXPECT_EQ(huge.body, zar::testing::ReadFile(dir_ / "huge.png"));

  Reply made = Post("/api/v1/raster/a/b/n.png", kPNG);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(made.body.find("\"path\":\"@home/a/b/n.png\""), std::string::npos) << made.body;
  // The version is the ETag, its quotes escaped in JSON.
  const std::string etag = made.Header("etag");
  ASSERT_GE(etag.size(), 2u);
  EXPECT_NE(made.body.find(R"("version":"\")" + etag.substr(1, etag.size() - 2) + R"(\"")"), std::string::npos)
      << made.body;
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "a/b/n.png"), kPNG);
  EXPECT_EQ(Get("/api/v1/files/a/b/n.png").status, 200);

  Reply saved = Put("/api/v1/raster/a/b/n.png", kPNG, {{"If-Match", made.Header("etag")}});
  EXPECT_EQ(saved.status, 200) << saved.body;

  struct Case {
    const char* method;
    const char* target;
    std::string body;
    Headers headers;
    int status;
    const char* answer;  // nullptr: only the start is checked
  };
  const Case cases[] = {
      {"GET", "/api/v1/raster/over.png", "", {}, 413, "file is too large to send whole\n"},
      {"GET", "/api/v1/raster/d.svg", "", {}, 400, "not a still image\n"},
      {"POST", "/api/v1/raster/a.png", kPNG, {}, 409, "destination already exists: a.png\n"},
      {"POST", "/api/v1/raster/bad*.png", kPNG, {}, 400, nullptr},
      {"PUT", "/api/v1/raster/a.jpg", kPNG, {}, 400, "not a JPEG, PNG or WebP\n"},
      {"PUT", "/api/v1/raster/a.png", kPNG, {{"If-Match", "\"1-1\""}}, 409, "file changed on disk since it was read\n"},
      {"PUT", "/api/v1/raster/gone.png", kPNG, {}, 404, "file not found\n"},
      {"PUT", "/api/v1/raster/a.png", kPNG, {{"If-Match", "\"junk\""}}, 400, "unusable If-Match\n"},
  };
  for (const Case& c : cases) {
    Reply r = Http(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    } else {
      EXPECT_TRUE(r.body.starts_with("unusable name")) << r.body;
    }
  }
}

TEST_F(ConvertAPI, AudioRecordingsAndTheBodyLimit) {
  Write("rec.wav", kWAV);
  Serve();
  Reply made = Post("/api/v1/audio/takes/one.wav", kWAV);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "takes/one.wav"));
  EXPECT_EQ(Put("/api/v1/audio/rec.wav", kWAV).status, 200);
  Reply mp3 = Put("/api/v1/audio/rec.mp3", kWAV);
  EXPECT_EQ(mp3.status, 400);
  EXPECT_EQ(mp3.body, "not a WAV path\n");
  Reply riff = Put("/api/v1/audio/rec.wav", "not riff");
  EXPECT_EQ(riff.status, 400);
  EXPECT_EQ(riff.body, "not a WAV\n");

  // One byte over 32 MiB is refused from the declared length, before the body is read.
  for (const char* method : {"PUT", "POST"}) {
    for (const char* target : {"/api/v1/raster/big.png", "/api/v1/audio/big.wav"}) {
      Reply r = Http(port_, method, target, {{"Content-Length", "33554433"}}, "");
      EXPECT_EQ(r.status, 413) << method << " " << target;
      EXPECT_EQ(r.body, "request body too large\n") << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace zar::e2e
