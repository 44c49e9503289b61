// SVG drawings: the first reading's lengths, view boxes and refusals, and the drawing.
#include "convert/svg.h"

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "convert/formats.h"

namespace zar::convert {
namespace {

TEST(SVGInspect, LengthsViewBoxesAndPixels) {
  struct Len {
    const char* v;
    double want;  // 0: not a length
  } lens[] = {{"200", 200}, {" 200px ", 200}, {"10.5PX", 10.5}, {"1e2", 100}, {"50%", 0}, {"10em", 0},
              {"3mm", 0},   {"12pt", 0},      {"", 0},          {"px", 0},    {"0", 0},   {"-5", 0},
              {"inf", 0},   {"0x10", 0},      {"10 px", 10},    {"1e999", 0}, {"5x", 0}};
  for (const Len& c : lens) {
    std::optional<double> got = SVGLength(c.v);
    EXPECT_EQ(got.value_or(0), c.want) << c.v;
  }
  struct Box {
    const char* v;
    double w, h;
  } boxes[] = {{"0 0 640 480", 640, 480}, {"0,0,300,150", 300, 150}, {"\t0\n0\r\n 30px , 20 ", 30, 20},
               {"0 0 300", 0, 0},         {"0 0 300 150 1", 0, 0},   {"0 0 -3 5", 0, 0}, {"a b 3 4", 3, 4}};
  for (const Box& c : boxes) {
    EXPECT_EQ(SVGViewBox(c.v), std::make_pair(c.w, c.h)) << c.v;
  }
  EXPECT_EQ(svgPixels(10.5, 10.4, 0, 0), std::make_pair(int64_t(11), int64_t(10)));
  EXPECT_EQ(svgPixels(200, 0, 640, 480), std::make_pair(int64_t(640), int64_t(480)));
  EXPECT_EQ(svgPixels(0.4, 10, 0, 0), std::make_pair(int64_t(0), int64_t(10)));
  EXPECT_EQ(svgPixels(0, 0, 0, 0), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(roundSVG(2.5), 3);
  EXPECT_EQ(roundSVG(0.6), 1);
  EXPECT_EQ(roundSVG(0.4), 0);
  EXPECT_TRUE(styleHasFilter("fill:red; Filter : url(#f)"));
  EXPECT_FALSE(styleHasFilter("fill:red;filterx:1;nofilter"));
}

TEST(SVGInspect, RefusalsCoverTheWholeDocument) {
  const std::string text = "convert: nothing to convert: SVG uses <text>, which this rasteriser cannot draw";
  struct Case {
    const char* doc;
    const char* message;  // "" when accepted
  } cases[] = {
      {R"x(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><defs><text>x</text></defs></svg>)x",
       text.c_str()},
      {R"x(<svg width="10" height="10"><svg><g><TEXT/></g></svg></svg>)x", text.c_str()},
      {R"x(<s:svg xmlns:s="http://www.w3.org/2000/svg" width="10" height="10"><s:text/></s:svg>)x", text.c_str()},
      {R"x(<svg width="10" height="10"><textPath/></svg>)x",
       "convert: nothing to convert: SVG uses <textPath>, which this rasteriser cannot draw"},
      {R"x(<svg width="10" height="10"><foreignObject/></svg>)x",
       "convert: nothing to convert: SVG uses <foreignObject>, which this rasteriser cannot draw"},
      {R"x(<svg width="10" height="10"><defs><filter id="f"/></defs></svg>)x",
       "convert: nothing to convert: SVG uses <filter>, which this rasteriser cannot draw"},
      {R"x(<svg width="10" height="10"><rect STYLE="fill:red;filter:url(#f)"/></svg>)x",
       "convert: nothing to convert: SVG uses filter in a style attribute, which this rasteriser cannot draw"},
      {R"x(<svg width="10" height="10"><rect filter="url(#f)"/></svg>)x", ""},
      {R"x(<svg width="10" height="10"><rect></svg>)x", "convert: nothing to convert"},
      {"not xml at all", "convert: nothing to convert"},
  };
  for (const Case& c : cases) {
    zar::Result<std::pair<int64_t, int64_t>> r = inspectSVG(c.doc);
    if (!*c.message) {
      EXPECT_TRUE(r.has_value()) << c.doc;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_TRUE(r.error().Is(ErrNothingToConvert));
    EXPECT_EQ(r.error().Message(), c.message) << c.doc;
  }
  // Only the first svg element gives the size.
  zar::Result<std::pair<int64_t, int64_t>> nested =
      inspectSVG(R"x(<svg width="30" height="20"><svg width="5" height="5"/></svg>)x");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, std::make_pair(int64_t(30), int64_t(20)));
}

class SVGDecode : public ::testing::Test {
 protected:
  zar::Result<media::Image> Draw(const std::string& doc) {
    temp_.Write("d.svg", doc);
    return decodeSVG(temp_.Path("d.svg"));
  }
  static int alphaAt(const media::Image& img, int64_t x, int64_t y) { return img.At(x, y)[3]; }
  zar::testing::TempDir temp_{"zar-svg-"};
};

TEST_F(SVGDecode, SizesFromTheDocument) {
  struct Case {
    const char* attrs;
    int64_t w, h;
  } cases[] = {
      {R"x(width="200px" height="100")x", 200, 100},
      {R"x(width="50%" viewBox="0 0 640 480")x", 640, 480},
      {R"x(width="10.5" height="10.4")x", 11, 10},
      {R"x(viewBox="0,0,300,150")x", 300, 150},
  };
  for (const Case& c : cases) {
    zar::Result<media::Image> img = Draw(std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" ") + c.attrs +
                                         "><rect width=\"5\" height=\"5\" fill=\"red\"/></svg>");
    ASSERT_TRUE(img.has_value()) << c.attrs << ": " << img.error().Message();
    EXPECT_EQ(img->Width, c.w) << c.attrs;
    EXPECT_EQ(img->Height, c.h) << c.attrs;
    EXPECT_EQ(img->MinX, 0);
    EXPECT_EQ(alphaAt(*img, 2, 2), 255) << c.attrs;  // drawn
    EXPECT_EQ(alphaAt(*img, c.w - 1, c.h - 1), 0) << c.attrs;  // transparent where nothing is
  }
}

TEST_F(SVGDecode, ViewBoxIsStretchedOnEachAxis) {
  // The right half of a square view box fills the right half of a 200 x 100 canvas.
  zar::Result<media::Image> img = Draw(
      R"x(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="0 0 100 100">)x"
      R"x(<rect x="50" y="0" width="50" height="100" fill="#00f"/></svg>)x");
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(alphaAt(*img, 190, 50), 255);
  EXPECT_EQ(alphaAt(*img, 110, 95), 255);
  EXPECT_EQ(alphaAt(*img, 90, 50), 0);
  EXPECT_EQ(img->At(150, 50)[2], 255);
}

TEST_F(SVGDecode, RefusalsAndLimits) {
  const std::string none = "convert: nothing to convert: SVG has no width, height or viewBox";
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {R"x(<svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5"/></svg>)x", none},
      {R"x(<svg xmlns="http://www.w3.org/2000/svg" width="0.4" height="10"/>)x", none},
      {R"x(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000"/>)x", "convert: nothing to convert"},
      {R"x(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><text>hi</text></svg>)x",
       "convert: nothing to convert: SVG uses <text>, which this rasteriser cannot draw"},
      {"<svg", "convert: nothing to convert"},
      {"", "convert: nothing to convert"},
  };
  for (const Case& c : cases) {
    zar::Result<media::Image> img = Draw(c.doc);
    ASSERT_FALSE(img.has_value()) << c.doc;
    EXPECT_TRUE(img.error().Is(ErrNothingToConvert));
    EXPECT_EQ(img.error().Message(), c.message) << c.doc;
  }
  zar::Result<media::Image> dir = decodeSVG(temp_.Path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "convert: nothing to convert");
  zar::Result<media::Image> missing = decodeSVG(temp_.Path("missing.svg"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(ErrNothingToConvert));
}

TEST_F(SVGDecode, ReferencedFilesAreNeverLoaded) {
  // A drawing that points at a picture beside it (and at an absolute path) draws only
  // itself: nothing outside the document is read.
  temp_.Write("red.svg", R"x(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)x"
                         R"x(<rect width="10" height="10" fill="red"/></svg>)x");
  zar::Result<media::Image> img = Draw(
      std::string(R"x(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )x") +
      R"x(width="20" height="10"><image width="10" height="10" xlink:href="red.svg"/>)x" +
      "<image x=\"10\" width=\"10\" height=\"10\" href=\"file://" + temp_.Path("red.svg") + "\"/></svg>");
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(alphaAt(*img, 5, 5), 0);
  EXPECT_EQ(alphaAt(*img, 15, 5), 0);
}

}  // namespace
}  // namespace zar::convert
