// Word search side by side: 20 representative queries (one word, three words, short
// words, size and date filters) run through SearchHits (a full page: union, order,
// snippets, link state), through a bare FTS5 MATCH on the same database, and through
// `rg -l` over the same tree. Prints p50 and p95 per method and a per-query table.
//
//   search_bench [TREE] [REPS]      TREE defaults to /usr/include, REPS to 15
//
// The index is built by inserting one record per regular file through UpsertBatch
// (batches of 500) with the file's text as its body, as the scanner would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "files/query/query.h"
#include "files/index/record.h"
#include "files/query/search.h"
#include "files/index/store.h"
#include "files/index/store_internal.h"

namespace {

namespace f = zar::files;
namespace b = zar::base;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyLimit = 1 << 20;

bool looksText(std::string_view data) {
  return data.substr(0, 8000).find('\0') == std::string_view::npos;
}

// One record per regular file below root, inserted in batches as the scanner writes them.
int64_t buildIndex(f::Store& store, const std::string& root) {
  std::vector<f::Record> batch;
  int64_t n = 0;
  b::Time now = b::Time::Now();
  auto flush = [&] {
    if (batch.empty()) return;
    auto st = store.UpsertBatch(batch);
    if (!st) fmt::print(stderr, "upsert: {}\n", st.error().Message());
    batch.clear();
  };
  b::Walk(root, [&](const std::string& path, const b::DirEntry& e, const zar::Error* err) {
    if (err || e.type != b::FileType::Regular) return b::WalkAction::Continue;
    auto info = b::Lstat(path);
    if (!info) return b::WalkAction::Continue;
    auto rel = f::RelSlash(root, path);
    if (!rel) return b::WalkAction::Continue;
    f::Record r;
    r.Volume = "home";
    r.Path = f::FormatZarPath("home", *rel);
    r.Name = e.name;
    r.Extension = b::LowerExt(e.name);
    r.Size = info->size;
    r.Modified = b::Time::FromUnixNano(info->mtime_ns);
    r.Permissions = fmt::format("{:04o}", info->mode & 0777);
    r.Kind = "binary";
    r.FirstSeen = now;
    if (info->size <= static_cast<int64_t>(4 * kBodyLimit)) {
      auto content = b::ReadFileLimited(path, 4 * kBodyLimit);
      if (content && looksText(*content)) {
        r.Kind = "text";
        r.IndexText = content->substr(0, kBodyLimit + 4);
        r.IndexTextOK = true;
      }
    }
    batch.push_back(std::move(r));
    ++n;
    if (batch.size() == 500) flush();
    return b::WalkAction::Continue;
  });
  flush();
  return n;
}

struct Bench {
  std::string query;
  f::Query parsed;
};

// The bare baseline: the body table's MATCH alone (or, without words, the filters
// alone) with the same bounds, unordered; run once stopping at one page plus one row
// and once reading every matching row.
std::string bareSql(const f::Query& q, std::vector<std::string>& text_args, std::vector<int64_t>& int_args) {
  std::string match = f::ftsMatchQuery(q.Text);
  std::string sql;
  if (!match.empty()) {
    sql = "SELECT files.rowid FROM files_fts JOIN files ON files.rowid = files_fts.rowid WHERE files_fts MATCH ?";
    text_args.push_back(match);
  } else {
    sql = "SELECT files.rowid FROM files WHERE 1=1";
  }
  if (!q.Ext.empty()) {
    sql += " AND files.extension = ?";
    text_args.push_back(q.Ext == "(none)" ? "" : q.Ext);
  }
  if (q.Filters.ModifiedFrom) {
    sql += " AND files.modified >= ?";
    text_args.push_back(*q.Filters.ModifiedFrom);
  }
  if (q.Filters.ModifiedBefore) {
    sql += " AND files.modified < ?";
    text_args.push_back(*q.Filters.ModifiedBefore);
  }
  if (q.Filters.SizeMin) {
    sql += " AND files.size >= ?";
    int_args.push_back(*q.Filters.SizeMin);
  }
  if (q.Filters.SizeMax) {
    sql += " AND files.size <= ?";
    int_args.push_back(*q.Filters.SizeMax);
  }
  return sql;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// rg over the tree for the free words: the first word only, since rg cannot AND
// words across a file (a lower bound of its cost); an extension becomes a glob.
// Size and date bounds have no rg form: such queries run rg for their words alone.
std::string rgCommand(const f::Query& q, const std::string& root) {
  std::vector<std::string> words = b::Split(q.Text, " ");
  std::string glob = q.Ext.empty() || q.Ext == "(none)" ? "" : " -g '*" + q.Ext + "'";
  if (q.Text.empty()) return "rg --files -uu" + glob + " -- '" + root + "' > /dev/null";
  return "rg -l -i -F -uu" + glob + " -e '" + words[0] + "' -- '" + root + "' > /dev/null";
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/usr/include";
  int reps = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
  auto real = b::EvalSymlinks(root);
  if (!real) {
    fmt::print(stderr, "{}: {}\n", root, real.error().Message());
    return 1;
  }
  root = *real;
  auto tmp = b::MakeTempDir("zar-search-bench-");
  if (!tmp) {
    fmt::print(stderr, "temp dir: {}\n", tmp.error().Message());
    return 1;
  }
  int rc = 0;
  {
    auto store = f::Store::Open(b::Join(*tmp, "files.sqlite"));
    if (!store) {
      fmt::print(stderr, "open: {}\n", store.error().Message());
      (void)b::RemoveAll(*tmp);
      return 1;
    }
    auto t0 = Clock::now();
    int64_t files = buildIndex(**store, root);
    fmt::print("indexed {} files of {} in {:.1f} s\n", files, root, ms(Clock::now() - t0) / 1000);
    bool have_rg = std::system("rg --version > /dev/null 2>&1") == 0;

    const char* queries[] = {
        "iterator",
        "allocator",
        "mutex",
        "av_frame_alloc",
        "codec",
        "serialization",
        "deprecated",
        "template typename allocator",
        "thread safe lock",
        "copyright license permission",
        "video frame buffer",
        "boost asio socket",
        "io",
        "fd",
        "x",
        "vector size:10kb..",
        "stream size:..4kb",
        "ext:hpp modified:2000-01-01..",
        "buffer modified:2000-01-01..2100-12-31",
        "type:h size:100kb..",
    };
    std::vector<double> all_zar, all_stream, all_fts, all_fts_all, all_rg;
    fmt::print("\n{:<40} {:>5} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "query (p50 ms)", "page", "SearchHits",
               "stream", "FTS5 101", "FTS5 all", "rg -l");
    for (const char* text : queries) {
      auto q = f::ParseQuery(text);
      if (!q) {
        fmt::print(stderr, "{}: {}\n", text, q.error().Message());
        rc = 1;
        continue;
      }
      f::SearchHitOpts o;
      o.Text = q->Text;
      o.Ext = q->Ext;
      o.Filters = q->Filters;
      o.Limit = 100;
      std::vector<double> zar_t, fts_t, rg_t;
      int64_t hits = 0;
      for (int i = 0; i < reps; ++i) {
        auto s = Clock::now();
        auto page = f::SearchHits(**store, o);
        zar_t.push_back(ms(Clock::now() - s));
        if (!page) {
          fmt::print(stderr, "{}: {}\n", text, page.error().Message());
          rc = 1;
          break;
        }
        hits = static_cast<int64_t>(page->Records.size());
      }
      // The same hits streamed without snippets or link state: the cost of finding and ordering.
      std::vector<double> stream_t;
      for (int i = 0; i < reps; ++i) {
        auto s = Clock::now();
        f::SearchHitOpts so = o;
        so.Limit = 101;
        auto it = f::OpenSearchHitIterator(**store, so);
        if (!it) break;
        while (true) {
          auto h = it->Next();
          if (!h || !*h) break;
        }
        stream_t.push_back(ms(Clock::now() - s));
      }
      std::vector<std::string> targs;
      std::vector<int64_t> iargs;
      std::string all_sql = bareSql(*q, targs, iargs);
      std::vector<double> fts_all_t;
      for (int i = 0; i < 2 * reps; ++i) {
        bool limited = i % 2 == 0;
        std::string sql = limited ? all_sql + " LIMIT 101" : all_sql;
        auto s = Clock::now();
        auto conn = (*store)->readConn();
        if (!conn) break;
        auto st = (*conn)->Prepare(sql);
        if (!st) break;
        int p = 1;
        for (const auto& a : targs) (void)st->Bind(p++, a);
        for (int64_t a : iargs) (void)st->Bind(p++, a);
        int rows = 0;
        while (true) {
          auto row = st->Step();
          if (!row || !*row) break;
          ++rows;
        }
        (limited ? fts_t : fts_all_t).push_back(ms(Clock::now() - s));
      }
      if (have_rg) {
        std::string cmd = rgCommand(*q, root);
        for (int i = 0; i < std::max(1, reps / 5); ++i) {
          auto s = Clock::now();
          (void)std::system(cmd.c_str());
          rg_t.push_back(ms(Clock::now() - s));
        }
      }
      fmt::print("{:<40} {:>5} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f} {:>10}\n", text, hits,
                 percentile(zar_t, 0.5), percentile(stream_t, 0.5), percentile(fts_t, 0.5), percentile(fts_all_t, 0.5),
                 have_rg ? fmt::format("{:.1f}", percentile(rg_t, 0.5)) : "n/a");
      all_zar.insert(all_zar.end(), zar_t.begin(), zar_t.end());
      all_stream.insert(all_stream.end(), stream_t.begin(), stream_t.end());
      all_fts.insert(all_fts.end(), fts_t.begin(), fts_t.end());
      all_fts_all.insert(all_fts_all.end(), fts_all_t.begin(), fts_all_t.end());
      all_rg.insert(all_rg.end(), rg_t.begin(), rg_t.end());
    }
    fmt::print("\n{:<12} {:>10} {:>10}\n", "all queries", "p50 ms", "p95 ms");
    fmt::print("{:<12} {:>10.2f} {:>10.2f}\n", "SearchHits", percentile(all_zar, 0.5), percentile(all_zar, 0.95));
    fmt::print("{:<12} {:>10.2f} {:>10.2f}\n", "stream", percentile(all_stream, 0.5), percentile(all_stream, 0.95));
    fmt::print("{:<12} {:>10.2f} {:>10.2f}\n", "FTS5 101", percentile(all_fts, 0.5), percentile(all_fts, 0.95));
    fmt::print("{:<12} {:>10.2f} {:>10.2f}\n", "FTS5 all", percentile(all_fts_all, 0.5),
               percentile(all_fts_all, 0.95));
    if (have_rg)
      fmt::print("{:<12} {:>10.2f} {:>10.2f}\n", "rg -l", percentile(all_rg, 0.5), percentile(all_rg, 0.95));
    else
      fmt::print("rg not installed (Debian package ripgrep): no ripgrep column\n");
    (void)(*store)->Close();
  }
  (void)b::RemoveAll(*tmp);
  return rc;
}
