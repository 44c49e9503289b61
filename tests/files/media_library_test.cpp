// Media library: kind and format vocabulary, the page query with its filters, order and
// paging, and the per-folder statistics.
#include "files/query/media_library.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

TEST(MediaVocabularyTest, ParseMediaKind) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"  Images \t", "image"}, {"", "image"},      {"image", "image"}, {"VIDEOS", "video"},
               {"video", "video"},       {"sound", "audio"}, {"Audio", "audio"}, {"pdfs", "pdf"},
               {"pdf", "pdf"},           {"photos", ""},     {"imagess", ""}};
  for (const auto& c : cases) EXPECT_EQ(ParseMediaKind(c.in), c.want) << c.in;
}

TEST(MediaVocabularyTest, ExtensionsOfKinds) {
  auto img = mediaExtensions("image");
  ASSERT_EQ(img.size(), 13u);
  EXPECT_EQ(img.front(), ".svg");
  EXPECT_EQ(img.back(), ".avif");
  img.clear();  // a fresh copy each call
  EXPECT_EQ(mediaExtensions("image").size(), 13u);
  EXPECT_EQ(mediaExtensions("video").size(), 12u);
  EXPECT_EQ(mediaExtensions("audio"),
            (std::vector<std::string>{".mp3", ".wav", ".ogg", ".oga", ".flac", ".m4a", ".aac"}));
  EXPECT_EQ(mediaExtensions("pdf"), (std::vector<std::string>{".pdf"}));
  EXPECT_TRUE(mediaExtensions("Image").empty());  // exact kind text only
  EXPECT_TRUE(mediaExtensions("").empty());

  EXPECT_EQ(mediaKindOfExtension("SVG"), "image");
  EXPECT_EQ(mediaKindOfExtension(".pdf"), "pdf");
  EXPECT_EQ(mediaKindOfExtension(".M4V"), "video");
  EXPECT_EQ(mediaKindOfExtension("flac"), "audio");
  EXPECT_EQ(mediaKindOfExtension(".txt"), "");
  EXPECT_EQ(mediaKindOfExtension(""), "");

  EXPECT_TRUE(MatchesMediaExtension("JPG", {".png", "jpg"}));
  EXPECT_TRUE(MatchesMediaExtension(".Tiff", {".TIFF"}));
  EXPECT_FALSE(MatchesMediaExtension("jpeg", {".jpg"}));
  EXPECT_FALSE(MatchesMediaExtension("", {".jpg"}));
  EXPECT_TRUE(MatchesMediaExtension("", {".jpg", ""}));
}

TEST(MediaVocabularyTest, ResolveFormats) {
  struct Case {
    std::string_view in, id;
  } cases[] = {{".JPG", "jpeg"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {" JPEG ", "jpeg"}, {"heif", "heic"},
               {"mpg", "mpeg"},  {"tif", "tiff"}, {"WebP", "webp"}, {"3gp", "3gp"},     {".m4v", "mp4"},
               {"ogg", "ogg"},   {"pdf", "pdf"},  {"", ""},         {".", ""},          {"txt", ""}};
  for (const auto& c : cases) {
    auto f = ResolveMediaFormat(c.in);
    if (c.id.empty()) {
      EXPECT_FALSE(f.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.in;
    EXPECT_EQ(f->ID, c.id) << c.in;
    EXPECT_EQ(f->Files, 0);
  }
  auto jpeg = ResolveMediaFormat("JPEG");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->Label, "JPEG");
  EXPECT_EQ(jpeg->Extensions, (std::vector<std::string>{".jpg", ".jpeg"}));
  auto js = json::Encode(*jpeg);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, R"({"id":"jpeg","label":"JPEG","extensions":[".jpg",".jpeg"],"files":0})");

  auto g = MediaFormatGroupOf(".JPEG");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, "jpeg");
  EXPECT_FALSE(MediaFormatGroupOf("jpeg").has_value());  // no dot is added
  auto heif = MediaFormatGroupOf(".heif");
  ASSERT_TRUE(heif);
  EXPECT_EQ(heif->ID, "heic");
}

TEST(MediaVocabularyTest, ListingJson) {
  MediaListing l;
  l.Kind = "image";
  l.Kinds = {MediaKindStat{"image", 2, 30}};
  auto js = json::Encode(l);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js,
            R"({"kind":"image","kinds":[{"id":"image","files":2,"bytes":30}],"formats":[],"folders":[],"files":[],)"
            R"("totalFiles":0})");
  l.Folder = ".";
  l.Ext = "jpeg";
  l.Query = "trip";
  l.Offset = 100;
  l.Truncated = true;
  l.TotalFiles = 120;
  js = json::Encode(l);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js,
            R"({"kind":"image","folder":".","ext":"jpeg","q":"trip","kinds":[{"id":"image","files":2,"bytes":30}],)"
            R"("formats":[],"folders":[],"files":[],"totalFiles":120,"offset":100,"truncated":true})");
}

TEST(MediaVocabularyTest, WhereTextAndOrder) {
  std::string where;
  std::vector<std::string> args;
  mediaVolumeWhere(where, args, "cam", {"", "x"});
  mediaExtensionWhere(where, args, {".jpg", ".png"});
  EXPECT_EQ(where, "1=1 AND volume = ? AND volume != ? AND volume != ? AND lower(extension) IN (?, ?)");
  EXPECT_EQ(args, (std::vector<std::string>{"cam", "home", "x", ".jpg", ".png"}));
  EXPECT_EQ(sqlPlaceholders(0), "");
  EXPECT_EQ(sqlPlaceholders(3), "?, ?, ?");

  EXPECT_EQ(mediaOrderClause("", ""), "lower(name) ASC, path ASC");
  EXPECT_EQ(mediaOrderClause("size", "DeSc"), "size DESC, lower(name) ASC, path ASC");
  EXPECT_EQ(mediaOrderClause("ext", "asc"), "lower(extension) ASC, lower(name) ASC, path ASC");
  EXPECT_EQ(mediaOrderClause("Size", "desc"), "lower(name) DESC, path ASC");

  EXPECT_EQ(mediaFolderKeyFromParent("home", ""), ".");
  EXPECT_EQ(mediaFolderKeyFromParent("", "photos/2020"), "photos/2020");
  EXPECT_EQ(mediaFolderKeyFromParent("cam", ""), "@cam");
  EXPECT_EQ(mediaFolderKeyFromParent("cam", "dcim"), "@cam/dcim");
}

class MediaStoreTest : public testing::StoreTest {
 protected:
  void Put(std::vector<Record> recs) { ZAR_ASSERT_OK(store_->UpsertBatch(recs)); }

  MediaPageResult Page(const std::vector<std::string>& exts, std::string_view folder = "", std::string_view query = "",
                       int offset = 0, int limit = 0, std::string_view sort = "", std::string_view order = "",
                       std::string_view volume = "", const std::vector<std::string>& exclude = {}) {
    auto r = MediaPage(*store_, volume, exclude, exts, folder, query, offset, limit, sort, order);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(MediaPageResult{});
  }
  static std::vector<std::string> Paths(const std::vector<Record>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Path);
    return out;
  }

  const std::vector<std::string> images_ = mediaExtensions("image");
};

TEST_F(MediaStoreTest, PageFiltersByExtensionAndKeepsLinkState) {
  Record link = Rec("@home/pics/l.png", 1);
  link.LinkOK = true;
  link.Link = LinkIndex{"@home/x.png", "file", "", "ok"};
  Put({Rec("@home/pics/a.jpg", 5), Rec("@home/pics/B.JPG", 6), link, Rec("@home/pics/notes.txt", 7),
       Rec("legacy/c.png", 8)});
  auto p = Page(images_);
  EXPECT_EQ(p.Total, 4);
  // Bare legacy rows come back as volume paths.
  ASSERT_EQ(p.Files.size(), 4u);
  EXPECT_EQ(p.Files[0].Path, "@home/pics/a.jpg");
  EXPECT_EQ(p.Files[1].Path, "@home/pics/B.JPG");
  EXPECT_EQ(p.Files[2].Path, "@home/legacy/c.png");
  EXPECT_EQ(p.Files[3].Path, "@home/pics/l.png");
  EXPECT_TRUE(p.Files[3].LinkOK);
  ASSERT_TRUE(p.Files[3].Link.has_value());
  EXPECT_EQ(p.Files[3].Link->Target, "@home/x.png");

  // An empty extension list matches nothing, whatever else is asked.
  auto none = Page({}, "", "a");
  EXPECT_EQ(none.Total, 0);
  EXPECT_TRUE(none.Files.empty());
}

TEST_F(MediaStoreTest, QueryIsABoundLikePattern) {
  Put({Rec("@home/a_b.jpg"), Rec("@home/axb.jpg"), Rec("@home/50%.png"), Rec("@home/500.png"),
       Rec("@home/Trip/IMG.png"), Rec("@home/back\\slash.png")});
  // "_" and "%" are wildcards of the pattern; a backslash is an ordinary character.
  EXPECT_EQ(Paths(Page(images_, "", "a_b").Files), (std::vector<std::string>{"@home/a_b.jpg", "@home/axb.jpg"}));
  EXPECT_EQ(Paths(Page(images_, "", "50%").Files), (std::vector<std::string>{"@home/50%.png", "@home/500.png"}));
  EXPECT_EQ(Paths(Page(images_, "", "k\\s").Files), (std::vector<std::string>{"@home/back\\slash.png"}));
  EXPECT_EQ(Page(images_, "", "x' OR '1'='1").Total, 0);
  auto folders = mediaFolderStats(*store_, "", {}, images_, "a_b");
  ASSERT_TRUE(folders.has_value()) << folders.error().Message();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(folders->at(0).Files, 2);
  // Case-insensitive, matched against the path as well as the name; blanks ignored.
  EXPECT_EQ(Paths(Page(images_, "", " trip/img ").Files), (std::vector<std::string>{"@home/Trip/IMG.png"}));
  EXPECT_EQ(Page(images_, "", "   ").Total, 6);
}

TEST_F(MediaStoreTest, PagingAndOrder) {
  std::vector<Record> recs;
  for (int i = 0; i < 120; ++i) recs.push_back(Rec("@home/p/img" + std::to_string(1000 + i) + ".png", i));
  Put(recs);
  struct Case {
    int offset, limit;
    size_t want;
    std::string first;
  } cases[] = {{0, 0, 100, "@home/p/img1000.png"},
               {0, 500, 100, "@home/p/img1000.png"},
               {-5, 10, 10, "@home/p/img1000.png"},
               {110, 20, 10, "@home/p/img1110.png"},
               {1000, 20, 0, ""}};
  for (const auto& c : cases) {
    auto p = Page(images_, "", "", c.offset, c.limit);
    EXPECT_EQ(p.Total, 120);
    ASSERT_EQ(p.Files.size(), c.want) << c.offset << "/" << c.limit;
    if (c.want) {
      EXPECT_EQ(p.Files[0].Path, c.first);
    }
  }

  EXPECT_EQ(Page(images_, "", "", 0, 1, "size", "DESC").Files[0].Path, "@home/p/img1119.png");
}

TEST_F(MediaStoreTest, SizeOrderBreaksTiesByNameThenPath) {
  Put({Rec("@home/z/b.png", 5), Rec("@home/a/B.png", 5), Rec("@home/c.png", 9), Rec("@home/a/a.png", 5)});
  EXPECT_EQ(Paths(Page(images_, "", "", 0, 0, "size", "DESC").Files),
            (std::vector<std::string>{"@home/c.png", "@home/a/a.png", "@home/a/B.png", "@home/z/b.png"}));
}

TEST_F(MediaStoreTest, FolderFilter) {
  Record folder_row = Rec("@cam/dcim", 0, "cam");
  folder_row.Extension = ".png";  // the folder's own row, were it a media row, is not below itself
  Put({Rec("@home/top.png"), Rec("@home/photos/2020/a.png"), Rec("@home/photos/2020/raw/b.png"), folder_row,
       Rec("@cam/dcim/c.png", 10, "cam"), Rec("@cam/dcim/sub/d.png", 10, "cam"), Rec("@cam/e.png", 10, "cam"),
       Rec("@cam/dcimx/f.png", 10, "cam"), Rec("@cam/d_im/g.png", 10, "cam")});
  auto paths = [&](std::string_view folder) { return Paths(Page(images_, folder).Files); };
  EXPECT_EQ(paths("."), (std::vector<std::string>{"@home/top.png"}));
  EXPECT_EQ(paths("photos/2020"), (std::vector<std::string>{"@home/photos/2020/a.png"}));
  EXPECT_EQ(paths(" photos/2020/ "), (std::vector<std::string>{"@home/photos/2020/a.png"}));
  // A volume path selects its whole subtree, never the folder's own row nor a sibling.
  EXPECT_EQ(paths("@cam/dcim"), (std::vector<std::string>{"@cam/dcim/c.png", "@cam/dcim/sub/d.png"}));
  EXPECT_EQ(paths("@cam/d_im"), (std::vector<std::string>{"@cam/d_im/g.png"}));
  EXPECT_EQ(Page(images_, "@cam").Total, 6);
  EXPECT_EQ(Page(images_, "@home/photos").Total, 2);
  auto bad = MediaPage(*store_, "", {}, images_, "@/", "", 0, 0, "", "");
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  EXPECT_EQ(bad->Total, 0);
  EXPECT_EQ(Page(images_, "@cam/../x").Total, 0);
}

TEST_F(MediaStoreTest, VolumesAndExclusions) {
  Put({Rec("@home/a.png"), Rec("@cam/b.png", 10, "cam"), Rec("@x/c.png", 10, "x")});
  EXPECT_EQ(Paths(Page(images_, "", "", 0, 0, "", "", "cam").Files), (std::vector<std::string>{"@cam/b.png"}));
  EXPECT_EQ(Paths(Page(images_, "", "", 0, 0, "", "", "", {"", "x"}).Files), (std::vector<std::string>{"@cam/b.png"}));
}

TEST_F(MediaStoreTest, FolderStats) {
  Put({Rec("@home/top.png", 1), Rec("@home/photos/2020/a.png", 2), Rec("@home/photos/2020/b.png", 3),
       Rec("@home/Photos/c.png", 4), Rec("@home/photos/2020/notes.txt", 50), Rec("@cam/e.png", 5, "cam"),
       Rec("@cam/dcim/f.png", 6, "cam"), Rec("@home/b/x.png", 7)});
  auto r = mediaFolderStats(*store_, "", {}, images_, "");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::string> keys;
  for (const auto& n : *r)
    keys.push_back(n.Path + "|" + n.Name + "|" + std::to_string(n.Files) + "|" + std::to_string(n.Bytes));
  EXPECT_EQ(keys, (std::vector<std::string>{".||1|1", "@cam||1|5", "@cam/dcim|dcim|1|6", "b|b|1|7", "Photos|Photos|1|4",
                                            "photos/2020|2020|2|5"}));

  auto cam = mediaFolderStats(*store_, "", {"home"}, images_, "f.");
  ASSERT_TRUE(cam.has_value());
  ASSERT_EQ(cam->size(), 1u);
  EXPECT_EQ((*cam)[0].Path, "@cam/dcim");
  auto none = mediaFolderStats(*store_, "", {}, {}, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(MediaStoreTest, FailuresAreWrapped) {
  ZAR_ASSERT_OK(store_->Close());
  auto p = MediaPage(*store_, "", {}, images_, "", "", 0, 0, "", "");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(base::sqlite::ErrPoolClosed));
  EXPECT_EQ(p.error().Message().rfind("media page count: ", 0), 0u) << p.error().Message();
  auto s = mediaFolderStats(*store_, "", {}, images_, "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message().rfind("media folder stats: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace zar::files
