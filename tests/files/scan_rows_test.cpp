// The rows a cold scan stores for a generated tree, compared with the rows recorded
// from an earlier build of the scanner: the records, their full-text rows and the
// counts of the side tables. Times that depend on the run (first seen, created,
// modified) are left out; everything the inspectors and the writer derive stays in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "files/index/store.h"
#include "files/scan/inspectors.h"
#include "files/scan/scanner.h"
#include "files/index/textindex.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using testing::StoreTest;

class ScanRowsTest : public StoreTest {
 protected:
  // About a hundred files of the kinds the built-in chain treats apart: text in several
  // sizes (one past the index-text limit, cut inside a character), binary, empty,
  // UTF-8 names, a managed folder depth, hidden files and links.
  // The scanner of the recorded rows: the tree, hidden files skipped, links followed,
  // line counts, the built-in chain.
  void SetUpTreeScanner(Scanner& sc) {
    sc.Root = Path("t");
    sc.Config.Hidden = false;
    sc.Config.FollowSymlinks = true;
    sc.LineCounts = true;
    sc.Inspectors = BuildInspectorChain();
  }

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
  SetUpTreeScanner(sc);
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

// A rescan after every kind of change stores what a cold scan of the changed tree
// stores. The names around "x" sort on both sides of "x/" ('-' and '.' before '/',
// '0' after it), the order in which stored rows are read beside the walk.
TEST_F(ScanRowsTest, RescanAfterChangesStoresTheRowsOfAColdScan) {
  MakeTree();
  for (const char* rel : {"t/x/a.txt", "t/x/old.txt", "t/x.txt", "t/x-y/b.txt", "t/x-z.md", "t/x.d/c.txt",
                          "t/x0.txt", "t/x/y.txt", "t/x/y/deep.txt"}) {
    Write(rel, std::string("text of ") + rel);
  }
  Scanner sc;
  SetUpTreeScanner(sc);
  ScanResult first = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(first.Err) << first.Err.error().Message();

  // Added files and folders, beside and inside folders with sorting neighbours.
  Write("t/d0/new.txt", "a new file");
  Write("t/added/deeper/n.md", "# added folder");
  Write("t/x-new.txt", "new beside x");
  Write("t/x/b.txt", "new inside x");
  Write("t/x.d/e.txt", "new inside x.d");
  // Changed: another size, and the same size with other bytes and time.
  Write("t/d1/f6.md", "changed text with another size");
  Write("t/x.txt", "TEXT OF t/x.txt");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("t/x.txt").c_str(), times, 0), 0);
  // Removed: files and whole folders.
  ASSERT_EQ(std::remove(Path("t/d3/b0.bin").c_str()), 0);
  ASSERT_EQ(std::remove(Path("t/x/old.txt").c_str()), 0);
  ASSERT_TRUE(base::RemoveAll(Path("t/d2/sub")).has_value());
  ASSERT_TRUE(base::RemoveAll(Path("t/x-y")).has_value());
  // Renamed: a file and a folder, each to a name that sorts elsewhere around '/'.
  ASSERT_EQ(std::rename(Path("t/d0/f3.txt").c_str(), Path("t/d0/f3-renamed.txt").c_str()), 0);
  ASSERT_EQ(std::rename(Path("t/d1/sub").c_str(), Path("t/d1/sub.old").c_str()), 0);
  ASSERT_EQ(std::rename(Path("t/x/y").c_str(), Path("t/x/y-").c_str()), 0);

  ScanResult again = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(again.Err) << again.Err.error().Message();
  EXPECT_GT(again.Totals.Skipped, 0);
  EXPECT_GT(again.Totals.Removed, 0);
  const std::string rescanned = Dump();
  // Nothing changed since: every row is met and kept.
  ScanResult still = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(still.Err) << still.Err.error().Message();
  EXPECT_EQ(still.Totals.Inspected, 0);
  EXPECT_EQ(still.Totals.Removed, 0);
  EXPECT_EQ(still.Totals.Skipped, still.Totals.Files);

  db_ = Path("cold/files.sqlite");
  Reopen();
  ScanResult cold = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(cold.Err) << cold.Err.error().Message();
  EXPECT_EQ(again.Totals.Files, cold.Totals.Files);
  EXPECT_EQ(rescanned, Dump());
}

// A volume whose stored rows are read in several parts beside the walk: nothing changed
// keeps every row without inspecting, and changes at the first, a middle and the last
// part leave the rows of exactly the files on disk.
TEST_F(ScanRowsTest, RescanMeetsRowsAcrossManyParts) {
  std::vector<std::string> want;
  for (int d = 0; d < 45; d++) {
    const std::string dir = "d" + std::to_string(100 + d);
    Mkdir("t/" + dir);
    for (int f = 0; f < 100; f++) {
      const std::string rel = dir + "/f" + std::to_string(100 + f) + ".txt";
      // Written without the fixture's sync per file, which would cost more than the scans.
      const int fd = ::open(Path("t/" + rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
      want.push_back("@home/" + rel);
    }
  }
  Scanner sc;
  sc.Root = Path("t");
  sc.Inspectors = BuildInspectorChain();
  ScanResult first = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(first.Err) << first.Err.error().Message();
  ASSERT_EQ(first.Totals.Files, 4500);

  ScanResult same = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(same.Err) << same.Err.error().Message();
  EXPECT_EQ(same.Totals.Inspected, 0);
  EXPECT_EQ(same.Totals.Skipped, 4500);
  EXPECT_EQ(same.Totals.Removed, 0);
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"), want);

  Write("t/d100/a.txt", "added first");
  Write("t/d122/f150.txt", "changed in the middle");
  ASSERT_EQ(std::remove(Path("t/d144/f199.txt").c_str()), 0);
  want.insert(want.begin(), "@home/d100/a.txt");
  want.pop_back();
  ScanResult changed = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(changed.Err) << changed.Err.error().Message();
  EXPECT_EQ(changed.Totals.Inspected, 2);
  EXPECT_EQ(changed.Totals.Removed, 1);
  EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"), want);
  EXPECT_EQ(Texts("SELECT size FROM files WHERE path = '@home/d122/f150.txt'"), std::vector<std::string>{"21"});
}

// Rows of older indexes stored under a bare relative path lie outside the range that
// is read beside the walk: one whose file is there is met and kept, one whose file is
// gone is removed, whether or not the rescan inspects anything.
TEST_F(ScanRowsTest, BareRowsAreMetOrRemoved) {
  Write("t/a.txt", "alpha");
  Write("t/b/c.txt", "gamma");
  Scanner sc;
  sc.Root = Path("t");
  sc.Inspectors = BuildInspectorChain();
  ScanResult first = sc.Scan(base::Context::Background(), store_.get());
  ASSERT_TRUE(first.Err) << first.Err.error().Message();
  struct Case {
    const char* name;
    const char* gone;  // a bare row whose file does not exist
    bool change;       // a file changes, so the inspection step runs
  };
  for (const Case& c : {Case{"nothing changed", "gone.txt", false}, Case{"a file changed", "zz/gone.txt", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Upsert(Rec(c.gone)).has_value());
    ASSERT_TRUE(store_->Upsert(Rec("b/c.txt")).has_value());
    if (c.change) Write("t/a.txt", "alpha, changed");
    ScanResult r = sc.Scan(base::Context::Background(), store_.get());
    ASSERT_TRUE(r.Err) << r.Err.error().Message();
    EXPECT_EQ(r.Totals.Inspected, c.change ? 1 : 0);
    EXPECT_EQ(r.Totals.Removed, 1);
    EXPECT_EQ(Texts("SELECT path FROM files ORDER BY path"),
              (std::vector<std::string>{"@home/a.txt", "@home/b/c.txt", "b/c.txt"}));
  }
}

}  // namespace
}  // namespace zar::files
