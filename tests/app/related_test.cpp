// The files related to one file, by the canvases and typed documents that reference it
// and by its own tags, each once, never the file itself; no vector index exists, so
// nothing is similar by content.
#include "app/related/related_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pathutil.h"
#include "files/index/errors.h"
#include "project_fixture.h"
#include "app/index/file_index.h"
#include "app/tags/project_tags.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;

class RelatedTest : public ProjectTest {
 protected:
  void Tag(Engine& e, std::string_view path, std::string_view tag) {
    auto t = e.Tags().TagPath(Bg(), path, tag);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
  }
};

TEST_F(RelatedTest, CanvasesDocumentsAndTagsEachOnceInThatOrder) {
  WriteFile(base::Join(root_, "pics", "p.jpg"), "jpeg");
  WriteFile(base::Join(root_, "pics", "q.jpg"), "jpeg");
  WriteFile(base::Join(root_, "album", "r.jpg"), "jpeg");
  WriteFile(base::Join(root_, "lone.txt"), "alone");
  WriteFile(base::Join(root_, "board.canvas"),
            R"({"nodes":[{"id":"n1","type":"file","file":"pics/p.jpg","x":0,"y":0,"width":10,"height":10}]})");
  WriteFile(base::Join(root_, "docs", "a.article"),
            R"({"title":"A","blocks":[{"id":"b1","type":"file","file":"../pics/p.jpg"}]})");
  Engine& e = OpenScanned();
  Tag(e, "pics/p.jpg", "trip");
  Tag(e, "pics/q.jpg", "trip");
  // Found by the canvas first, so not again by the tag.
  Tag(e, "board.canvas", "trip");
  // The folder's tag reaches its files, but only a tag on the file itself is followed.
  Tag(e, "album", "trip");
  Tag(e, "pics", "holiday");
  WriteFile(base::Join(root_, "pics", "s.jpg"), "jpeg");
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(Bg(), "home").second.has_value());

  for (const char* asked : {"pics/p.jpg", "@home/pics/p.jpg"}) {
    auto hits = e.Related().Related(Bg(), asked);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    const std::vector<RelatedHit> want = {
        {"@home/board.canvas", "canvas", std::nullopt, "n1"},
        {"@home/docs/a.article", "article", std::nullopt, "b1"},
        {"@home/pics/q.jpg", "tag", std::nullopt, "trip"},
        {"@home/album/r.jpg", "tag", std::nullopt, "trip"},
    };
    EXPECT_EQ(json::Encode(*hits).value_or(""), json::Encode(want).value_or("-")) << asked;
  }

  auto none = e.Related().Related(Bg(), "lone.txt");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  for (const char* empty : {"", "/"}) {
    auto refused = e.Related().Related(Bg(), empty);
    ASSERT_FALSE(refused.has_value()) << empty;
    EXPECT_TRUE(refused.error().Is(files::ErrPathEscapes));
  }
}

}  // namespace
}  // namespace zar::app
