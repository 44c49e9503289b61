// One-page PDFs around a JPEG, and the frame-header size reader.
#include "convert/jpeg_pdf.h"

#include <gtest/gtest.h>

#include <regex>

#include "../support/tempdir.h"
#include "convert/formats.h"
#include "convtest.h"

namespace zar::convert {
namespace {

// A marker stream: SOI, an APP0 segment, then a frame header of the given marker.
std::string frame(uint8_t sof, int w, int h, std::string tail = "\xFF\xD9") {
  std::string s("\xFF\xD8\xFF\xE0\x00\x06JFIF", 10);
  s += std::string("\xFF", 1) + char(sof) + std::string("\x00\x0B\x08", 3);
  s += char(h >> 8), s += char(h & 0xFF), s += char(w >> 8), s += char(w & 0xFF);
  s += std::string("\x01\x01\x11\x00", 4);
  return s + tail;
}

TEST(JPEGSize, FrameHeaders) {
  struct Case {
    std::string bytes;
    int64_t w, h;
    bool ok;
  } cases[] = {
      {frame(0xC0, 640, 480), 640, 480, true},   // baseline
      {frame(0xC1, 3, 2), 3, 2, true},           // extended
      {frame(0xC2, 4000, 3000), 4000, 3000, true},  // progressive
      {frame(0xC3, 640, 480), 0, 0, false},      // lossless
      {frame(0xC9, 640, 480), 0, 0, false},      // arithmetic
      {frame(0xC0, 0, 480), 0, 480, false},      // zero width
      {std::string("\xFF\xD8\xFF\xE0\x00\x01xxxxxxxxxxxx", 18), 0, 0, false},  // segment length below 2
      {"", 0, 0, false},
  };
  for (const Case& c : cases) {
    jpegDims d = jpegSize(c.bytes);
    EXPECT_EQ(d.OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(d.Width, c.w);
      EXPECT_EQ(d.Height, c.h);
    }
  }
  zar::Result<std::string> none = wrapJPEGPage(frame(0xC3, 10, 10));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "convert: nothing to convert");
}

// The MediaBox of a PDF written by wrapJPEGPage.
std::string mediaBox(const std::string& pdf) {
  std::smatch m;
  return std::regex_search(pdf, m, std::regex(R"(/MediaBox \[0 0 (\d+) (\d+)\])")) ? m[1].str() + "x" + m[2].str() : "";
}

TEST(WrapJPEGPage, PageSizesAndLayout) {
  struct Case {
    int w, h;
    const char* box;
  } cases[] = {{96, 96, "72x72"}, {1, 1, "1x1"}, {4000, 3000, "3000x2250"}, {97, 5, "72x3"}};
  for (const Case& c : cases) {
    zar::Result<std::string> pdf = wrapJPEGPage(frame(0xC0, c.w, c.h));
    ASSERT_TRUE(pdf.has_value());
    EXPECT_EQ(mediaBox(*pdf), c.box);
  }
  // The image is followed by a line feed unless it already ends with one; its length is
  // the JPEG's own either way.
  const std::string plain = frame(0xC0, 8, 8), lf = frame(0xC0, 8, 8, "\xFF\xD9\n");
  std::string a = *wrapJPEGPage(plain), b = *wrapJPEGPage(lf);
  EXPECT_NE(a.find(plain + "\nendstream"), std::string::npos);
  EXPECT_NE(b.find(lf + "endstream"), std::string::npos);
  EXPECT_NE(a.find("/Length " + std::to_string(plain.size()) + " >>"), std::string::npos);
  EXPECT_NE(b.find("/Length " + std::to_string(lf.size()) + " >>"), std::string::npos);
  EXPECT_NE(a.find("<< /Length 27 >>\nstream\nq\n6 0 0 6 0 0 cm\n/Im0 Do\nQ\n\nendstream\nendobj\n"), std::string::npos);

  // Every cross-reference entry and startxref point at the first byte of what they name.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, std::regex(R"(startxref\n(\d+)\n%%EOF\n$)")));
  const size_t xref = std::stoul(m[1].str());
  ASSERT_EQ(a.compare(xref, 10, "xref\n0 6\n0"), 0);
  EXPECT_EQ(a.compare(xref + 9, 20, "0000000000 65535 f \n"), 0);
  for (int n = 1; n <= 5; ++n) {
    const std::string entry = a.substr(xref + 9 + 20 * size_t(n), 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    const size_t off = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(a.compare(off, 8, std::to_string(n) + " 0 obj\n"), 0) << n;
  }
  EXPECT_EQ(a.rfind("trailer << /Size 6 /Root 1 0 R >>\n", std::string::npos), a.find("trailer"));
}

TEST(WrapJPEGPage, ARealJPEGPassesAStrictReader) {
  zar::testing::TempDir temp("zar-jpegpdf-");
  ASSERT_TRUE(testing::ffmpeg(temp.Path(), "-f lavfi -i testsrc=s=4000x3000 -frames:v 1 big.jpg"));
  ASSERT_TRUE(testing::ffmpeg(temp.Path(), "-f lavfi -i testsrc=s=64x48 -frames:v 1 -c:v mjpeg -q:v 3 p.jpg"));
  for (const char* name : {"big.jpg", "p.jpg"}) {
    std::string jpeg = zar::testing::ReadFile(temp.Path(name));
    zar::Result<std::string> pdf = wrapJPEGPage(jpeg);
    ASSERT_TRUE(pdf.has_value()) << name;
    temp.Write(std::string(name) + ".pdf", *pdf);
    const std::string file = temp.Path(std::string(name) + ".pdf");
    // qpdf warns about any repair it had to make, so a clean pass means the offsets hold.
    EXPECT_EQ(testing::output("qpdf --check '" + file + "' 2>&1 | grep -c WARNING; true"), "0\n")
        << testing::output("qpdf --check '" + file + "' 2>&1");
    EXPECT_EQ(testing::output("qpdf --check '" + file + "' >/dev/null 2>&1; echo $?"), "0\n") << name;
    EXPECT_EQ(testing::output("qpdf --show-npages '" + file + "'"), "1\n");
  }
  EXPECT_EQ(mediaBox(*wrapJPEGPage(zar::testing::ReadFile(temp.Path("big.jpg")))), "3000x2250");
}

}  // namespace
}  // namespace zar::convert
