// Staging 1,000 extractor pages of 100 items and 100 passages (100 sources of 10 pages,
// each activated on its last page) beside the same rows written into the same tables
// with bare prepared statements, one transaction per page, search documents and FTS rows
// included. Both run in one process on fresh stores in the same folder. Printed as
// `row | label | zar | peer | ratio | - |` with milliseconds for all pages; the ratio is
// the peer's time over zar's, so 0.5 means half the bare insert's speed.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/sqlite.h"
#include "catalog/staging.h"
#include "catalog/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kSources = 100;
constexpr int kPagesPerSource = 10;
constexpr int kRows = 100;

catalog::Provider provider() {
  catalog::Provider p;
  p.ID = "bench/extract";
  p.ProcessorVersion = "1";
  p.EmitsItems = true;
  p.EmitsPassages = true;
  p.DisplayFields = std::vector<catalog::DisplayField>{};
  return p;
}

std::string text(int page, int row) {
  return "passage " + std::to_string(page) + " of row " + std::to_string(row) +
         " with some ordinary words about taxes, letters and the weather in spring";
}

catalog::Page page(int no, bool last) {
  catalog::Page p;
  p.PageNo = no;
  p.Complete = last;
  if (!last) p.NextToken = "t" + std::to_string(no + 1);
  for (int r = 0; r < kRows; r++) {
    std::string loc = "p" + std::to_string(no) + "-" + std::to_string(r);
    catalog::Item it;
    it.Locator = loc;
    it.Ordinal = no * kRows + r;
    it.Title = "Item " + loc;
    it.Kind = "section";
    p.Items.push_back(std::move(it));
    catalog::Passage ps;
    ps.Locator = loc;
    ps.PassageID = "0";
    ps.Text = text(no, r);
    p.Passages.push_back(std::move(ps));
  }
  return p;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main() {
  auto tmp = base::MakeTempDir("zar-catalog-bench-");
  if (!tmp) return 1;
  std::vector<std::vector<catalog::Page>> pages(1);
  for (int n = 0; n < kPagesPerSource; n++) pages[0].push_back(page(n, n == kPagesPerSource - 1));

  auto zs = catalog::Store::Open(*tmp + "/zar", "bench");
  auto ps = catalog::Store::Open(*tmp + "/peer", "bench");
  if (!zs || !ps) return 1;
  catalog::Store& z = **zs;

  auto start = Clock::now();
  for (int s = 0; s < kSources; s++) {
    catalog::Identity id;
    id.Volume = "home";
    id.Path = "@home/f" + std::to_string(s) + ".txt";
    id.Hash = "h";
    id.ProviderID = "bench/extract";
    id.ProviderDigest = "d";
    id.ProcessorVersion = "1";
    auto a = z.BeginAttempt(id, provider());
    if (!a) {
      std::fprintf(stderr, "%s\n", a.error().Message().c_str());
      return 1;
    }
    std::string token;
    for (const auto& pg : pages[0]) {
      auto st = z.StagePage(a->ID, token, provider(), pg);
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        return 1;
      }
      token = st->Continuation;
    }
  }
  double zar_s = seconds(start);

  auto lease = (*ps)->db().Write();
  if (!lease) return 1;
  base::sqlite::Conn& c = **lease;
  start = Clock::now();
  for (int s = 0; s < kSources; s++) {
    std::string attempt = "a" + std::to_string(s), path = "@home/f" + std::to_string(s) + ".txt";
    for (const auto& pg : pages[0]) {
      auto tx = base::sqlite::Tx::Begin(c);
      if (!tx) return 1;
      auto item = *c.Prepare("INSERT INTO item(attempt_id, locator, parent_locator, ordinal, title, kind, "
                             "source_title, metadata_json) VALUES (?, ?, '', ?, ?, ?, '', 'null')");
      for (const auto& it : pg.Items) {
        (void)item.BindAll(attempt, it.Locator, it.Ordinal, it.Title, it.Kind);
        if (!item.Exec()) return 1;
      }
      auto pass = *c.Prepare("INSERT INTO passage(attempt_id, locator, passage_id, text, encoding, provenance_json) "
                             "VALUES (?, ?, ?, ?, '', 'null')");
      auto doc = *c.Prepare("INSERT INTO search_document(attempt_id, volume, path, locator, title, body, kind, "
                            "source_title) VALUES (?, 'home', ?, ?, ?, ?, ?, '')");
      auto fts = *c.Prepare("INSERT INTO item_fts(rowid, title, body, kind, source_title) VALUES (?, ?, ?, ?, '')");
      for (size_t i = 0; i < pg.Passages.size(); i++) {
        const auto& p = pg.Passages[i];
        (void)pass.BindAll(attempt, p.Locator, p.PassageID, p.Text);
        if (!pass.Exec()) return 1;
        const auto& it = pg.Items[i];
        (void)doc.BindAll(attempt, path, it.Locator, it.Title, p.Text, it.Kind);
        if (!doc.Exec()) return 1;
        (void)fts.BindAll(c.LastInsertRowid(), it.Title, p.Text, it.Kind);
        if (!fts.Exec()) return 1;
      }
      if (!c.Run("INSERT INTO page VALUES (?, ?, ?, 'x', ?, ?)", attempt, pg.PageNo, pg.InputToken, pg.NextToken,
                 pg.Complete ? 1 : 0))
        return 1;
      if (!tx->Commit()) return 1;
    }
  }
  double peer_s = seconds(start);
  std::printf("row | ms to stage %d pages of %d items and %d passages | %.0f | %.0f | %.2fx | - |\n",
              kSources * kPagesPerSource, kRows, kRows, zar_s * 1000, peer_s * 1000, peer_s / zar_s);
  (void)base::RemoveAll(*tmp);
  return 0;
}
