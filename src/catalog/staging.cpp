// Page, declaration and identity rules, and the two writes that bring an extractor's
// output into the store: BeginAttempt opens, resumes or skips an attempt, StagePage
// stores one page idempotently and activates the attempt on its complete page.
#include "catalog/staging.h"

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "catalog/store.h"
#include "files/index/paths.h"

namespace zar::catalog {
namespace sql = base::sqlite;

namespace {

constexpr size_t kMaxPageItems = 1000;
constexpr size_t kMaxPageBytes = 1048576;
constexpr size_t kMaxFreeFormBytes = 16384;
constexpr size_t kMaxMetadataFields = 64;

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A calendar date written yyyy-mm-dd, with a day its month has.
bool calendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  return static_cast<bool>(base::ParseDate(s));
}

}  // namespace

bool safeText(std::string_view s, size_t limit) {
  if (s.size() > limit || !base::ValidUtf8(s)) return false;
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool validPrimitive(std::string_view type, const json::Value& v) {
  if (type == "text") return v.IsString() && base::ValidUtf8(v.AsString());
  if (type == "number") return v.IsNumber() && std::isfinite(v.AsDouble());
  if (type == "date") {
    if (!v.IsString()) return false;
    const std::string& s = v.AsString();
    return calendarDate(s) || static_cast<bool>(base::ParseRfc3339(s));
  }
  if (type == "boolean") return v.IsBool();
  return false;
}

Status validatePage(const Page& p) {
  if (p.PageNo < 0) return Fail("page number must not be negative");
  if (p.Complete && !p.NextToken.empty()) return Fail("complete page cannot include a continuation token");
  if (!p.Complete && p.NextToken.empty()) return Fail("incomplete page requires a continuation token");
  if (p.Items.size() > kMaxPageItems || p.Passages.size() > kMaxPageItems)
    return Fail("provider page item or passage limit exceeded");
  std::string page_json = ZAR_TRY(PageJSON(p));
  if (page_json.size() > kMaxPageBytes) return Fail("provider page byte limit exceeded");
  std::set<std::string_view> locators;
  for (const auto& it : p.Items) {
    if (!safeText(it.Locator, 256) || !safeText(it.ParentLocator, 256) || !safeText(it.Title, 2048) ||
        !safeText(it.Kind, 64) || !safeText(it.SourceTitle, 2048))
      return Fail("provider item has invalid or oversized text");
    if (it.Ordinal < 0) return Fail("provider item ordinal must not be negative");
    if (!locators.insert(it.Locator).second) return Fail(Errorf("duplicate item locator %q", it.Locator));
    if (it.Metadata.Size() > kMaxMetadataFields && it.Metadata.IsObject())
      return Fail("provider item metadata has too many fields");
    if (ZAR_TRY(FreeFormJSON(it.Metadata)).size() > kMaxFreeFormBytes)
      return Fail("provider item metadata limit exceeded");
  }
  std::set<std::pair<std::string_view, std::string_view>> passages;
  for (const auto& ps : p.Passages) {
    if (!safeText(ps.Locator, 256) || !safeText(ps.PassageID, 256) || !safeText(ps.Encoding, 64) ||
        ps.Text.size() > 65536 || !base::ValidUtf8(ps.Text))
      return Fail("provider passage has invalid or oversized text");
    if (!passages.emplace(ps.Locator, ps.PassageID).second) return Fail("duplicate passage locator and ID");
    if (ZAR_TRY(FreeFormJSON(ps.Provenance)).size() > kMaxFreeFormBytes)
      return Fail("provider passage provenance limit exceeded");
  }
  if (p.Warnings)
    for (const auto& w : *p.Warnings)
      if (!safeText(w, 1024)) return Fail("provider warning is invalid or oversized");
  return {};
}

Status ValidateProviderPage(const Provider& provider, const Page& p) {
  if (!p.Items.empty() && !provider.EmitsItems) return Fail("provider emitted items outside its declaration");
  if (!p.Passages.empty() && !provider.EmitsPassages) return Fail("provider emitted passages outside its declaration");
  std::vector<DisplayField> none;
  const auto& fields = provider.DisplayFields ? *provider.DisplayFields : none;
  std::set<std::string_view> ids;
  for (const auto& f : fields) {
    if (f.ID.empty()) return Fail("provider display field has no ID");
    if (!ids.insert(f.ID).second) return Fail(Errorf("duplicate declared display field %q", f.ID));
  }
  for (const auto& it : p.Items) {
    for (const auto& [name, value] : it.Metadata.Members()) {
      const DisplayField* field = nullptr;
      for (const auto& f : fields)
        if (f.ID == name) field = &f;
      if (field == nullptr) return Fail(Errorf("provider item has undeclared display field %q", name));
      if (!validPrimitive(field->Type, value))
        return Fail(Errorf("provider field %q does not match declared type %q", name, field->Type));
    }
  }
  return validatePage(p);
}

Status validateIdentity(const Identity& id) {
  if (id.Volume.empty() || id.Hash.empty() || id.ProviderID.empty() || id.ProviderDigest.empty() ||
      id.ProcessorVersion.empty())
    return Fail("catalog identity requires volume, source hash, provider ID/digest, and processor version");
  if (auto st = files::ValidateStoredZarPath(id.Path); !st) return Fail(Errorf("invalid source path: %w", st.error()));
  auto parsed = files::ParseZarPath(id.Path);
  if (!parsed || parsed->Volume != id.Volume) return Fail("source path volume does not match source volume");
  if (id.Size < 0) return Fail("source size must not be negative");
  return {};
}

Result<Attempt> Store::BeginAttempt(const Identity& id, const Provider& provider) {
  ZAR_CHECK(validateIdentity(id));
  if (provider.ID.empty() || provider.ID != id.ProviderID)
    return Fail("catalog provider does not match source identity");
  const std::string decl_hash = ZAR_TRY(providerHash(provider));
  const std::string attempt_id = ZAR_TRY(attemptID(id));
  Attempt out;
  ZAR_CHECK(write([&](sql::Conn& c) -> Status {
    std::string active, hash, pid, digest, version, active_decl;
    bool have_source = false;
    {
      auto st = ZAR_TRY(c.Prepare(
          "SELECT s.active_attempt, s.source_hash, s.provider_id, s.provider_digest, s.processor_version, "
          "COALESCE((SELECT a.provider_declaration_hash FROM attempt a WHERE a.id = s.active_attempt), '') "
          "FROM source s WHERE s.volume = ? AND s.path = ?"));
      ZAR_CHECK(st.BindAll(id.Volume, id.Path));
      if (ZAR_TRY(st.Step())) {
        have_source = true;
        active = st.Text(0);
        hash = st.Text(1);
        pid = st.Text(2);
        digest = st.Text(3);
        version = st.Text(4);
        active_decl = st.Text(5);
      }
    }
    if (!active.empty() && hash == id.Hash && pid == id.ProviderID && digest == id.ProviderDigest &&
        version == id.ProcessorVersion && active_decl == decl_hash) {
      out = Attempt{active, 0, "", "complete", true};
      return {};
    }
    if (have_source) {
      ZAR_CHECK(c.Run("UPDATE source SET source_hash = ?, source_size = ?, source_modified = ?, provider_id = ?, "
                      "provider_digest = ?, processor_version = ?, "
                      "status = CASE WHEN active_attempt = '' THEN 'processing' ELSE 'stale' END "
                      "WHERE volume = ? AND path = ?",
                      id.Hash, id.Size, id.Modified, id.ProviderID, id.ProviderDigest, id.ProcessorVersion, id.Volume,
                      id.Path));
    } else {
      ZAR_CHECK(c.Run("INSERT INTO source(volume, path, source_hash, source_size, source_modified, provider_id, "
                      "provider_digest, processor_version, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'processing')",
                      id.Volume, id.Path, id.Hash, id.Size, id.Modified, id.ProviderID, id.ProviderDigest,
                      id.ProcessorVersion));
    }
    ZAR_CHECK(c.Run("INSERT OR IGNORE INTO attempt(id, volume, path, source_hash, provider_id, provider_digest, "
                    "provider_declaration_hash, processor_version, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'running')",
                    attempt_id, id.Volume, id.Path, id.Hash, id.ProviderID, id.ProviderDigest, decl_hash,
                    id.ProcessorVersion));
    auto st = ZAR_TRY(c.Prepare(
        "SELECT provider_declaration_hash, next_page, continuation, state FROM attempt WHERE id = ?"));
    ZAR_CHECK(st.BindAll(attempt_id));
    if (!ZAR_TRY(st.Step())) return Fail("catalog attempt row vanished");
    if (st.Text(0) != decl_hash) return Fail("catalog provider declaration changed during attempt");
    out = Attempt{attempt_id, st.Int64(1), st.Text(2), st.Text(3), false};
    st.Reset();
    // A file back at an identity it had before finds that attempt complete but no longer
    // active, and no page of a complete attempt can be staged: it starts over.
    if (out.State == "complete" && attempt_id != active) {
      ZAR_CHECK(c.Run("DELETE FROM page WHERE attempt_id = ?", attempt_id));
      ZAR_CHECK(c.Run("DELETE FROM item WHERE attempt_id = ?", attempt_id));
      ZAR_CHECK(c.Run("DELETE FROM passage WHERE attempt_id = ?", attempt_id));
      ZAR_CHECK(c.Run("UPDATE attempt SET next_page = 0, continuation = '', state = 'running' WHERE id = ?",
                      attempt_id));
      out = Attempt{attempt_id, 0, "", "running", false};
    } else if (out.State == "complete") {
      // Back at the active identity before a newer attempt completed: the searchable
      // content is this file's again, and nothing is left to stage.
      ZAR_CHECK(c.Run("UPDATE source SET status = 'indexed' WHERE volume = ? AND path = ?", id.Volume, id.Path));
      out = Attempt{attempt_id, 0, "", "complete", true};
    } else if (out.NextPage > 0) {
      auto staged = ZAR_TRY(c.Prepare("SELECT count(*) FROM item WHERE attempt_id = ?"));
      ZAR_CHECK(staged.BindAll(attempt_id));
      if (ZAR_TRY(staged.Step())) out.StagedItems = staged.Int64(0);
    }
    return {};
  }));
  return out;
}

Result<std::optional<int64_t>> Store::ItemsIndexedDuringRun(std::string_view run_id, std::string_view volume,
                                                            std::string_view path) {
  auto lease = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(lease->Prepare(
      "SELECT s.indexed_at, r.started_at, (SELECT count(*) FROM item i WHERE i.attempt_id = s.active_attempt) "
      "FROM source s JOIN run r ON r.id = ?1 WHERE s.volume = ?2 AND s.path = ?3 AND s.active_attempt <> ''"));
  ZAR_CHECK(st.BindAll(run_id, volume, path));
  if (!ZAR_TRY(st.Step())) return std::optional<int64_t>{};
  auto indexed = base::ParseRfc3339(st.Text(0));
  auto started = base::ParseRfc3339(st.Text(1));
  if (!indexed || !started || *indexed < *started) return std::optional<int64_t>{};
  return std::optional<int64_t>{st.Int64(2)};
}

Result<Attempt> Store::StagePage(std::string_view attempt_id, std::string_view input_token, const Provider& provider,
                                 const Page& page) {
  ZAR_CHECK(ValidateProviderPage(provider, page));
  const std::string payload_hash = ZAR_TRY(pageHash(page));
  const std::string decl_hash = ZAR_TRY(providerHash(provider));
  const std::string warnings = ZAR_TRY(WarningsJSON(page.Warnings));
  std::vector<std::string> metadata, provenance;
  metadata.reserve(page.Items.size());
  for (const auto& it : page.Items) metadata.push_back(ZAR_TRY(FreeFormJSON(it.Metadata)));
  provenance.reserve(page.Passages.size());
  for (const auto& ps : page.Passages) provenance.push_back(ZAR_TRY(FreeFormJSON(ps.Provenance)));
  Attempt out;
  ZAR_CHECK(write([&](sql::Conn& c) -> Status {
    int64_t next_page = 0;
    std::string continuation, state, pid, stored_decl;
    {
      auto st = ZAR_TRY(c.Prepare(
          "SELECT next_page, continuation, state, provider_id, provider_declaration_hash FROM attempt WHERE id = ?"));
      ZAR_CHECK(st.BindAll(attempt_id));
      if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
      next_page = st.Int64(0);
      continuation = st.Text(1);
      state = st.Text(2);
      pid = st.Text(3);
      stored_decl = st.Text(4);
    }
    if (provider.ID.empty() || provider.ID != pid) return Fail("catalog page provider does not match attempt");
    if (decl_hash != stored_decl) return Fail("catalog provider declaration changed during attempt");
    if (page.PageNo < next_page) {
      auto st = ZAR_TRY(c.Prepare("SELECT payload_hash, input_token FROM page WHERE attempt_id = ? AND page_no = ?"));
      ZAR_CHECK(st.BindAll(attempt_id, page.PageNo));
      if (!ZAR_TRY(st.Step())) return Fail(Errorf("page redelivery has no committed page: %w", ErrNoRows));
      if (st.Text(0) == payload_hash && st.Text(1) == input_token) {
        out = Attempt{std::string(attempt_id), next_page, continuation, state, false};
        return {};
      }
      return Fail("conflicting provider page redelivery");
    }
    if (state != "running" || page.PageNo != next_page || input_token != continuation)
      return Fail(Errorf("unexpected provider page: state=%s page=%d expected=%d", state, page.PageNo, next_page));
    {
      auto st = ZAR_TRY(c.Prepare(
          "INSERT INTO item(attempt_id, locator, parent_locator, ordinal, title, kind, source_title, metadata_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
      for (size_t i = 0; i < page.Items.size(); i++) {
        const Item& it = page.Items[i];
        ZAR_CHECK(st.BindAll(attempt_id, it.Locator, it.ParentLocator, it.Ordinal, it.Title, it.Kind, it.SourceTitle,
                             metadata[i]));
        if (auto r = st.Exec(); !r) return Fail(Errorf("insert item %q: %w", it.Locator, r.error()));
      }
    }
    {
      auto st = ZAR_TRY(c.Prepare(
          "INSERT INTO passage(attempt_id, locator, passage_id, text, encoding, provenance_json) "
          "VALUES (?, ?, ?, ?, ?, ?)"));
      for (size_t i = 0; i < page.Passages.size(); i++) {
        const Passage& ps = page.Passages[i];
        ZAR_CHECK(st.BindAll(attempt_id, ps.Locator, ps.PassageID, ps.Text, ps.Encoding, provenance[i]));
        if (auto r = st.Exec(); !r)
          return Fail(Errorf("insert passage %q/%q: %w", ps.Locator, ps.PassageID, r.error()));
      }
    }
    ZAR_CHECK(c.Run("INSERT INTO page(attempt_id, page_no, input_token, payload_hash, next_token, complete) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    attempt_id, page.PageNo, input_token, payload_hash, page.NextToken, page.Complete ? 1 : 0));
    const std::string new_state = page.Complete ? "complete" : "running";
    ZAR_CHECK(c.Run("UPDATE attempt SET next_page = ?, continuation = ?, state = ?, warning_summary = ? WHERE id = ?",
                    next_page + 1, page.NextToken, new_state, warnings, attempt_id));
    if (page.Complete) ZAR_CHECK(activateAttempt(c, attempt_id, warnings));
    out = Attempt{std::string(attempt_id), next_page + 1, page.NextToken, new_state, false};
    return {};
  }));
  return out;
}

Status activateAttempt(sql::Conn& c, std::string_view attempt_id, std::string_view warning_summary) {
  std::string volume, path, source_hash;
  {
    auto st = ZAR_TRY(c.Prepare("SELECT volume, path, source_hash FROM attempt WHERE id = ?"));
    ZAR_CHECK(st.BindAll(attempt_id));
    if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
    volume = st.Text(0);
    path = st.Text(1);
    source_hash = st.Text(2);
  }
  auto count = [&](std::string_view q) -> Result<int64_t> {
    auto st = ZAR_TRY(c.Prepare(q));
    ZAR_CHECK(st.BindAll(attempt_id));
    ZAR_TRY(st.Step());
    return st.Int64(0);
  };
  int64_t dangling = ZAR_TRY(count(
      "SELECT (SELECT count(*) FROM passage p WHERE p.attempt_id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM item i WHERE i.attempt_id = ?1 AND i.locator = p.locator)) + "
      "(SELECT count(*) FROM item c WHERE c.attempt_id = ?1 AND c.parent_locator <> '' AND NOT EXISTS "
      "(SELECT 1 FROM item i WHERE i.attempt_id = ?1 AND i.locator = c.parent_locator))"));
  if (dangling > 0) return Fail("provider output references a missing item locator");
  int64_t oversized = ZAR_TRY(count(
      "SELECT count(*) FROM (SELECT locator FROM passage WHERE attempt_id = ?1 GROUP BY locator "
      "HAVING sum(length(CAST(text AS BLOB))) > 1048576)"));
  if (oversized > 0) return Fail("provider item passage text exceeds 1 MiB");
  std::string previous;
  {
    auto st = ZAR_TRY(c.Prepare("SELECT active_attempt FROM source WHERE volume = ? AND path = ?"));
    ZAR_CHECK(st.BindAll(volume, path));
    if (ZAR_TRY(st.Step())) previous = st.Text(0);
  }
  ZAR_CHECK(c.Run(
      "INSERT INTO search_document(attempt_id, volume, path, locator, title, body, kind, source_title) "
      "SELECT i.attempt_id, ?2, ?3, i.locator, i.title, "
      "COALESCE((SELECT group_concat(p.text, ' ') FROM passage p WHERE p.attempt_id = i.attempt_id "
      "AND p.locator = i.locator), ''), i.kind, i.source_title FROM item i WHERE i.attempt_id = ?1 ORDER BY i.rowid",
      attempt_id, volume, path));
  ZAR_CHECK(c.Run("INSERT INTO item_fts(rowid, title, body, kind, source_title) "
                  "SELECT rowid, title, body, kind, source_title FROM search_document WHERE attempt_id = ?",
                  attempt_id));
  // Written at the precision of a run's start, which it is compared with: cut to the
  // millisecond, an extraction in the millisecond a run started would read as before it.
  ZAR_CHECK(c.Run("UPDATE source SET active_attempt = ?, source_hash = ?, status = 'indexed', warning_summary = ?, "
                  "indexed_at = ? WHERE volume = ? AND path = ?",
                  attempt_id, source_hash, warning_summary, base::FormatRfc3339Nano(base::Time::Now()), volume,
                  path));
  if (!previous.empty() && previous != attempt_id) {
    ZAR_CHECK(deleteAttemptSearchDocs(c, previous));
    ZAR_CHECK(c.Run("DELETE FROM item WHERE attempt_id = ?", previous));
    ZAR_CHECK(c.Run("DELETE FROM passage WHERE attempt_id = ?", previous));
  }
  return {};
}

}  // namespace zar::catalog
