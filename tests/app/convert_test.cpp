// Engine conversion and the raster editor's loads and writes, on real projects; the job
// runner is replaced where a test needs a job to fail or to race with the write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/convert/project_convert.h"
#include "app/errors.h"
#include "base/oserror.h"
#include "convert/formats.h"
#include "files/index/mime.h"
#include "jobs/runner.h"
#include "media/codecs.h"
#include "project_fixture.h"
#include "app/events/hub.h"
#include "app/reads/project_reads.h"

namespace zar::app {
namespace {

using testing::Bg;

std::string PNG(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(static_cast<size_t>(4 * w * h), 0xff);
  return media::EncodePNG(img).value();
}

std::string TIFF(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(static_cast<size_t>(4 * w * h), 0x80);
  return media::EncodeTIFF(img).value();
}

// A PNG whose header claims w x h pixels and holds nothing else.
std::string PNGHeader(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');  // CRC, not checked by a header reader
  return s;
}

// A runner that answers every job with fn, counting the calls.
class FakeRunner final : public jobs::Runner {
 public:
  explicit FakeRunner(std::function<zar::Result<jobs::Result>(const jobs::Request&)> fn) : fn_(std::move(fn)) {}
  zar::Result<jobs::Result> Run(const base::Context&, jobs::Request req) override {
    calls++;
    last = req;
    return fn_(req);
  }
  int calls = 0;
  jobs::Request last;

 private:
  std::function<zar::Result<jobs::Result>(const jobs::Request&)> fn_;
};

class ConvertTest : public testing::ProjectTest {
 protected:
  std::string P(std::string_view rel) { return base::Join(root_, rel); }
  std::shared_ptr<FakeRunner> Fake(std::function<zar::Result<jobs::Result>(const jobs::Request&)> fn) {
    auto r = std::make_shared<FakeRunner>(std::move(fn));
    engine_->core().useRunner(r);
    return r;
  }
};

TEST_F(ConvertTest, PNGToJPEGWritesIndexesAndRefusesToRepeat) {
  WriteFile(P("a.png"), PNG(40, 30));
  Engine& e = Open();
  auto sub = e.Events().Subscribe();
  auto out = e.Convert().Convert(Bg(), "a.png", "a.jpg", 0, 0, 0);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Src, "a.png");
  EXPECT_EQ(out->Path, "@home/a.jpg");
  EXPECT_EQ(out->Format, "jpeg");
  EXPECT_EQ(out->Type, "image/jpeg");
  EXPECT_EQ(out->Width, 40);
  EXPECT_EQ(out->Height, 30);
  EXPECT_TRUE(out->Lossy);
  const std::string written = zar::testing::ReadFile(P("a.jpg"));
  EXPECT_EQ(out->Size, static_cast<int64_t>(written.size()));
  EXPECT_EQ(written.substr(0, 2), "\xff\xd8");
  auto rec = e.Reads().File(Bg(), "a.jpg");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Size, out->Size);
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "convert");

  auto again = e.Convert().Convert(Bg(), "a.png", "a.jpg", 0, 0, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "destination already exists: a.jpg");
  EXPECT_TRUE(again.error().Is(ErrDestinationExists));
  EXPECT_EQ(zar::testing::ReadFile(P("a.jpg")), written);
}

TEST_F(ConvertTest, RefusalsBeforeAnyJobRuns) {
  WriteFile(P("a.png"), PNG(2, 2));
  WriteFile(P("notes.xyz"), "x");
  WriteFile(P("README"), "x");
  ASSERT_TRUE(base::MkdirAll(P("dir.png")));
  ASSERT_EQ(::symlink("a.png", P("link.png").c_str()), 0);
  Engine& e = Open();
  auto runner = Fake([](const jobs::Request&) { return jobs::Result{"x", "image/jpeg"}; });
  struct Case {
    const char* src;
    const char* dest;
    const char* message;
  };
  const Case cases[] = {
      {"a.png", "a.png", "destination already exists: a.png"},
      {"a.png", ".", "the project root itself cannot be changed"},
      {"a.png", "", "the project root itself cannot be changed"},
      {"notes.xyz", "notes.png", "convert: unknown format: .xyz"},
      {"README", "readme.png", "convert: unknown format: "},
      {"a.png", "sub/a.qqq", "convert: unknown format: sub/a.qqq"},
      {"a.png", "a.mp3", "convert: no route between these formats"},
      {"missing.png", "m.jpg", "file not found"},
      {"dir.png", "d.jpg", "is a directory"},
      {"link.png", "l.jpg", "not a regular file"},
      {"a.png", "bad*.jpg", nullptr},  // the name check's own text
  };
  for (const Case& c : cases) {
    auto out = e.Convert().Convert(Bg(), c.src, c.dest, 0, 0, 0);
    ASSERT_FALSE(out) << c.src << " -> " << c.dest;
    if (c.message) {
      EXPECT_EQ(out.error().Message(), c.message) << c.src << " -> " << c.dest;
    } else {
      EXPECT_TRUE(out.error().Is(files::ErrUnusableName)) << out.error().Message();
    }
  }
  EXPECT_EQ(runner->calls, 0);
  EXPECT_FALSE(base::Exists(P("sub")));
}

TEST_F(ConvertTest, JobFailuresKeepTheRunnersOwnError) {
  WriteFile(P("a.png"), PNG(2, 2));
  Engine& e = Open();
  struct Case {
    zar::Result<jobs::Result> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Fail(Errorf("%w: %s", jobs::ErrWorkerLost, "exit status 9")), "jobs: lost the worker: exit status 9"},
      {Fail(jobs::ErrPoolClosed), "jobs: pool is closed"},
      {Fail(base::ErrDeadlineExceeded), "context deadline exceeded"},
      // A file the decoders refuse, and a job with no bytes, read alike.
      {Fail(Error("png: bad header")), "convert: nothing to convert: a.png"},
      {jobs::Result{}, "convert: nothing to convert: a.png"},
  };
  for (const Case& c : cases) {
    auto runner = Fake([&](const jobs::Request&) { return c.answer; });
    auto out = e.Convert().Convert(Bg(), "a.png", "out.jpg", 640, 2, 150);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_EQ(runner->last.Kind, "convert");
    EXPECT_EQ(runner->last.Format, "jpeg");
    EXPECT_EQ(runner->last.Path, P("a.png"));
    EXPECT_EQ(runner->last.MaxEdge, 640);
    EXPECT_EQ(runner->last.Page, 2);
    EXPECT_EQ(runner->last.DPI, 150);
  }
  EXPECT_FALSE(base::Exists(P("out.jpg")));
}

TEST_F(ConvertTest, DestinationAppearingWhileTheJobRunsIsNotReplaced) {
  WriteFile(P("a.png"), PNG(2, 2));
  Engine& e = Open();
  Fake([&](const jobs::Request&) {
    WriteFile(P("out/b.jpg"), "theirs");
    return jobs::Result{"\xff\xd8mine", "image/jpeg"};
  });
  auto out = e.Convert().Convert(Bg(), "a.png", "out/b.jpg", 0, 0, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "destination already exists: out/b.jpg");
  EXPECT_EQ(zar::testing::ReadFile(P("out/b.jpg")), "theirs");
  auto names = base::ReadDirNames(P("out"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"b.jpg"});  // no temporary file left behind
}

// A process killed while it writes a new file (here by the file size limit) leaves no
// truncated file under the final name for a later scan to index.
TEST_F(ConvertTest, CrashWhileWritingLeavesNoTruncatedFile) {
  const std::string big = "\x89PNG\r\n\x1a\n" + std::string(256 * 1024, '\0');
  const std::string small = PNG(2, 2);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto e = Engine::Open(root_);
    if (!e) ::_exit(2);
    // The index is created first, so only the new file's bytes meet the limit.
    if (!(*e)->Convert().WriteRaster(Bg(), "warm.png", small)) ::_exit(3);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit lim{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)(*e)->Convert().WriteRaster(Bg(), "big.png", big);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_TRUE(base::Exists(P("warm.png")));
  EXPECT_FALSE(base::Exists(P("big.png")));
}

TEST_F(ConvertTest, ReadOnlyVolumesAreSourcesAndOtherVolumesAreWritten) {
  const std::string ro = Outside("ro");
  const std::string vol = Outside("vol");
  WriteFile(base::Join(ro, "p.png"), PNG(4, 3));
  AddVolume("ro", ro, "", true);
  AddVolume("vol", vol);
  Engine& e = Open();
  auto out = e.Convert().Convert(Bg(), "@ro/p.png", "p.jpg", 0, 0, 0);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Path, "@home/p.jpg");
  auto targets = e.Convert().ConvertTargets(Bg(), "@ro/p.png");
  ASSERT_TRUE(targets) << targets.error().Message();
  EXPECT_FALSE(targets->empty());
  auto into_ro = e.Convert().Convert(Bg(), "p.jpg", "@ro/p2.png", 0, 0, 0);
  ASSERT_FALSE(into_ro);
  EXPECT_TRUE(into_ro.error().Is(ErrVolumeReadOnly)) << into_ro.error().Message();

  auto w = e.Convert().WriteRaster(Bg(), "@vol/new/x.png", PNG(2, 2));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Path, "@vol/new/x.png");
  EXPECT_TRUE(base::Exists(base::Join(vol, "new/x.png")));
  EXPECT_FALSE(base::Exists(P("@vol")));
  auto rec = e.Reads().File(Bg(), "@vol/new/x.png");
  EXPECT_TRUE(rec) << rec.error().Message();
}

TEST_F(ConvertTest, TargetsCarryTheSourceFacts) {
  std::string ps = "%!PS\n";
  for (int i = 0; i < 12; i++) ps += "showpage\n";
  WriteFile(P("ps/doc.ps"), ps);
  ASSERT_EQ(std::system(("ps2pdf " + P("ps/doc.ps") + " " + P("doc.pdf") + " >/dev/null 2>&1").c_str()), 0);
  WriteFile(P("photo.png"), PNG(40, 30));
  WriteFile(P("plain.txt"), "x");
  Engine& e = OpenScanned();

  auto pdf = e.Convert().ConvertTargets(Bg(), "doc.pdf");
  ASSERT_TRUE(pdf) << pdf.error().Message();
  ASSERT_FALSE(pdf->empty());
  for (const auto& t : *pdf) EXPECT_EQ(t.Pages, 12) << t.Format;

  auto photo = e.Convert().ConvertTargets(Bg(), "photo.png");
  ASSERT_TRUE(photo) << photo.error().Message();
  ASSERT_EQ(photo->size(), convert::TargetsFor("photo.png").size());
  for (const auto& t : *photo) {
    EXPECT_EQ(t.Width, 40) << t.Format;
    EXPECT_EQ(t.Height, 30) << t.Format;
    EXPECT_EQ(t.Pages, 0);
    EXPECT_EQ(t.Type, convert::Format(t.Format).MIME());
  }
  auto none = e.Convert().ConvertTargets(Bg(), "plain.txt");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto root = e.Convert().ConvertTargets(Bg(), "/");
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().Is(files::ErrProjectRoot));

  EXPECT_EQ(converterTargetMIME("jpeg", ".zzz"), "image/jpeg");
  EXPECT_EQ(converterTargetMIME("novel", ".png"), "image/png");
  EXPECT_EQ(converterTargetMIME("novel", ".zzz"), "application/octet-stream");
}

TEST_F(ConvertTest, RasterSizeReadsHeadersWithinThePixelLimit) {
  // 12000 x 10485 is just below 125,829,120 pixels, 12000 x 10486 just above.
  auto ok = rasterSize(PNGHeader(12000, 10485), "a.png");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::pair<int64_t, int64_t>{12000, 10485}));
  auto over = rasterSize(PNGHeader(12000, 10486), "a.png");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(files::ErrTooLargeWhole));
  for (const std::string& bad : {PNGHeader(0, 5), std::string("GIF89"), std::string()}) {
    auto r = rasterSize(bad, "a.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not a JPEG, PNG or WebP");
  }
  // A ".bmp" is read only as a BMP.
  EXPECT_FALSE(rasterSize(PNG(3, 2), "a.bmp"));
}

TEST_F(ConvertTest, LoadRasterSendsBrowserFormatsAndConvertsTheRest) {
  const std::string png = PNG(20, 10);
  WriteFile(P("a.png"), png);
  WriteFile(P("s.tiff"), TIFF(6, 4));
  WriteFile(P("broken.jpg"), "\xff\xd8\xff not a header");
  WriteFile(P("huge.png"), PNGHeader(20000, 20000));
  WriteFile(P("icon.ico"), std::string("\0\0\1\0\1\0", 6) + std::string(32, '\0'));
  WriteFile(P("bad.tiff"), "II*\0garbage");
  WriteFile(P("empty.png"), "");
  Engine& e = OpenScanned();
  {
    auto st = Shared();
    auto rec = st->GetVolume("home", "@home/icon.ico").value();
    ASSERT_TRUE(rec.has_value());
    rec->Width = 32;
    rec->Height = 16;
    ASSERT_TRUE(st->Upsert(*rec));
  }

  auto a = e.Convert().LoadRaster(Bg(), "./a.png");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Data, png);
  EXPECT_EQ(a->Type, "image/png");
  EXPECT_EQ(a->Width, 20);
  EXPECT_EQ(a->Height, 10);
  EXPECT_EQ(a->Path, "a.png");
  auto info = base::Lstat(P("a.png")).value();
  EXPECT_EQ(a->Size, info.size);
  EXPECT_EQ(a->Modified.UnixNano(), info.mtime_ns);

  auto t = e.Convert().LoadRaster(Bg(), "s.tiff");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Data.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(t->Type, "image/png");
  EXPECT_EQ(t->Width, 6);
  EXPECT_EQ(t->Height, 4);
  EXPECT_EQ(t->Size, base::Lstat(P("s.tiff")).value().size);
  auto back = e.Convert().SaveRaster(Bg(), "s.tiff", t->Data, {});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "not a still image");

  // A header that cannot be read, or that describes too many pixels, never fails the
  // load: the size is the index's (the scan found none in the damaged JPEG).
  struct Fallback {
    const char* name;
    int64_t width, height;
  };
  for (const Fallback& f : {Fallback{"broken.jpg", 0, 0}, Fallback{"huge.png", 20000, 20000}}) {
    auto r = e.Convert().LoadRaster(Bg(), f.name);
    ASSERT_TRUE(r) << f.name << ": " << r.error().Message();
    EXPECT_EQ(r->Width, f.width) << f.name;
    EXPECT_EQ(r->Height, f.height) << f.name;
  }
  auto ico = e.Convert().LoadRaster(Bg(), "icon.ico");
  ASSERT_TRUE(ico) << ico.error().Message();
  EXPECT_EQ(ico->Type, files::MIME("icon.ico"));
  EXPECT_EQ(ico->Width, 32);
  EXPECT_EQ(ico->Height, 16);

  struct Case {
    const char* path;
    const char* message;
  };
  const Case refused[] = {
      {"", "the project root itself cannot be changed"},
      {"d.svg", "not a still image"},
      {"empty.png", "not a still image"},
      {"bad.tiff", "convert: nothing to convert: bad.tiff"},
      {"gone.png", "file not found"},
  };
  for (const Case& c : refused) {
    auto r = e.Convert().LoadRaster(Bg(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.message) << c.path;
  }
}

TEST_F(ConvertTest, LoadRasterRefusesSourcesOverTheSizeLimitUnread) {
  WriteFile(P("over.png"), PNGHeader(2, 2));
  // A sparse file: its size passes the limit without its bytes taking any room.
  ASSERT_EQ(::truncate(P("over.png").c_str(), 536870913), 0);
  Engine& e = Open();
  auto r = e.Convert().LoadRaster(Bg(), "over.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file is too large to send whole");
}

TEST_F(ConvertTest, WriteRasterCreatesFoldersAndNeverReplaces) {
  WriteFile(P("taken.png"), "mine");
  Engine& e = Open();
  auto w = e.Convert().WriteRaster(Bg(), "a/b/n.png", PNG(2, 2));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Path, "@home/a/b/n.png");
  EXPECT_EQ(w->Previous.ID, "");
  EXPECT_TRUE(e.Reads().File(Bg(), "a/b/n.png"));

  struct Case {
    const char* path;
    std::string bytes;
    const char* message;
  };
  const Case refused[] = {
      {"taken.png", PNG(2, 2), "destination already exists: taken.png"},
      {"", PNG(2, 2), "the project root itself cannot be changed"},
      {"x.jpg", PNG(2, 2), "not a JPEG, PNG or WebP"},
      {"x.gif", PNG(2, 2), "not a still image"},
      {".zevarizov/x.png", PNG(2, 2), "path is reserved by zar"},
  };
  for (const Case& c : refused) {
    auto r = e.Convert().WriteRaster(Bg(), c.path, c.bytes);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.message) << c.path;
  }
  auto star = e.Convert().WriteRaster(Bg(), "bad*.png", PNG(2, 2));
  ASSERT_FALSE(star);
  EXPECT_TRUE(star.error().Is(files::ErrUnusableName));
  EXPECT_EQ(zar::testing::ReadFile(P("taken.png")), "mine");
}

}  // namespace
}  // namespace zar::app
