// The EXIF reader and the image header sizes, on blocks built here.
#include "files/scan/exif.h"

#include <gtest/gtest.h>

#include "files/index/errors.h"
#include "files/scan/imageinfo.h"
#include "exifbuild.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::AcmeTIFF;
using testing::MakeJPEG;
using testing::TiffBuilder;

TEST(ExifTest, JpegWithCameraDateAndGPS) {
  for (bool little : {true, false}) {
    EXIF e = parseEXIF(MakeJPEG(AcmeTIFF(little), 640, 480));
    EXPECT_EQ(e.Camera, "Acme X1");
    EXPECT_EQ(e.DateTime, "2019:07:04 12:30:15");
    EXPECT_EQ(e.GPS, "48.858583 N, 2.294647 E");
  }
}

TEST(ExifTest, BlockIsFoundInJpegTiffAndBehindAnExifHeader) {
  std::string tiff = AcmeTIFF();
  ASSERT_TRUE(jpegAPP1Exif(MakeJPEG(tiff, 1, 1)).has_value());
  EXPECT_EQ(*jpegAPP1Exif(MakeJPEG(tiff, 1, 1)), tiff);
  EXPECT_EQ(parseEXIF(tiff).Camera, "Acme X1");  // a TIFF file is its own block
  // A JPEG whose first segment is the start of scan: the APP1 walk stops, the header
  // search still finds the block.
  std::string scan_first = std::string("\xFF\xD8\xFF\xDA\x00\x04\x00\x00junk", 12) + "Exif" + std::string(2, '\0') + tiff;
  EXPECT_FALSE(jpegAPP1Exif(scan_first).has_value());
  EXPECT_EQ(parseEXIF(scan_first).Camera, "Acme X1");
  // Beyond the first 262144 bytes the header is not searched for.
  std::string far(262144, 'x');
  EXPECT_EQ(parseEXIF(far + "Exif" + std::string(2, '\0') + tiff), EXIF{});
  EXPECT_FALSE(exifTIFF("no exif here").has_value());
}

TEST(ExifTest, CameraAndDateRules) {
  struct Case {
    std::vector<testing::TiffEntry> ifd0;
    std::vector<testing::TiffEntry> exif;
    std::string camera, date;
  };
  using B = TiffBuilder;
  std::vector<Case> cases = {
      {{B::Ascii(271, "Acme"), B::Ascii(272, "Acme X1")}, {}, "Acme Acme X1", ""},
      {{B::Ascii(272, "  X1  ")}, {}, "X1", ""},
      {{B::Ascii(271, "Acme")}, {}, "Acme", ""},
      {{B::Ascii(306, "2001:01:01 00:00:00")}, {B::Ascii(36868, "2002:02:02 00:00:00")}, "", "2001:01:01 00:00:00"},
      {{}, {B::Ascii(36868, "2002:02:02 00:00:00")}, "", "2002:02:02 00:00:00"},
      {{B::Ascii(306, "2001:01:01 00:00:00")},
       {B::Ascii(36867, "2003:03:03 00:00:00"), B::Ascii(36868, "2002:02:02 00:00:00")},
       "",
       "2003:03:03 00:00:00"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TiffBuilder b;
    auto ifd0 = cases[i].ifd0;
    if (!cases[i].exif.empty()) ifd0.push_back(B::Pointer(34665, 1));
    b.AddIFD(ifd0);
    if (!cases[i].exif.empty()) b.AddIFD(cases[i].exif);
    EXIF e = readTIFFEXIF(b.Build());
    EXPECT_EQ(e.Camera, cases[i].camera) << i;
    EXPECT_EQ(e.DateTime, cases[i].date) << i;
  }
}

TEST(ExifTest, PointerOfAnotherTypeIsNotFollowed) {
  TiffBuilder b;
  b.AddIFD({TiffBuilder::Pointer(34665, 1, 3)});
  b.AddIFD({TiffBuilder::Ascii(36867, "2003:03:03 00:00:00")});
  EXPECT_EQ(readTIFFEXIF(b.Build()).DateTime, "");
}

TEST(ExifTest, GPSNeedsThreeRationalsAndDefaultsItsLetters) {
  TiffBuilder b;
  b.AddIFD({TiffBuilder::Pointer(34853, 1)});
  b.AddIFD({b.Rationals(2, {{10, 1}, {30, 1}, {0, 0}}), b.Rationals(4, {{5, 1}, {0, 1}, {36, 1}})});
  EXPECT_EQ(readTIFFEXIF(b.Build()).GPS, "10.500000 N, 5.010000 E");

  TiffBuilder two;
  two.AddIFD({TiffBuilder::Pointer(34853, 1)});
  two.AddIFD({two.Rationals(2, {{10, 1}, {30, 1}}), two.Rationals(4, {{5, 1}, {0, 1}, {36, 1}})});
  EXPECT_EQ(readTIFFEXIF(two.Build()).GPS, "");
  EXPECT_EQ(dms({{48, 1}, {51, 1}, {3090, 100}}), "48.858583");
}

TEST(ExifTest, IFDIsReadForItsFirst64EntriesOnly) {
  TiffBuilder b;
  std::vector<testing::TiffEntry> entries;
  for (int i = 0; i < 500; ++i) entries.push_back(b.Short(static_cast<uint16_t>(1000 + i), 1));
  entries.push_back(TiffBuilder::Ascii(271, "Late"));
  b.AddIFD(entries);
  std::string tiff = b.Build();
  tiffReader r(tiff, true);
  EXPECT_EQ(r.readIFD(8).size(), 64u);
  EXPECT_EQ(readTIFFEXIF(tiff).Camera, "");
}

TEST(ExifTest, HostileBlocksNeverOverRead) {
  // Each block is copied into an exactly sized heap buffer, so the sanitizer build
  // catches any read past its end.
  auto parse = [](const std::string& s) { return parseEXIF(std::string(s)); };
  TiffBuilder b;
  b.AddIFD({TiffBuilder::Pointer(34665, 0), TiffBuilder::Pointer(34853, 0)});  // loops back to IFD0
  EXPECT_EQ(parse(b.Build()), EXIF{});

  std::string huge = std::string("II\x2A\x00", 4) + b.U32(8) + b.U16(1) + b.U16(271) + b.U16(2) + b.U32(0xFFFFFFFF) +
                     b.U32(0xFFFFFFF0) + b.U32(0);
  EXPECT_EQ(parse(huge).Camera, "");

  std::string rationals = std::string("II\x2A\x00", 4) + b.U32(8) + b.U16(2) + b.U16(34853) + b.U16(4) + b.U32(1) +
                          b.U32(8) + b.U16(2) + b.U16(5) + b.U32(0x20000001) + b.U32(16);
  EXPECT_EQ(parse(rationals).GPS, "");

  std::string past_end = std::string("MM\x00\x2A", 4) + std::string("\xFF\xFF\xFF\x00", 4) + "padding";
  EXPECT_EQ(parse(past_end), EXIF{});

  std::string tiff = AcmeTIFF();
  for (size_t cut = 0; cut < tiff.size(); ++cut) parse(tiff.substr(0, cut));
  std::string jpeg = MakeJPEG(tiff, 10, 10);
  for (size_t cut = 0; cut < jpeg.size(); ++cut) parse(jpeg.substr(0, cut));
  std::string bad_len = std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + "Exif";
  EXPECT_FALSE(jpegAPP1Exif(bad_len).has_value());
}

TEST(ExifTest, ParseEXIFTime) {
  struct Case {
    const char* text;
    bool ok;
    base::Time want;
  };
  std::vector<Case> cases = {
      {"2019:07:04 12:30:15.250", true, base::Time::Date(2019, 7, 4, 12, 30, 15)},
      {"  2019:07:04 12:30  ", true, base::Time::Date(2019, 7, 4, 12, 30)},
      {"2019-07-04 12:30:15", true, base::Time::Date(2019, 7, 4, 12, 30, 15)},
      {"2019-07-04T12:30:15", true, base::Time::Date(2019, 7, 4, 12, 30, 15)},
      {"1801:01:01 00:00:00", true, base::Time::Date(1801, 1, 1)},
      {"1800:01:01 00:00:00", false, {}},
      {"0000:00:00 00:00:00", false, {}},
      {"", false, {}},
      {"2019:07:04 12:30:15+02:00", false, {}},
      {"2019:02:30 12:30:15", false, {}},
      {"2019:07:04", false, {}},
  };
  for (const Case& c : cases) {
    std::optional<base::Time> t = ParseEXIFTime(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t && c.ok) {
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
}

class ReadEXIFTest : public testing::TempDirTest {};

TEST_F(ReadEXIFTest, ReadsAFileAndRefusesWhatItMust) {
  Write("photo.jpg", MakeJPEG(AcmeTIFF(), 4, 3));
  Write("notes.txt", "x");
  Mkdir("album.jpg");
  Symlink("/etc/passwd", "outside.jpg");
  Result<EXIF> e = ReadEXIF(dir_, "photo.jpg");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->Camera, "Acme X1");
  EXPECT_EQ(json::Encode(*e).value_or(""), R"({"camera":"Acme X1","datetime":"2019:07:04 12:30:15","gps":"48.858583 N, 2.294647 E"})");
  struct Case {
    const char* rel;
    const Sentinel* want;
  };
  for (Case c : {Case{"../x.jpg", &ErrPathEscapes}, Case{"a/../../x.jpg", &ErrPathEscapes},
                 Case{"outside.jpg", &ErrPathEscapes},
                 Case{"notes.txt", &ErrNotStillImage}, Case{"missing.jpg", &ErrNotFound},
                 Case{"album.jpg", &ErrIsDirectory}}) {
    Result<EXIF> r = ReadEXIF(dir_, c.rel);
    ASSERT_FALSE(r.has_value()) << c.rel;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.rel << ": " << r.error().Message();
  }
}

// Image headers: one minimal header per format, and the cases without a size.
TEST(ImageSizeTest, HeadersOfEveryFormat) {
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(300) + be32(200) + "\x08\x02\0\0\0";
  std::string gif = "GIF89a" + le16(33) + le16(44) + std::string(3, '\0');
  std::string bmp = "BM" + std::string(12, '\0') + le32(40) + le32(50) + le32(static_cast<uint32_t>(-60)) + le16(1) +
                    le16(24);
  std::string bmp_core = "BM" + std::string(12, '\0') + le32(12) + le16(7) + le16(8) + le16(1) + le16(24);
  TiffBuilder tb(false);
  tb.AddIFD({tb.Short(256, 1024), tb.Long(257, 768)});
  std::string vp8 = "RIFF" + le32(100) + "WEBPVP8 " + le32(50) + std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le16(320) + le16(240);
  uint32_t bits = (99 - 1) | ((77 - 1) << 14);
  std::string vp8l = "RIFF" + le32(100) + "WEBPVP8L" + le32(50) + "\x2f" + le32(bits) + std::string(5, '\0');
  std::string vp8x = "RIFF" + le32(100) + "WEBPVP8X" + le32(10) + le32(0) + le32(4999).substr(0, 3) +
                     le32(2999).substr(0, 3);
  struct Case {
    std::string name, data;
    int64_t w, h;
  };
  std::vector<Case> cases = {
      {"jpeg", MakeJPEG(AcmeTIFF(), 640, 480), 640, 480},
      {"png", png, 300, 200},
      {"gif", gif, 33, 44},
      {"bmp", bmp, 50, 60},
      {"bmp core", bmp_core, 7, 8},
      {"tiff", tb.Build(), 1024, 768},
      {"webp lossy", vp8, 320, 240},
      {"webp lossless", vp8l, 99, 77},
      {"webp extended", vp8x, 5000, 3000},
  };
  for (const Case& c : cases) {
    std::optional<ImageSize> s = DecodeImageSize(c.data);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->Width, c.w) << c.name;
    EXPECT_EQ(s->Height, c.h) << c.name;
    for (size_t cut = 0; cut < c.data.size(); ++cut) DecodeImageSize(std::string(c.data.substr(0, cut)));
  }
  std::string ico = std::string("\0\0\1\0\1\0\x10\x10", 8) + std::string(20, '\0');
  EXPECT_FALSE(DecodeImageSize(ico).has_value());
  EXPECT_FALSE(DecodeImageSize("").has_value());
  EXPECT_FALSE(DecodeImageSize(MakeJPEG("", 0, 10)).has_value());
}

}  // namespace
}  // namespace zar::files
