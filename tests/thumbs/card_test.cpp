#include "thumbs/card.h"

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "media/codecs.h"
#include "thumbs/render.h"

namespace zar::thumbs {
namespace {

using zar::testing::TempDir;

media::Image decoded(const Result<std::string>& jpeg) {
  EXPECT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  auto img = media::DecodeStill(jpeg ? *jpeg : "", media::StillFormat::JPEG, 1 << 20);
  EXPECT_TRUE(img.has_value());
  return img ? *img : media::Image{};
}

// The darkest red value in rows [y0, y1) across the card.
int darkest(const media::Image& img, int64_t y0, int64_t y1) {
  int v = 255;
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = 0; x < img.Width; ++x) v = std::min<int>(v, img.At(x, y)[0]);
  }
  return v;
}

TEST(ThumbCard, Clip) {
  const std::string forty(40, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {forty, std::string(33, 'a') + "\u2026"},
      {std::string(34, 'b'), std::string(34, 'b')},
      {"\t" + std::string(32, 'c'), "  " + std::string(32, 'c')},
      {"\t" + std::string(33, 'c'), "  " + std::string(31, 'c') + "\u2026"},
      {std::string(34, '\xff'), std::string(34, '\xff')},  // an invalid byte counts as one
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.in, 34), c.want) << c.in;
}

TEST(ThumbCard, DrawsTitleBandAndAtMostTwelveLines) {
  std::vector<std::string> lines(20, std::string(34, 'M'));
  media::Image card = decoded(DrawCard("Title", lines));
  ASSERT_EQ(card.Width, 256);
  ASSERT_EQ(card.Height, 256);
  EXPECT_NEAR(card.At(250, 2)[0], 226, 3);   // header band
  EXPECT_NEAR(card.At(250, 100)[0], 244, 3);  // body
  EXPECT_LT(darkest(card, 5, 18), 100);       // the title's glyphs
  EXPECT_LT(darkest(card, 203, 217), 100);    // the twelfth line (baseline 214)
  EXPECT_GT(darkest(card, 220, 256), 200);    // nothing below it
  media::Image bare = decoded(DrawCard("Title", {}));
  EXPECT_GT(darkest(bare, 24, 256), 200);
}

TEST(ThumbCard, FirstLines) {
  TempDir dir;
  dir.Write("nul.txt", std::string("a\0b\nc\n", 6));
  dir.Write("empty.txt", "");
  dir.Write("bad.txt", "ok\n\xff\xfe\n");
  dir.Write("crlf.txt", "one\r\ntwo\r\nthree\r");
  dir.Write("long.txt", "a\nb\n" + std::string(10000, 'x') + "\nd\n");
  std::string many;
  for (int i = 0; i < 20; ++i) many += "line " + std::to_string(i) + "\n";
  dir.Write("many.txt", many);
  dir.Write("edge.txt", std::string(8191, 'y') + "\n" + std::string(8191, 'z'));

  for (const char* name : {"nul.txt", "empty.txt", "bad.txt"}) {
    auto r = FirstLines(dir.Path(name), 12);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrNoThumbnail)) << name;
  }
  auto crlf = FirstLines(dir.Path("crlf.txt"), 12);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(crlf->err);

  auto longer = FirstLines(dir.Path("long.txt"), 12);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(longer->err);

  auto twelve = FirstLines(dir.Path("many.txt"), 12);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->lines.size(), 12u);
  EXPECT_EQ(twelve->lines.back(), "line 11");
  EXPECT_TRUE(twelve->err);
  auto atLeastOne = FirstLines(dir.Path("many.txt"), 0);
  ASSERT_TRUE(atLeastOne);
  EXPECT_EQ(atLeastOne->lines.size(), 1u);

  auto edge = FirstLines(dir.Path("edge.txt"), 12);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->lines.size(), 2u);
  EXPECT_TRUE(edge->err);

  EXPECT_FALSE(FirstLines(dir.Path("missing.txt"), 12).error().Is(ErrNoThumbnail));
}

// Drawn on a raw card so the pixel edges are exact (the JPEG would blur them).
media::Image drawn(const std::vector<CanvasBox>& boxes, const std::vector<CanvasLink>& links = {}) {
  media::Image img = newCard();
  const Transform t = canvasTransform(canvasBounds(boxes, links));
  const uint8_t c[3] = {1, 2, 3};
  for (const CanvasBox& b : boxes) fillBox(img, b, t, c);
  for (const CanvasLink& l : links) {
    auto [x0, y0] = t(l.X1, l.Y1);
    auto [x1, y1] = t(l.X2, l.Y2);
    strokeLine(img, x0, y0, x1, y1, c);
  }
  return img;
}

bool filled(const media::Image& img, int64_t x, int64_t y) { return img.At(x, y)[0] == 1; }

TEST(ThumbCanvas, BoundsAndBoxes) {
  EXPECT_EQ(canvasBounds({}, {{-5, -5, 9, 9}}).maxX, 1);
  Bounds b = canvasBounds({{5, 5, 0, 0, "file"}, {10, -2, 3, 4, "group"}}, {{0, 0, 20, 1}});
  EXPECT_EQ(std::tuple(b.minX, b.minY, b.maxX, b.maxY), std::tuple(0, -2, 20, 5));

  // Wide: 232 / 100, so 100 and 50 times the scale truncate to 231 and 115.
  media::Image wide = drawn({{0, 0, 100, 50, "file"}});
  EXPECT_TRUE(filled(wide, 12, 34));
  EXPECT_TRUE(filled(wide, 242, 148));
  EXPECT_FALSE(filled(wide, 243, 148));
  EXPECT_FALSE(filled(wide, 242, 149));
  EXPECT_FALSE(filled(wide, 11, 34));

  // A lone empty box is one pixel.
  media::Image dot = drawn({{5, 5, 0, 0, "file"}});
  EXPECT_TRUE(filled(dot, 12, 34));
  EXPECT_FALSE(filled(dot, 13, 34));
  EXPECT_FALSE(filled(dot, 12, 35));
}

TEST(ThumbCanvas, TallCanvasIsDrawnWhole) {
  media::Image tall = drawn({{0, 0, 50, 100, "file"}});
  // The bottom edge of the box lies inside the card, with a margin below it.
  int64_t last = -1;
  for (int64_t y = 0; y < 256; ++y) {
    if (filled(tall, 20, y)) last = y;
  }
  EXPECT_GT(last, 200);
  EXPECT_LT(last, 250);
  EXPECT_TRUE(filled(tall, 12, 34));
}

TEST(ThumbCanvas, LinesIncludeBothEnds) {
  media::Image img = newCard();
  const uint8_t c[3] = {1, 2, 3};
  strokeLine(img, 10, 10, 14, 12, c);
  for (auto [x, y] : {std::pair{10, 10}, {11, 11}, {12, 11}, {13, 12}, {14, 12}}) EXPECT_TRUE(filled(img, x, y)) << x;
  strokeLine(img, -100, 300, 300, -100, c);  // crosses the card, clipped pixel by pixel
  EXPECT_TRUE(filled(img, 100, 100));
  strokeLine(img, -5, -5, -1, -50, c);  // wholly outside: nothing
}

TEST(ThumbCanvas, DrawingsAreCardJpegs) {
  auto empty = DrawCanvas({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, *DrawCard("canvas", {"empty"}));
  // Groups lie under other boxes whatever the input order; links over everything.
  media::Image img = decoded(DrawCanvas({{0, 0, 10, 10, "file"}, {0, 0, 100, 100, "group"}}, {}));
  ASSERT_EQ(img.Width, 256);
  EXPECT_NEAR(img.At(20, 45)[2], 170, 12);   // the file box, blue
  EXPECT_NEAR(img.At(150, 150)[2], 214, 12);  // the group
}

}  // namespace
}  // namespace zar::thumbs
