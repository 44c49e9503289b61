// Browse and full-text search of one catalogue: the match expression, the page size,
// the cursors and the two keyset queries. Positions are row ids, so every page reads
// at most limit + 1 rows whatever its depth, and no order has ties.
#include "catalog/search.h"

#include <functional>
#include <string>

#include "base/hash.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "catalog/store.h"
#include "files/index/paths.h"

namespace zar::catalog {

namespace sql = base::sqlite;

namespace {

bool wordChar(char32_t cp) { return cp == '_' || cp == '-' || base::IsLetter(cp) || base::IsNumber(cp); }

// Single spaces between the words of a phrase.
std::string collapseSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The columns every hit is read from, after its position.
constexpr std::string_view kHitColumns =
    "a.provider_id, s.volume, s.path, a.source_hash, s.status, i.locator, i.parent_locator, i.ordinal, i.title, "
    "i.kind, i.source_title, i.metadata_json";

Result<Hit> readHit(sql::Stmt& st, const std::string& catalog_id) {
  Hit h;
  h.CatalogID = catalog_id;
  h.ProviderID = st.Text(1);
  h.Volume = st.Text(2);
  h.Path = st.Text(3);
  h.SourceHash = st.Text(4);
  h.SourceStatus = st.Text(5);
  h.Locator = st.Text(6);
  h.ParentLocator = st.Text(7);
  h.Ordinal = st.Int64(8);
  h.Title = st.Text(9);
  h.Kind = st.Text(10);
  h.SourceTitle = st.Text(11);
  if (auto ok = files::ValidateStoredZarPath(h.Path); !ok) {
    return Fail(Errorf("stored catalog source path is invalid: %w", ok.error()));
  }
  const std::string metadata = st.Text(12);
  if (!metadata.empty()) {
    auto v = json::Parse(metadata);
    if (!v) return Fail(Errorf("stored catalog metadata is invalid: %w", v.error()));
    if (!v->IsNull() && !v->IsObject()) {
      return Fail(Errorf("stored catalog metadata is invalid: %w", Error("metadata is not a JSON object")));
    }
    if (v->IsObject() && v->Size() > 0) h.Metadata = std::move(*v);
  }
  return h;
}

template <class Cursor>
std::string encodeCursor(const Cursor& c) {
  return base::Base64RawUrlEncode(json::Encode(c).value_or(""));
}

// The cursor's JSON; an error only when the text is no base64url.
Result<std::string> cursorJSON(std::string_view text) {
  auto raw = base::Base64RawUrlDecode(text);
  if (!raw) return Fail("invalid catalog cursor");
  return *raw;
}

// Up to limit hits of the statement, whose first column is each row's position. The row
// beyond them is read and checked like the others, and only tells that a next page
// exists; cursor_at makes the cursor after a position, for the page and, with
// hit_cursors, for every hit.
Result<SearchPage> readPage(sql::Stmt& st, int limit, const std::string& catalog_id, bool hit_cursors,
                            const std::function<std::string(int64_t)>& cursor_at) {
  SearchPage page;
  int64_t last = 0;
  while (ZAR_TRY(st.Step())) {
    Hit h = ZAR_TRY(readHit(st, catalog_id));
    if (static_cast<int>(page.Items.size()) == limit) {
      page.NextCursor = cursor_at(last);
      break;
    }
    last = st.Int64(0);
    if (hit_cursors) h.Cursor = cursor_at(last);
    page.Items.push_back(std::move(h));
  }
  return page;
}

}  // namespace

std::string quoteFTSTerm(std::string_view term, bool prefix) {
  std::string out = "\"";
  for (char c : base::TrimUnicodeSpace(term)) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  if (prefix) out.push_back('*');
  return out;
}

Result<std::pair<std::string, std::string>> BuildMatchQuery(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  if (text.size() > kMaxQueryBytes) return Fail("catalog query exceeds 512 bytes");
  std::vector<std::string> terms;
  std::string word, phrase;
  bool quoted = false, phrase_prefix = false;
  auto endWord = [&] {
    if (word.empty()) return;
    if (quoted) {
      if (!phrase.empty()) phrase.push_back(' ');
      phrase += word;
    } else {
      terms.push_back(quoteFTSTerm(word, false));
    }
    word.clear();
  };
  auto endPhrase = [&] {
    if (phrase.empty()) return;
    terms.push_back(quoteFTSTerm(collapseSpaces(phrase), phrase_prefix));
    phrase.clear();
    phrase_prefix = false;
  };
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text.substr(i));
    std::string_view bytes = text.substr(i, r.width);
    i += r.width;
    if (r.cp != base::kRuneError && wordChar(r.cp)) {
      word += bytes;
      continue;
    }
    endWord();
    if (r.cp == '"') {
      if (quoted) endPhrase();
      quoted = !quoted;
    } else if (r.cp == '*') {
      if (quoted) {
        phrase_prefix = true;
      } else if (!terms.empty()) {
        terms.back().push_back('*');
      }
    } else if (quoted && !phrase.empty()) {
      phrase.push_back(' ');
    }
  }
  endWord();
  if (quoted) return Fail("catalog query has an unclosed quote");
  endPhrase();
  std::string expr;
  for (const auto& t : terms) {
    if (!expr.empty()) expr.push_back(' ');
    expr += t;
  }
  std::string normalized = base::ToLowerString(expr);
  return std::pair{std::move(expr), std::move(normalized)};
}

std::string queryHash(std::string_view normalized) { return base::Sha256Hex(normalized); }

Result<int> pageSize(int64_t limit) {
  if (limit <= 0) return kDefaultPage;
  if (limit > kMaxPage) return Fail(Errorf("catalog page size exceeds %d", kMaxPage));
  return static_cast<int>(limit);
}

Result<SearchPage> Store::Browse(std::string_view cursor, int64_t limit_in) {
  const int limit = ZAR_TRY(pageSize(limit_in));
  browseCursor at;
  if (!cursor.empty()) {
    std::string text = ZAR_TRY(cursorJSON(cursor));
    if (!json::Decode(text, at) || at.c != catalog_id_ || at.a < 0) {
      return Fail("catalog cursor does not match this catalog");
    }
  }
  auto c = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(c->Prepare("SELECT i.rowid, " + std::string(kHitColumns) +
                               " FROM item i JOIN source s ON s.active_attempt = i.attempt_id"
                               " JOIN attempt a ON a.id = i.attempt_id"
                               " WHERE i.rowid > ? ORDER BY i.rowid LIMIT ?"));
  ZAR_CHECK(st.Bind(1, at.a));
  ZAR_CHECK(st.Bind(2, limit + 1));
  return readPage(st, limit, catalog_id_, false,
                  [&](int64_t last) { return encodeCursor(browseCursor{catalog_id_, last}); });
}

Result<SearchPage> Store::Search(std::string_view query, std::string_view cursor, int64_t limit_in) {
  auto [expr, normalized] = ZAR_TRY(BuildMatchQuery(query));
  if (expr.empty()) return SearchPage{};
  const int limit = ZAR_TRY(pageSize(limit_in));
  const std::string hash = queryHash(normalized);
  searchCursor at;
  if (!cursor.empty()) {
    std::string text = ZAR_TRY(cursorJSON(cursor));
    if (!json::Decode(text, at) || at.q != hash || at.after < 0 ||
        (!at.m.empty() && at.m != "document" && at.m != "item")) {
      return Fail("catalog cursor does not match this query");
    }
  }
  const std::string mode = at.m.empty() ? "document" : at.m;
  const bool by_item = mode == "item";
  std::string q = "SELECT " + std::string(by_item ? "i.rowid" : "f.rowid") + ", " + std::string(kHitColumns) +
                  " FROM item_fts f JOIN search_document d ON d.rowid = f.rowid"
                  " JOIN source s ON s.volume = d.volume AND s.path = d.path AND s.active_attempt = d.attempt_id"
                  " JOIN attempt a ON a.id = d.attempt_id"
                  " JOIN item i ON i.attempt_id = d.attempt_id AND i.locator = d.locator"
                  " WHERE item_fts MATCH ?";
  q += by_item ? " AND i.rowid > ? GROUP BY i.rowid ORDER BY i.rowid LIMIT ?"
               : " AND f.rowid > ? ORDER BY f.rowid LIMIT ?";
  auto c = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(c->Prepare(q));
  ZAR_CHECK(st.Bind(1, expr));
  ZAR_CHECK(st.Bind(2, at.after));
  ZAR_CHECK(st.Bind(3, limit + 1));
  return readPage(st, limit, catalog_id_, true,
                  [&](int64_t last) { return encodeCursor(searchCursor{hash, mode, last}); });
}

}  // namespace zar::catalog
