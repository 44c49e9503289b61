#include "site/catalog.h"

#include <algorithm>
#include <cstdio>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/regex.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::site {
namespace {

namespace sql = base::sqlite;

constexpr std::string_view kSchema = R"(CREATE TABLE pages (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  collection TEXT,
  source TEXT,
  fragment TEXT,
  chrome TEXT,
  noindex INTEGER NOT NULL DEFAULT 0,
  menu INTEGER NOT NULL DEFAULT 0,
  published TEXT,
  modified TEXT,
  ord INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE facets (
  page_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL
);
CREATE INDEX facets_page ON facets(page_id, key, value);
CREATE INDEX pages_menu ON pages(menu);
CREATE VIRTUAL TABLE pages_fts USING fts5(
  title,
  body,
  tokenize = 'unicode61 remove_diacritics 2'
);)";

constexpr std::string_view kPut =
    "INSERT INTO pages(id, path, title, kind, collection, source, fragment, chrome, noindex, menu, published, "
    "modified, ord)\nVALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertFacet = "INSERT INTO facets(page_id, key, value) VALUES(?,?,?)";
constexpr std::string_view kPutFts =
    "INSERT INTO pages_fts(rowid, title, body) VALUES((SELECT rowid FROM pages WHERE id = ?), ?, ?)";
constexpr std::string_view kSetMeta = "UPDATE pages SET published = ?, modified = ?, ord = ? WHERE id = ?";
constexpr std::string_view kDeleteFacets = "DELETE FROM facets WHERE page_id = ?";
constexpr std::string_view kMarkNoIndex = "UPDATE pages SET noindex = ? WHERE id = ?";
constexpr std::string_view kPageByPath =
    "SELECT id, path, title, kind, IFNULL(collection,''), IFNULL(source,''), IFNULL(fragment,''), "
    "IFNULL(chrome,''), noindex, menu, IFNULL(published,''), IFNULL(modified,''), ord\nFROM pages WHERE path = ?";
constexpr std::string_view kAllPages =
    "SELECT id, path, title, kind, IFNULL(collection,''), IFNULL(source,''), IFNULL(fragment,''), "
    "IFNULL(chrome,''), noindex, menu, IFNULL(published,''), IFNULL(modified,''), ord\nFROM pages ORDER BY path";
constexpr std::string_view kPageFacets = "SELECT key, value FROM facets WHERE page_id = ? ORDER BY key, value";
constexpr std::string_view kMenu =
    "SELECT id, path, title FROM pages WHERE menu = 1 AND kind IN ('page','listing') ORDER BY rowid";
constexpr std::string_view kSearch =
    "\nSELECT pages.id, pages.path, pages.title, snippet(pages_fts, 1, '', '', '\u2026', 16)\n"
    "FROM pages_fts\n"
    "JOIN pages ON pages.rowid = pages_fts.rowid\n"
    "WHERE pages_fts MATCH ? AND pages.kind IN ('page','item')\n"
    "ORDER BY pages.path\n"
    "LIMIT ?";

CatalogPage scanPage(const sql::Stmt& st) {
  CatalogPage p;
  p.ID = st.Text(0);
  p.Path = st.Text(1);
  p.Title = st.Text(2);
  p.Kind = st.Text(3);
  p.Collection = st.Text(4);
  p.Source = st.Text(5);
  p.Fragment = st.Text(6);
  p.Chrome = st.Text(7);
  p.NoIndex = st.Int64(8) != 0;
  p.Menu = st.Int64(9) != 0;
  p.Published = st.Text(10);
  p.Modified = st.Text(11);
  p.Ord = st.Int64(12);
  return p;
}

Result<std::vector<CatalogFacet>> facetsOn(sql::Conn& conn, std::string_view id) {
  auto st = ZAR_TRY(conn.Prepare(kPageFacets));
  ZAR_CHECK(st.BindAll(id));
  std::vector<CatalogFacet> out;
  for (;;) {
    bool row = ZAR_TRY(st.Step());
    if (!row) break;
    out.push_back({st.Text(0), st.Text(1)});
  }
  return out;
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The named character references of page text: the Latin-1 set by code point from
// U+00A0, and the common ones beyond it; numeric references cover everything else.
constexpr std::string_view kLatin1Entities[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
constexpr std::pair<std::string_view, char32_t> kEntities[] = {
    {"amp", U'&'},         {"lt", U'<'},          {"gt", U'>'},          {"quot", U'"'},       {"apos", U'\''},
    {"hellip", U'\u2026'}, {"mdash", U'\u2014'},  {"ndash", U'\u2013'},  {"lsquo", U'\u2018'}, {"rsquo", U'\u2019'},
    {"ldquo", U'\u201c'},  {"rdquo", U'\u201d'},  {"bull", U'\u2022'},   {"trade", U'\u2122'}, {"euro", U'\u20ac'},
};

// The code point of a named reference; 0 when the name is not known.
char32_t entity(std::string_view name) {
  for (const auto& [n, cp] : kEntities) {
    if (n == name) return cp;
  }
  for (size_t i = 0; i < std::size(kLatin1Entities); ++i) {
    if (kLatin1Entities[i] == name) return static_cast<char32_t>(0xA0 + i);
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// text with its character references decoded; a malformed one is kept as written.
std::string decodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      size_t digits = 0;
      while (j < rest.size() && (hex ? isHexDigit(rest[j]) : isDigit(rest[j]))) {
        char c = rest[j];
        uint32_t d = isDigit(c) ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + d;
        ++j;
        ++digits;
      }
      if (digits == 0) {
        out.push_back(text[i++]);
        continue;
      }
      if (j < rest.size() && rest[j] == ';') ++j;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = base::kRuneError;
      base::AppendRune(out, cp);
      i += 1 + j;
      continue;
    }
    size_t semi = rest.find(';');
    char32_t cp = semi != std::string_view::npos && semi <= 8 ? entity(rest.substr(0, semi)) : 0;
    if (cp == 0) {
      out.push_back(text[i++]);
      continue;
    }
    base::AppendRune(out, cp);
    i += 1 + semi + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections

class catalog::lease {
 public:
  lease(catalog* owner, std::unique_ptr<sql::Conn> conn) : owner_(owner), conn_(std::move(conn)) {}
  lease(lease&& o) noexcept : owner_(o.owner_), conn_(std::move(o.conn_)) { o.owner_ = nullptr; }
  lease& operator=(lease&&) = delete;
  ~lease() {
    if (owner_ && conn_) owner_->giveBack(std::move(conn_));
  }
  sql::Conn& operator*() const { return *conn_; }
  sql::Conn* operator->() const { return conn_.get(); }

 private:
  catalog* owner_;
  std::unique_ptr<sql::Conn> conn_;
};

catalog::catalog(std::string abs, bool writable) : abs_(std::move(abs)), writable_(writable) {}

catalog::~catalog() { (void)Close(); }

Status catalog::Close() {
  // A failed queued write was told to whoever settled, or is told by the compile's
  // own settle; what was made commits either way.
  (void)settle();
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  Status st;
  if (tx_) {
    st = tx_->Commit();
    tx_.reset();  // rolls back what a failed commit left open
  }
  for (auto& conn : idle_) {
    if (auto closed = conn->Close(); !closed && st) st = closed;
    --open_;
  }
  idle_.clear();
  cv_.notify_all();
  return st;
}

Result<std::unique_ptr<sql::Conn>> catalog::openConn() {
  sql::OpenOptions o;
  o.mode = writable_ ? sql::OpenMode::ReadWriteCreate : sql::OpenMode::ReadOnly;
  o.wal = false;
  auto conn = std::make_unique<sql::Conn>(
      // A catalogue is never changed once written (a recompile writes a new file), so a
      // reader needs no locks, journal checks or change-counter reads per query.
      ZAR_TRY(sql::Conn::Open(catalogURI(abs_) + (writable_ ? "?mode=rwc" : "?mode=ro&immutable=1"), o)));
  ZAR_CHECK(conn->Exec("PRAGMA busy_timeout = 30000"));
  std::string mode;
  {
    auto st = ZAR_TRY(conn->Prepare("PRAGMA journal_mode = DELETE"));
    if (ZAR_TRY(st.Step())) mode = st.Text(0);
  }
  if (writable_ && mode != "delete") {
    return Fail(Errorf("site: catalog %s: journal mode stays %q, not delete", abs_, mode));
  }
  return conn;
}

Result<catalog::lease> catalog::acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(sql::ErrPoolClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return lease(this, std::move(conn));
    }
    if (!writable_) break;
    cv_.wait(lk);
  }
  ++open_;
  lk.unlock();
  auto conn = openConn();
  if (!conn) {
    lk.lock();
    --open_;
    return Fail(conn.error());
  }
  return lease(this, std::move(*conn));
}

void catalog::giveBack(std::unique_ptr<sql::Conn> conn) {
  std::lock_guard lk(mu_);
  if (closed_) {
    (void)conn->Close();
    --open_;
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

std::string catalogAbs(std::string_view out_abs) { return base::Join(out_abs, "_bundle/catalog.sqlite"); }

std::string catalogURI(std::string_view abs) {
  std::string uri = "file:";
  uri.reserve(abs.size() + 8);
  for (char c : abs) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri.push_back(c);
    }
  }
  return uri;
}

Result<std::unique_ptr<catalog>> openCatalogWrite(std::string_view out_abs, catalogCommits commits) {
  std::string abs = catalogAbs(out_abs);
  ZAR_CHECK(base::MkdirAll(base::Dir(abs), 0755));
  // A journal left by an interrupted compile would be played back into the new file,
  // and log files of a copied-in WAL database would be read with it.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::remove((abs + suffix).c_str());
  std::unique_ptr<catalog> c(new catalog(abs, true));
  auto conn = ZAR_TRY(c->openConn());
  if (auto st = sql::ApplySchema(*conn, kSchema); !st) {
    (void)conn->Close();
    return Fail(st.error());
  }
  if (commits == catalogCommits::perTree) {
    auto tx = sql::Tx::Begin(*conn);
    if (!tx) {
      (void)conn->Close();
      return Fail(tx.error());
    }
    c->tx_ = std::make_unique<sql::Tx>(std::move(*tx));
  }
  c->open_ = 1;
  c->idle_.push_back(std::move(conn));
  return c;
}

Result<std::unique_ptr<catalog>> openCatalogRead(std::string_view out_abs) {
  std::string abs = catalogAbs(out_abs);
  if (!base::Stat(abs)) return Fail(Errorf("site: no catalog in %s (compile a bundle first)", out_abs));
  return std::unique_ptr<catalog>(new catalog(abs, false));
}

namespace {

// The few exports read at once by one process; an older entry is dropped, not closed,
// while readers still hold it.
constexpr size_t kSharedCatalogs = 8;

struct sharedCatalog {
  std::string abs;
  base::FileInfo info;
  std::shared_ptr<catalog> handle;
  uint64_t used = 0;
};

struct sharedCatalogs {
  std::mutex mu;
  std::vector<sharedCatalog> entries;
  uint64_t clock = 0;
};

sharedCatalogs& catalogCache() {
  static sharedCatalogs* cache = new sharedCatalogs;  // never destroyed: readers may outlive statics
  return *cache;
}

bool sameFile(const base::FileInfo& a, const base::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

}  // namespace

Result<std::shared_ptr<catalog>> openCatalogShared(std::string_view out_abs) {
  std::string abs = catalogAbs(out_abs);
  auto info = base::Stat(abs);
  if (!info) return Fail(Errorf("site: no catalog in %s (compile a bundle first)", out_abs));
  sharedCatalogs& cache = catalogCache();
  std::lock_guard lk(cache.mu);
  for (sharedCatalog& e : cache.entries) {
    if (e.abs == abs && sameFile(e.info, *info)) {
      e.used = ++cache.clock;
      return e.handle;
    }
  }
  std::shared_ptr<catalog> handle = ZAR_TRY(openCatalogRead(out_abs));
  std::erase_if(cache.entries, [&](const sharedCatalog& e) { return e.abs == abs; });
  if (cache.entries.size() >= kSharedCatalogs) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const sharedCatalog& a, const sharedCatalog& b) { return a.used < b.used; });
    cache.entries.erase(oldest);
  }
  cache.entries.push_back({abs, *info, handle, ++cache.clock});
  return handle;
}

// ---------------------------------------------------------------------------
// Writes

Status catalog::putNow(std::string_view plain_text, const CatalogPage& p) {
  auto conn = ZAR_TRY(acquire());
  ZAR_CHECK(conn->Run(kPut, p.ID, p.Path, p.Title, p.Kind, p.Collection, p.Source, p.Fragment, p.Chrome, p.NoIndex,
                      p.Menu, p.Published, p.Modified, p.Ord));
  for (const CatalogFacet& f : p.Facets) {
    if (f.Key.empty() || f.Value.empty()) continue;
    ZAR_CHECK(conn->Run(kInsertFacet, p.ID, f.Key, f.Value));
  }
  if (blank(plain_text) && blank(p.Title)) return {};
  return conn->Run(kPutFts, p.ID, p.Title, plain_text);
}

Status catalog::setMetaNow(std::string_view id, std::string_view published, std::string_view modified, int64_t ord) {
  auto conn = ZAR_TRY(acquire());
  return conn->Run(kSetMeta, published, modified, ord, id);
}

Status catalog::replaceItemFacetsNow(std::string_view id, const std::vector<CatalogFacet>& facets) {
  auto conn = ZAR_TRY(acquire());
  ZAR_CHECK(conn->Run(kDeleteFacets, id));
  for (const CatalogFacet& f : facets) ZAR_CHECK(conn->Run(kInsertFacet, id, f.Key, f.Value));
  return {};
}

Status catalog::markNoIndexNow(std::string_view id, bool noindex) {
  auto conn = ZAR_TRY(acquire());
  return conn->Run(kMarkNoIndex, noindex, id);
}

Status catalog::put(std::string_view plain_text, const CatalogPage& p) {
  if (!writer_.joinable()) return putNow(plain_text, p);
  return enqueue([this, text = std::string(plain_text), p] { return putNow(text, p); });
}

Status catalog::setMeta(std::string_view id, std::string_view published, std::string_view modified, int64_t ord) {
  if (!writer_.joinable()) return setMetaNow(id, published, modified, ord);
  return enqueue([this, id = std::string(id), published = std::string(published), modified = std::string(modified),
                  ord] { return setMetaNow(id, published, modified, ord); });
}

Status catalog::replaceItemFacets(std::string_view id, const std::vector<CatalogFacet>& facets) {
  if (!writer_.joinable()) return replaceItemFacetsNow(id, facets);
  return enqueue([this, id = std::string(id), facets] { return replaceItemFacetsNow(id, facets); });
}

Status catalog::markNoIndex(std::string_view id, bool noindex) {
  if (!writer_.joinable()) return markNoIndexNow(id, noindex);
  return enqueue([this, id = std::string(id), noindex] { return markNoIndexNow(id, noindex); });
}

namespace {

// Queued writes that wake the catalogue's thread.
constexpr size_t kWakeWrites = 8;
// The most writes the thread takes at once: the lock it shares with the compile's
// thread is taken once for them.
constexpr size_t kWriteBatch = 32;

}  // namespace

void catalog::deferWrites() {
  if (writer_.joinable()) return;
  queued_ = 0;
  made_ = 0;
  write_failed_.reset();
  writer_ = std::jthread([this](std::stop_token stop) { runWrites(stop); });
}

Status catalog::enqueue(std::function<Status()> write) {
  std::unique_lock lk(queue_mu_);
  if (write_failed_) return Fail(*write_failed_);
  writes_.push_back(std::move(write));
  ++queued_;
  // Waking the thread costs the compile's thread about as much as a write: it is woken
  // once a few wait, or when the writes are settled.
  const bool wake = writes_idle_ && writes_.size() >= kWakeWrites;
  lk.unlock();
  if (wake) queue_cv_.notify_all();
  return {};
}

uint64_t catalog::written() {
  std::lock_guard lk(queue_mu_);
  return made_;
}

void catalog::runWrites(const std::stop_token& stop) {
  std::unique_lock lk(queue_mu_);
  for (;;) {
    if (writes_.empty() || (writes_.size() < kWakeWrites && !settling_)) {
      writes_idle_ = true;
      // A settle waits for the queue to empty, which writes skipped after a failure do
      // without a word of their own.
      settled_cv_.notify_all();
      queue_cv_.wait(lk, stop, [&] { return writes_.size() >= kWakeWrites || (settling_ && !writes_.empty()); });
      writes_idle_ = false;
    }
    if (writes_.empty()) return;  // stopped, every write made
    std::vector<std::function<Status()>> batch;
    while (!writes_.empty() && batch.size() < kWriteBatch) {
      batch.push_back(std::move(writes_.front()));
      writes_.pop_front();
    }
    // After a failure nothing more is written, as when each write returned its own.
    if (write_failed_) continue;
    writing_ = true;
    lk.unlock();
    uint64_t made = 0;
    std::optional<Error> failed;
    for (const std::function<Status()>& write : batch) {
      Status st = write();
      if (!st) {
        failed = st.error();
        break;
      }
      ++made;
    }
    lk.lock();
    writing_ = false;
    made_ += made;
    if (failed) write_failed_ = std::move(failed);
    settled_cv_.notify_all();
  }
}

void catalog::drainLocked(std::unique_lock<std::mutex>& lk) {
  settling_ = true;
  queue_cv_.notify_all();
  settled_cv_.wait(lk, [&] { return writes_.empty() && !writing_; });
  settling_ = false;
}

void catalog::settleForRead() {
  if (!writer_.joinable()) return;
  std::unique_lock lk(queue_mu_);
  drainLocked(lk);
}

Status catalog::settle() {
  if (!writer_.joinable()) return {};
  {
    std::unique_lock lk(queue_mu_);
    drainLocked(lk);
  }
  writer_.request_stop();
  writer_.join();
  writer_ = std::jthread();
  std::lock_guard lk(queue_mu_);
  if (write_failed_) return Fail(*write_failed_);
  return {};
}

// ---------------------------------------------------------------------------
// Reads

Result<CatalogPage> catalog::byPath(std::string_view url_path) {
  settleForRead();
  std::string key = canonURL(url_path);
  if (!writable_) {
    std::lock_guard lk(mu_);
    if (auto it = by_path_.find(key); it != by_path_.end()) return it->second;
  }
  CatalogPage page;
  {
    auto conn = ZAR_TRY(acquire());
    {
      auto st = ZAR_TRY(conn->Prepare(kPageByPath));
      ZAR_CHECK(st.BindAll(key));
      if (!ZAR_TRY(st.Step())) return Fail(files::ErrNotFound);
      page = scanPage(st);
    }
    auto facets = facetsOn(*conn, page.ID);
    if (!facets) return Fail(facets.error());
    page.Facets = std::move(*facets);
  }
  if (!writable_) {
    // Only pages that exist are kept, so the memo is bounded by the catalogue.
    std::lock_guard lk(mu_);
    by_path_.emplace(std::move(key), page);
  }
  return page;
}

Result<std::vector<CatalogFacet>> catalog::pageFacets(std::string_view id) {
  settleForRead();
  auto conn = ZAR_TRY(acquire());
  return facetsOn(*conn, id);
}

Result<std::vector<CatalogPage>> catalog::allOn(sql::Conn& conn) {
  auto st = ZAR_TRY(conn.Prepare(kAllPages));
  std::vector<CatalogPage> out;
  for (;;) {
    if (!ZAR_TRY(st.Step())) break;
    out.push_back(scanPage(st));
  }
  return out;
}

Result<std::vector<CatalogPage>> catalog::all() {
  settleForRead();
  auto conn = ZAR_TRY(acquire());
  return allOn(*conn);
}

Result<std::vector<CatalogPage>> catalog::menu() {
  settleForRead();
  if (!writable_) {
    std::lock_guard lk(mu_);
    if (menu_) return *menu_;
  }
  std::vector<CatalogPage> out;
  {
    auto conn = ZAR_TRY(acquire());
    auto st = ZAR_TRY(conn->Prepare(kMenu));
    for (;;) {
      if (!ZAR_TRY(st.Step())) break;
      CatalogPage p;
      p.ID = st.Text(0);
      p.Path = st.Text(1);
      p.Title = st.Text(2);
      out.push_back(std::move(p));
    }
  }
  if (!writable_) {
    std::lock_guard lk(mu_);
    menu_ = out;
  }
  return out;
}

bool catalog::matchFiltersOn(sql::Conn& conn, std::string_view id, const FacetFilters& filters) {
  if (filters.empty()) return true;
  auto facets = facetsOn(conn, id);
  if (!facets) return false;
  for (const auto& [key, value] : filters) {
    if (blank(value)) continue;
    bool found = std::any_of(facets->begin(), facets->end(),
                             [&](const CatalogFacet& f) { return f.Key == key && f.Value == value; });
    if (!found) return false;
  }
  return true;
}

bool catalog::matchFilters(std::string_view id, const FacetFilters& filters) {
  settleForRead();
  if (filters.empty()) return true;
  auto conn = acquire();
  if (!conn) return false;
  return matchFiltersOn(**conn, id, filters);
}

Result<std::vector<CatalogPage>> catalog::items(std::string_view collection, const FacetFilters& filters) {
  settleForRead();
  auto conn = ZAR_TRY(acquire());
  auto pages = ZAR_TRY(allOn(*conn));
  std::vector<CatalogPage> out;
  for (CatalogPage& p : pages) {
    if (p.Kind == "item" && p.Collection == collection && matchFiltersOn(*conn, p.ID, filters)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<CatalogPage>> catalog::queryItems(const ListingQuery& query) {
  settleForRead();
  if (blank(query.From)) return std::vector<CatalogPage>{};
  std::string folder = files::MustSlash(query.Folder);
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  auto conn = ZAR_TRY(acquire());
  auto pages = ZAR_TRY(allOn(*conn));
  std::vector<CatalogPage> out;
  for (CatalogPage& p : pages) {
    if (p.Kind != "item" || p.Collection != query.From) continue;
    if (!folder.empty() && p.Source != folder && !p.Source.starts_with(folder + "/")) continue;
    if (!matchFiltersOn(*conn, p.ID, query.Where)) continue;
    out.push_back(std::move(p));
  }
  sortQueryItems(out, query);
  return out;
}

Result<std::vector<CatalogHit>> catalog::search(std::string_view text, int64_t limit) {
  settleForRead();
  std::string match = ftsMatchQuery(text);
  if (match.empty()) return std::vector<CatalogHit>{};
  if (limit < 1 || limit > 100) limit = 50;
  auto conn = ZAR_TRY(acquire());
  auto st = ZAR_TRY(conn->Prepare(kSearch));
  ZAR_CHECK(st.BindAll(match, limit));
  std::vector<CatalogHit> out;
  for (;;) {
    if (!ZAR_TRY(st.Step())) break;
    out.push_back({st.Text(0), st.Text(1), st.Text(2), st.Text(3)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ordering and text rules

std::string querySortKey(std::string_view key, const CatalogPage& page) {
  if (key == "title") return base::ToLowerString(page.Title);
  if (key == "modified") return page.Modified;
  if (key == "published") return page.Published;
  return Sprintf("%010d", page.Ord);
}

void sortQueryItems(std::vector<CatalogPage>& pages, const ListingQuery& query) {
  std::string key = base::ToLowerString(base::TrimUnicodeSpace(query.Sort));
  bool desc = query.orderDesc();
  std::vector<std::pair<std::string, CatalogPage*>> keyed;
  keyed.reserve(pages.size());
  for (CatalogPage& p : pages) keyed.emplace_back(querySortKey(key, p), &p);
  std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
    if (a.first != b.first) return desc ? a.first > b.first : a.first < b.first;
    if (a.second->Ord != b.second->Ord) return a.second->Ord < b.second->Ord;
    return a.second->Path < b.second->Path;
  });
  std::vector<CatalogPage> sorted;
  sorted.reserve(pages.size());
  for (auto& [k, p] : keyed) sorted.push_back(std::move(*p));
  pages = std::move(sorted);
}

std::string canonURL(std::string_view path) {
  std::string clean = base::Clean("/" + std::string(base::TrimUnicodeSpace(path)));
  if (clean == "/" || clean == ".") return "/";
  if (clean.front() != '/') clean.insert(clean.begin(), '/');
  if (clean.back() != '/') clean.push_back('/');
  return clean;
}

std::string facetValue(std::string_view key, std::string_view value) {
  std::string_view v = base::TrimUnicodeSpace(value);
  if (v.empty() || key != "published") return std::string(v);
  bool digits = std::all_of(v.begin(), v.end(), isDigit);
  if (v.size() >= 4 && (digits || isDigit(v.front()))) return std::string(v.substr(0, 4));
  return std::string(v);
}

std::string itemStem(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string safePathSeg(std::string_view text) {
  std::string s(base::TrimUnicodeSpace(text));
  for (size_t at; (at = s.find("..")) != std::string::npos;) s.erase(at, 2);
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    bool invalid = r.cp == base::kRuneError && r.width == 1;
    if (r.cp == '/' || r.cp == '\\' || r.cp == ' ' || r.cp == '-') {
      out.push_back('-');
    } else if (r.cp == '.' || r.cp == '_') {
      out.push_back(static_cast<char>(r.cp));
    } else if (!invalid && (base::IsLetter(r.cp) || base::IsNumber(r.cp))) {
      out.append(rest.substr(0, r.width));
    }
    rest.remove_prefix(r.width);
  }
  // Dropped characters can leave "." or ".." behind (".?."), which as a folder name
  // would point at the page's own folder or climb out of it.
  if (out == "." || out == "..") return {};
  return out;
}

namespace {

// Whether text holds pattern (lower-case ASCII), ASCII letters compared without case.
bool containsFold(std::string_view text, std::string_view pattern) {
  if (pattern.size() > text.size()) return false;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    for (; k < pattern.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != pattern[k]) break;
    }
    if (k == pattern.size()) return true;
  }
  return false;
}

}  // namespace

std::string stripTags(std::string_view html) {
  // What a reader never sees: style rules and scripts would otherwise make every page
  // that carries them a hit for words such as "flex" or "function". An element left
  // open runs to the end, as it does in a browser.
  static const base::Regex unseen = base::Regex::MustCompile(
      "(?is)<!--.*?(?:-->|\\z)|<script\\b[^>]*>.*?(?:</script\\s*>|\\z)|<style\\b[^>]*>.*?(?:</style\\s*>|\\z)");
  // Most pages have none of them: the pattern is run only where one may begin.
  std::string seen;
  if (containsFold(html, "<!--") || containsFold(html, "<script") || containsFold(html, "<style")) {
    seen = unseen.ReplaceAllLiteral(html, " ");
    html = seen;
  }
  // Every "<" up to the next ">" becomes a blank; a "<" with no ">" after it stays.
  // Text that is not UTF-8 goes through the pattern, which reads characters, not bytes.
  static const base::Regex tag = base::Regex::MustCompile("(?s)<[^>]*>");
  std::string bare;
  if (!base::ValidUtf8(html)) {
    bare = tag.ReplaceAllLiteral(html, " ");
  } else {
    bare.reserve(html.size());
    for (size_t pos = 0; pos < html.size();) {
      size_t open = html.find('<', pos);
      size_t close = open == std::string_view::npos ? open : html.find('>', open);
      if (close == std::string_view::npos) {
        bare.append(html, pos);
        break;
      }
      bare.append(html, pos, open - pos);
      bare.push_back(' ');
      pos = close + 1;
    }
  }
  std::string text = decodeEntities(bare);
  std::string out;
  std::string_view rest = text;
  bool gap = false;
  while (!rest.empty()) {
    base::Rune r = base::DecodeRune(rest);
    bool invalid = r.cp == base::kRuneError && r.width == 1;
    if (!invalid && base::IsSpace(r.cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(rest.substr(0, r.width));
    }
    rest.remove_prefix(r.width);
  }
  return out;
}

std::string ftsMatchQuery(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    // Words hold letters and numbers only, so no double quote needs doubling.
    out += '"' + word + '"';
    word.clear();
  };
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    bool invalid = r.cp == base::kRuneError && r.width == 1;
    if (!invalid && (base::IsLetter(r.cp) || base::IsNumber(r.cp))) {
      word.append(text.substr(0, r.width));
    } else {
      flush();
    }
    text.remove_prefix(r.width);
  }
  flush();
  return out;
}

}  // namespace zar::site
