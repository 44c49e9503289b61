#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../support/png.h"
#include "app/thumbs/cards.h"
#include "app/core/fingerprint.h"
#include "base/fsutil.h"
#include "files/index/errors.h"
#include "jobs/runner.h"
#include "project_fixture.h"
#include "thumbs/render.h"
#include "thumbs/store.h"
#include "app/index/file_index.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "app/trash/project_trash.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

// A runner that records its jobs and holds each until released (or its context ends).
class HeldRunner final : public jobs::Runner {
 public:
  zar::Result<jobs::Result> Run(const base::Context& ctx, jobs::Request req) override {
    std::unique_lock lk(mu_);
    reqs_.push_back(req);
    ++running_;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return released_ || ctx.Done(); });
    --running_;
    if (fail_) return Fail(*fail_);
    return jobs::Result{"drawn:" + req.Path, "image/jpeg"};
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n jobs run at once.
  bool WaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return running_ >= n; });
  }
  std::vector<jobs::Request> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  std::optional<Error> fail_;
  bool released_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<jobs::Request> reqs_;
  int running_ = 0;
};

std::string Jpeg(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(static_cast<size_t>(4 * w * h), 0x80);
  auto pic = thumbs::FromImage(img, std::max(w, h));
  EXPECT_TRUE(pic.has_value());
  return pic ? pic->Data : "";
}

using zar::testing::PaddedPng;

void SetMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class ThumbsTest : public ProjectTest {
 protected:
  std::optional<thumbs::Entry> Stored(std::string_view path, int64_t edge, std::string_view volume = "home") {
    auto lk = engine_->lock();
    auto st = engine_->Thumbs().stores().ensureForVolumeLocked(volume);
    EXPECT_TRUE(st.has_value());
    auto got = (*st)->Get(path, edge);
    if (!got || !got->second) return std::nullopt;
    return got->first;
  }
  std::string Home(std::string_view rel) { return base::Join(root_, rel); }
};

TEST_F(ThumbsTest, TextCardIsStoredAndServedUntilTheFileChanges) {
  WriteFile(Home("notes.txt"), "one\ntwo\nthree\n");
  Engine& e = OpenScanned();
  auto pic = e.Thumbs().Picture(Bg(), "notes.txt", 256);
  ASSERT_TRUE(pic.has_value()) << pic.error().Message();
  EXPECT_EQ(pic->Type, "image/jpeg");
  auto en = Stored("@home/notes.txt", 256);
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Generator, "card-text");

  // A stored picture is what the next request gets, byte for byte.
  auto again = e.Thumbs().Thumb(Bg(), "notes.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, pic->Data);

  // Above 256 a text file is no still image; the refusal is stored and served from the store.
  auto big = e.Thumbs().Picture(Bg(), "notes.txt", 512);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "no thumbnail: not a still image");
  auto fail = Stored("@home/notes.txt", 512);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->Fail, "not a still image");

  // A touched file makes the entry stale: the card is drawn again with the new stamp.
  const std::string old_mtime = en->Mtime;
  SetMtime(Home("notes.txt"), 1600000000);
  ASSERT_TRUE(e.Thumbs().Picture(Bg(), "notes.txt", 256).has_value());
  EXPECT_NE(Stored("@home/notes.txt", 256)->Mtime, old_mtime);
}

TEST_F(ThumbsTest, RoadsAndRefusals) {
  WriteFile(Home("bin.dat"), std::string("\x01\x02\0\x03", 4));
  WriteFile(Home("raw.txt"), std::string("a\0b", 3));
  WriteFile(Home("Game.SWF"), "FWS");
  Engine& e = OpenScanned();
  auto rec = e.Thumbs().fileKind("bin.dat");
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(rec->second);
  ASSERT_NE(rec->first.Kind, "text");

  auto bin = e.Thumbs().Picture(Bg(), "bin.dat", 256);
  ASSERT_FALSE(bin.has_value());
  EXPECT_EQ(bin.error().Message(), "no thumbnail: nothing here draws this file");
  EXPECT_EQ(Stored("@home/bin.dat", 256)->Fail.rfind("not-drawable", 0), 0u);

  // Not indexed and holding a NUL: the text card's own refusal, stored as its class.
  WriteFile(Home("late.txt"), std::string("x\0y", 3));
  auto late = e.Thumbs().Picture(Bg(), "late.txt", 256);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(thumbs::ErrNoThumbnail));
  EXPECT_EQ(Stored("@home/late.txt", 256)->Fail.rfind("card-text", 0), 0u);

  ASSERT_TRUE(e.Thumbs().Picture(Bg(), "Game.SWF", 256).has_value());
  EXPECT_EQ(Stored("@home/Game.SWF", 256)->Generator, "card-executable");

  auto missing = e.Thumbs().Picture(Bg(), "gone.png", 256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(files::ErrNotFound));
  auto dir = e.Thumbs().Picture(Bg(), ".zevarizov", 256);
  ASSERT_FALSE(dir.has_value());

  for (auto [edge, want] : std::vector<std::pair<int64_t, int64_t>>{{1, 512}, {513, 1024}, {2048, 2048}, {5000, 4096}}) {
    EXPECT_EQ(RenderStep(edge), want) << edge;
  }
  for (const char* p : {"a.gif", "a.pdf", "notes.txt"}) {
    auto r = e.Thumbs().Render(Bg(), p, 600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "no thumbnail: not a still image") << p;
  }
}

TEST_F(ThumbsTest, RastersChooseInProcessOrAJobBySizeAndEdge) {
  WriteFile(Home("small.png"), PaddedPng(7 * 1024 * 1024));
  WriteFile(Home("large.png"), PaddedPng(9 * 1024 * 1024));
  Engine& e = OpenScanned();
  auto runner = std::make_shared<HeldRunner>();
  runner->released_ = true;
  e.core().useRunner(runner);

  auto small = e.Thumbs().Picture(Bg(), "small.png", 256);
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ(Stored("@home/small.png", 256)->Generator, "png");
  EXPECT_TRUE(runner->Requests().empty());

  ASSERT_TRUE(e.Thumbs().Picture(Bg(), "large.png", 256).has_value());
  auto rendered = e.Thumbs().Render(Bg(), "small.png", 600);
  ASSERT_TRUE(rendered.has_value());
  auto reqs = runner->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Kind, "draw.raster");
  EXPECT_EQ(reqs[0].MaxEdge, 256);
  EXPECT_EQ(reqs[1].Kind, "draw.raster");
  EXPECT_EQ(reqs[1].MaxEdge, 1024);
  EXPECT_EQ(reqs[1].Root, root_);
  EXPECT_EQ(Stored("@home/small.png", 1024)->Generator, "raster");
}

TEST_F(ThumbsTest, LostWorkerIsStoredAsTheKilledClassAndNeverRetried) {
  Engine& e = OpenScanned();
  WriteFile(Home("p.heic"), "not really");
  auto runner = std::make_shared<HeldRunner>();
  runner->released_ = true;
  runner->fail_ = Error(jobs::ErrWorkerLost);
  e.core().useRunner(runner);
  auto first = e.Thumbs().Picture(Bg(), "p.heic", 256);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "no thumbnail: " + thumbs::FailMessage("still-killed-worker"));
  EXPECT_EQ(Stored("@home/p.heic", 256)->Fail, "still-killed-worker");
  auto second = e.Thumbs().Picture(Bg(), "p.heic", 256);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_EQ(runner->Requests().size(), 1u);

  for (auto [rel, reason, retry] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"a.png", "png", true},
           {"a.png", "png: bad header", false},
           {"a.png", "raster-killed-worker", false},
           {"a.pdf", "pdf-page", false},
           {"a.mp4", "video-frame", false}}) {
    EXPECT_EQ(retryCachedFail(rel, reason), retry) << rel << " " << reason;
  }
}

TEST_F(ThumbsTest, OneDrawingPerKeyAndAtMostTheGateAtOnce) {
  const int cap = thumbGateCapacity(std::thread::hardware_concurrency());
  Engine& e = OpenScanned();
  for (int i = 0; i <= cap; ++i) WriteFile(Home("p" + std::to_string(i) + ".heic"), "x");
  auto runner = std::make_shared<HeldRunner>();
  e.core().useRunner(runner);

  std::vector<std::future<Result<thumbs::Picture>>> calls;
  // Two callers of p0, then one of every other file: one more drawing than the gate holds.
  for (int i = 0; i <= cap; ++i) {
    calls.push_back(std::async(std::launch::async, [&e, i] {
      return e.Thumbs().Picture(Bg(), "p" + std::to_string(i) + ".heic", 256);
    }));
    if (i == 0) {
      ASSERT_TRUE(runner->WaitRunning(1));
      calls.push_back(std::async(std::launch::async, [&e] { return e.Thumbs().Picture(Bg(), "p0.heic", 256); }));
    }
  }
  ASSERT_TRUE(runner->WaitRunning(cap));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.Thumbs().drawingsRunning(), cap);
  EXPECT_EQ(static_cast<int>(runner->Requests().size()), cap);
  runner->Release();
  std::vector<std::string> p0;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (i < 2) p0.push_back(got->Data);
  }
  EXPECT_EQ(p0[0], p0[1]);
  EXPECT_EQ(static_cast<int>(runner->Requests().size()), cap + 1);
}

TEST_F(ThumbsTest, WaitersDrawThemselvesWhenTheFirstCallerLeavesBeforeDrawing) {
  const int cap = thumbGateCapacity(std::thread::hardware_concurrency());
  Engine& e = OpenScanned();
  for (int i = 0; i < cap; ++i) WriteFile(Home("busy" + std::to_string(i) + ".heic"), "x");
  WriteFile(Home("k.heic"), "x");
  auto runner = std::make_shared<HeldRunner>();
  e.core().useRunner(runner);
  std::vector<std::future<Result<thumbs::Picture>>> busy;
  for (int i = 0; i < cap; ++i) {
    busy.push_back(std::async(std::launch::async, [&e, i] {
      return e.Thumbs().Picture(Bg(), "busy" + std::to_string(i) + ".heic", 256);
    }));
  }
  ASSERT_TRUE(runner->WaitRunning(cap));

  // The first caller of k waits for a token; a second caller waits for its drawing.
  auto first_ctx = base::WithCancel(Bg());
  auto first = std::async(std::launch::async, [&] { return e.Thumbs().Picture(first_ctx.ctx, "k.heic", 256); });
  std::this_thread::sleep_for(100ms);
  auto waiter = std::async(std::launch::async, [&] { return e.Thumbs().Picture(Bg(), "k.heic", 256); });
  std::this_thread::sleep_for(100ms);
  first_ctx.cancel();
  auto gone = first.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::ErrCanceled));

  runner->Release();
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Data, "drawn:" + Home("k.heic"));
  for (auto& b : busy) EXPECT_TRUE(b.get().has_value());
}

TEST_F(ThumbsTest, CancelledWaiterLeavesTheDrawingToFinishAndBeStored) {
  Engine& e = OpenScanned();
  WriteFile(Home("w.heic"), "x");
  auto runner = std::make_shared<HeldRunner>();
  e.core().useRunner(runner);
  auto first = std::async(std::launch::async, [&] { return e.Thumbs().Picture(Bg(), "w.heic", 256); });
  ASSERT_TRUE(runner->WaitRunning(1));
  auto wctx = base::WithCancel(Bg());
  auto waiter = std::async(std::launch::async, [&] { return e.Thumbs().Picture(wctx.ctx, "w.heic", 256); });
  std::this_thread::sleep_for(50ms);
  wctx.cancel();
  auto w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(base::ErrCanceled));
  runner->Release();
  ASSERT_TRUE(first.get().has_value());
  EXPECT_EQ(Stored("@home/w.heic", 256)->Generator, "still");
}

TEST_F(ThumbsTest, IconRoleDocumentsArePaintedByTheBrowser) {
  WriteFile(Home("trip.event"), R"({"title":"Trip"})");
  WriteFile(Home("plain.txt"), "text\n");
  Engine& e = OpenScanned();
  auto ask = e.Thumbs().Picture(Bg(), "trip.event", 256);
  ASSERT_FALSE(ask.has_value());
  const auto* paint = ask.error().As<thumbs::NeedPaintError>();
  ASSERT_NE(paint, nullptr);
  EXPECT_EQ(paint->Type, "event");
  EXPECT_EQ(paint->Role, "icon");
  auto info = base::Lstat(Home("trip.event"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(paint->Version, thumbVersion(*info));
  auto [gen, icon] = e.Thumbs().iconThumbGen("trip.event");
  ASSERT_TRUE(icon);
  EXPECT_EQ(gen.rfind("type-event-icon:", 0), 0u);
  EXPECT_EQ(gen.size(), std::string("type-event-icon:").size() + 16);

  const std::string good = Jpeg(256, 256);
  struct Case {
    const char* name;
    std::string path, data, version, want;
  };
  const std::string v = paint->Version;
  const std::string older = "\"" + std::to_string(info->mtime_ns - 1) + "-" + std::to_string(info->size) + "\"";
  std::string at_limit = good + std::string(131072 - good.size(), '\0');
  for (const Case& c : std::vector<Case>{
           {"empty version", "trip.event", good, "", "file changed on disk since it was read"},
           {"older version", "trip.event", good, older, "file changed on disk since it was read"},
           {"weak version", "trip.event", good, "W/" + v, "file changed on disk since it was read"},
           {"one byte over", "trip.event", at_limit + "x", v, "not a jpeg thumb"},
           {"too wide", "trip.event", Jpeg(257, 10), v, "not a jpeg thumb"},
           {"a png", "trip.event", PaddedPng(0), v, "not a jpeg thumb"},
           {"no icon role", "plain.txt", good, "\"1-1\"", "no thumbnail: no icon role"},
           {"no file", "nope.event", good, v, "file not found"},
       }) {
    auto st = e.Thumbs().PutThumb(Bg(), c.path, c.data, c.version);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  EXPECT_FALSE(Stored("@home/trip.event", 256));
  // Exactly at the limit the size passes and the JPEG is judged (trailing bytes after its end are allowed).
  ASSERT_TRUE(e.Thumbs().PutThumb(Bg(), "trip.event", at_limit, v).has_value());
  ASSERT_TRUE(e.Thumbs().PutThumb(Bg(), "trip.event", good, v).has_value());
  auto served = e.Thumbs().Picture(Bg(), "trip.event", 256);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->Data, good);
  EXPECT_EQ(served->Type, "image/jpeg");
  EXPECT_EQ(Stored("@home/trip.event", 256)->Generator, gen);
}

TEST_F(ThumbsTest, ShardedVolumesKeepTheirOwnStoreAndDropsFollowPaths) {
  std::string media = Outside("media");
  AddVolume("media", media, "sharded");
  AddVolume("plain", Outside("plain"));
  WriteFile(base::Join(media, "a.txt"), "a\n");
  WriteFile(base::Join(Outside("plain", false), "b.txt"), "b\n");
  Engine& e = OpenScanned({"home", "media", "plain"});
  ASSERT_TRUE(e.Thumbs().Picture(Bg(), "@media/a.txt", 256).has_value());
  ASSERT_TRUE(e.Thumbs().Picture(Bg(), "@plain/b.txt", 256).has_value());
  EXPECT_TRUE(base::Exists(thumbs::VolumeStorePath(root_, "media")));
  EXPECT_TRUE(base::Exists(base::Join(root_, ".zevarizov/volumes/media/cache")));
  EXPECT_TRUE(Stored("@media/a.txt", 256, "media"));
  EXPECT_FALSE(Stored("@media/a.txt", 256, "home"));
  EXPECT_TRUE(Stored("@plain/b.txt", 256, "home"));

  // A prefix drop takes the folder and everything below it; an exact drop only the path.
  WriteFile(Home("dir/x.txt"), "x\n");
  WriteFile(Home("dir/sub/y.txt"), "y\n");
  WriteFile(Home("dir2.txt"), "z\n");
  WriteFile(Home("dirt.txt"), "d\n");
  for (const char* p : {"dir/x.txt", "dir/sub/y.txt", "dir2.txt", "dirt.txt"}) {
    ASSERT_TRUE(e.Thumbs().Picture(Bg(), p, 256).has_value()) << p;
  }
  {
    auto lk = e.lock();
    e.Thumbs().stores().dropLocked("@home/dir", true);
    e.Thumbs().stores().dropLocked("@home/dir", false);
    e.Thumbs().stores().dropLocked("@home/dirt", false);
  }
  EXPECT_FALSE(Stored("@home/dir/x.txt", 256));
  EXPECT_FALSE(Stored("@home/dir/sub/y.txt", 256));
  EXPECT_TRUE(Stored("@home/dir2.txt", 256));
  EXPECT_TRUE(Stored("@home/dirt.txt", 256));
}

TEST_F(ThumbsTest, TrashedAndChangedFilesForgetTheirThumbnails) {
  WriteFile(Home("t.txt"), "t\n");
  WriteFile(Home("u.txt"), "u\n");
  Engine& e = OpenScanned();
  for (const char* p : {"t.txt", "u.txt"}) ASSERT_TRUE(e.Thumbs().Picture(Bg(), p, 256).has_value());
  auto [items, st] = e.Trash().Trash(Bg(), {"t.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(Stored("@home/t.txt", 256));

  ASSERT_TRUE(Stored("@home/u.txt", 256));
  WriteFile(Home("u.txt"), "changed\n");
  auto applied = e.Index().Apply(Bg(), {"u.txt"});
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_FALSE(Stored("@home/u.txt", 256));
}

TEST_F(ThumbsTest, FileKindWithoutAnIndexIsNotFound) {
  WriteFile(Home("n.txt"), "n\n");
  Engine& e = Open();
  auto rec = e.Thumbs().fileKind("n.txt");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_FALSE(rec->second);
}

TEST_F(ThumbsTest, VideoWorkOnlyInAShardCounts) {
  std::string media = Outside("media");
  AddVolume("media", media, "sharded");
  WriteFile(Home("song.mp3"), "ID3");
  WriteFile(base::Join(media, "clip.mp4"), "not a video");
  Engine& e = OpenScanned({"home", "media"});
  EXPECT_TRUE(e.core().hasFFmpegWork());
}

TEST(ThumbCards, CanvasAndSiteTreeGeometry) {
  files::Canvas c;
  c.Nodes = std::vector<files::CanvasNode>(2);
  (*c.Nodes)[0].ID = "A";
  (*c.Nodes)[0].Width = 100;
  (*c.Nodes)[0].Height = 50;
  (*c.Nodes)[1].ID = "B";
  (*c.Nodes)[1].X = 300;
  (*c.Nodes)[1].Width = 100;
  (*c.Nodes)[1].Height = 50;
  c.Edges = std::vector<files::CanvasEdge>(3);
  (*c.Edges)[0].FromNode = "A", (*c.Edges)[0].FromSide = "right", (*c.Edges)[0].ToNode = "B",
  (*c.Edges)[0].ToSide = "left";
  (*c.Edges)[1].FromNode = "A", (*c.Edges)[1].ToNode = "Z";
  (*c.Edges)[2].FromNode = "A", (*c.Edges)[2].FromSide = "Top", (*c.Edges)[2].ToNode = "B",
  (*c.Edges)[2].ToSide = "bottom";
  auto links = canvasLinks(c);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(std::tie(links[0].X1, links[0].Y1, links[0].X2, links[0].Y2), std::make_tuple(100, 25, 300, 25));
  EXPECT_EQ(std::tie(links[1].X1, links[1].Y1, links[1].X2, links[1].Y2), std::make_tuple(50, 25, 350, 50));

  files::SiteTree t;
  t.Nodes = std::vector<files::SiteTreeNode>(2);
  (*t.Nodes)[0].ID = "R";
  (*t.Nodes)[1].ID = "C";
  (*t.Nodes)[1].Y = 200;
  (*t.Nodes)[1].Parent = "R";
  auto boxes = siteTreeBoxes(*t.Nodes);
  EXPECT_EQ(std::tie(boxes[0].X, boxes[0].Y, boxes[0].W, boxes[0].H), std::make_tuple(0, 0, 200, 72));
  EXPECT_EQ(boxes[0].Kind, "page");
  auto tl = siteTreeLinks(t);
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(std::tie(tl[0].X1, tl[0].Y1, tl[0].X2, tl[0].Y2), std::make_tuple(100, 72, 100, 200));
}

}  // namespace
}  // namespace zar::app::testing
