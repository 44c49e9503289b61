#include "vectors/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/json.h"
#include "../support/tempdir.h"
#include "shell.h"

namespace zar::vectors {
namespace {

using testing::TempDir;

using testing::Shell;

std::shared_ptr<Store> create(const std::string& root, const std::string& id, int64_t dim = 4) {
  auto s = Store::Create(root, Meta{.ID = id, .Dim = dim});
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

TEST(VectorStore, CreateFillsDefaultsAndStoresNoBuiltTime) {
  TempDir dir;
  auto s = create(dir.Path(), "docs");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(Shell(FilePath(dir.Path(), "docs"), "select id,name,model,chunker,built_at is null from meta"),
            "docs|docs|potion-base-8M|auto|1");
  auto json = json::Encode(s->Meta());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("builtAt"), std::string::npos) << *json;
  EXPECT_EQ(json->find("stale"), std::string::npos) << *json;

  auto opened = Store::Open(dir.Path(), "docs");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ((*opened)->Meta().Dim, 4);
  EXPECT_FALSE((*opened)->Meta().BuiltAt.has_value());
  ASSERT_TRUE((*opened)->MarkBuilt());
  auto built = (*opened)->Meta().BuiltAt;
  ASSERT_TRUE((*opened)->Close());
  ASSERT_TRUE((*opened)->Close()) << "a second Close succeeds";
  auto again = Store::OpenForUpdate(dir.Path(), "docs");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Meta().BuiltAt, built);
}

TEST(VectorStore, SchemaHasExactlyTheIndexTables) {
  TempDir dir;
  ASSERT_TRUE(create(dir.Path(), "docs"));
  auto tables = Shell(FilePath(dir.Path(), "docs"),
                      "select name from sqlite_master where type in ('table','index','trigger') "
                      "and name not like 'chunk_vectors_%' and name not like 'sqlite_%' order by name");
  EXPECT_EQ(tables,
            "chunk_vectors\nchunks\nfile_means\ngraph_edges\ngraph_meta\ngraph_nodes\nlabel_meta\nlabel_scores\n"
            "meta\nsources");
  EXPECT_EQ(Shell(FilePath(dir.Path(), "docs"), "select sql from sqlite_master where name = 'chunk_vectors'"),
            "CREATE VIRTUAL TABLE chunk_vectors USING vec0(embedding float[4])");
}

TEST(VectorStore, CreateRefusals) {
  TempDir dir;
  auto zero = Store::Create(dir.Path(), Meta{.ID = "docs"});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "vectors: dimension required");
  ASSERT_TRUE(create(dir.Path(), "docs"));
  auto twice = Store::Create(dir.Path(), Meta{.ID = "docs", .Dim = 4});
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(ErrExists));
}

TEST(VectorStore, FailedSchemaRemovesTheFile) {
  TempDir dir;
  // vec0 refuses a dimension this large, after the file was opened.
  auto s = Store::Create(dir.Path(), Meta{.ID = "huge", .Dim = int64_t{1} << 40});
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(base::Exists(FilePath(dir.Path(), "huge")));
}

TEST(VectorStore, OpenAddsTheHashColumnToOlderFilesOnce) {
  TempDir dir;
  ASSERT_TRUE(create(dir.Path(), "old"));
  auto file = FilePath(dir.Path(), "old");
  // The sources table as files had it before content hashes were recorded.
  Shell(file,
        "drop table sources; create table sources (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
        "size INTEGER NOT NULL, mtime TEXT NOT NULL, chunks INTEGER NOT NULL); "
        "insert into sources(path,size,mtime,chunks) values('a',1,'2026-01-01T00:00:00Z',0)");
  for (int round = 0; round < 2; ++round) {
    auto s = Store::Open(dir.Path(), "old");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->Meta().Sources, 1);
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(Shell(file, "select count(*) from pragma_table_info('sources') where name = 'hash'"), "1");
    EXPECT_EQ(Shell(file, "select quote(hash) from sources"), "''");
  }
}

TEST(VectorStore, InvalidIdentifiersAreRefusedEverywhere) {
  TempDir dir;
  for (std::string id : {std::string(81, 'a'), std::string(), std::string("a b"), std::string("caf\xc3\xa9"),
                         std::string("../x")}) {
    auto o = Store::Open(dir.Path(), id);
    auto u = Store::OpenForUpdate(dir.Path(), id);
    auto c = Store::Create(dir.Path(), Meta{.ID = id, .Dim = 4});
    auto d = Delete(dir.Path(), id);
    ASSERT_FALSE(o.has_value());
    ASSERT_FALSE(u.has_value());
    ASSERT_FALSE(c.has_value());
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(o.error().Is(ErrInvalidID) && u.error().Is(ErrInvalidID) && c.error().Is(ErrInvalidID) &&
                d.error().Is(ErrInvalidID))
        << id;
  }
  EXPECT_TRUE(ValidID(std::string(80, 'a')));
  EXPECT_TRUE(ValidID("A-z_0.9"));
}

TEST(VectorStore, OpenAndDeleteOfAMissingIndex) {
  TempDir dir;
  auto o = Store::Open(dir.Path(), "none");
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(o.error().Is(ErrNotFound));
  EXPECT_FALSE(base::Exists(FilePath(dir.Path(), "none"))) << "opening never creates a file";
  auto d = Delete(dir.Path(), "none");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrNotFound));
}

TEST(VectorStore, ListingsSkipWhatIsNoIndex) {
  TempDir dir;
  auto none = List(dir.Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto has = HasIndexFiles(dir.Path());
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);

  ASSERT_TRUE(create(dir.Path(), "b"));
  ASSERT_TRUE(create(dir.Path(), "a"));
  auto vdir = Dir(dir.Path());
  ASSERT_TRUE(base::MkdirAll(vdir + "/x.sqlite"));
  dir.Write(".zevarizov/vectors/c.sqlite-wal", "");
  EXPECT_TRUE(*HasIndexFiles(dir.Path()));

  for (auto* fn : {&List, &ListChecked, &ListDefinitionsChecked}) {
    auto l = (*fn)(dir.Path());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].ID, "a");
    EXPECT_EQ((*l)[1].ID, "b");
  }

  // A folder holding only the companion file, the folder and a bad name.
  TempDir other;
  ASSERT_TRUE(base::MkdirAll(Dir(other.Path()) + "/x.sqlite"));
  other.Write(".zevarizov/vectors/c.sqlite-wal", "");
  EXPECT_FALSE(*HasIndexFiles(other.Path()));
  other.Write(".zevarizov/vectors/bad id.sqlite", "");
  EXPECT_TRUE(*HasIndexFiles(other.Path()));
  auto l = ListChecked(other.Path());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(l->empty());
}

TEST(VectorStore, StrictListingNamesTheIndexThatFailsToOpen) {
  TempDir dir;
  ASSERT_TRUE(create(dir.Path(), "good"));
  ASSERT_TRUE(create(dir.Path(), "broken"));
  Shell(FilePath(dir.Path(), "broken"), "delete from meta");
  auto lenient = List(dir.Path());
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->size(), 1u);
  EXPECT_EQ((*lenient)[0].ID, "good");
  for (auto* fn : {&ListChecked, &ListDefinitionsChecked}) {
    auto strict = (*fn)(dir.Path());
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().Message(), "open vector index broken: sql: no rows in result set");
    EXPECT_TRUE(strict.error().Is(ErrNoRows));
  }
}

TEST(VectorStore, ListCountsSourcesAndChunksOnlyWhenAsked) {
  TempDir dir;
  auto s = create(dir.Path(), "docs", 2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ReplaceSourceWithHash("@home/a", 1, base::Time::FromUnix(1), "", {{0, "x"}, {1, "y"}},
                                       {{1, 0}, {0, 1}}));
  ASSERT_TRUE(s->Close());
  auto counted = List(dir.Path());
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ((*counted)[0].Sources, 1);
  EXPECT_EQ((*counted)[0].Chunks, 2);
  auto defs = ListDefinitionsChecked(dir.Path());
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ((*defs)[0].Sources, 0);
  EXPECT_EQ((*defs)[0].Chunks, 0);
}

// A handle kept from one batch of work to the next may go on only while nobody else
// changed its file: its own writes keep it trusted, anything else does not.
TEST(VectorStore, AKeptHandleIsTrustedOnlyWhileTheFileIsUnchanged) {
  TempDir dir;
  ASSERT_TRUE(create(dir.Path(), "docs", 2));
  const std::string file = FilePath(dir.Path(), "docs");
  auto open = [&] {
    auto s = Store::OpenForUpdate(dir.Path(), "docs");
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  };
  auto unchanged = [](Store& s) {
    auto same = s.Unchanged();
    EXPECT_TRUE(same.has_value()) << same.error().Message();
    return same.value_or(true);
  };

  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(unchanged(*s));
  ASSERT_TRUE(s->ReplaceSourceWithHash("@home/a", 1, base::Time::FromUnix(1), "", {{0, "x"}}, {{1, 0}}));
  EXPECT_TRUE(unchanged(*s)) << "its own writes";
  Shell(file, "update meta set model = 'other-model'");
  EXPECT_FALSE(unchanged(*s)) << "another connection's commit";

  s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_FALSE(unchanged(*s)) << "the file's mode";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Delete(dir.Path(), "docs"));
  EXPECT_FALSE(unchanged(*s)) << "deleted";
  ASSERT_TRUE(create(dir.Path(), "docs", 2));
  EXPECT_FALSE(unchanged(*s)) << "deleted and made again";
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->Unchanged().has_value()) << "a closed handle";
}

TEST(VectorStore, DeleteRemovesCompanionsAndItsOwnBuildingMarker) {
  TempDir dir;
  ASSERT_TRUE(create(dir.Path(), "a"));
  ASSERT_TRUE(create(dir.Path(), "b"));
  auto marker = Dir(dir.Path()) + "/building";
  dir.Write(".zevarizov/vectors/building", "b\n");
  ASSERT_TRUE(Delete(dir.Path(), "a"));
  EXPECT_TRUE(base::Exists(marker)) << "a marker naming another index stays";
  EXPECT_FALSE(base::Exists(FilePath(dir.Path(), "a")));
  EXPECT_FALSE(base::Exists(FilePath(dir.Path(), "a") + "-wal"));
  EXPECT_FALSE(base::Exists(FilePath(dir.Path(), "a") + "-shm"));
  ASSERT_TRUE(Delete(dir.Path(), "b"));
  EXPECT_FALSE(base::Exists(marker));
}

TEST(VectorIDs, Slug) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"docs/Work notes", "docs-Worknotes"}, {"a__b..c", "a-b-c"}, {"///", "root"}, {"", "root"},
      {"\xc3\xa9", "folder"},               {"\\x\\y\\", "x-y"},  {"-a-", "a"},
      {"é/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
  std::string long_folder(100, 'x');
  long_folder[59] = '/';  // a separator at the cut stays: the cut is not trimmed again
  auto slug = Slug(long_folder);
  EXPECT_EQ(slug.size(), 60u);
  EXPECT_EQ(slug.back(), '-');
}

TEST(VectorIDs, UniqueIDCountsUpAndGivesUp) {
  TempDir dir;
  auto first = UniqueID(dir.Path(), "docs/Work notes");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "docs-Worknotes");
  dir.Write(".zevarizov/vectors/docs.sqlite", "");
  auto second = UniqueID(dir.Path(), "docs");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "docs-2");
  for (int i = 2; i <= 99; ++i) dir.Write(".zevarizov/vectors/docs-" + std::to_string(i) + ".sqlite", "");
  auto none = UniqueID(dir.Path(), "docs");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "vectors: could not allocate an id for docs");
}

}  // namespace
}  // namespace zar::vectors
