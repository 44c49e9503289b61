// The compact JSON form that digests and stored columns are made from: members in
// declaration order, omitted-when-empty members left out, free-form objects sorted by
// key (json::Value keeps them so), strings and numbers by the house writer's rules.
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "catalog/staging.h"

namespace zar::catalog {
namespace {

bool emptyObject(const json::Value& v) { return v.IsNull() || (v.IsObject() && v.Size() == 0); }

void writeItem(json::Writer& w, const Item& it) {
  w.BeginObject();
  w.KeyPlain("locator");
  w.String(it.Locator);
  if (!it.ParentLocator.empty()) {
    w.KeyPlain("parent_locator");
    w.String(it.ParentLocator);
  }
  w.KeyPlain("ordinal");
  w.Int(it.Ordinal);
  w.KeyPlain("title");
  w.String(it.Title);
  w.KeyPlain("kind");
  w.String(it.Kind);
  if (!it.SourceTitle.empty()) {
    w.KeyPlain("source_title");
    w.String(it.SourceTitle);
  }
  if (!emptyObject(it.Metadata)) {
    w.KeyPlain("metadata");
    w.WriteValue(it.Metadata);
  }
  w.EndObject();
}

void writePassage(json::Writer& w, const Passage& p) {
  w.BeginObject();
  w.KeyPlain("locator");
  w.String(p.Locator);
  w.KeyPlain("passage_id");
  w.String(p.PassageID);
  w.KeyPlain("text");
  w.String(p.Text);
  if (!p.Encoding.empty()) {
    w.KeyPlain("encoding");
    w.String(p.Encoding);
  }
  if (!emptyObject(p.Provenance)) {
    w.KeyPlain("provenance");
    w.WriteValue(p.Provenance);
  }
  w.EndObject();
}

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

Result<std::string> ProviderJSON(const Provider& p) {
  json::Writer w;
  w.BeginObject();
  w.KeyPlain("id");
  w.String(p.ID);
  w.KeyPlain("output_schema");
  w.String(p.OutputSchema);
  w.KeyPlain("output_schema_version");
  w.Int(p.SchemaVersion);
  w.KeyPlain("processor_version");
  w.String(p.ProcessorVersion);
  w.KeyPlain("max_source_bytes");
  w.Int(p.MaxSourceBytes);
  w.KeyPlain("emits_items");
  w.Bool(p.EmitsItems);
  w.KeyPlain("emits_passages");
  w.Bool(p.EmitsPassages);
  w.KeyPlain("display_fields");
  if (!p.DisplayFields) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : *p.DisplayFields) {
      w.BeginObject();
      w.KeyPlain("id");
      w.String(f.ID);
      w.KeyPlain("label");
      w.String(f.Label);
      w.KeyPlain("type");
      w.String(f.Type);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> IdentityJSON(const Identity& id) {
  json::Writer w;
  w.BeginObject();
  w.KeyPlain("volume");
  w.String(id.Volume);
  w.KeyPlain("path");
  w.String(id.Path);
  w.KeyPlain("hash");
  w.String(id.Hash);
  w.KeyPlain("size");
  w.Int(id.Size);
  w.KeyPlain("modified");
  w.String(id.Modified);
  w.KeyPlain("provider_id");
  w.String(id.ProviderID);
  w.KeyPlain("provider_digest");
  w.String(id.ProviderDigest);
  w.KeyPlain("processor_version");
  w.String(id.ProcessorVersion);
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> PageJSON(const Page& p) {
  json::Writer w;
  w.BeginObject();
  w.KeyPlain("page_no");
  w.Int(p.PageNo);
  if (!p.InputToken.empty()) {
    w.KeyPlain("input_token");
    w.String(p.InputToken);
  }
  if (!p.NextToken.empty()) {
    w.KeyPlain("next_token");
    w.String(p.NextToken);
  }
  w.KeyPlain("complete");
  w.Bool(p.Complete);
  if (!p.Items.empty()) {
    w.KeyPlain("items");
    w.BeginArray();
    for (const auto& it : p.Items) writeItem(w, it);
    w.EndArray();
  }
  if (!p.Passages.empty()) {
    w.KeyPlain("passages");
    w.BeginArray();
    for (const auto& ps : p.Passages) writePassage(w, ps);
    w.EndArray();
  }
  if (p.Warnings && !p.Warnings->empty()) {
    w.KeyPlain("warnings");
    writeStrings(w, *p.Warnings);
  }
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> AttemptJSON(const Attempt& a) {
  json::Writer w;
  w.BeginObject();
  w.KeyPlain("id");
  w.String(a.ID);
  w.KeyPlain("next_page");
  w.Int(a.NextPage);
  if (!a.Continuation.empty()) {
    w.KeyPlain("continuation");
    w.String(a.Continuation);
  }
  w.KeyPlain("state");
  w.String(a.State);
  w.KeyPlain("already_active");
  w.Bool(a.AlreadyActive);
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> FreeFormJSON(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  return std::move(w).Finish();
}

Result<std::string> WarningsJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::string("null");
  json::Writer w;
  writeStrings(w, *list);
  return std::move(w).Finish();
}

Result<std::string> providerHash(const Provider& p) { return base::Sha256Hex(ZAR_TRY(ProviderJSON(p))); }
Result<std::string> attemptID(const Identity& id) { return base::Sha256Hex(ZAR_TRY(IdentityJSON(id))); }
Result<std::string> pageHash(const Page& p) { return base::Sha256Hex(ZAR_TRY(PageJSON(p))); }

}  // namespace zar::catalog
