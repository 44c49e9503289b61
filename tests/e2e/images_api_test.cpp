// The image routes through a real `zar serve`: thumbnails and their stored rows, the
// paint exchange of icon-role documents (also on a read-only server), renders with
// their tags, folder covers and EXIF records.
#include <string>

#include "../support/png.h"
#include "base/sqlite.h"
#include "served.h"

namespace zar::e2e {
namespace {

using zar::testing::PaddedPng;

// The JPEG with the frame size of its first frame header replaced.
std::string WithFrameSize(std::string jpeg, int w, int h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    auto m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

class ImagesAPI : public ServedProject {
 protected:
  // (generator, fail) of the project store's row, empty strings when there is none.
  std::pair<std::string, std::string> Row(const std::string& path, int64_t edge) {
    auto db = base::sqlite::Conn::Open(dir_ / ".zevarizov/db/thumbs.sqlite");
    if (!db) return {};
    auto st = db->Prepare("SELECT generator, fail FROM thumbs WHERE path = ? AND edge = ?");
    if (!st || !st->BindAll(path, edge)) return {};
    auto row = st->Step();
    if (!row || !*row) return {};
    return {st->Text(0), st->Text(1)};
  }
  Reply Put(const std::string& target, const std::string& body, const Headers& h = {}) {
    return Http(port_, "PUT", target, h, body);
  }
};

TEST_F(ImagesAPI, ThumbnailOfATextFileIsACardStoredForItsVolumePath) {
  zar::testing::WriteFile(dir_ / "notes.txt", "first\nsecond\n");
  Serve();
  Reply r = Get("/api/v1/thumb/notes.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.Header("cache-control"), "private, max-age=60");
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(Row("@home/notes.txt", 256).first, "card-text");

  EXPECT_EQ(Get("/api/v1/thumb/missing.txt").status, 404);
  zar::testing::WriteFile(dir_ / "sub/x.txt", "x\n");
  Reply folder = Get("/api/v1/thumb/sub");
  EXPECT_EQ(folder.status, 404);
  EXPECT_NE(folder.body.find("is a directory"), std::string::npos) << folder.body;
}

TEST_F(ImagesAPI, IconDocumentsArePaintedByTheBrowserAndUploaded) {
  zar::testing::WriteFile(dir_ / "notes.txt", "card source\n");
  zar::testing::WriteFile(dir_ / "trip.event", R"({"title":"Trip"})");
  Serve();
  const std::string jpeg = Get("/api/v1/thumb/notes.txt").body;
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

  Reply ask = Get("/api/v1/thumb/trip.event");
  ASSERT_EQ(ask.status, 204) << ask.body;
  EXPECT_TRUE(ask.body.empty());
  EXPECT_EQ(ask.Header("x-zar-thumb-role"), "icon");
  EXPECT_EQ(ask.Header("x-zar-type"), "event");
  const std::string version = ask.Header("x-zar-version");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(ask.Header("etag"), version);

  struct Case {
    const char* name;
    std::string if_match, body;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"no If-Match", "", jpeg, 400, "If-Match required"},
           {"asterisk", " * ", jpeg, 400, "If-Match required"},
           {"weak", "W/" + version, jpeg, 409, "file changed on disk since it was read"},
           {"stale", "\"1-1\"", jpeg, 409, "file changed on disk since it was read"},
           {"too long", version, std::string(131074, 'x'), 413, "request body too large"},
           {"300 x 200", version, WithFrameSize(jpeg, 300, 200), 400, "not a jpeg thumb"},
       }) {
    Headers h;
    if (!c.if_match.empty()) h.push_back({"If-Match", c.if_match});
    Reply up = Put("/api/v1/thumb/trip.event", c.body, h);
    EXPECT_EQ(up.status, c.status) << c.name << ": " << up.body;
    EXPECT_NE(up.body.find(c.text), std::string::npos) << c.name << ": " << up.body;
  }
  EXPECT_EQ(Get("/api/v1/thumb/trip.event").status, 204);

  Reply up = Put("/api/v1/thumb/trip.event", jpeg, {{"If-Match", version}});
  ASSERT_EQ(up.status, 204) << up.body;
  Reply served = Get("/api/v1/thumb/trip.event");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, jpeg);
  EXPECT_EQ(Row("@home/trip.event", 256).first.rfind("type-event-icon:", 0), 0u);
}

TEST_F(ImagesAPI, PaintedThumbnailIsAcceptedOnAReadOnlyServer) {
  zar::testing::WriteFile(dir_ / "trip.event", R"({"title":"Trip"})");
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  port_ = FreePort();
  Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;
  // The card comes from a route that only reads, so a read-only server draws it too.
  zar::testing::WriteFile(dir_ / "notes.txt", "card source\n");
  const std::string jpeg = Get("/api/v1/thumb/notes.txt").body;
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  const std::string version = Get("/api/v1/thumb/trip.event").Header("x-zar-version");
  ASSERT_FALSE(version.empty());
  Reply put = Put("/api/v1/thumb/trip.event", jpeg, {{"If-Match", version}});
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(Get("/api/v1/thumb/trip.event").body, jpeg);
}

TEST_F(ImagesAPI, RendersStepTheEdgeAndRevalidateWithTheirTag) {
  zar::testing::WriteFile(dir_ / "p.png", PaddedPng(7 * 1024 * 1024));
  zar::testing::WriteFile(dir_ / "notes.txt", "text\n");
  Serve();
  Reply r = Get("/api/v1/render/p.png?edge=600");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("cache-control"), "private, no-cache");
  const std::string tag = r.Header("etag");
  EXPECT_TRUE(tag.ends_with("-1024\"")) << tag;
  EXPECT_NE(r.Header("server-timing").find("draw;dur="), std::string::npos);
  EXPECT_EQ(Row("@home/p.png", 1024).first, "raster");

  EXPECT_EQ(Get("/api/v1/render/p.png?edge=600", {{"If-None-Match", tag}}).status, 304);
  for (auto [query, step] : std::vector<std::pair<std::string, std::string>>{
           {"", "512"}, {"?edge=0", "512"}, {"?edge=-3", "512"}, {"?edge=abc", "512"}, {"?edge=10000", "4096"}}) {
    Reply h = Get("/api/v1/render/p.png" + query, {{"If-None-Match", "\"0-0-0\""}});
    EXPECT_TRUE(h.Header("etag").ends_with("-" + step + "\"")) << query << " " << h.Header("etag");
  }
  Reply txt = Get("/api/v1/render/notes.txt");
  EXPECT_EQ(txt.status, 404);
  EXPECT_NE(txt.body.find("no thumbnail: not a still image"), std::string::npos) << txt.body;
}

TEST_F(ImagesAPI, CoversAndExif) {
  zar::testing::WriteFile(dir_ / "a.png", PaddedPng(0));
  zar::testing::WriteFile(dir_ / "pics/b.png", PaddedPng(0));
  zar::testing::WriteFile(dir_ / "notes.txt", "text\n");
  Serve();
  Reply add = Put("/api/v1/covers", R"({"image":"a.png"})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_NE(add.body.find("a.png"), std::string::npos);
  Reply nested = Put("/api/v1/covers/pics", R"({"image":"pics/b.png"})");
  ASSERT_EQ(nested.status, 200) << nested.body;
  Reply all = Get("/api/v1/covers");
  ASSERT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("pics/b.png"), std::string::npos) << all.body;

  EXPECT_EQ(Put("/api/v1/covers", "{").status, 400);
  Reply folder = Put("/api/v1/covers", R"({"image":"pics"})");
  EXPECT_EQ(folder.status, 404);
  EXPECT_NE(folder.body.find("is a directory"), std::string::npos);

  Reply keep = Http(port_, "DELETE", "/api/v1/covers/pics?image=notes.txt");
  ASSERT_EQ(keep.status, 200);
  EXPECT_EQ(keep.body, nested.body);

  Reply txt = Get("/api/v1/exif/notes.txt");
  EXPECT_EQ(txt.status, 400);
  EXPECT_NE(txt.body.find("not a still image"), std::string::npos);
  Reply photo = Get("/api/v1/exif/a.png");
  ASSERT_EQ(photo.status, 200) << photo.body;
  EXPECT_EQ(photo.body, "{\"camera\":\"\",\"datetime\":\"\",\"gps\":\"\"}\n");
  EXPECT_EQ(Get("/api/v1/exif/none.png").status, 404);
}

}  // namespace
}  // namespace zar::e2e
