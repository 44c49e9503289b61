// The inspector chain over real files: basic facts, kinds, MIME types, line counts,
// hashes and index text, PDF text, image headers with EXIF and video probes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "files/scan/inspectors.h"
#include "files/index/record.h"
#include "files/scan/textindex.h"
#include "exifbuild.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using testing::AcmeTIFF;
using testing::MakeJPEG;

std::vector<std::string> Names(const InspectorChain& chain) {
  std::vector<std::string> out;
  for (const auto& in : chain) out.emplace_back(in->Name());
  return out;
}

// A stand-in for an inspector of another package.
class NamedInspector final : public Inspector {
 public:
  explicit NamedInspector(std::string name) : name_(std::move(name)) {}
  Status Inspect(FileContext&, Record&) const override { return {}; }
  std::string_view Name() const override { return name_; }
  bool Supports(FileContext&) const override { return true; }

 private:
  std::string name_;
};

TEST(InspectorChainTest, BuiltinsRunInTheContractOrderAndOthersSlotInByName) {
  EXPECT_EQ(Names(BuildInspectorChain()), (std::vector<std::string>{"basic", "extension", "text", "mime", "image",
                                                                    "video", "lines", "hash", "extract"}));
  auto link = std::make_shared<NamedInspector>("link");
  InspectorChain extra = {std::make_shared<NamedInspector>("article"), std::make_shared<NamedInspector>("plugin"),
                          link, std::make_shared<NamedInspector>("canvas"),
                          std::make_shared<NamedInspector>("mime")};
  InspectorChain chain = BuildInspectorChain(extra);
  EXPECT_EQ(Names(chain), (std::vector<std::string>{"basic", "extension", "link", "text", "mime", "image", "video",
                                                    "lines", "hash", "extract", "canvas", "article", "plugin"}));
  EXPECT_EQ(chain[2], link);
  EXPECT_EQ(chain[4], extra[4]);  // the replacement, not the built-in
}

class InspectTest : public testing::TempDirTest {
 protected:
  FileContext Context(const std::string& rel) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.AbsPath = Path(rel);
    ctx.RelPath = rel;
    Result<base::FileInfo> info = base::Lstat(ctx.AbsPath);
    if (info) ctx.Info = *info;
    return ctx;
  }
  // Runs the chain over rel as a scan would: the light pass, then the heavy inspectors.
  Record Inspect(const std::string& rel, FileContext* out_ctx = nullptr) {
    FileContext ctx = Context(rel);
    Record rec = InspectWith(ctx);
    if (out_ctx) *out_ctx = std::move(ctx);
    return rec;
  }
  Record InspectWith(FileContext& ctx) {
    Record rec;
    InspectorChain chain = BuildInspectorChain();
    for (bool heavy_pass : {false, true}) {
      for (const auto& in : chain) {
        if (!in->Supports(ctx) || IsHeavyFor(*in, ctx) != heavy_pass) continue;
        Status st = in->Inspect(ctx, rec);
        EXPECT_TRUE(st.has_value()) << in->Name() << ": " << st.error().Message();
      }
    }
    return rec;
  }
  void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
};

TEST_F(InspectTest, EmptyFile) {
  Write("empty.txt", "");
  FileContext ctx;
  Record rec = Inspect("empty.txt", &ctx);
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Hash, HashBytes(""));
  ASSERT_TRUE(ctx.Text.has_value());
  EXPECT_EQ(*ctx.Text, "");
}

TEST_F(InspectTest, BasicFactsAndExtensions) {
  Write("notes.TXT", "hello\nworld\n");
  ASSERT_EQ(::chmod(Path("notes.TXT").c_str(), 0600), 0);
  FileContext ctx;
  Record rec = Inspect("notes.TXT", &ctx);
  EXPECT_EQ(rec.Path, "notes.TXT");
  EXPECT_EQ(rec.Name, "notes.TXT");
  EXPECT_EQ(rec.Size, 12);
  EXPECT_EQ(rec.Permissions, "0600");
  EXPECT_FALSE(rec.Symlink);
  EXPECT_EQ(rec.Modified.UnixNano(), ctx.Info->mtime_ns);
  EXPECT_EQ(rec.Extension, ".txt");
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Lines, 2u);
  EXPECT_EQ(rec.Mime.substr(0, 10), "text/plain");
  EXPECT_EQ(rec.Hash, HashBytes("hello\nworld\n"));
  EXPECT_EQ(ctx.Text.value_or("-"), "hello\nworld\n");

  struct Case {
    const char* name;
    const char* ext;
  };
  for (Case c : {Case{"archive.tar.gz", ".gz"}, Case{"Makefile", ""}, Case{".gitignore", ".gitignore"}}) {
    Write(c.name, "x");
    EXPECT_EQ(Inspect(c.name).Extension, c.ext) << c.name;
  }
}

TEST_F(InspectTest, KindComesFromTheFirst8KiB) {
  Write("late-zero.dat", std::string(8192, 'a') + std::string(1, '\0'));
  Write("zero.dat", std::string("ab\0cd", 5));
  Record late = Inspect("late-zero.dat");
  EXPECT_EQ(late.Kind, "text");
  EXPECT_EQ(late.Lines, 1u);
  Record bin = Inspect("zero.dat");
  EXPECT_EQ(bin.Kind, "binary");
  EXPECT_EQ(bin.Lines, 0u);
  EXPECT_EQ(bin.Hash, HashBytes(std::string("ab\0cd", 5)));
}

TEST_F(InspectTest, SymbolicLinkIsUnknownWithoutMimeLinesOrHash) {
  Write("target.txt", "text");
  Symlink("target.txt", "link.txt");
  FileContext ctx;
  Record rec = Inspect("link.txt", &ctx);
  EXPECT_TRUE(rec.Symlink);
  EXPECT_EQ(rec.Kind, "unknown");
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_EQ(rec.Hash, "");
  EXPECT_FALSE(ctx.Text.has_value());
}

TEST_F(InspectTest, PackageTextSourceIsHashedButGivesNoText) {
  Write("report.docx", "plain words pretending to be a document");
  FileContext ctx;
  Record rec = Inspect("report.docx", &ctx);
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Hash, HashBytes("plain words pretending to be a document"));
  EXPECT_FALSE(ctx.Text.has_value());
}

TEST_F(InspectTest, ManagedLinkAndFolderGetNoHashMimeOrText) {
  Write("linked.pdf", "ZAR-LINK/1\n{\"target\":\"x\"}\n");
  Mkdir("folder");
  FileContext ctx;
  Record rec = Inspect("linked.pdf", &ctx);
  EXPECT_TRUE(ctx.ProbeManagedLink());
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Hash, "");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_FALSE(ctx.Text.has_value());
  Record dir = Inspect("folder");
  EXPECT_EQ(dir.Hash, "");
  EXPECT_EQ(dir.Kind, "");
}

TEST_F(InspectTest, FileThatChangedSinceListingIsHashedFromDisk) {
  std::string small = "small";
  std::string big(20000, 'b');
  Write("grew.txt", small);
  FileContext grew = Context("grew.txt");
  Write("grew.txt", big);  // the listing said 5 bytes; the head now holds 8192
  EXPECT_EQ(InspectWith(grew).Hash, HashBytes(big));
  EXPECT_EQ(grew.Text.value_or(""), big);

  Write("shrank.txt", big);
  FileContext shrank = Context("shrank.txt");
  Write("shrank.txt", small);  // head shorter than the listed size
  EXPECT_EQ(InspectWith(shrank).Hash, HashBytes(small));
}

TEST_F(InspectTest, FileThatVanishedIsAPerFileReadError) {
  Write("gone.txt", "soon gone");
  FileContext ctx = Context("gone.txt");
  ASSERT_EQ(::unlink(Path("gone.txt").c_str()), 0);
  Record rec;
  ASSERT_TRUE(BasicMetadataInspector().Inspect(ctx, rec).has_value());
  Status st = TextInspector().Inspect(ctx, rec);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsFileReadError(st.error()));
  Status lines = LineCountInspector().Inspect(ctx, (rec.Kind = "text", rec));
  ASSERT_FALSE(lines.has_value());
  EXPECT_TRUE(IsFileReadError(lines.error()));
  EXPECT_FALSE(IsFileReadError(Error(std::string("some other failure"))));
  // The media inspectors never fail: the file keeps what it had.
  rec.Width = 7;
  ASSERT_TRUE(ImageInspector().Inspect(ctx, rec).has_value());
  EXPECT_EQ(rec.Width, 7);
}

TEST_F(InspectTest, PDFTextIsExtractedInTheHeavyPass) {
  std::string ps = "%!PS\n/Courier findfont 12 scalefont setfont\n";
  for (const char* t : {"alpha page", "beta page"}) ps += std::string("72 720 moveto (") + t + ") show showpage\n";
  Write("doc.ps", ps);
  Run("ps2pdf " + Path("doc.ps") + " " + Path("Doc.PDF"));
  FileContext ctx = Context("Doc.PDF");
  ExtractInspector extract;
  EXPECT_TRUE(extract.Supports(ctx));
  EXPECT_TRUE(extract.Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(ctx.Text.value_or(""), "alpha page\nbeta page\n");

  ExtractedText none = ExtractIndexText(dir_, "doc.ps");
  EXPECT_FALSE(none.OK);
  Write("broken.pdf", "%PDF-1.4 not really");
  EXPECT_FALSE(ExtractIndexText(dir_, "broken.pdf").OK);
}

TEST_F(InspectTest, StillImageSizeAndEXIF) {
  // A .png name holding JPEG data: the signature decides.
  Write("photo.png", MakeJPEG(AcmeTIFF(), 640, 480));
  FileContext ctx = Context("photo.png");
  ImageInspector image;
  ASSERT_TRUE(image.Supports(ctx));
  EXPECT_FALSE(image.Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(rec.Width, 640);
  EXPECT_EQ(rec.Height, 480);
  EXPECT_EQ(rec.Camera, "Acme X1");
  EXPECT_EQ(rec.GPS.substr(0, 11), "48.858583 N");
  ASSERT_TRUE(rec.Taken.has_value());
  EXPECT_EQ(*rec.Taken, base::Time::Date(2019, 7, 4, 12, 30, 15));

  // EXIF after the first 128 KiB: the size is read, the EXIF is not.
  std::string jpeg = MakeJPEG("", 320, 200);
  std::string sof = jpeg.substr(jpeg.find("\xFF\xC0"), 19);
  std::string filler = "\xFF\xE2\xFF\xFF" + std::string(65533, 'f');
  std::string tiff = AcmeTIFF();
  std::string app1 = "\xFF\xE1" + std::string{static_cast<char>((tiff.size() + 8) >> 8),
                                               static_cast<char>((tiff.size() + 8) & 0xff)} +
                     std::string("Exif\0\0", 6) + tiff;
  Write("far.jpg", "\xFF\xD8" + sof + filler + filler + filler + app1 + "\xFF\xD9");
  Record far = Inspect("far.jpg");
  EXPECT_EQ(far.Width, 320);
  EXPECT_EQ(far.Camera, "");
  EXPECT_FALSE(far.Taken.has_value());

  Write("icon.ico", std::string("\0\0\1\0\1\0\x10\x10\0\0", 10) + std::string(40, '\0'));
  Record ico = Inspect("icon.ico");
  EXPECT_EQ(ico.Width, 0);
  EXPECT_EQ(ico.Height, 0);

  Write("zero.jpg", "");
  FileContext zero = Context("zero.jpg");
  EXPECT_FALSE(image.Supports(zero));
}

TEST_F(InspectTest, EngineStillIsSizedThroughTheMediaEngine) {
  Run("ffmpeg -nostdin -f lavfi -i testsrc=size=64x48:duration=1 -frames:v 1 -c:v libaom-av1 -still-picture 1 " +
      Path("still.avif"));
  FileContext ctx = Context("still.avif");
  EXPECT_TRUE(ImageInspector().Heavy(ctx));
  Record rec = InspectWith(ctx);
  EXPECT_EQ(rec.Width, 64);
  EXPECT_EQ(rec.Height, 48);
}

TEST_F(InspectTest, VideoProbe) {
  Run("ffmpeg -nostdin -f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v mpeg4 " + Path("clip.mp4"));
  Record rec = Inspect("clip.mp4");
  EXPECT_EQ(rec.Width, 96);
  EXPECT_EQ(rec.Height, 64);
  EXPECT_NEAR(rec.Duration, 1.0, 0.2);

  Write("broken.mp4", std::string(1000, 'z'));
  Record broken = Inspect("broken.mp4");
  EXPECT_EQ(broken.Width, 0);
  EXPECT_EQ(broken.Duration, 0);

  Write("zero.mp4", "");
  FileContext zero = Context("zero.mp4");
  EXPECT_FALSE(VideoInspector().Supports(zero));
}

}  // namespace
}  // namespace zar::files
