#include "thumbs/store.h"

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/sqlite.h"
#include "../support/tempdir.h"
#include "thumbs/render.h"

namespace zar::thumbs {
namespace {

using zar::testing::TempDir;
namespace sq = base::sqlite;

struct Fixture {
  TempDir dir;
  std::string db = dir / "db/thumbs.sqlite";
  std::string cache = dir / "cache/thumbs";
  std::shared_ptr<Store> Open() {
    auto s = Store::Open(db, cache);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  // A second connection beside the store's, for crafting rows the store would not write.
  sq::Conn Side() {
    auto c = sq::Conn::Open(db);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

Entry entry(std::string path, int64_t edge = 256) {
  Entry e;
  e.Path = std::move(path);
  e.Edge = edge;
  e.Mtime = "2026-01-02T03:04:05Z";
  e.Size = 10;
  e.Generator = "jpeg";
  return e;
}

TEST(ThumbStore, NamesAndPlaces) {
  EXPECT_EQ(Store::cacheLeaf("@home/photos/a.jpg", 256, "image/jpeg"), "889baa2b54e220ca-256.jpg");
  EXPECT_EQ(Store::cacheName("@home/photos/a.jpg", 256, "image/jpeg"), "88/889baa2b54e220ca-256.jpg");
  EXPECT_EQ(Store::cacheLeaf("@home/photos/a.jpg", 256, "image/png"), "889baa2b54e220ca-256.png");
  EXPECT_EQ(StorePath("/p"), "/p/.zevarizov/db/thumbs.sqlite");
  EXPECT_EQ(CacheDir("/p"), "/p/.zevarizov/cache/thumbs");
  EXPECT_EQ(VolumeStorePath("/p", "v-1"), "/p/.zevarizov/volumes/v-1/thumbs.sqlite");
  EXPECT_EQ(VolumeCacheDir("/p", "v-1"), "/p/.zevarizov/volumes/v-1/cache");
  EXPECT_EQ(Store::likePrefix("@home/a_b%\\"), "@home/a\\_b\\%\\\\/%");
  for (auto [file, type] : std::vector<std::pair<std::string, std::string>>{
           {"88/x.PNG", "image/png"}, {"x.jpg", "image/jpeg"}, {"", "image/jpeg"}, {"a.png/x", "image/jpeg"}}) {
    Entry e;
    e.File = file;
    EXPECT_EQ(e.Type(), type) << file;
  }
}

TEST(ThumbStore, OpensWalAndPutsReplaceOtherType) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  {
    sq::Conn c = f.Side();
    auto st = c.Prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st && st->Step().value_or(false));
    EXPECT_EQ(st->Text(0), "wal");
  }
  ASSERT_TRUE(s->Put("jpeg-bytes", "image/jpeg", entry("@home/a.png")));
  const std::string jpg = f.cache + "/" + Store::cacheName("@home/a.png", 256, "image/jpeg");
  EXPECT_TRUE(base::Exists(jpg));
  ASSERT_TRUE(s->Put("png-bytes", "image/png", entry("@home/a.png")));
  EXPECT_FALSE(base::Exists(jpg));
  auto got = s->Get("@home/a.png", 256);
  ASSERT_TRUE(got && got->second);
  EXPECT_EQ(got->first.Type(), "image/png");
  EXPECT_EQ(got->first.Bytes, 9);
  EXPECT_EQ(s->Read(got->first).value_or(""), "png-bytes");
  auto none = s->Get("@home/a.png", 512);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);

  // A failure record removes the pictures of the pair and reads as a refusal.
  ASSERT_TRUE(s->PutFail("", entry("@home/a.png")));
  got = s->Get("@home/a.png", 256);
  ASSERT_TRUE(got && got->second);
  EXPECT_EQ(got->first.Fail, "unsupported");
  EXPECT_EQ(got->first.Bytes, 0);
  EXPECT_TRUE(got->first.File.empty());
  EXPECT_TRUE(s->Read(got->first).error().Is(ErrNoThumbnail));
  EXPECT_FALSE(base::Exists(f.cache + "/" + Store::cacheName("@home/a.png", 256, "image/png")));
  // The emptied fan-out folder goes too.
  EXPECT_FALSE(base::Exists(base::Dir(jpg)));
}

TEST(ThumbStore, DeleteAndDeletePrefix) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  for (const char* p : {"@home/a_b", "@home/a_b/c.png", "@home/axb/c.png", "@home/a_bc.png", "@home/z"}) {
    ASSERT_TRUE(s->Put("x", "image/jpeg", entry(p)));
    ASSERT_TRUE(s->Put("x", "image/jpeg", entry(p, 1024)));
  }
  EXPECT_EQ(s->DeletePrefix("").error().Message(), "empty prefix");
  ASSERT_TRUE(s->DeletePrefix("@home/a_b"));
  ASSERT_TRUE(s->Delete("@home/z"));
  for (auto [p, kept] : std::vector<std::pair<const char*, bool>>{{"@home/a_b", false},
                                                                   {"@home/a_b/c.png", false},
                                                                   {"@home/axb/c.png", true},
                                                                   {"@home/a_bc.png", true},
                                                                   {"@home/z", false}}) {
    for (int64_t edge : {256, 1024}) {
      auto got = s->Get(p, edge);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->second, kept) << p << " " << edge;
      EXPECT_EQ(base::Exists(f.cache + "/" + Store::cacheName(p, edge, "image/jpeg")), kept) << p;
    }
  }
}

// Rows are made heavy by rewriting their byte counts, so the budget is crossed without
// writing 128 MiB of pictures.
TEST(ThumbStore, EvictsOldestPicturesDownToLowMarkKeepingFailures) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  const char* times[] = {"2026-01-01T00:00:01.5Z", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z",
                         "2026-01-01T00:00:03Z"};
  const int64_t mib = int64_t{1} << 20;
  // Written oldest first in time, but named so that text order differs from time order:
  // "...01Z" is older than "...01.5Z".
  const char* paths[] = {"@home/b", "@home/a", "@home/c", "@home/d"};
  for (const char* p : paths) ASSERT_TRUE(s->Put("x", "image/jpeg", entry(p)));
  ASSERT_TRUE(s->PutFail("png: broken", entry("@home/fail")));
  {
    sq::Conn c = f.Side();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(c.Run("UPDATE thumbs SET bytes = ?, created_at = ? WHERE path = ?", 32 * mib, times[i], paths[i]));
    }
    ASSERT_TRUE(c.Run("UPDATE thumbs SET created_at = '2000-01-01T00:00:00Z' WHERE path = '@home/fail'"));
  }
  // Exactly at the high mark nothing goes; the rewrite of one row keeps the total at 128 MiB.
  auto sum = [&] {
    sq::Conn c = f.Side();
    auto st = c.Prepare("SELECT sum(bytes) FROM thumbs");
    EXPECT_TRUE(st && st->Step().value_or(false));
    return st->Int64(0);
  };
  EXPECT_EQ(sum(), 128 * mib);
  // One more byte: the oldest goes (96 MiB + 1 is below the low mark), and the oldest is
  // "...01Z", which plain text order would put after "...01.5Z".
  ASSERT_TRUE(s->Put("y", "image/jpeg", entry("@home/new")));
  EXPECT_LE(sum(), 107374182);
  for (auto [p, kept] : std::vector<std::pair<const char*, bool>>{
           {"@home/a", false}, {"@home/b", true}, {"@home/c", true}, {"@home/d", true}, {"@home/fail", true},
           {"@home/new", true}}) {
    auto got = s->Get(p, 256);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, kept) << p;
  }
  EXPECT_FALSE(base::Exists(f.cache + "/" + Store::cacheName("@home/a", 256, "image/jpeg")));
}

TEST(ThumbStore, MigratesLegacyFilesAndReadsBothPlaces) {
  Fixture f;
  const std::string moved = Store::legacyCacheName("@home/m.jpg", 256, "image/jpeg");
  const std::string early = Store::legacyCacheName("@home/e.png", 256, "image/png");
  {
    auto s = f.Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Put("m", "image/jpeg", entry("@home/m.jpg")));
    ASSERT_TRUE(s->Put("e", "image/png", entry("@home/e.png")));
    ASSERT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());  // a second call returns the first result
  }
  // Turn both rows into the older flat layout.
  {
    sq::Conn c = f.Side();
    ASSERT_TRUE(c.Run("UPDATE thumbs SET file = ? WHERE path = '@home/m.jpg'", moved));
    ASSERT_TRUE(c.Run("UPDATE thumbs SET file = ? WHERE path = '@home/e.png'", early));
  }
  ASSERT_TRUE(base::RenameNoReplace(f.cache + "/" + Store::cacheName("@home/m.jpg", 256, "image/jpeg"),
                                    f.cache + "/" + moved));
  auto s = f.Open();
  ASSERT_TRUE(s);
  s->waitMigration();
  auto m = s->Get("@home/m.jpg", 256);
  ASSERT_TRUE(m && m->second);
  EXPECT_EQ(m->first.File, Store::cacheName("@home/m.jpg", 256, "image/jpeg"));
  EXPECT_EQ(s->Read(m->first).value_or(""), "m");
  EXPECT_FALSE(base::Exists(f.cache + "/" + moved));
  // A row still naming the flat place whose file was already moved reads from the new place.
  Entry stale = m->first;
  stale.File = moved;
  EXPECT_EQ(s->Read(stale).value_or(""), "m");
  // A missing picture is the file system's error, not a refusal.
  Entry gone = entry("@home/none");
  gone.File = "aa/none.jpg";
  auto r = s->Read(gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  EXPECT_FALSE(r.error().Is(ErrNoThumbnail));
}

}  // namespace
}  // namespace zar::thumbs
