// The rows a cold scan stores for a generated tree, compared with the rows recorded
// from an earlier build of the scanner: the records, their full-text rows and the
// counts of the side tables. Times that depend on the run (first seen, created,
// modified) are left out; everything the inspectors and the writer derive stays in.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "files/index/store.h"
#include "files/scan/inspectors.h"
#include "files/scan/scanner.h"
#include "files/scan/textindex.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

class ScanRowsTest : public StoreTest {
 protected:
  // About a hundred files of the kinds the built-in chain treats apart: text in several
  // sizes (one past the index-text limit, cut inside a character), binary, empty,
  // UTF-8 names, a managed folder depth, hidden files and links.
  void MakeTree() {
    for (int d = 0; d < 4; d++) {
      for (int f = 0; f < 20; f++) {
        const std::string dir = "t/d" + std::to_string(d) + (f % 3 ? "/sub" : "");
        std::string body;
        if (f % 5 == 0) {
          for (int i = 0; i < 300 + f; i++) body.push_back(static_cast<char>((i * 37 + d) % 256));
          Write(dir + "/b" + std::to_string(f) + ".bin", body);
        } else {
          for (int i = 0; i < f * 40; i++) body += "line " + std::to_string(i) + " of text word" + std::to_string(d) + "\n";
          Write(dir + "/f" + std::to_string(f) + (f % 2 ? ".txt" : ".md"), body);
        }
      }
    }
    Write("t/empty.txt", "");
    Write("t/.hidden/secret.txt", "hidden text");
    Write("t/caf\xc3\xa9 notes.txt", "na\xc3\xafve r\xc3\xa9sum\xc3\xa9");
    Write("t/page.html", "<html><body><p>hello page</p></body></html>");
    Write("t/data.json", "{\"a\": [1, 2, 3]}");
    // Past the 1 MiB index-text limit, with a two-byte character across the limit.
    std::string big(1048575, 'x');
    big += "\xc3\xa9 tail after the limit";
    Write("t/big.txt", big);
    Symlink("f1.txt", "t/d0/sub/link-to-f1");
    Symlink("missing-target", "t/dangling");
  }

  std::string Dump() {
    auto recs = store_->AllVolume("home");
    EXPECT_TRUE(recs.has_value()) << recs.error().Message();
    if (!recs) return "";
    std::string out;
    for (Record r : *recs) {
      r.FirstSeen = base::Time{};
      r.Created.reset();
      r.Modified = base::Time{};
      out += json::Encode(r).value_or("?") + "\n";
      auto body = store_->FTSBodyVolume(r.Volume, r.Path);
      EXPECT_TRUE(body.has_value());
      out += "  body " + (body && *body ? std::to_string((*body)->size()) + " " + HashBytes(**body) : "none") + "\n";
    }
    auto c = store_->readConn();
    EXPECT_TRUE(c.has_value());
    if (!c) return out;
    for (const char* table : {"files_path_fts", "files_fts", "link_refs", "link_refs_target_fts"}) {
      auto st = (*c)->Prepare("SELECT COUNT(*) FROM " + std::string(table));
      EXPECT_TRUE(st.has_value());
      if (st && st->Step().value_or(false)) out += std::string(table) + " " + std::to_string(st->Int64(0)) + "\n";
    }
    auto paths = (*c)->Prepare("SELECT text FROM files_path_fts ORDER BY text");
    EXPECT_TRUE(paths.has_value());
    std::string path_texts;
    while (paths && paths->Step().value_or(false)) path_texts += paths->Text(0) + "\n";
    out += "path texts " + HashBytes(path_texts) + "\n";
    return out;
  }
};

TEST_F(ScanRowsTest, ColdScanStoresTheRecordedRows) {
  MakeTree();
  Scanner sc;
  sc.Root = Path("t");
  sc.Config.Hidden = false;
  sc.Config.FollowSymlinks = true;
  sc.LineCounts = true;
  sc.Inspectors = BuildInspectorChain();
  ScanResult r = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(r.Err) << r.Err.error().Message();
  const std::string dump = Dump();
  // Recorded from the scanner before its writer and comparison were reworked.
  EXPECT_EQ(HashBytes(dump), "19d662b4bd2721dedd6f56ec35769d0ee6ceaadfc35cc1594e9c7b4798d9bef5") << dump;
  // A rescan with nothing changed keeps every row as it is.
  ScanResult again = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(again.Err) << again.Err.error().Message();
  EXPECT_EQ(again.Totals.Inspected, 0);
  EXPECT_EQ(again.Totals.Skipped, r.Totals.Files);
  EXPECT_EQ(Dump(), dump);
}

}  // namespace
}  // namespace zar::files
