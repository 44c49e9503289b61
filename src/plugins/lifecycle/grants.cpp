#include "plugins/lifecycle/grants.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "base/hash.h"
#include "base/strings.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/registry_write.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;
using plugincontract::PackageIssue;
using plugincontract::schema::Document;
namespace jsonschema = plugincontract::jsonschema;

// Fixed for every grant digest this program computes or compares; exactly 20 bytes.
constexpr std::string_view kGrantDigestTag = "zar-plugin-grants/v1";
static_assert(kGrantDigestTag.size() == 20);

void writeDocument(json::Writer& w, const Document& d) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, jsonschema::NumberText>) {
          w.RawText(v.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, jsonschema::DateTime>) {
          w.String(v.text);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const jsonschema::List>>) {
          w.BeginArray();
          for (const Document& item : *v) writeDocument(w, item);
          w.EndArray();
        } else {
          w.BeginObject();
          for (const auto& [key, item] : *v) {
            w.Key(key);
            writeDocument(w, item);
          }
          w.EndObject();
        }
      },
      d.variant());
}

// A JSON value as a decoded document without a round trip through text: what a scope
// becomes when it cannot be serialised (its NaN then fails the digest).
Document documentOfValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return Document();
    case json::Kind::Bool:
      return Document(v.AsBool());
    case json::Kind::Number:
      if (auto i = v.AsInt64()) return Document(*i);
      if (auto u = v.AsUint64()) return Document(jsonschema::NumberText{std::to_string(*u)});
      return Document(v.AsDouble());
    case json::Kind::String:
      return Document(v.AsString());
    case json::Kind::Array: {
      jsonschema::List list;
      for (const json::Value& item : v.Elements()) list.push_back(documentOfValue(item));
      return Document(std::move(list));
    }
    case json::Kind::Object: {
      jsonschema::Object object;
      for (const auto& [key, item] : v.Members()) object.emplace(key, documentOfValue(item));
      return Document(std::move(object));
    }
  }
  return Document();
}

// The scope as the grants document carries it: serialised, then decoded and normalised.
Document scopeDocument(const AnyMap& scope) {
  if (auto text = json::Encode(scope)) {
    if (auto decoded = plugincontract::schema::DecodeJSONDocument(*text)) return *decoded;
  }
  jsonschema::Object object;
  for (const auto& [key, item] : scope) object.emplace(key, documentOfValue(item));
  return Document(std::move(object));
}

Result<Record> setGrants(RegistryTransactions& host, std::string_view raw_id, std::string_view raw_digest,
                         std::string_view raw_actor, const std::vector<Grant>& grants) REQUIRES(host.Mutex()) {
  const std::string id(base::TrimSpace(raw_id));
  const std::string digest(base::TrimSpace(raw_digest));
  const std::string actor = ZAR_TRY(operationActor(raw_actor));
  if (digest.empty()) {
    return FailIssue("plugin.digest_stale", "grants require a content digest; they are not keyed by plugin id alone");
  }

  ZAR_CHECK(host.ReloadRegistryLocked());
  const std::string expected = host.RegistryLocked().ETag;
  const RegistryPlugin* current = registryEntry(host.RegistryLocked(), id);
  if (current == nullptr) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (current->DurableState == "quarantined") return FailIssue("plugin.quarantined", "grant while quarantined");
  if (digest != current->ActiveContentDigest) {
    return FailIssue("plugin.digest_stale", "grant digest is not the active content digest");
  }
  const bool released = std::any_of(current->Releases.begin(), current->Releases.end(),
                                    [&](const RegistryRelease& r) { return r.ContentDigest == digest; });
  if (!released) return FailIssue("plugin.release_not_found", "grant digest is not an installed release");

  const std::string archive = ZAR_TRY(host.archivePathFor(digest, *current));
  const Document manifest = ZAR_TRY(readInstalledManifest(archive));
  if (std::string_view manifest_id = plugincontract::manifest::textOf(&manifest, "id");
      !manifest_id.empty() && manifest_id != id) {
    return FailIssue("plugin.grant_invalid", "manifest id does not match registry plugin id");
  }
  const Document document = grantsDocument(id, digest, grants);
  const std::string schema_root = ZAR_TRY(plugincontract::schema::SourceRoot());
  ZAR_CHECK(asGrantIssue(plugincontract::manifest::ValidateOperatorGrants(schema_root, manifest, document)));
  const std::string grant_digest = ZAR_TRY(computeGrantDigest(document));

  const std::string at = operationStamp();
  RegistryFile next = draftRegistry(host.RegistryLocked(), at);
  RegistryPlugin& entry = *registryEntry(next, id);
  // The grants in force until now stay on the release they were given to.
  rememberReleaseAuthority(entry);
  entry.Grants = RegistryGrants{digest, grant_digest, registryGrantsFrom(grants)};
  rememberReleaseAuthority(entry);
  RegistryHistoryEntry history;
  history.Event = "grants_updated";
  history.At = at;
  history.Actor = actor;
  history.ToContentDigest = digest;
  entry.UpdateHistory.push_back(std::move(history));
  ZAR_CHECK(commitRegistry(host, expected, std::move(next)));
  return host.PluginGetLocked(id);
}

}  // namespace

Result<std::string> canonicalDocumentJSON(const Document& value) {
  json::Writer w;
  writeDocument(w, value);
  return std::move(w).Finish();
}

Document grantsDocument(std::string_view id, std::string_view content_digest, const std::vector<Grant>& grants) {
  jsonschema::List items;
  items.reserve(grants.size());
  for (const Grant& g : grants) {
    jsonschema::Object item;
    item.emplace("capability", Document(g.Capability));
    if (!g.Scope.empty()) item.emplace("scope", scopeDocument(g.Scope));
    items.push_back(Document(std::move(item)));
  }
  jsonschema::Object doc;
  doc.emplace("schema", Document(std::string(kGrantsSchema)));
  doc.emplace("plugin_id", Document(std::string(id)));
  doc.emplace("content_digest", Document(std::string(content_digest)));
  doc.emplace("grants", Document(std::move(items)));
  return Document(std::move(doc));
}

Result<std::string> computeGrantDigest(const Document& document) {
  jsonschema::Object digested;
  for (std::string_view key : {"plugin_id", "content_digest", "grants"}) {
    if (const Document* member = document.Get(key)) digested.emplace(std::string(key), *member);
  }
  const std::string text =
      ZAR_TRY(canonicalDocumentJSON(plugincontract::schema::NormalizeDocument(Document(std::move(digested)))));
  base::Sha256 hash;
  hash.Update(kGrantDigestTag);
  hash.Update(std::string_view("\0", 1));
  hash.Update(text);
  return "sha256:" + hash.FinalHex();
}

std::vector<RegistryGrant> registryGrantsFrom(const std::vector<Grant>& grants) {
  std::vector<RegistryGrant> out;
  out.reserve(grants.size());
  for (const Grant& g : grants) out.push_back({g.Capability, g.Scope.empty() ? AnyMap{} : cloneAnyMap(g.Scope)});
  return out;
}

Error asGrantIssue(const Error& err) {
  if (const PackageIssue* coded = err.As<PackageIssue>()) return plugincontract::IssueError(coded->Code, coded->Detail);
  return plugincontract::IssueError("plugin.grant_invalid", err.Message());
}

Status asGrantIssue(Status st) {
  if (st) return {};
  return Fail(asGrantIssue(st.error()));
}

std::vector<Grant> grantsFromManifest(const Document& manifest) {
  std::vector<Grant> out;
  const Document* requests = manifest.Get("requests");
  const jsonschema::List* list = requests ? requests->AsList() : nullptr;
  if (list == nullptr) return out;
  for (const Document& request : *list) {
    if (request.AsObject() == nullptr) continue;
    std::string_view capability = plugincontract::manifest::textOf(&request, "capability");
    if (capability.empty()) continue;
    Grant g;
    g.Capability = std::string(capability);
    const Document* scope = plugincontract::manifest::tableOf(&request, "scope");
    if (scope != nullptr && !scope->AsObject()->empty()) {
      // A TOML scope reaches JSON through its canonical text; one that cannot be
      // written (never from a decoded manifest) is left out.
      if (auto text = canonicalDocumentJSON(*scope)) {
        AnyMap copy;
        if (json::Decode(*text, copy)) g.Scope = std::move(copy);
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<Grant>> GrantsFromArchive(const std::string& path) {
  const Document manifest = ZAR_TRY(readInstalledManifest(path));
  return grantsFromManifest(manifest);
}

Result<Record> PluginSetGrants(RegistryTransactions* host, std::string_view id, std::string_view content_digest,
                               std::string_view actor, const std::vector<Grant>& grants) {
  if (host == nullptr) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  return setGrants(*host, id, content_digest, actor, grants);
}

}  // namespace zar::plugins
