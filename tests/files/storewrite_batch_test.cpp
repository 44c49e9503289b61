// Batch writes: full-text rows written across the statement size steps, a path
// repeated inside one batch ending as its last record, and a batch's new rows (written
// with the triggers off, the writer keeping the statistics and the feed) leaving what
// one write per record leaves, with and without a feed consumer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace zar::files::testing {
namespace {

class BatchWriteTest : public StoreTest {
 protected:
  // What the writes leave: every column of every row with its id, the feed in order and
  // its sequence, the folder statistics, the managed links, the body marks and the rows
  // of the full-text tables.
  std::vector<std::string> Snapshot() {
    std::string cols = "rowid || '|' || parent";
    for (std::string_view rest = kRecordColumns; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string col(rest.substr(0, comma));
      col.erase(0, col.find_first_not_of(' '));
      cols += " || '|' || quote(" + col + ")";
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::vector<std::string> out = Texts("SELECT " + cols + " FROM files ORDER BY rowid");
    for (const char* sql :
         {"SELECT sequence || '|' || volume || '|' || path || '|' || size || '|' || present FROM source_index_changes "
          "ORDER BY sequence",
          "SELECT volume || '|' || parent || '|' || files || '|' || bytes || '|' || links FROM folder_stats ORDER BY 1",
          "SELECT name || '|' || seq FROM sqlite_sequence ORDER BY name",
          "SELECT link_rowid || '|' || target || '|' || state FROM link_refs ORDER BY link_rowid",
          "SELECT id || '|' || hex(marks) FROM files_body_marks ORDER BY id",
          "SELECT rowid || '|' || text FROM files_path_fts ORDER BY rowid",
          "SELECT rowid || '|' || body FROM files_fts ORDER BY rowid"}) {
      std::vector<std::string> more = Texts(sql);
      out.push_back("--");
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
};

std::string bodyOf(int i, int round) { return "word" + std::to_string(i) + " round" + std::to_string(round); }

// 150 rows take statements of 64, 64, 16, 4 and 2 rows; every third row has no body,
// and the second round swaps which rows have one.
TEST_F(BatchWriteTest, FullTextRowsAcrossStatementSizes) {
  constexpr int kRows = 150;
  for (int round = 0; round < 2; ++round) {
    std::vector<Record> batch;
    for (int i = 0; i < kRows; ++i) {
      Record r = Rec("@home/d/f" + std::to_string(i) + ".txt");
      r.IndexTextOK = true;
      if ((i % 3 == 0) == (round == 1)) r.IndexText = bodyOf(i, round);
      batch.push_back(r);
    }
    ZAR_ASSERT_OK(store_->UpsertBatch(batch));
    int with_body = 0;
    for (int i = 0; i < kRows; ++i) {
      auto body = store_->FTSBodyVolume("home", batch[i].Path);
      ASSERT_TRUE(body.has_value());
      if (batch[i].IndexText.empty()) {
        EXPECT_EQ(*body, std::nullopt) << i;
      } else {
        EXPECT_EQ(*body, std::optional<std::string>(bodyOf(i, round))) << i;
        with_body++;
      }
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), with_body);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), kRows);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'round" + std::to_string(round) + "'"),
              with_body);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts WHERE files_path_fts MATCH '\"f149.txt\"'"), 1);
}

TEST_F(BatchWriteTest, RepeatedPathInOneBatchEndsAsItsLastRecord) {
  Record first = Rec("@home/a.canvas");
  first.IndexTextOK = true;
  first.IndexText = "first";
  first.CanvasRefs = {{"n1", "@home/x.txt"}};
  first.StructuredRefsOK = true;
  Record plain = Rec("@home/b.txt");
  Record last = Rec("@home/a.canvas");
  last.IndexTextOK = true;

  // The last record has no body and no references: nothing of the first stays.
  ZAR_ASSERT_OK(store_->UpsertBatch({first, plain, last}));
  EXPECT_EQ(store_->FTSBodyVolume("home", "@home/a.canvas").value(), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 2);

  // Both carry the same reference key; the last one's rows win without a conflict.
  last.IndexText = "second";
  last.CanvasRefs = {{"n1", "@home/y.txt"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({first, last}));
  EXPECT_EQ(store_->FTSBodyVolume("home", "@home/a.canvas").value(), std::optional<std::string>("second"));
  EXPECT_EQ(Texts("SELECT target FROM canvas_refs"), std::vector<std::string>{"@home/y.txt"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'first'"), 0);
}

// Stored rows (one with a projected font, kept when its file is unchanged and dropped
// when it changed), then a batch of 700 records: runs of new files longer than one
// statement, updates between them, a path met twice, managed links and a row deleted
// before, whose id a new file takes again. Written with a feed consumer (the feed keeps
// its rows) and without one (only the sequence moves), then one more write through
// the triggers, which must be on again.
TEST_F(BatchWriteTest, NewRowsManyPerStatementMatchOneWritePerRecord) {
  auto rec = [](const std::string& path, int64_t size) {
    Record r = Rec(path, size);
    r.FirstSeen = base::Time::FromUnix(1690000000);
    r.IndexTextOK = true;
    r.IndexText = "body of " + path;
    return r;
  };
  std::vector<Record> seed;
  for (int i = 0; i < 5; ++i) seed.push_back(rec("@home/old/s" + std::to_string(i) + ".ttf", 10));
  seed[1].FontFamily = seed[2].FontFamily = "Seed Sans";
  std::vector<Record> batch;
  for (int i = 0; i < 700; ++i) {
    batch.push_back(rec("@home/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", i));
    if (i % 50 == 7) {
      batch.back().LinkOK = true;
      batch.back().Link = LinkIndex{"@home/old/s0.ttf", "file", "", "ok"};
    }
    if (i == 300) batch.push_back(rec("@home/old/s1.ttf", 10));  // unchanged: keeps its font
    if (i == 301) batch.push_back(rec("@home/old/s2.ttf", 99));  // changed: loses it
    if (i == 650) batch.push_back(rec("@home/d5/f600.txt", 12345));
  }
  int stores = 0;
  int64_t late = -1;
  auto write = [&](bool batched, bool consumer) {
    db_ = Path("db" + std::to_string(stores++) + "/files.sqlite");
    Reopen();
    if (consumer) {
      ASSERT_TRUE(store_->BeginSourceChangeConsumer("keep").has_value());
    }
    ZAR_ASSERT_OK(store_->UpsertBatch(seed));
    ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/old/s4.ttf"));
    if (batched) {
      ZAR_ASSERT_OK(store_->UpsertBatch(batch));
    } else {
      for (const Record& r : batch) ZAR_ASSERT_OK(store_->Upsert(r));
    }
    late = store_->BeginSourceChangeConsumer("late").value_or(-1);
    ZAR_ASSERT_OK(store_->Upsert(rec("@home/d1/late.txt", 5)));
    ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/d2/f2.txt"));
  };
  for (bool consumer : {true, false}) {
    write(false, consumer);
    const std::vector<std::string> one_by_one = Snapshot();
    write(true, consumer);
    const std::vector<std::string> batched = Snapshot();
    EXPECT_EQ(batched, one_by_one) << (consumer ? "with a consumer" : "without a consumer");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files"), 704);
    EXPECT_EQ(Int("SELECT SUM(links) FROM folder_stats"), 14);
    EXPECT_EQ(Texts("SELECT font_family FROM files WHERE path LIKE '@home/old/s_.ttf' ORDER BY path"),
              (std::vector<std::string>{"", "Seed Sans", "", ""}));
    EXPECT_EQ(Int("SELECT size FROM files WHERE path = '@home/d5/f600.txt'"), 12345);
    // The late consumer reads the write after it and the delete, numbered after the
    // batch's rows.
    auto page = store_->SourceChangesAfter("home", late, 10).value();
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].Path, "@home/d1/late.txt");
    EXPECT_EQ(page[1].Path, "@home/d2/f2.txt");
    EXPECT_FALSE(page[1].Present);
    EXPECT_GT(page[0].Sequence, 700);
  }
}

// A batch whose full-text rows were made on another thread (as the scan's workers make
// them) leaves every table, and the full-text indexes page for page, as the same batch
// written without them: bodies that are hard to cut, one cut at the size limit inside a
// character, supplements, links, a bare home path, and rows replaced in a second round.
TEST_F(BatchWriteTest, RowsMadeAheadLeaveWhatTheWriterMakesItself) {
  std::string big(1048575, 'a');
  big += "\u00e9 tail";  // the limit falls inside the two bytes of the accent
  const std::vector<std::string> bodies = {
      "Crème brûlée, façade, naïve coöperation; ÅNGSTRÖM Øre",
      "日本語のテキスト と 中文字符 한국어 텍스트",
      "mixed: Ελληνικά Русский עברית العربية हिन्दी ไทย and ASCII_words-42",
      "e\u0301 combining, Stra\u00dfe, \u0130stanbul \u0131, \ufb01 ligature, \U0001F600",
      std::string(70000, 'x') + "Ünïcödé",
      std::string("invalid \xff\xfe bytes \xc3 cut \xe2\x82 off"),
      big,
      "",
  };
  auto batchOf = [&](int round) {
    std::vector<Record> batch;
    for (size_t i = 0; i < bodies.size(); ++i) {
      Record r = Rec("@home/Dir/Ünï" + std::to_string(i) + ".txt");
      r.FirstSeen = base::Time::FromUnix(1690000000);
      r.IndexTextOK = i != 3 || round == 0;
      r.IndexText = round == 0 ? bodies[i] : bodies[bodies.size() - 1 - i];
      if (i == 2) r.FTSSupplement = "  plugin Text  ";
      batch.push_back(r);
    }
    Record link = Rec("@home/l.zlink");
    link.LinkOK = true;
    link.Link = LinkIndex{"@home/Dir/Ünï0.txt", "file", "", "ok"};
    link.IndexTextOK = true;
    link.IndexText = "link text";
    Record sym = Rec("@home/s.txt");
    sym.Symlink = true;
    sym.IndexTextOK = true;
    sym.IndexText = "symlink text";
    Record bare = Rec("docs/a.txt");
    bare.IndexTextOK = true;
    bare.IndexText = round == 0 ? "bare" : "";
    bare.FTSSupplement = "   ";
    for (Record* r : {&link, &sym, &bare}) {
      r->FirstSeen = base::Time::FromUnix(1690000000);
      batch.push_back(*r);
    }
    return batch;
  };
  auto indexPages = [&] {
    std::vector<std::string> out = Snapshot();
    for (const char* fts : {"files_fts", "files_path_fts"}) {
      const std::string t(fts);
      std::vector<std::string> more = Texts("SELECT id || ':' || hex(block) FROM " + t + "_data ORDER BY id");
      std::vector<std::string> idx =
          Texts("SELECT segid || ':' || hex(term) || ':' || pgno FROM " + t + "_idx ORDER BY segid, term");
      more.insert(more.end(), idx.begin(), idx.end());
      out.push_back(t);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  };
  // The writer makes the rows itself; a batch upsert takes every row made ahead; the
  // changes of an applied run take them for every other record.
  enum class way { plain, ahead, changes };
  std::vector<std::vector<std::string>> results;
  for (way w : {way::plain, way::ahead, way::changes}) {
    db_ = Path(w == way::plain ? "plain/files.sqlite" : w == way::ahead ? "ahead/files.sqlite" : "changes/files.sqlite");
    Reopen();
    for (int round = 0; round < 2; ++round) {
      std::vector<Record> batch = batchOf(round);
      if (w == way::plain) {
        ZAR_ASSERT_OK(store_->UpsertBatch(batch));
        continue;
      }
      std::vector<PreparedFTS> made;
      std::thread([&] {
        for (const Record& r : batch) made.push_back(PrepareFTS(r));
      }).join();
      if (w == way::ahead) {
        ZAR_ASSERT_OK(store_->UpsertBatch(batch, made));
        continue;
      }
      std::vector<Store::Change> changes;
      for (size_t i = 0; i < batch.size(); ++i) {
        std::optional<PreparedFTS> prepared;
        if (i % 2 == 1) prepared = std::move(made[i]);
        changes.push_back(Store::Change{batch[i], "home", batch[i].Path, false, std::move(prepared)});
      }
      ZAR_ASSERT_OK(store_->ApplyChanges(changes));
    }
    results.push_back(indexPages());
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'creme'"), 1);
  EXPECT_FALSE(store_->UpsertBatch(batchOf(0), {}).has_value());  // rows that do not match the records
}

}  // namespace
}  // namespace zar::files::testing
